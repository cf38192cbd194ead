// The heap replacement through the game double: the mode messages, the entries replaced or kept,
// the blocks the game held before the load freed and reallocated by the game's own routines after
// it, component libraries, the region size settings, and the heap scenario's payload checks.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "support/game_folder.h"

namespace {

std::string heap_ini(int mode, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> lines = {"Master = {", "\tbReplaceHeap = 1", "}", "Heap = {",
                                    "\tiHeapAlgorithm = " + std::to_string(mode)};
  lines.insert(lines.end(), extra.begin(), extra.end());
  lines.push_back("}");
  return ini_text(lines);
}

std::string component_folder(const GameFolder& game) {
  return game.plugin_folder() + "\\ComponentDLLs";
}

void add_component(const GameFolder& game, const char* built, const char* name) {
  make_directories(component_folder(game));
  CopyFileA((build_dir() + "\\tests\\" + built).c_str(), (component_folder(game) + "\\" + name).c_str(),
            FALSE);
}

// "name k1 v1 k2 v2 ..." -> the value after key.
std::string field(const Results& results, const std::string& name, const std::string& key) {
  const auto words = results.first(name);
  for (std::size_t i = 0; i + 1 < words.size(); i += 2)
    if (words[i] == key) return words[i + 1];
  return "";
}

const char* const mode_messages[] = {
    "MemoryHeap Optimization Mode 0: Not optimizing MemoryHeap",
    "MemoryHeap Optimization Mode 1: attempting to replace the Oblivion heap manager with FastMM4 / "
    "BorlndMM.dll",
    "MemoryHeap Optimization Mode 2: attempting to replace the Oblivion heap manager with libc malloc/free",
    "MemoryHeap Optimization Mode 3: attempting to replace the Oblivion heap manager with my SimpleHeap1",
    "MemoryHeap Optimization Mode 4: attempting to replace the Oblivion heap manager with FastMM4 debug / "
    "debug.dll",
    "MemoryHeap Optimization Mode 5: attempting to completely replace the Oblivion heap manager with my "
    "ThreadHeap2",
};

}  // namespace

TEST(HeapModes, ModesZeroAndSixLogTheirMessagePatchNothingAndTheLoadGoesOn) {
  for (int mode : {0, 6}) {
    GameFolder game("heap_mode_" + std::to_string(mode));
    game.write_ini(heap_ini(mode));
    const GameRun run = game.run({"--frames", "1"});
    EXPECT_EQ(run.process.exit_code, 0u) << mode;
    EXPECT_TRUE(run.log_has(mode == 0
                                ? mode_messages[0]
                                : "Unrecognized MemoryHeap Optimization Mode: Not optimizing MemoryHeap"));
    EXPECT_TRUE(run.log_has("CallPerf stuff done"));
    for (const char* entry : {"allocate", "free", "reallocate", "three_words"})
      EXPECT_EQ(run.results.value("heap_entry", entry), "kept") << mode << " " << entry;
    EXPECT_EQ(field(run.results, "heap_game_after_load", "three_words"), "1");
    EXPECT_EQ(field(run.results, "heap_edges", "huge_null"), "1") << mode;
  }
}

namespace {

struct ReplacingCase {
  const char* name;
  int mode;
  bool timed;
  const char* component;  // built library copied into ComponentDLLs, or null
};

const ReplacingCase replacing_cases[] = {
    {"component_fastmm", 1, false, "heap_component.dll"},
    {"crt", 2, false, nullptr},
    {"simple_heap", 3, false, nullptr},
    {"component_debug", 4, false, "heap_component.dll"},
    {"thread_heap", 5, false, nullptr},
    {"crt_timed", 2, true, nullptr},
    {"simple_heap_timed", 3, true, nullptr},
    {"thread_heap_timed", 5, true, nullptr},
    {"component_timed", 1, true, "heap_component.dll"},
};

class ReplacingMode : public ::testing::TestWithParam<int> {};

}  // namespace

// The double holds 48 blocks of 1 byte to 200 KB from before the load. After it, 24 are freed and
// 24 reallocated through the entries: each must reach the game's own routines (which stop the
// double on any block that is not theirs), while the game's heap sees no new allocation at all.
TEST_P(ReplacingMode, ReplacesEveryEntryAndGivesThePreLoadBlocksBackToTheGamesHeap) {
  const ReplacingCase& c = replacing_cases[GetParam()];
  GameFolder game(std::string("heap_replacing_") + c.name);
  game.write_ini(heap_ini(c.mode, {std::string("\tbEnableProfiling = ") + (c.timed ? "1" : "0")}));
  if (c.component) add_component(game, c.component, c.mode == 1 ? "BorlndMM.dll" : "debugMM.dll");
  const GameRun run = game.run({"--frames", "1"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_TRUE(run.log_has(mode_messages[c.mode]));
  EXPECT_EQ(run.log_has("MemoryHeap profiling enabled"), c.timed);
  for (const char* entry : {"allocate", "free", "reallocate", "three_words"})
    EXPECT_EQ(run.results.value("heap_entry", entry), "replaced") << entry;
  EXPECT_EQ(field(run.results, "heap_preload", "corrupt"), "0");
  EXPECT_EQ(field(run.results, "heap_game_after_load", "allocations"), "0");
  EXPECT_EQ(field(run.results, "heap_game_after_load", "frees"), "48");
  EXPECT_EQ(field(run.results, "heap_game_after_load", "reallocations"), "24");
  EXPECT_EQ(field(run.results, "heap_game_after_load", "three_words"), "0");
  EXPECT_EQ(run.results.value("heap_game", "refused"), "0");
  EXPECT_EQ(
      run.results.first("heap_probe"),
      (std::vector<std::string>{"allocate0_distinct", "1", "realloc_null_allocates", "1", "realloc_to_0_null",
                                "1", "realloc_null_0_null", "1", "small_aligned", "1"}));
  EXPECT_TRUE(run.results.has("end", "0"));
  // Requests within 8 bytes of 4 GB are refused; ThreadHeap2 takes a game block in when it is
  // reallocated below 512 bytes, and at 512 leaves it with the game's heap.
  EXPECT_EQ(field(run.results, "heap_edges", "huge_null"), "1");
  EXPECT_EQ(field(run.results, "heap_edges", "games_after_realloc_511"), c.mode == 5 ? "0" : "1");
  EXPECT_EQ(field(run.results, "heap_edges", "games_after_realloc_512"), "1");
  EXPECT_EQ(field(run.results, "heap_edges", "corrupt"), "0");
  if (c.component) {
    const auto calls = game.lines_of("component_calls.txt");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("GetMemory "), std::string::npos);
    EXPECT_EQ(calls[0].find("GetMemory 0 "), std::string::npos) << calls[0];
    // Every size the library sees holds the 8-byte tag and at least one byte: none has wrapped.
    for (const char* smallest : {"smallest_get ", "smallest_realloc "}) {
      const std::size_t at = calls[0].find(smallest);
      ASSERT_NE(at, std::string::npos) << calls[0];
      EXPECT_GE(std::stol(calls[0].substr(at + std::strlen(smallest))), 9) << calls[0];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Heap, ReplacingMode, ::testing::Range(0, int(std::size(replacing_cases))));

namespace {

struct FatalCase {
  const char* name;
  int mode;
  const char* component;  // library copied, or null
  bool folder;            // ComponentDLLs exists
  std::vector<std::string> extra;
  const char* logged;  // a line before the last, or null
  const char* last_line;
};

const FatalCase fatal_cases[] = {
    {"no_folder", 1, nullptr, false, {}, nullptr, "Failed to optimize heap"},
    {"no_library", 1, nullptr, true, {}, "Failed to load BorlndMM.dll", "Failed to optimize heap"},
    {"no_realloc_export",
     4,
     "heap_component_incomplete.dll",
     true,
     {},
     "Invalid debugMM.dll ?",
     "Failed to optimize heap"},
    {"simple_heap_too_large",
     3,
     nullptr,
     false,
     {"\tiHeapSize = 5000"},
     nullptr,
     "SimpleHeap1::init() - failed to allocate superblock"},
    {"simple_heap_wraps_32_bits",
     3,
     nullptr,
     false,
     {"\tiHeapSize = 4097"},
     nullptr,
     "SimpleHeap1::init() - failed to allocate superblock"},
    {"thread_heap_too_large",
     5,
     nullptr,
     false,
     {"\tiHeapSize = 2048"},
     nullptr,
     "ERROR: SimpleHeap2::init - main block allocation failed, shutting down"},
};

class HeapFatal : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(HeapFatal, EndsTheLoadWithTheMessageAsTheLastLogLineAndPatchesNothing) {
  const FatalCase& c = fatal_cases[GetParam()];
  GameFolder game(std::string("heap_fatal_") + c.name);
  game.write_ini(heap_ini(c.mode, c.extra));
  if (c.folder) make_directories(component_folder(game));
  if (c.component) add_component(game, c.component, c.mode == 1 ? "BorlndMM.dll" : "debugMM.dll");
  const GameRun run = game.run({"--frames", "1"});
  EXPECT_EQ(run.process.exit_code, 1u);
  ASSERT_FALSE(run.log.empty());
  EXPECT_EQ(run.log.back(), c.last_line);
  if (c.logged) EXPECT_TRUE(run.log_has(c.logged));
  if (std::string(c.name) == "no_folder")
    EXPECT_TRUE(
        run.log_has("Failed to find " + game.path() + "\\Data\\fose\\plugins\\ComponentDLLs\\BorlndMM.dll"));
  EXPECT_FALSE(run.results.has("heap_entry"));
}

INSTANTIATE_TEST_SUITE_P(Heap, HeapFatal, ::testing::Range(0, int(std::size(fatal_cases))));

// A region of 0 or fewer megabytes is no region: every block goes to the game's heap, which is the
// only heap that then sees allocations after the load.
TEST(HeapRegionSize, ZeroNegativeAndOneMegabyteLeaveTheAllocatorsWithoutARegion) {
  for (int mode : {3, 5}) {
    for (const char* size : {"0", "-7", "1"}) {
      if (mode == 5 && std::string(size) == "1") continue;  // 1 MB holds 16 ThreadHeap2 blocks
      GameFolder game("heap_region_" + std::to_string(mode) + "_" + (size[0] == '-' ? "negative" : size));
      game.write_ini(heap_ini(mode, {std::string("\tiHeapSize = ") + size}));
      const GameRun run = game.run({"--frames", "1"});
      EXPECT_EQ(run.process.exit_code, 0u) << mode << " " << size;
      EXPECT_EQ(field(run.results, "heap_preload", "corrupt"), "0");
      EXPECT_NE(field(run.results, "heap_game_after_load", "allocations"), "0") << mode << " " << size;
      EXPECT_EQ(run.results.value("heap_game", "refused"), "0");
    }
  }
}

namespace {

class HeapScenario : public ::testing::TestWithParam<int> {};

}  // namespace

// Eight game threads; every payload is checked before each free and after each reallocation.
TEST_P(HeapScenario, EightThreadsNeverSeeACorruptOrMisalignedBlock) {
  const int mode = GetParam();
  GameFolder game("heap_scenario_" + std::to_string(mode), mode != 0);
  if (mode != 0) game.write_ini(heap_ini(mode));
  std::vector<std::string> options = {"--frames", "0", "--heap-stress", "8", "10000"};
  if (mode == 0) options.push_back("--no-plugin");
  const GameRun run = game.run(options, 110000);
  EXPECT_EQ(run.process.exit_code, 0u);
  ASSERT_TRUE(run.results.has("heap_stress"));
  EXPECT_EQ(field(run.results, "heap_stress", "corrupt"), "0");
  EXPECT_EQ(field(run.results, "heap_stress", "misaligned"), "0");
  EXPECT_EQ(field(run.results, "heap_stress", "failed"), "0");
  EXPECT_EQ(run.results.value("heap_game", "refused"), "0");
  // Mode 2 serves every size of the scenario from the C runtime: none of its blocks reaches the
  // game's heap. Mode 5 leaves it those above 2048 bytes (1% of the scenario's).
  if (mode == 2) {
    EXPECT_EQ(field(run.results, "heap_game_later", "allocations"), "0");
    EXPECT_EQ(field(run.results, "heap_game_later", "reallocations"), "0");
  }
  if (mode == 5) EXPECT_NE(field(run.results, "heap_game_later", "allocations"), "0");
}

INSTANTIATE_TEST_SUITE_P(Heap, HeapScenario, ::testing::Values(0, 2, 3, 5),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("game_heap_alone")
                                                  : "mode" + std::to_string(info.param);
                         });

// With iThreadHeap2LargestBlock = 16384 mode 5 serves every size of the scenario from its region.
TEST(HeapScenarioLargestBlock, Mode5With16384ServesEveryBlockOfTheScenarioFromItsRegion) {
  GameFolder game("heap_scenario_5_largest_16384");
  game.write_ini(heap_ini(5, {"\tiThreadHeap2LargestBlock = 16384"}));
  const GameRun run = game.run({"--frames", "0", "--heap-stress", "8", "10000"}, 110000);
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(field(run.results, "heap_stress", "corrupt"), "0");
  EXPECT_EQ(field(run.results, "heap_stress", "failed"), "0");
  EXPECT_EQ(field(run.results, "heap_game_later", "allocations"), "0");
  EXPECT_EQ(field(run.results, "heap_game_later", "reallocations"), "0");
}

namespace {

struct BoundaryCase {
  const char* name;
  const char* setting;      // the iThreadHeap2LargestBlock line, or null
  std::uint32_t served_to;  // the largest request the region serves
  const char* logged;       // the line saying so, or null
};

const BoundaryCase boundary_cases[] = {
    {"default", nullptr, 2048, nullptr},
    {"16384", "16384", 16384, "ThreadHeap2 serves requests of up to 16384 bytes (iThreadHeap2LargestBlock)"},
    {"2048", "2048", 2048, nullptr},
    {"5000", "5000", 5000, "ThreadHeap2 serves requests of up to 5000 bytes (iThreadHeap2LargestBlock)"},
    {"1024", "1024", 2048,
     "ThreadHeap2: iThreadHeap2LargestBlock = 1024 is not from 2048 to 16384; requests above 2048 bytes go "
     "to "
     "the game's heap"},
    {"16385", "16385", 2048,
     "ThreadHeap2: iThreadHeap2LargestBlock = 16385 is not from 2048 to 16384; requests above 2048 bytes go "
     "to the game's heap"},
};

class HeapBoundary : public ::testing::TestWithParam<int> {};

}  // namespace

// The double asks for 2048, 2049, 16384 and 16385 bytes, and reallocates a small block to each, after
// the load: ThreadHeap2 serves up to its largest request, the game's heap everything above.
TEST_P(HeapBoundary, TheGamesHeapGetsEveryRequestAboveTheLargestBlock) {
  const BoundaryCase& c = boundary_cases[GetParam()];
  GameFolder game(std::string("heap_boundary_") + c.name);
  std::vector<std::string> extra;
  if (c.setting) extra.push_back(std::string("\tiThreadHeap2LargestBlock = ") + c.setting);
  game.write_ini(heap_ini(5, extra));
  const GameRun run = game.run({"--frames", "1"});
  EXPECT_EQ(run.process.exit_code, 0u);
  for (std::uint32_t size : {2048u, 2049u, 16384u, 16385u}) {
    const std::string games = size > c.served_to ? "1" : "0";
    EXPECT_EQ(field(run.results, "heap_boundary", "games_" + std::to_string(size)), games) << size;
    EXPECT_EQ(field(run.results, "heap_boundary", "games_grown_" + std::to_string(size)), games) << size;
  }
  int lines_about_it = 0;
  for (const std::string& line : run.log)
    if (line.find("iThreadHeap2LargestBlock") != std::string::npos) ++lines_about_it;
  EXPECT_EQ(lines_about_it, c.logged ? 1 : 0);
  if (c.logged) EXPECT_TRUE(run.log_has(c.logged));
  EXPECT_EQ(run.results.value("heap_game", "refused"), "0");
}

INSTANTIATE_TEST_SUITE_P(Heap, HeapBoundary, ::testing::Range(0, int(std::size(boundary_cases))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string("largest_") + boundary_cases[info.param].name;
                         });

// The benchmark's peer placement: the game's entries lead to a library's allocator and to nothing
// of the double's own heap, and the scenario's payloads survive there.
TEST(HeapLibrary, TheGamesEntriesCallTheLibraryInsteadOfTheGamesOwnHeap) {
  GameFolder game("heap_library", false);
  CopyFileA((build_dir() + "\\tests\\heap_component.dll").c_str(), (game.path() + "\\peer.dll").c_str(),
            FALSE);
  const GameRun run = game.run(
      {"--frames", "0", "--no-plugin", "--heap-library", "peer.dll", "--heap-stress", "4", "2000"}, 110000);
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(field(run.results, "heap_stress", "corrupt"), "0");
  EXPECT_EQ(field(run.results, "heap_stress", "failed"), "0");
  EXPECT_EQ(field(run.results, "heap_preload", "corrupt"), "0");
  EXPECT_EQ(field(run.results, "heap_game_after_load", "allocations"), "0");
  EXPECT_EQ(field(run.results, "heap_game_later", "allocations"), "0");
  const auto calls = game.lines_of("component_calls.txt");
  ASSERT_EQ(calls.size(), 1u);
  // 48 blocks before the load and 4096 live blocks a thread come before the scenario's calls.
  EXPECT_GT(std::stoi(calls[0].substr(calls[0].find(' ') + 1)), 48 + 4 * 4096);
}

// With Heap bEnableMessages the entries log reallocations of null or to 0 bytes, and the
// allocators log each block they give to a class.
TEST(HeapMessages, EntriesAndAllocatorsLogWhatTheyDoWhenAsked) {
  const struct {
    const char* name;
    int mode;
    bool timed;
    std::vector<std::string> lines, starts;
  } cases[] = {
      {"simple_heap",
       3,
       false,
       {"Reallocating 0 to 40 bytes", "Reallocating 0 to 0 bytes",
        "expanding free list (used_subblocks=0,  unit size=8)"},
       {}},
      {"thread_heap_timed",
       5,
       true,
       {},
       {"Reallocating to 40 bytes (0 -> ", "Reallocating to 0 bytes (",
        "65536 byte block #0 allocated to pool for size "}},
  };
  for (const auto& c : cases) {
    GameFolder game(std::string("heap_messages_") + c.name);
    game.write_ini(heap_ini(
        c.mode, {"\tbEnableMessages = 1", std::string("\tbEnableProfiling = ") + (c.timed ? "1" : "0")}));
    const GameRun run = game.run({"--frames", "1"});
    EXPECT_EQ(run.process.exit_code, 0u) << c.name;
    for (const std::string& line : c.lines) EXPECT_TRUE(run.log_has(line)) << c.name << ": " << line;
    for (const std::string& start : c.starts)
      EXPECT_TRUE(run.log_has_line_starting(start)) << c.name << ": " << start;
  }
}

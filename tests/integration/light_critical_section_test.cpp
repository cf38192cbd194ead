// The game's light critical sections through the plug-in as the game uses them: the double's
// threads entering shared locks through the game's sites and releasing them with the game's code,
// under partial and full hooks, every mode, the default override list, the game's other
// compare-exchanges, profiling, a few hundred threads, locks held across the load, a record
// moved while held and one copied while held and waited on at the copy, a game thread's try that
// takes a lock while another thread gives it its slot, and the game's try of a held and a free lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "support/game_folder.h"

namespace {

constexpr unsigned long tag_first = 0x76421000, tag_count = 32768;

bool is_tag(const std::string& hex) {
  return std::stoul(hex, nullptr, 16) - tag_first < tag_count;
}

std::vector<std::string> lcs_settings(bool full, int mode, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> lines = {"Master = {", "}", "LightCriticalSections = {",
                                    std::string("\tbFullHooks = ") + (full ? "1" : "0"),
                                    "\tiDefaultMode = " + std::to_string(mode)};
  lines.insert(lines.end(), extra.begin(), extra.end());
  lines.push_back("}");
  return lines;
}

// The words of the first record of that name whose first word is word; empty when there is none.
std::vector<std::string> record_of(const Results& results, const std::string& name, const std::string& word) {
  for (const auto& words : results.all(name))
    if (!words.empty() && words[0] == word) return words;
  return {};
}

bool log_contains(const GameRun& run, const std::string& part) {
  return std::any_of(run.log.begin(), run.log.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

enum class Owners { thread_id, serial, tag };

struct ScenarioCase {
  const char* name;
  bool plugin;
  bool full;
  int mode;
  std::vector<std::string> extra;  // more LightCriticalSections lines
  const char* entry;               // "kept" or "replaced"
  Owners owners;
  const char* log_line;  // a line the plug-in logs, or null
};

const ScenarioCase scenario_cases[] = {
    {"without_plugin", false, false, 2, {}, "kept", Owners::thread_id, nullptr},
    {"partial_mode_1",
     true,
     false,
     1,
     {},
     "replaced",
     Owners::thread_id,
     "Light Critical Sections mode 1 (add spin)"},
    {"partial_mode_1_negative_spin",
     true,
     false,
     1,
     {"\tiDefaultSpin = -5"},
     "replaced",
     Owners::thread_id,
     nullptr},
    {"partial_mode_2",
     true,
     false,
     2,
     {},
     "replaced",
     Owners::serial,
     "Light Critical Sections mode 2 (improve fairness): only partially supported without full hooks"},
    {"partial_mode_3",
     true,
     false,
     3,
     {},
     "replaced",
     Owners::serial,
     "Light Critical Sections mode 3 (add stuttering): only partially supported without full hooks"},
    {"partial_mode_6",
     true,
     false,
     6,
     {},
     "replaced",
     Owners::serial,
     "Light Critical Sections mode 6 (priority): only partially supported without full hooks"},
    {"partial_mode_7",
     true,
     false,
     7,
     {},
     "replaced",
     Owners::serial,
     "Light Critical Sections mode 7 (unpriority): only partially supported without full hooks"},
    {"partial_mode_5_keeps_the_game_function",
     true,
     false,
     5,
     {},
     "kept",
     Owners::thread_id,
     "Light Critical Sections mode 5 (suppress): requires full hooks (and a bad idea anyway); ignoring"},
    {"partial_invalid_mode_keeps_the_game_function",
     true,
     false,
     4,
     {},
     "kept",
     Owners::thread_id,
     "invalid default mode 4 for Light Critical Sections; not hooking LCS code"},
    {"full_mode_1",
     true,
     true,
     1,
     {},
     "replaced",
     Owners::tag,
     "Critical Sections mode 1 (emulate vanilla): "},
    {"full_mode_2",
     true,
     true,
     2,
     {},
     "replaced",
     Owners::tag,
     "Light Critical Sections: full hooks enabled"},
    {"full_mode_3",
     true,
     true,
     3,
     {},
     "replaced",
     Owners::tag,
     "Critical Sections mode 3 (add stuttering): "},
    {"full_mode_6", true, true, 6, {}, "replaced", Owners::tag, "Critical Sections mode 6 (priority): "},
    {"full_mode_7", true, true, 7, {}, "replaced", Owners::tag, "Critical Sections mode 7 (unpriority): "},
    {"full_invalid_mode_9_uses_mode_1",
     true,
     true,
     9,
     {},
     "replaced",
     Owners::tag,
     "invalid default mode 9 for Critical Sections; using mode 1 instead"},
    {"full_one_spin_round", true, true, 2, {"\tiDefaultSpin = 1"}, "replaced", Owners::tag, nullptr},
    {"partial_mode_10",
     true,
     false,
     10,
     {},
     "replaced",
     Owners::serial,
     "Light Critical Sections mode 10 (main thread first): only partially supported without full hooks"},
    {"partial_mode_10_profiled",
     true,
     false,
     10,
     {"\tbEnableProfiling = 1"},
     "replaced",
     Owners::serial,
     "Light Critical Sections hook: using partial hooks (profiling enabled)"},
    {"full_mode_10",
     true,
     true,
     10,
     {},
     "replaced",
     Owners::tag,
     "Critical Sections mode 10 (main thread first): "},
    {"full_mode_10_profiled",
     true,
     true,
     10,
     {"\tbEnableProfiling = 1"},
     "replaced",
     Owners::tag,
     "Light Critical Sections: full hooks enabled (profiling enabled)"},
};

class LightCriticalSectionScenario : public ::testing::TestWithParam<ScenarioCase> {};

// Every count is exact, no two threads are ever inside one lock, and inside a section the owner
// word is set, unchanged and of the kind the hooks write, with the count the recursion depth.
TEST_P(LightCriticalSectionScenario, EveryCountIsExactAndTheOwnerWordKeepsItsInvariant) {
  const ScenarioCase& c = GetParam();
  GameFolder game(std::string("lcs_") + c.name, c.plugin);
  if (c.plugin) game.write_ini(ini_text(lcs_settings(c.full, c.mode, c.extra)));
  const int threads = 6, iterations = 1000;
  std::vector<std::string> options = {"--frames", "0", "--lcs-stress", std::to_string(threads),
                                      std::to_string(iterations)};
  if (!c.plugin) options.push_back("--no-plugin");
  const GameRun run = game.run(options);
  ASSERT_EQ(run.process.exit_code, 0u) << (run.log.empty() ? "" : run.log.back());
  EXPECT_EQ(run.results.value("code", "light_cs_enter"), c.entry);
  if (c.log_line) EXPECT_TRUE(run.log_has(c.log_line)) << c.log_line;

  EXPECT_EQ(run.results.first("lcs_violations"), (std::vector<std::string>{"exclusion", "0", "owner", "0"}));
  const auto locks = run.results.all("lcs_lock");
  ASSERT_EQ(locks.size(), 3u);
  for (const auto& lock : locks) {
    ASSERT_EQ(lock.size(), 5u);
    EXPECT_EQ(lock[1], lock[2]) << lock[0];
    EXPECT_EQ(lock[4], "0") << lock[0] << ": the game's releases bring the count back to 0";
    if (c.owners == Owners::tag)
      EXPECT_TRUE(is_tag(lock[3])) << lock[0] << " " << lock[3];
    else
      EXPECT_EQ(lock[3], "0") << lock[0] << ": the game's release clears the owner";
  }
  const auto thread_records = run.results.all("lcs_thread");
  ASSERT_EQ(thread_records.size(), unsigned(threads));
  // One opening entry of the collector's lock, then the cycles.
  for (const auto& thread : thread_records) EXPECT_EQ(thread[1], std::to_string(iterations + 1));
  const std::string total = std::to_string(threads * (iterations + 1));
  const auto owners = run.results.first("lcs_owner");  // thread_id N other N tag N
  ASSERT_EQ(owners.size(), 6u);
  const std::string expected[] = {c.owners == Owners::thread_id ? total : "0",
                                  c.owners == Owners::serial ? total : "0",
                                  c.owners == Owners::tag ? total : "0"};
  EXPECT_EQ(owners[1], expected[0]);
  EXPECT_EQ(owners[3], expected[1]);
  EXPECT_EQ(owners[5], expected[2]);
}

INSTANTIATE_TEST_SUITE_P(Hooks, LightCriticalSectionScenario, ::testing::ValuesIn(scenario_cases),
                         [](const ::testing::TestParamInfo<ScenarioCase>& info) { return info.param.name; });

TEST(LightCriticalSections, FullHooksSuppressedModeNeverBlocksAndKeepsCountsHigh) {
  GameFolder game("lcs_full_mode_5");
  game.write_ini(ini_text(lcs_settings(true, 5)));
  const GameRun run = game.run({"--frames", "0", "--lcs-stress", "4", "500"});
  ASSERT_EQ(run.process.exit_code, 0u);
  EXPECT_TRUE(run.log_has("Critical Sections mode 5 (suppress): a very bad idea"));
  for (const auto& lock : run.results.all("lcs_lock")) {
    EXPECT_TRUE(is_tag(lock[3]));
    EXPECT_GE(std::stoi(lock[4]), 4096) << lock[0];
  }
}

// Owners beyond the 255 that one byte could tell apart: every thread's own number still names it
// alone, in the slot's state word (full hooks) and in the owner word (partial hooks).
TEST(LightCriticalSections, ThreeHundredThreadsEachOwnLocksUnderTheirOwnNumber) {
  for (const bool full : {true, false}) {
    GameFolder game(full ? "lcs_many_full" : "lcs_many_partial");
    game.write_ini(ini_text(lcs_settings(full, 2)));
    const GameRun run = game.run({"--frames", "0", "--lcs-stress", "300", "12"}, 110000);
    ASSERT_EQ(run.process.exit_code, 0u) << (run.log.empty() ? "" : run.log.back());
    EXPECT_TRUE(log_contains(run, "serial# 300")) << "full " << full;
    EXPECT_EQ(run.results.first("lcs_violations"),
              (std::vector<std::string>{"exclusion", "0", "owner", "0"}));
    for (const auto& lock : run.results.all("lcs_lock"))
      EXPECT_EQ(lock[1], lock[2]) << lock[0] << " full " << full;
  }
}

// The default settings file with full hooks switched on: the pool locks first entered from their
// two sites get mode 3 by caller, the garbage collector's lock mode 2 by object.
TEST(LightCriticalSections, DefaultOverridesReachThePoolAndCollectorLocksThroughTheirSites) {
  GameFolder game("lcs_default_overrides");
  ASSERT_EQ(game.run({"--frames", "0"}).process.exit_code, 0u);
  std::string ini = game.read_ini();
  const std::string off = "bFullHooks = 0";
  const auto at = ini.find(off);
  ASSERT_NE(at, std::string::npos) << "the default file leaves the full hooks off";
  ini.replace(at, off.size(), "bFullHooks = 1");
  game.write_ini(ini);
  const GameRun run = game.run({"--frames", "1", "--lock-sites"});
  ASSERT_EQ(run.process.exit_code, 0u);
  EXPECT_TRUE(run.log_has("Light Critical Sections: full hooks enabled"));
  EXPECT_TRUE(run.log_has("Critical Sections mode 2 (improve fairness): "));
  EXPECT_TRUE(log_contains(run, " (caller 0x86D7EA, spin500), by-caller, set to mode 3 / spin -1"));
  EXPECT_TRUE(log_contains(run, " (caller 0x86D94C, spin500), by-caller, set to mode 3 / spin -1"));
  EXPECT_TRUE(std::any_of(run.log.begin(), run.log.end(), [](const std::string& line) {
    return line.rfind("LCS 0x01079FE0 (caller 0x", 0) == 0 &&
           line.find(", spin500), by-object, set to mode 2 / spin -1") != std::string::npos;
  }));
}

// The import slot carries every compare-exchange of the game: the ones that release no lock of
// ours get the system's result and effect: a tag-like value of a lock the calling thread does not
// hold, and the held lock's own owner word exchanged for a value that is not 0 (the owner word
// takes it, and the lock stays held: the site's release after it frees the lock).
TEST(LightCriticalSections, CompareExchangesThatReleaseNoSlotKeepTheSystemMeaning) {
  for (const bool full : {true, false}) {
    GameFolder game(full ? "lcs_cmpxchg_full" : "lcs_cmpxchg_partial");
    game.write_ini(ini_text(lcs_settings(full, 2)));
    const GameRun run = game.run({"--frames", "0", "--cmpxchg-probe"});
    ASSERT_EQ(run.process.exit_code, 0u) << (run.log.empty() ? "" : run.log.back());
    EXPECT_EQ(run.results.value("slot", "InterlockedCompareExchange"), full ? "replaced" : "kept");
    const auto cases = run.results.all("cmpxchg");
    EXPECT_EQ(cases.size(), 6u);
    for (const auto& probe : cases) EXPECT_EQ(probe[1], "ok") << probe[0] << " full " << full;
    const auto after = run.results.first("cmpxchg_lock_after");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1], "0");
    if (full) EXPECT_TRUE(is_tag(after[0]));
  }
}

// Waits on light critical sections are profiled as such: a long one is logged on its own line
// with -99, and the summary labels the lock "LCS".
TEST(LightCriticalSections, ProfiledWaitsAreRecordedAsLightCriticalSections) {
  for (const bool full : {true, false}) {
    GameFolder game(full ? "lcs_profiled_full" : "lcs_profiled_partial");
    game.write_ini(ini_text(lcs_settings(full, 2, {"\tbEnableProfiling = 1"})));
    const GameRun run = game.run({"--frames", "0", "--lcs-stress", "8", "200"});
    ASSERT_EQ(run.process.exit_code, 0u);
    EXPECT_TRUE(run.log_has(full ? "Light Critical Sections: full hooks enabled (profiling enabled)"
                                 : "Light Critical Sections hook: using partial hooks (profiling enabled)"));
    EXPECT_TRUE(std::any_of(run.log.begin(), run.log.end(),
                            [](const std::string& line) {
                              return line.find("waited on CS 01079fe0 for") != std::string::npos &&
                                     line.find("(init -99)") != std::string::npos;
                            }))
        << "full " << full;
    EXPECT_TRUE(log_contains(run, " static LCS 01079FE0 ")) << "full " << full;
    EXPECT_EQ(run.results.first("lcs_violations"),
              (std::vector<std::string>{"exclusion", "0", "owner", "0"}));
  }
}

struct HeldCase {
  const char* name;
  bool plugin, full;
  int mode;
};

class LightCriticalSectionHeldAcrossLoad : public ::testing::TestWithParam<HeldCase> {};

// A game thread holds a critical section and a light critical section, taken with the game's own
// functions, while the plug-in loads, and another waits for the light one in the game's own enter
// loop. Once the hooks are in, the holder's entries are recursion, its releases free both locks,
// and the light one is then entered as the hooks have it, by the main thread and then by the
// waiter still in the game's loop. A thread whose serial equals the holder's thread id waits for
// the lock like any other.
TEST_P(LightCriticalSectionHeldAcrossLoad, TheHolderReentersAndReleasesAndNoOtherThreadGetsIn) {
  const HeldCase& c = GetParam();
  GameFolder game(std::string("lcs_held_") + c.name, c.plugin);
  if (c.plugin) game.write_ini(ini_text(lcs_settings(c.full, c.mode)));
  std::vector<std::string> options = {"--frames", "0", "--hold-across-load"};
  if (!c.plugin) options.push_back("--no-plugin");
  const GameRun run = game.run(options);
  ASSERT_EQ(run.process.exit_code, 0u) << (run.log.empty() ? "" : run.log.back());
  const auto before = run.results.first("held_before");  // holder tid, owner, count
  ASSERT_EQ(before.size(), 3u);
  const std::string holder = before[0];
  EXPECT_EQ(before[1], holder) << "the game's enter wrote the holder's id";
  EXPECT_EQ(before[2], "1");
  EXPECT_EQ(run.results.first("held_reentry"), (std::vector<std::string>{holder, "2", "2"}));
  const auto released = run.results.first("held_released");  // owner, count, cs LockCount, RecursionCount
  ASSERT_EQ(released.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(released.begin() + 1, released.end()),
            (std::vector<std::string>{"0", "-1", "0"}));
  // The release cleared the id; under full hooks the intruder, let in afterwards, tagged the lock.
  if (c.plugin && c.full)
    EXPECT_TRUE(released[0] == "0" || is_tag(released[0])) << released[0];
  else
    EXPECT_EQ(released[0], "0");
  const auto next = run.results.first("held_next");
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[1], "1");
  const auto after = run.results.first("held_after");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1], "0");
  if (c.plugin && c.full) {
    EXPECT_TRUE(is_tag(next[0])) << "tagged at its next enter";
    EXPECT_EQ(after[0], next[0]);
  } else {
    EXPECT_EQ(after[0], "0");
  }
  // The thread left in the game's own loop takes the free lock at its next try, though the lock
  // now carries a tag, and its release frees it for the main thread's last entry.
  const auto waiter = run.results.first("held_waiter");  // entered, owner, count
  ASSERT_EQ(waiter.size(), 3u) << (waiter.empty() ? "no record" : waiter[0]);
  EXPECT_EQ(waiter[0], "entered");
  EXPECT_EQ(waiter[2], "1");
  const auto last = run.results.first("held_last");
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[1], "1");
  if (c.plugin && c.full) {
    EXPECT_EQ(waiter[1], next[0]) << "the tag stays while the game's loop holds the lock";
    EXPECT_EQ(last[0], next[0]);
  } else {
    EXPECT_NE(waiter[1], "0");
  }
  if (!c.plugin) return;
  const auto intruder = run.results.first("held_intruder");  // tid, serial, inside while held
  ASSERT_FALSE(intruder.empty());
  if (intruder[0] == "none") return;  // thread ids too high to stage the meeting here
  ASSERT_EQ(intruder.size(), 3u);
  EXPECT_EQ(intruder[2], "0") << "serial " << intruder[1] << " entered the lock held by thread " << holder;
  if (c.mode == 1 && !c.full) return;  // the spin enter asks for no serial
  std::string id = intruder[0];
  for (char& digit : id) digit = static_cast<char>(std::toupper(static_cast<unsigned char>(digit)));
  while (id.size() < 4) id = "0" + id;
  const std::string serial = std::to_string(std::stoul(holder, nullptr, 16));
  EXPECT_TRUE(std::any_of(run.log.begin(), run.log.end(),
                          [&](const std::string& line) {
                            return line.rfind("thead " + id + " assigned PT ", 0) == 0 &&
                                   line.find(", serial# " + serial) != std::string::npos;
                          }))
      << "the intruder " << id << " has serial " << serial;
}

const HeldCase held_cases[] = {
    {"without_plugin", false, false, 2},  {"partial_mode_1", true, false, 1},
    {"partial_mode_2", true, false, 2},   {"partial_mode_3", true, false, 3},
    {"partial_mode_6", true, false, 6},   {"partial_mode_7", true, false, 7},
    {"full_mode_2", true, true, 2},       {"full_mode_1", true, true, 1},
    {"partial_mode_10", true, false, 10}, {"full_mode_10", true, true, 10},
};
INSTANTIATE_TEST_SUITE_P(Hooks, LightCriticalSectionHeldAcrossLoad, ::testing::ValuesIn(held_cases),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return info.param.name; });

// A record moved while held and released at its new place gives its slot back: the record left
// at the old place can be entered by another thread, and the moved record is tagged anew.
TEST(LightCriticalSections, ARecordMovedWhileHeldAndReleasedThereFreesItsSlot) {
  GameFolder game("lcs_moved");
  game.write_ini(ini_text(lcs_settings(true, 2)));
  const GameRun run = game.run({"--frames", "0", "--lcs-moved"});
  ASSERT_EQ(run.process.exit_code, 0u) << (run.log.empty() ? "" : run.log.back());
  const auto records = run.results.all("lcs_moved");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], (std::vector<std::string>{"released", "0", "0"}))
      << "the release clears the new place";
  EXPECT_EQ(records[1], (std::vector<std::string>{"original_entered", "2"}))
      << "the old place keeps the count it had when it was copied";
  ASSERT_EQ(records[2].size(), 3u);
  EXPECT_EQ(records[2][0], "moved_entered");
  EXPECT_TRUE(is_tag(records[2][1]));
  EXPECT_EQ(records[2][2], "1");
  EXPECT_EQ(records[3][0], "done");
}

// A record copied while held, with a thread waiting at the copy for the slot the copied tag names:
// the holder's release at the copy hands that slot to the waiter, but the copy no longer names it,
// so the waiter enters the copy anew; a third thread entering the copy then waits for the second
// instead of getting in beside it.
TEST(LightCriticalSections, AWaiterAtACopiedRecordHoldsItAloneAfterTheHolderReleasesTheCopy) {
  GameFolder game("lcs_copied");
  game.write_ini(ini_text(lcs_settings(true, 2)));
  const GameRun run = game.run({"--frames", "0", "--lcs-copied"});
  ASSERT_EQ(run.process.exit_code, 0u) << (run.log.empty() ? "" : run.log.back());
  const auto records = run.results.all("lcs_copied");
  ASSERT_GE(records.size(), 1u);
  EXPECT_EQ(records[0], (std::vector<std::string>{"third", "waited"}));
  ASSERT_EQ(records.size(), 3u) << (run.log.empty() ? "" : run.log.back());
  ASSERT_EQ(records[1].size(), 3u);
  EXPECT_EQ(records[1][0], "copy");
  EXPECT_TRUE(is_tag(records[1][1])) << "the copy carries a tag of its own";
  EXPECT_EQ(records[1][2], "0");
  EXPECT_EQ(records[2][0], "done");
}

// A lock the game's own enter holds across the load, a game thread trying it in the game's own loop
// meanwhile, and a thread entering it through the hooks: once the holder releases it, the entrant is
// held inside the giving of the slot (at the override's line, under the slot lock) while the game
// thread's next try takes the free lock under its id. The entrant's tag does not go in over that id:
// it gives the slot back and waits for the game thread, then tags the lock with the same slot.
TEST(LightCriticalSections, AGameThreadThatTakesTheLockWhileItsSlotIsGivenHoldsItAlone) {
  GameFolder game("lcs_tag_race");
  std::vector<std::string> lines = lcs_settings(true, 2);
  lines.insert(lines.end(), {"OverrideList = {", "\tLightCriticalSection = {", "\t\tCallerAddress = 0x86D94C",
                             "\t\tMode = 2", "\t}", "}"});
  game.write_ini(ini_text(lines));
  const GameRun run = game.run({"--frames", "0", "--tag-race"});
  const Results& r = run.results;
  ASSERT_FALSE(r.has("tag_race", "no_probe"));
  EXPECT_EQ(record_of(r, "tag_race", "entrant"), (std::vector<std::string>{"entrant", "waited"}));
  ASSERT_EQ(run.process.exit_code, 0u) << (run.log.empty() ? "" : run.log.back());
  const auto game_thread = record_of(r, "tag_race", "game_thread_in");
  ASSERT_EQ(game_thread.size(), 3u);
  EXPECT_FALSE(is_tag(game_thread[1])) << "the game thread's id";
  EXPECT_EQ(game_thread[2], "1");
  const auto entrant = record_of(r, "tag_race", "entrant_in");
  ASSERT_EQ(entrant.size(), 3u);
  EXPECT_TRUE(is_tag(entrant[1]));
  EXPECT_EQ(entrant[2], "1");
  EXPECT_EQ(record_of(r, "tag_race", "after"), (std::vector<std::string>{"after", entrant[1], "1"}));
  const auto tags = record_of(r, "tag_race", "tags");
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[1], entrant[1]);
  EXPECT_EQ(std::stoul(tags[2], nullptr, 16), std::stoul(tags[1], nullptr, 16) + 1)
      << "the slot given back went to the lock; the next lock gets the next one";
  EXPECT_TRUE(r.has("tag_race", "done"));
}

// The game's try of a light critical section, one compare-exchange whose failure means skipping
// the lock: while another thread holds it the try fails at once (the holder, waiting inside, sees
// the answer before any wait of the trying thread) with the owner word's value; on the free lock it
// takes the lock, recursion included, and the game's releases free it for another thread.
TEST(LightCriticalSections, TheGamesTryFailsAtOnceOnAHeldLockAndTakesAFreeOne) {
  for (const bool plugin : {true, false}) {
    SCOPED_TRACE(plugin ? "full hooks" : "without the plug-in");
    GameFolder game(plugin ? "lcs_game_try_full" : "lcs_game_try_game", plugin);
    std::vector<std::string> options = {"--frames", "0", "--lcs-game-try"};
    if (plugin)
      game.write_ini(ini_text(lcs_settings(true, 2)));
    else
      options.push_back("--no-plugin");
    const GameRun run = game.run(options);
    const Results& r = run.results;
    ASSERT_EQ(run.process.exit_code, 0u) << (run.log.empty() ? "" : run.log.back());
    EXPECT_EQ(record_of(r, "lcs_try", "held"), (std::vector<std::string>{"held", "answered"}));
    const auto held = record_of(r, "lcs_try", "held_result");
    ASSERT_EQ(held.size(), 3u);
    EXPECT_NE(held[1], "0") << "the try of the held lock took it";
    EXPECT_EQ(held[1], held[2]) << "the answer is the owner word's value";
    EXPECT_EQ(is_tag(held[2]), plugin);
    EXPECT_EQ(record_of(r, "lcs_try", "free"), (std::vector<std::string>{"free", "0", "1"}));
    EXPECT_EQ(record_of(r, "lcs_try", "recursive"), (std::vector<std::string>{"recursive", "0", "2"}));
    EXPECT_EQ(record_of(r, "lcs_try", "released"),
              (std::vector<std::string>{"released", plugin ? held[2] : "0", "0"}));
    EXPECT_EQ(record_of(r, "lcs_try", "other"), (std::vector<std::string>{"other", "entered"}));
    EXPECT_TRUE(r.has("lcs_try", "done"));
  }
}

}  // namespace

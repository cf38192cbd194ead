// The critical section replacement through the game double: the game's own call sites, its locks
// made before the plug-in loaded, the renderer's lock and its default override, the default-mode
// lines, and the lock scenario's exact counts with the game's worker threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "platform/host.h"
#include "support/game_folder.h"

namespace {

// The result has upper-case digits and no padding, as in 0x828509, and serves as an address value
// in the settings file. %X takes an unsigned int, so the cast keeps the low 32 bits; ten
// characters and the terminator fit the buffer.
std::string hex(std::uintptr_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(address));
  return text;
}

// "lock_state <name> <LockCount> <RecursionCount> <SpinCount>"
struct LockState {
  // A free lock reads -1 and 0 here. The zero default for lock_count therefore differs from a free
  // lock, and a state that was never reported also fails the checks for -1.
  long lock_count = 0, recursion_count = 0;
  unsigned long spin_count = 0;
};

// The first line with the name and exactly three numbers wins. LockCount is parsed as signed
// because a free lock reports -1.
LockState lock_state(const GameRun& run, const std::string& name) {
  for (const auto& words : run.results.all("lock_state"))
    if (words.size() == 4 && words[0] == name)
      return {std::stol(words[1]), std::stol(words[2]), std::stoul(words[3])};
  // ASSERT macros return without a value and cannot be used in a function that returns one, so
  // this records a failure and the test goes on with the default state.
  ADD_FAILURE() << "no lock_state for " << name;
  return {};
}

// Keys come without their tab, which is added here. An empty list gives an empty CriticalSections
// section, so the plug-in's own defaults apply.
std::vector<std::string> critical_sections_section(const std::vector<std::string>& keys) {
  // A file without a Master section would be replaced by the default file.
  std::vector<std::string> lines = {"Master = {", "}", "CriticalSections = {"};
  for (const std::string& key : keys) lines.push_back("\t" + key);
  lines.push_back("}");
  return lines;
}

// The default file's override list, which a file without OverrideList would not have.
const std::vector<std::string> default_override_list = {
    "OverrideList = {", "\tCriticalSection = {", "\t\tCallerAddress = 0x828509", "\t\tMode = 5", "\t}", "}"};

// The first list is taken by value, so the append never changes the caller's list. Sections in b
// land after the closing brace of a's last section, which makes OverrideList a section of its own.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// No settings file is written here, so the override must come from the default file. The low three
// bits of a spin count carry the mode: 1000 is a multiple of 8, and mode 5 makes it 1005.
TEST(CriticalSectionHooks, TheDefaultOverrideListSuppressesTheRenderersLockThroughItsRealCallSite) {
  GameFolder game("cs_default_file");
  const GameRun run = game.run({"--frames", "3", "--lock-sites"});
  ASSERT_EQ(run.process.exit_code, 0u);
  for (const char* slot :
       {"EnterCriticalSection", "TryEnterCriticalSection", "LeaveCriticalSection",
        "InitializeCriticalSection", "DeleteCriticalSection", "InitializeCriticalSectionAndSpinCount"})
    EXPECT_EQ(run.results.value("slot", slot), "replaced") << slot;
  const LockState renderer = lock_state(run, "renderer");
  EXPECT_EQ(renderer.spin_count, 1005u);  // 1000 with mode 5
  EXPECT_EQ(renderer.lock_count, -1);
  EXPECT_EQ(renderer.recursion_count, 0);
  EXPECT_TRUE(run.log_has_line_starting("CS 0x"));
  // The lock's address stands before the searched text and is not fixed by this test, so the line
  // is searched for its tail and not compared whole.
  bool said = false;
  for (const std::string& line : run.log)
    said |= line.find(" (caller 0x828509, path 0, spin1000), by-caller, set to mode 5") != std::string::npos;
  EXPECT_TRUE(said);
}

// Adoption rounds the spin count down to a multiple of 8 and adds the mode, here 2. 1000 gives
// 1002; 1500 is rounded to 1496 and gives 1498. 4001 is 4000 + 1, so its low bits already read as
// mode 1.
TEST(CriticalSectionHooks, LocksTheGameMadeBeforeLoadingAreAdoptedAtFirstEntryKeepingTheirSpinCounts) {
  GameFolder game("cs_early_locks");
  const GameRun run = game.run({"--frames", "2", "--lock-sites"});
  ASSERT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(lock_state(run, "early_1000").spin_count, 1002u);
  EXPECT_EQ(lock_state(run, "early_1500").spin_count, 1498u);
  EXPECT_EQ(lock_state(run, "early_4001").spin_count, 4001u);  // already mode 1: never adopted
  // -1 and 0 mean free and not owned: each entry was matched by a leave, also across the change
  // from the game's own functions to the replacements.
  for (const char* name : {"early_1000", "early_1500", "early_4001"}) {
    EXPECT_EQ(lock_state(run, name).lock_count, -1) << name;
    EXPECT_EQ(lock_state(run, name).recursion_count, 0) << name;
  }
}

// early_1000 matches both overrides and takes the mode from one and the spin from the other: 3000
// + 7 = 3007. early_1500 matches only the caller, so it keeps default mode 2: 3000 + 2 = 3002.
TEST(CriticalSectionHooks, OverridesNameEarlyLocksByObjectAndByTheCallerOfTheirFirstEntry) {
  GameFolder game("cs_adoption_overrides");
  game.write_ini(
      ini_text(joined(critical_sections_section({}),
                      {"OverrideList = {", "\tCriticalSection = {",
                       "\t\tObjectAddress = " + hex(host::model::early_lock_spin_1000), "\t\tMode = 7", "\t}",
                       "\tCriticalSection = {", "\t\tCallerAddress = " + hex(host::model::cs_enter_caller),
                       "\t\tSpin = 3000", "\t}", "}"})));
  const GameRun run = game.run({"--frames", "1", "--lock-sites"});
  ASSERT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(lock_state(run, "early_1000").spin_count, 3007u);
  EXPECT_EQ(lock_state(run, "early_1500").spin_count, 3002u);
  char line[160];
  // The object's address is padded to eight digits and the caller's is not. Both lines show
  // spin1000, the count before any override, although the second one sets it to 3000.
  std::snprintf(line, sizeof line, "CS 0x%08X (caller 0x%X, path 2, spin1000), by-object, set to mode 7",
                static_cast<unsigned>(host::model::early_lock_spin_1000),
                static_cast<unsigned>(host::model::cs_enter_caller));
  EXPECT_TRUE(run.log_has(line));
  std::snprintf(line, sizeof line, "CS 0x%08X (caller 0x%X, path 2, spin1000), by-caller, set to spin 3000",
                static_cast<unsigned>(host::model::early_lock_spin_1000),
                static_cast<unsigned>(host::model::cs_enter_caller));
  EXPECT_TRUE(run.log_has(line));
  EXPECT_TRUE(run.log_has("  WARNING - overrides disagree"));
}

namespace {

struct DefaultModeCase {
  const char* value;
  std::vector<std::string> lines;  // logged, in this order
  unsigned long early_spin;        // early_1000 after its first entry
};

// early_1000 starts at 1000, so modes 1 to 7 give 1000 plus the mode. Mode 10 is stored as 6 with
// bit 4 (16) added: 1000 + 6 + 16 = 1022. The refused values 4 and 0 fall back to mode 1, hence
// 1001.
const DefaultModeCase default_mode_cases[] = {
    {"1", {"Critical Sections mode 1 (emulate vanilla): "}, 1001},
    {"2", {"Critical Sections mode 2 (improve fairness): "}, 1002},
    {"3", {"Critical Sections mode 3 (add stuttering): "}, 1003},
    {"5", {"Critical Sections mode 5 (suppress): a very bad idea"}, 1005},
    {"6", {"Critical Sections mode 6 (priority): "}, 1006},
    {"7", {"Critical Sections mode 7 (unpriority): "}, 1007},
    {"10", {"Critical Sections mode 10 (main thread first): "}, 1022},
    {"4", {"invalid default mode 4 for Critical Sections; using mode 1 instead"}, 1001},
    {"0", {"invalid default mode 0 for Critical Sections; using mode 1 instead"}, 1001},
};

// The parameter is an index into default_mode_cases, not a mode number.
class DefaultMode : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(DefaultMode, IsLoggedWithItsLineAndGivenToTheGamesLocks) {
  const DefaultModeCase& c = default_mode_cases[GetParam()];
  GameFolder game(std::string("cs_default_mode_") + c.value);
  game.write_ini(ini_text(critical_sections_section({std::string("iDefaultMode = ") + c.value})));
  const GameRun run = game.run({"--frames", "1", "--lock-sites"});
  ASSERT_EQ(run.process.exit_code, 0u);
  for (const std::string& line : c.lines) EXPECT_TRUE(run.log_has(line)) << line;
  EXPECT_FALSE(run.log_has("Critical Sections profiling enabled"));
  EXPECT_EQ(lock_state(run, "early_1000").spin_count, c.early_spin);
}

// Range leaves out its end value, so the indexes run from 0 to the last row, and a row added to
// the table gets its test without a change here.
INSTANTIATE_TEST_SUITE_P(Settings, DefaultMode, ::testing::Range(0, int(std::size(default_mode_cases))));

// Mode 10 is mode 6 with bit 4 of the count set. Only a player who uses mode 10 has bit 4 of a mode
// 6 lock's count cleared; for everyone else the count is (spin & ~7) + 6.
TEST(CriticalSectionHooks, AMode6LockKeepsBit4OfItsSpinCountUnlessMode10IsInUse) {
  // 1016 is a multiple of 8 with bit 4 already set, so mode 6 gives 1022, the same count a mode 10
  // lock would have. With mode 10 as the default the bit must go, or the two could not be told
  // apart: 1022 - 16 = 1006.
  struct Case {
    const char* default_mode;
    unsigned long early_spin;  // early_1000, given mode 6 and spin 1016 by an override
  } cases[] = {{"6", 1022}, {"2", 1022}, {"10", 1006}};
  for (const Case& c : cases) {
    GameFolder game(std::string("cs_mode6_bit4_default_") + c.default_mode);
    game.write_ini(
        ini_text(joined(critical_sections_section({std::string("iDefaultMode = ") + c.default_mode}),
                        {"OverrideList = {", "\tCriticalSection = {",
                         "\t\tObjectAddress = " + hex(host::model::early_lock_spin_1000), "\t\tMode = 6",
                         "\t\tSpin = 1016", "\t}", "}"})));
    const GameRun run = game.run({"--frames", "1", "--lock-sites"});
    ASSERT_EQ(run.process.exit_code, 0u);
    EXPECT_EQ(lock_state(run, "early_1000").spin_count, c.early_spin) << "default mode " << c.default_mode;
  }
}

// No iDefaultMode is set, so the line after the announcement also shows that the default is mode
// 2.
TEST(CriticalSectionHooks, ProfilingIsAnnouncedBeforeTheModeLine) {
  GameFolder game("cs_profiling_line");
  game.write_ini(ini_text(critical_sections_section({"bEnableProfiling = 1"})));
  const GameRun run = game.run({"--frames", "0"});
  ASSERT_EQ(run.process.exit_code, 0u);
  const auto announced = std::find(run.log.begin(), run.log.end(), "Critical Sections profiling enabled");
  // Both iterators are checked against the end before the line after the announcement is read;
  // ASSERT stops the test where EXPECT would go on to dereference the end.
  ASSERT_NE(announced, run.log.end());
  ASSERT_NE(announced + 1, run.log.end());
  EXPECT_EQ(*(announced + 1), "Critical Sections mode 2 (improve fairness): ");
}

// An untouched 1000 has zero in its low three bits, so these counts show that no mode was written
// into either lock, neither the renderer's nor the early one.
TEST(CriticalSectionHooks, SwitchedOffTheGameKeepsItsSlotsAndItsSpinCounts) {
  GameFolder game("cs_unhooked");
  game.write_ini(ini_text({"Master = {", "\tbHookCriticalSections = 0", "}"}));
  const GameRun run = game.run({"--frames", "2", "--lock-sites"});
  ASSERT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(run.results.value("slot", "EnterCriticalSection"), "kept");
  EXPECT_EQ(run.results.value("slot", "InitializeCriticalSectionAndSpinCount"), "kept");
  EXPECT_EQ(lock_state(run, "renderer").spin_count, 1000u);
  EXPECT_EQ(lock_state(run, "early_1000").spin_count, 1000u);
  EXPECT_FALSE(run.log_has_line_starting("Critical Sections mode"));
}

namespace {

struct ScenarioCase {
  const char* name;
  std::vector<std::string> ini;  // CriticalSections keys; "none" runs without the plug-in
};

// Mode 5 has no row because a suppressed lock protects nothing and its counts need not be exact;
// it has a test of its own below.
const ScenarioCase scenario_cases[] = {
    {"without_plugin", {"none"}},
    {"mode1", {"iDefaultMode = 1"}},
    {"mode2", {"iDefaultMode = 2"}},
    {"mode3_stutter_always", {"iDefaultMode = 3", "iStutterLevel = 0"}},
    {"mode3", {"iDefaultMode = 3"}},
    {"mode3_level32", {"iDefaultMode = 3", "iStutterLevel = 32"}},
    {"mode6", {"iDefaultMode = 6"}},
    {"mode7", {"iDefaultMode = 7"}},
    {"mode2_profiled", {"iDefaultMode = 2", "bEnableProfiling = 1"}},
    {"mode6_profiled", {"iDefaultMode = 6", "bEnableProfiling = 1"}},
    {"mode10", {"iDefaultMode = 10"}},
    {"mode10_profiled", {"iDefaultMode = 10", "bEnableProfiling = 1"}},
};

class LockScenario : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(LockScenario, InEveryModeButSuppressedEveryProtectedCountIsExact) {
  const ScenarioCase& c = scenario_cases[GetParam()];
  // The run without the plug-in gets no settings file either. It shows that the scenario counts
  // exactly with the system's own locks, which the other rows are measured against. front() needs
  // every row to have at least one entry.
  const bool plugin = c.ini.front() != "none";
  GameFolder game(std::string("cs_scenario_") + c.name, plugin);
  if (plugin) game.write_ini(ini_text(critical_sections_section(c.ini)));
  const GameRun run = game.run(
      {"--frames", "0", "--lock-stress", "3", "2000", "--lock-hold-ns", "200", "--lock-gap-ns", "200"});
  ASSERT_EQ(run.process.exit_code, 0u);
  const auto counts = run.results.all("lock_count");
  ASSERT_EQ(counts.size(), 3u);
  for (const auto& count : counts)
    EXPECT_EQ(count.at(3), "exact") << count.at(0) << " " << count.at(1) << " " << count.at(2);
  const auto threads = run.results.all("lock_thread");
  // One thread more than the three asked for takes part, each with 2000 rounds: 4 * 2000 = 8000 in
  // total.
  ASSERT_EQ(threads.size(), 4u);
  for (const auto& thread : threads) EXPECT_EQ(thread.at(2), "2000");
  EXPECT_EQ(run.results.first("lock_stress").at(2), "8000");
}

INSTANTIATE_TEST_SUITE_P(Modes, LockScenario, ::testing::Range(0, int(std::size(scenario_cases))));

// Only the number of rounds is checked, (5 + 1) * 2000 = 12000, not the protected counts. The
// locks must still read as free afterwards, since suppressed entries and leaves do not change
// their fields.
TEST(LockScenario, SuppressedLocksLetEveryThreadThroughAndTheGameRunsToItsEnd) {
  GameFolder game("cs_scenario_mode5");
  game.write_ini(ini_text(critical_sections_section({"iDefaultMode = 5"})));
  const GameRun run = game.run({"--frames", "2", "--lock-sites", "--lock-stress", "5", "2000"});
  ASSERT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(run.results.first("lock_stress").at(2), "12000");
  for (const char* name : {"renderer", "early_1000", "early_1500"}) {
    EXPECT_EQ(lock_state(run, name).lock_count, -1) << name;
    EXPECT_EQ(lock_state(run, name).recursion_count, 0) << name;
  }
}

// Seven workers that hold for 2000 ns and leave no gap keep the scenario's locks contended, so
// there are waits to summarise. The written file replaces the default one, so the renderer's
// override has to be added for its 1005.
TEST(LockProfiling, ContendedGameLocksAreSummarisedAndTheSuppressedRenderersLockIsNeverTaken) {
  GameFolder game("cs_profiled_scenario");
  game.write_ini(
      ini_text(joined(critical_sections_section({"bEnableProfiling = 1"}), default_override_list)));
  // A summary follows the first fold at once and then at most every ten seconds: the scenario runs
  // long enough for a second one, whatever the first fold held on a busy machine.
  const GameRun run = game.run({"--frames", "3", "--lock-sites", "--lock-stress", "7", "1", "--lock-duration",
                                "11000", "--lock-hold-ns", "2000", "--lock-gap-ns", "0"});
  ASSERT_EQ(run.process.exit_code, 0u);
  const LockState renderer = lock_state(run, "renderer");
  EXPECT_EQ(renderer.spin_count, 1005u);
  EXPECT_EQ(renderer.lock_count, -1);
  EXPECT_EQ(renderer.recursion_count, 0);
  for (const auto& count : run.results.all("lock_count")) EXPECT_EQ(count.at(3), "exact") << count.at(0);
  EXPECT_TRUE(run.log_has_line_starting("Critical Sections summary(PD3): time"));
  // The scenario's locks made after the load live in the double's own memory; the early one in the image.
  char early[64];
  std::snprintf(early, sizeof early, "   static CS  %08X ",
                static_cast<unsigned>(host::model::early_lock_spin_1000));
  EXPECT_TRUE(run.log_has_line_starting(early));
  EXPECT_TRUE(run.log_has_line_starting("  dynamic CS  "));
}

// made_plain takes iDefaultSpin: 500 is rounded down to 496, and mode 2 makes it 498.
// made_with_spin ends at 1000 + 2, so a lock created with a count of its own does not take
// iDefaultSpin.
TEST(CriticalSectionHooks, LocksTheGameMakesAfterTheLoadGetTheDefaultModeInTheirSpinCount) {
  GameFolder game("cs_made_after_load");
  game.write_ini(ini_text(critical_sections_section({"iDefaultSpin = 500"})));
  const GameRun run = game.run({"--frames", "0", "--lock-stress", "0", "10"});
  ASSERT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(lock_state(run, "made_plain").spin_count, 498u);  // InitializeCriticalSection: 500 with mode 2
  EXPECT_EQ(lock_state(run, "made_with_spin").spin_count, 1002u);
}

// As a default, mode 4 is replaced by mode 1 and the game runs; from an override it ends the
// process with code 1. The message is the last log line, and the double never reaches its "end"
// result.
TEST(CriticalSectionHooks, AnOverrideGivingMode4EndsTheGameWhenTheRenderersLockIsCreated) {
  GameFolder game("cs_override_mode4");
  game.write_ini(ini_text(
      joined(critical_sections_section({}), {"OverrideList = {", "\tCriticalSection = {",
                                             "\t\tCallerAddress = 0x828509", "\t\tMode = 4", "\t}", "}"})));
  const GameRun run = game.run({"--frames", "5"});
  EXPECT_EQ(run.process.exit_code, 1u);
  ASSERT_FALSE(run.log.empty());
  EXPECT_EQ(run.log.back(), "invalid critical section mode 4 in initialize_critical_section");
  EXPECT_FALSE(run.results.has("end"));
}

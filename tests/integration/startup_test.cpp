// The two entries as the script extender calls them, through the game double: which loaders and
// runtimes are refused, what the info record holds, and how a good load ends.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/game_folder.h"

namespace {

// One refused start: the options that provoke it and every log line it may leave. The log is
// compared as a whole, so an extra line fails the case just as a missing one does.
struct RefusalCase {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> expected_log;  // the whole log
};

// The editor is refused without a word, hence its empty log. The runtime must match exactly:
// 01060000 lies below 01070030 and 0107003A above it, and both are turned away.
const RefusalCase refusal_cases[] = {
    {"editor", {"--editor"}, {}},
    {"fose_zero",
     {"--fose-version", "0"},
     {"FOSE version too old (got 00000000 expected at least 00000001)"}},
    {"old_runtime",
     {"--runtime-version", "0x01060000"},
     {"incorrect Fallout version (got 01060000 need 01070030)"}},
    {"newer_runtime",
     {"--runtime-version", "0x0107003A"},
     {"incorrect Fallout version (got 0107003A need 01070030)"}},
};

// The parameter is an index into refusal_cases, not the case itself.
class Refusal : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(Refusal, FillsTheInfoRecordRefusesAndInstallsNothing) {
  const RefusalCase& c = refusal_cases[GetParam()];
  GameFolder game(std::string("refusal_") + c.name);
  std::vector<std::string> options = c.options;
  // The frames are asked for in each case because a refusal must not stop the game: it still has
  // to exit with 0.
  options.insert(options.end(), {"--frames", "5"});
  const GameRun run = game.run(options);
  ASSERT_TRUE(run.process.started);
  EXPECT_EQ(run.process.exit_code, 0u);
  // The info record is expected to be filled in even when the query then answers 0.
  EXPECT_EQ(run.results.first("info"), (std::vector<std::string>{"1", "Vorlane", "4007"}));
  EXPECT_EQ(run.results.first("query"), std::vector<std::string>{"0"});
  EXPECT_EQ(run.results.first("load"), std::vector<std::string>{"not_called"});
  EXPECT_EQ(run.log, c.expected_log);
  // A load creates a missing settings file, so its absence is further evidence that the load never
  // ran.
  EXPECT_FALSE(file_exists(game.ini_path()));
  for (const auto& slot : run.results.all("slot")) EXPECT_EQ(slot.at(1), "kept") << slot.at(0);
}

// Range leaves out its end, so the indexes run from 0 to the last row and a new row is picked up
// without a change here.
INSTANTIATE_TEST_SUITE_P(Loader, Refusal, ::testing::Range(0, int(std::size(refusal_cases))));

TEST(Startup, AGoodLoadEndsWithTheCallPerfLine) {
  GameFolder game("good_load");
  const GameRun run = game.run({"--frames", "0"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(run.results.first("query"), std::vector<std::string>{"1"});
  EXPECT_EQ(run.results.first("load"), std::vector<std::string>{"1"});
  ASSERT_FALSE(run.log.empty());
  EXPECT_TRUE(run.load_ended_with_callperf());
  EXPECT_FALSE(run.log_has("console interface not found"));
}

// A missing console interface costs one log line only; the load must still return 1 and reach its
// usual last line.
TEST(Startup, WithoutAConsoleInterfaceTheLoadIsLoggedAndStillSucceeds) {
  GameFolder game("no_console_interface");
  const GameRun run = game.run({"--frames", "0", "--no-console-interface"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(run.results.first("load"), std::vector<std::string>{"1"});
  EXPECT_TRUE(run.log_has("console interface not found"));
  EXPECT_TRUE(run.load_ended_with_callperf());
}

TEST(Startup, TheDefaultSessionRunsToAnOrdinaryExit) {
  GameFolder game("default_session");
  const GameRun run = game.run();
  EXPECT_FALSE(run.process.timed_out);
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(run.results.first("load"), std::vector<std::string>{"1"});
  EXPECT_EQ(run.frames().size(), 300u);
}

// Together with the fose_zero row this pins the boundary: 0 is refused, 1 is accepted.
TEST(Startup, ScriptExtenderVersionOneIsTheLeastAccepted) {
  GameFolder game("fose_version_one");
  const GameRun run = game.run({"--frames", "0", "--fose-version", "1"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(run.results.first("query"), std::vector<std::string>{"1"});
  EXPECT_EQ(run.results.first("load"), std::vector<std::string>{"1"});
  EXPECT_TRUE(run.load_ended_with_callperf());
}

namespace {

// Each inner vector holds the words of one record; an empty outer list means that no period may be
// requested at all.
struct ResolutionCase {
  const char* setting;
  std::vector<std::vector<std::string>> periods;  // the timer_period records of the load
};

// Only 1 to 20 ms are applied; the plug-in ends no period during the game.
const ResolutionCase resolution_cases[] = {
    {"-1", {}}, {"0", {}}, {"1", {{"begin", "1"}}}, {"20", {{"begin", "20"}}}, {"21", {}},
};

class SchedulingResolution : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(SchedulingResolution, IsAppliedFromOneTo20Ms) {
  const ResolutionCase& c = resolution_cases[GetParam()];
  GameFolder game(std::string("scheduling_resolution_") + c.setting);
  game.write_ini(ini_text({"Master = {", std::string("\tiSchedulingResolution = ") + c.setting, "}"}));
  const GameRun run = game.run({"--frames", "3"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(run.results.first("load"), std::vector<std::string>{"1"});
  // Comparing all records also catches a second request or an end. A value out of range is ignored
  // rather than clamped: 21 must leave no record, not a begin of 20.
  EXPECT_EQ(run.results.all("timer_period"), c.periods);
}

INSTANTIATE_TEST_SUITE_P(Settings, SchedulingResolution,
                         ::testing::Range(0, int(std::size(resolution_cases))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           const std::string setting = resolution_cases[info.param].setting;
                           // GoogleTest allows no minus sign in a test name, so "-1" becomes
                           // SettingMinus1, while "20" becomes Setting20.
                           return "Setting" + (setting[0] == '-' ? "Minus" + setting.substr(1) : setting);
                         });

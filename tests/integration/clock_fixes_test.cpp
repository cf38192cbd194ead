// The game's GetTickCount with and without the fix, and the fast exit on the game's exit path.
#include <gtest/gtest.h>

#include "support/game_folder.h"

TEST(TickCount, TheFixGivesTheGameMillisecondSteps) {
  GameFolder game("tick_fixed");
  const GameRun run = game.run({"--frames", "0", "--tick-probe", "200"});
  EXPECT_EQ(run.results.value("slot", "GetTickCount"), "replaced");
  const auto probe = run.results.first("tick_probe");  // distinct values, largest step, span
  ASSERT_EQ(probe.size(), 3u);
  EXPECT_GE(std::stoi(probe[0]), 100);
  // The system's clock steps by about 16 ms; a probe thread descheduled on a busy machine may miss
  // a few milliseconds of the fixed one, so only the order of the largest step is asserted.
  EXPECT_LT(std::stoi(probe[1]), 16);
}

TEST(TickCount, WithoutTheFixTheSlotKeepsTheSystemFunction) {
  GameFolder game("tick_unfixed");
  game.write_ini(ini_text({"Master = {", "\tbFix64Hertz = 0", "}"}));
  const GameRun run = game.run({"--frames", "0", "--tick-probe", "100"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(run.results.value("slot", "GetTickCount"), "kept");
}

namespace {

struct ExitCase {
  const char* name;
  bool fast_exit;
  bool console_interface;
};

const ExitCase exit_cases[] = {
    {"fast", true, true},
    {"fast_without_console", true, false},
    {"ordinary", false, true},
};

class ExitPath : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(ExitPath, FastExitSavesTheIniAndEndsAtOnceOtherwiseTheGameShutsDown) {
  const ExitCase& c = exit_cases[GetParam()];
  GameFolder game(std::string("exit_") + c.name);
  game.write_ini(ini_text({"Master = {", std::string("\tbFastExit = ") + (c.fast_exit ? "1" : "0"), "}"}));
  std::vector<std::string> options = {"--frames", "5", "--exit-path"};
  if (!c.console_interface) options.push_back("--no-console-interface");
  const GameRun run = game.run(options);
  EXPECT_FALSE(run.process.timed_out);
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_TRUE(run.results.has("exit_path", "started"));
  EXPECT_EQ(run.results.has("exit_path", "completed"), !c.fast_exit);
  const auto commands = run.results.all("console_command");
  if (c.fast_exit && c.console_interface) {
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], std::vector<std::string>{"con_SaveINI"});
  } else {
    EXPECT_TRUE(commands.empty());
  }
  if (c.fast_exit) {
    ASSERT_FALSE(run.log.empty());
    EXPECT_EQ(run.log.back(), "exiting via FastExit");
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, ExitPath, ::testing::Range(0, int(std::size(exit_cases))));

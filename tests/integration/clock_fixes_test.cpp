// The game's GetTickCount with and without the fix, and the fast exit on the game's exit path.
#include <gtest/gtest.h>

#include "support/game_folder.h"

namespace {

// What the probe sees holds on a busy machine too: a preempted probe misses values (a large step),
// but never sees a step finer than the clock's, and every reading it brackets with timeGetTime
// stays bracketed.
struct TickProbe {
  int distinct, largest_step, span, smallest_step, offset_gap;
};

TickProbe tick_probe(const GameRun& run) {
  const auto words = run.results.first("tick_probe");
  EXPECT_EQ(words.size(), 5u);
  if (words.size() != 5) return {};
  return {std::stoi(words[0]), std::stoi(words[1]), std::stoi(words[2]), std::stoi(words[3]),
          std::stoi(words[4])};
}

}  // namespace

TEST(TickCount, TheFixGivesTheGameMillisecondSteps) {
  GameFolder game("tick_fixed");
  const GameRun run = game.run({"--frames", "0", "--tick-probe", "200"});
  EXPECT_EQ(run.results.value("slot", "GetTickCount"), "replaced");
  const TickProbe probe = tick_probe(run);
  EXPECT_EQ(probe.smallest_step, 1);
  EXPECT_EQ(probe.offset_gap, 0);  // timeGetTime plus the offset measured at load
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
  bool flush_log;
};

// Without bFlushLog the lines written since initialize2 wait in the log's buffer: the fast exit
// flushes them with its own, an ordinary exit closes the file.
const ExitCase exit_cases[] = {
    {"fast", true, true, true},
    {"fast_without_console", true, false, true},
    {"ordinary", false, true, true},
    {"fast_without_flushing", true, true, false},
    {"ordinary_without_flushing", false, true, false},
};

class ExitPath : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(ExitPath, FastExitSavesTheIniAndEndsAtOnceOtherwiseTheGameShutsDown) {
  const ExitCase& c = exit_cases[GetParam()];
  GameFolder game(std::string("exit_") + c.name);
  game.write_ini(ini_text({"Master = {", std::string("\tbFastExit = ") + (c.fast_exit ? "1" : "0"),
                           std::string("\tbFlushLog = ") + (c.flush_log ? "1" : "0"), "}"}));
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
  EXPECT_TRUE(run.log_has_line_starting("initialize2() running in thread "));
  if (c.fast_exit) {
    ASSERT_FALSE(run.log.empty());
    EXPECT_EQ(run.log.back(), "exiting via FastExit");
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, ExitPath, ::testing::Range(0, int(std::size(exit_cases))));

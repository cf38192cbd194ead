// The per-frame entry through the game's own DirectInput use: which devices are wrapped, when
// initialize2 runs, when queued messages reach the console, and the hook points that install nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "support/game_folder.h"

namespace {

std::string device_module(const GameRun& run, const std::string& device) {
  for (const auto& words : run.results.all("device"))
    if (words.size() >= 3 && words[0] == device) return words[2];
  return {};
}

}  // namespace

TEST(MainHook, WrapsTheSystemMouseButNotTheKeyboard) {
  GameFolder game("hook_devices");
  const GameRun run = game.run({"--frames", "5"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(run.results.value("slot", "DirectInput8Create"), "replaced");
  EXPECT_EQ(device_module(run, "mouse"), "Vorlane.dll");
  EXPECT_NE(device_module(run, "keyboard"), "Vorlane.dll");
  EXPECT_NE(device_module(run, "keyboard"), "");
}

TEST(MainHook, Initialize2RunsOnTheFirstFrameWithAConsoleAndMessagesShowFromTheNext) {
  GameFolder game("hook_console_later");
  game.write_ini(ini_text({"Master = {", "\tbLogToConsole = 1", "}"}));
  const int console_frame = 5;
  const GameRun run = game.run({"--frames", "12", "--console-after", std::to_string(console_frame)});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_TRUE(run.log_has_line_starting("initialize2() running in thread "));
  const auto console = run.results.console_lines();
  ASSERT_FALSE(console.empty());
  for (const auto& line : console) EXPECT_EQ(line.frame, console_frame + 1) << line.text;
  EXPECT_TRUE(run.results.console_has("CallPerf stuff done"));
  EXPECT_TRUE(std::any_of(console.begin(), console.end(), [](const Results::ConsoleLine& line) {
    return line.text.rfind("initialize2() running in thread ", 0) == 0;
  }));
}

class UnusedHookPoint : public ::testing::TestWithParam<int> {};

TEST_P(UnusedHookPoint, LeavesTheDirectInputSlotAndTheFramesAlone) {
  const int point = GetParam();
  GameFolder game("hook_point_" + std::to_string(point));
  game.write_ini(ini_text({"Master = {", "\tiMainHookPoint = " + std::to_string(point), "}"}));
  const GameRun run = game.run({"--frames", "50"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(run.results.value("slot", "DirectInput8Create"), "kept");
  EXPECT_NE(device_module(run, "mouse"), "Vorlane.dll");
  EXPECT_FALSE(run.log_has_line_starting("initialize2()"));
  const std::string expected = point == 0
                                   ? "hook point 0: no main hook used"
                                   : "Unrecognized hook point 2; no main hook; some features will not work";
  EXPECT_TRUE(std::find(run.log.begin(), run.log.end(), expected) != run.log.end());
  // Nothing paces the frames: 2 ms of work gives frames far shorter than the 33 ms cap (the
  // shortest one: a busy machine may stretch any number of them), and the game keeps its own
  // measure of time.
  const std::vector<Frame> frames = run.paced_frames();
  double shortest = 1e9;
  for (const Frame& frame : frames) shortest = std::min(shortest, frame.interval_ms);
  EXPECT_LT(shortest, 20.0);
  for (const Frame& frame : frames) EXPECT_EQ(frame.game_ms, frame.own_ms) << "frame " << frame.index;
}

INSTANTIATE_TEST_SUITE_P(Settings, UnusedHookPoint, ::testing::Values(0, 2));

// The benchmark's instrument: the system mouse's own poll is timed behind the plug-in's wrapper,
// so it is a part of every poll the game makes; without the option the field stays empty.
TEST(MainHook, TheDoubleTimesTheSystemMousePollBehindTheWrapper) {
  for (const bool timed : {true, false}) {
    GameFolder game(timed ? "hook_device_timed" : "hook_device_untimed");
    std::vector<std::string> options = {"--frames", "5"};
    if (timed) options.push_back("--time-device");
    const GameRun run = game.run(options);
    EXPECT_EQ(run.process.exit_code, 0u);
    EXPECT_EQ(device_module(run, "mouse"), "Vorlane.dll");
    EXPECT_EQ(run.results.has("device_timing", "on"), timed);
    const auto frames = run.results.all("frame");
    ASSERT_EQ(frames.size(), 5u);
    for (const auto& words : frames) {
      ASSERT_EQ(words.size(), 11u);
      if (!timed) {
        EXPECT_EQ(words[10], "-");
        continue;
      }
      const double poll_ms = std::atof(words[9].c_str()), device_ms = std::atof(words[10].c_str());
      EXPECT_NE(words[10], "-") << "frame " << words[0];
      EXPECT_GE(device_ms, 0.0) << "frame " << words[0];
      EXPECT_LE(device_ms, poll_ms + 0.001) << "frame " << words[0];
    }
  }
}

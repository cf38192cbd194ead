// Frame pacing as the game sees it: frames capped at the default 30 per second, a long frame
// turned into slow motion, and the game's own clock without pacing when slow motion is off.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/game_folder.h"

TEST(FramePacing, DefaultsCapAtThirtyAndA150msFrameAdvancesTheGameBy100ms) {
  GameFolder game("pacing_defaults");
  std::string work = "2";
  for (int i = 1; i < 40; ++i) work += i == 20 ? ",150" : ",2";
  const GameRun run = game.run({"--frames", "40", "--work-list", work});
  EXPECT_EQ(run.process.exit_code, 0u);
  const std::vector<Frame> frames = run.paced_frames();
  ASSERT_EQ(frames.size(), 38u);
  // The game's time is Vorlane's own measure: at least the 33 ms floor, and exactly the 100 ms
  // ceiling for the long frame. Real intervals scatter around the cap with the machine's load.
  int long_frames = 0;
  double total_ms = 0;
  for (const Frame& frame : frames) {
    total_ms += frame.interval_ms;
    if (frame.interval_ms > 140) {
      ++long_frames;
      EXPECT_EQ(frame.game_ms, 100.0) << "frame " << frame.index;
    } else {
      EXPECT_GE(frame.game_ms, 33.0) << "frame " << frame.index;
      EXPECT_LT(frame.game_ms, 100.0) << "frame " << frame.index;
    }
  }
  EXPECT_EQ(long_frames, 1);
  EXPECT_GE(total_ms / frames.size(), 32.5 + (150.0 - 33.0) / frames.size());
  EXPECT_NEAR(median_interval(frames), 33.5, 1.5);
}

TEST(FramePacing, WithoutSlowMotionTheGameKeepsItsOwnClockButFramesAreStillCapped) {
  GameFolder game("pacing_no_slow_motion");
  game.write_ini(ini_text({"Master = {", "}", "FPS_Management = {", "\tbAllowSlowMotion = 0", "}"}));
  const GameRun run = game.run({"--frames", "30"});
  EXPECT_EQ(run.process.exit_code, 0u);
  const std::vector<Frame> frames = run.paced_frames();
  for (const Frame& frame : frames) EXPECT_EQ(frame.game_ms, frame.own_ms) << "frame " << frame.index;
  EXPECT_NEAR(median_interval(frames), 33.5, 1.5);
}

TEST(FramePacing, WithManagementOffNothingIsPaced) {
  GameFolder game("pacing_off");
  game.write_ini(ini_text({"Master = {", "\tbManageFPS = 0", "}"}));
  const GameRun run = game.run({"--frames", "30"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_LT(median_interval(run.paced_frames()), 20.0);
}

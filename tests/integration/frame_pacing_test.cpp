// Frame pacing as the game sees it: frames capped at the default 30 per second, a long frame
// turned into slow motion, and the game's own clock without pacing when slow motion is off.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/game_folder.h"

namespace {

// A busy machine (a starved wineserver makes every DirectInput poll slow) can stretch any number of
// frames, but a cap that no frame undercuts shows in the shortest one, and a cap that holds frames
// back for longer than it should holds back every frame, the shortest too.
double shortest_interval(const std::vector<Frame>& frames) {
  double shortest = 1e9;
  for (const Frame& frame : frames) shortest = std::min(shortest, frame.interval_ms);
  return shortest;
}

}  // namespace

// Judged by what holds on a busy machine too: the game's time is Vorlane's own measure of each
// frame, which the cap makes at least 33 ms whatever the scheduler does; real intervals scatter
// with preemption, so the median is judged from below only; from above only the shortest interval
// is, since a machine with every core busy still lets some frame through unstretched.
TEST(FramePacing, DefaultsCapAtThirtyAndA150msFrameAdvancesTheGameBy100ms) {
  GameFolder game("pacing_defaults");
  std::string work = "2";
  for (int i = 1; i < 40; ++i) work += i == 20 ? ",150" : ",2";
  const GameRun run = game.run({"--frames", "40", "--work-list", work});
  EXPECT_EQ(run.process.exit_code, 0u);
  const std::vector<Frame> frames = run.paced_frames();
  ASSERT_EQ(frames.size(), 38u);
  // Frame 21's interval holds frame 20's 150 ms of work: the ceiling, exactly. Any other frame may
  // also be stretched by the machine, but never below the floor nor above the ceiling.
  for (const Frame& frame : frames) {
    if (frame.index == 21) {
      EXPECT_EQ(frame.game_ms, 100.0);
    } else {
      EXPECT_GE(frame.game_ms, 33.0) << "frame " << frame.index;
      EXPECT_LE(frame.game_ms, 100.0) << "frame " << frame.index;
    }
  }
  EXPECT_GE(median_interval(frames), 31.0);
  EXPECT_LE(shortest_interval(frames), 45.0);
}

TEST(FramePacing, WithoutSlowMotionTheGameKeepsItsOwnClockButFramesAreStillCapped) {
  GameFolder game("pacing_no_slow_motion");
  game.write_ini(ini_text({"Master = {", "}", "FPS_Management = {", "\tbAllowSlowMotion = 0", "}"}));
  const GameRun run = game.run({"--frames", "30"});
  EXPECT_EQ(run.process.exit_code, 0u);
  const std::vector<Frame> frames = run.paced_frames();
  for (const Frame& frame : frames) EXPECT_EQ(frame.game_ms, frame.own_ms) << "frame " << frame.index;
  EXPECT_GE(median_interval(frames), 31.0);
  EXPECT_LE(shortest_interval(frames), 45.0);
}

TEST(FramePacing, WithManagementOffNothingIsPaced) {
  GameFolder game("pacing_off");
  game.write_ini(ini_text({"Master = {", "\tbManageFPS = 0", "}"}));
  const GameRun run = game.run({"--frames", "100"});
  EXPECT_EQ(run.process.exit_code, 0u);
  const std::vector<Frame> frames = run.paced_frames();
  for (const Frame& frame : frames) EXPECT_EQ(frame.game_ms, frame.own_ms) << "frame " << frame.index;
  EXPECT_LT(shortest_interval(frames), 20.0);
}

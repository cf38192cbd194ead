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

// Pacing mode 1 ends capped frames on the performance counter, which is the double's clock too:
// the plug-in's wait ends where the system mouse's own poll begins, and those ends must lie at least
// 16 ms apart. Frames of 15.5 ms of work come within a millisecond of the cap, and frames of 16.5 ms
// move where in a millisecond the next one starts (a cap decided on the millisecond clock let every
// other 15.5 ms frame end about half a millisecond early). A busy machine can delay the system's
// poll and so shorten the interval after it, now and then but not in a tenth of the frames.
TEST(FramePacing, PacingModeOneEndsEveryCappedFrameOnTheCounter) {
  GameFolder game("pacing_mode_1");
  game.write_ini(
      ini_text({"Master = {", "}", "FPS_Management = {", "\tMaximumFPS = 60", "\tiPacingMode = 1", "}"}));
  const GameRun run = game.run({"--frames", "80", "--work-list", "16.5,15.5", "--time-device"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_TRUE(run.log_has("pacing mode 1: the frame cap is timed on the performance counter"));
  const std::vector<Frame> frames = run.paced_frames();
  ASSERT_EQ(frames.size(), 78u);
  std::size_t early = 0;
  double shortest = 1e9;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const double interval = (frames[i].polled_at_ms - frames[i].device_ms) -
                            (frames[i - 1].polled_at_ms - frames[i - 1].device_ms);
    if (interval < 15.95) ++early;
    shortest = std::min(shortest, interval);
    EXPECT_GE(frames[i].game_ms, 16.0) << "frame " << frames[i].index;
  }
  EXPECT_LE(early, frames.size() / 10);
  EXPECT_LE(shortest, 20.0);
}

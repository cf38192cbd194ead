// The frame-time manager against a scripted clock: cap waits, extra sleep, clamps, the report line
// and window, and the smoothing modes, with the worked examples as tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/settings.h"
#include "timing/frame_time_manager.h"

namespace {

// Time runs in microseconds. Every reading costs 10 us, so a spin loop always ends; Sleep lasts
// what was asked plus oversleep_ms. work() is the game's own share of a frame.
class ScriptedClock : public FrameClock {
 public:
  explicit ScriptedClock(std::uint32_t start_ms = 5000) : time_us_(std::uint64_t{start_ms} * 1000) {}
  std::uint32_t now() override {
    std::uint32_t ms = static_cast<std::uint32_t>(time_us_ / 1000);
    ms -= ms % ms_step;
    time_us_ += 10;
    ++reads;
    return ms;
  }
  std::int64_t now_us() override {
    const std::int64_t us = static_cast<std::int64_t>(time_us_) + counter_offset_us;
    time_us_ += 10;
    ++reads;
    return us;
  }
  void sleep(std::uint32_t ms) override {
    sleeps.push_back(ms);
    time_us_ += std::uint64_t{ms + oversleep_ms} * 1000;
    counter_offset_us += counter_jump_at_next_sleep_us;
    counter_jump_at_next_sleep_us = 0;
  }
  void work(std::uint32_t ms) { time_us_ += std::uint64_t{ms} * 1000; }
  void work_us(std::uint64_t us) { time_us_ += us; }
  std::uint64_t time_us() const { return time_us_; }

  std::uint32_t oversleep_ms = 0;
  // The millisecond clock moves in steps of this many ms, as at the system's default timer period.
  std::uint32_t ms_step = 1;
  // The microsecond counter runs this far from the time, and jumps by the second during the next
  // sleep (a thread woken on a core whose counter disagrees).
  std::int64_t counter_offset_us = 0;
  std::int64_t counter_jump_at_next_sleep_us = 0;
  std::vector<std::uint32_t> sleeps;
  int reads = 0;

 private:
  std::uint64_t time_us_;
};

// A manager with the default settings (MaximumFPS 30 -> 33 ms, MinimumFPS 10 -> 100 ms) whose
// first managed frame, capped to 33 ms, has already run.
struct Pacer {
  ScriptedClock clock;
  settings::FPS_Management fps;
  std::int32_t min_ms = 33;
  std::int32_t max_ms = 100;
  FrameTimeManager manager;

  std::int32_t frame(std::uint32_t work_ms, bool initialized = true) {
    clock.work(work_ms);
    return manager.step(clock, fps, min_ms, max_ms, initialized);
  }
  void start() {
    frame(0);
    clock.sleeps.clear();
  }
};

struct CapCase {
  const char* name;
  std::int32_t min_ms, max_ms, paranoia, sleep_extra;
  std::uint32_t work_ms, oversleep_ms;
  std::vector<std::uint32_t> sleeps;
  std::int32_t frame;
  std::uint32_t accumulator;
};

class CapTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(CapTest, SleepsSpinsAndClamps) {
  const CapCase& c = GetParam();
  Pacer pacer;
  pacer.min_ms = c.min_ms;
  pacer.max_ms = c.max_ms;
  pacer.fps.iSchedulingParanoia = c.paranoia;
  pacer.fps.iSleepExtra = c.sleep_extra;
  pacer.start();
  pacer.clock.oversleep_ms = c.oversleep_ms;
  EXPECT_EQ(pacer.frame(c.work_ms), c.frame);
  EXPECT_EQ(pacer.clock.sleeps, c.sleeps);
  EXPECT_EQ(pacer.manager.extra_sleep_accumulator(), c.accumulator);
}

// The first frame (required 0) has left the accumulator at 0 in every case.
INSTANTIATE_TEST_SUITE_P(
    Frames, CapTest,
    ::testing::Values(
        // 20 ms of work: shortfall 13, Sleep(12), spin to 13; accumulator reset, then 2 x 20.
        CapCase{"Work20SleepsTwelveAndSpinsToThirtyThree", 33, 100, 1, 2, 20, 0, {12}, 33, 40},
        CapCase{"OversleepIsNotWaitedAgain", 33, 100, 1, 2, 20, 3, {12}, 35, 40},
        CapCase{"ShortfallEqualToParanoiaIsSpunNotSlept", 33, 100, 1, 2, 32, 0, {}, 33, 64},
        CapCase{"ParanoiaZeroSleepsTheWholeShortfall", 33, 100, 0, 2, 20, 0, {13}, 33, 40},
        CapCase{"NegativeSleepExtraSpinsTheWholeShortfall", 33, 100, 1, -1, 20, 0, {}, 33, 0},
        CapCase{"NoCapWhenMaximumFpsIsZero", 0, 100, 1, 2, 20, 0, {}, 20, 40},
        CapCase{"ZeroMsFrameIsStretchedToOne", 0, 100, 1, 0, 0, 0, {}, 1, 0},
        CapCase{"CeilingBelowFloorReportsTheCeiling", 33, 20, 1, 2, 20, 0, {12}, 20, 40},
        CapCase{"NoCeilingLeavesSlowFramesAlone", 33, 0, 1, 0, 180, 0, {}, 180, 0},
        CapCase{"HardMaximumBoundsFramesWithoutCeiling", 33, 0, 1, 0, 300, 0, {}, 200, 0},
        // 100 x 100000 / 1024 is 9765 ms of debt: 10 are slept, the rest dropped, 640/1024 kept.
        CapCase{"ExtraSleepIsAtMostTenMsAFrame", 0, 0, 1, 100000, 100, 0, {10}, 110, 640},
        // 8 x 128 is exactly 1024: one ms is owed and nothing is left; 8 x 127 stays owed.
        CapCase{"ExactlyOneMsOfDebtIsSlept", 0, 0, 1, 8, 128, 0, {1}, 129, 0},
        CapCase{"DebtBelowOneMsIsKept", 0, 0, 1, 8, 127, 0, {}, 127, 1016}),
    [](const ::testing::TestParamInfo<CapCase>& info) { return std::string(info.param.name); });

TEST(FrameTime, SlowFramePaysOneMsOfExtraSleepAndIsClampedToTheCeiling) {
  Pacer pacer;
  pacer.start();
  // Two frames at the hard maximum of 200 ms add 2 x 200 each: the accumulator reaches 800.
  EXPECT_EQ(pacer.frame(200), 100);
  EXPECT_EQ(pacer.frame(200), 100);
  ASSERT_EQ(pacer.manager.extra_sleep_accumulator(), 800u);
  ASSERT_TRUE(pacer.clock.sleeps.empty());
  // 150 ms: 800 + 300 = 1100, so 1 ms is slept and 76 remain; about 151 ms clamped to 100.
  EXPECT_EQ(pacer.frame(150), 100);
  EXPECT_EQ(pacer.clock.sleeps, std::vector<std::uint32_t>{1});
  EXPECT_EQ(pacer.manager.extra_sleep_accumulator(), 76u);
}

// Debt is owed only after frames without a sleeping cap wait; a wait that sleeps forgives it.
TEST(FrameTime, ACapWaitThatSleepsForgivesTheDebtOwedOneThatSpinsKeepsIt) {
  Pacer sleeping;
  Pacer spinning;
  for (Pacer* pacer : {&sleeping, &spinning}) {
    pacer->start();
    pacer->frame(200);
    pacer->frame(200);
    ASSERT_EQ(pacer->manager.extra_sleep_accumulator(), 800u);
  }
  EXPECT_EQ(sleeping.frame(20), 33);  // shortfall 13: Sleep(12)
  EXPECT_EQ(sleeping.clock.sleeps, std::vector<std::uint32_t>{12});
  EXPECT_EQ(sleeping.manager.extra_sleep_accumulator(), 40u);  // reset, then 2 x 20
  EXPECT_EQ(spinning.frame(32), 33);                           // shortfall 1 = paranoia: spun
  EXPECT_TRUE(spinning.clock.sleeps.empty());
  EXPECT_EQ(spinning.manager.extra_sleep_accumulator(), 864u);  // 800 + 2 x 32
}

// iSleepExtra 2 over frames that never wait for the cap: one ms per 512 ms of required time.
TEST(FrameTime, SleepExtraTwoSleepsOneMsPer512MsOfRequiredTime) {
  Pacer pacer;
  pacer.min_ms = 0;
  pacer.max_ms = 0;
  pacer.fps.bFPSConsoleSPAM = true;  // the report shows each frame's required time
  pacer.start();
  std::uint32_t required_total = 0;
  for (int i = 0; i < 100; ++i) {
    pacer.frame(i % 3 == 0 ? 150 : 70);
    required_total += static_cast<std::uint32_t>(pacer.manager.report().required);
  }
  std::uint32_t slept = 0;
  for (std::uint32_t ms : pacer.clock.sleeps) slept += ms;
  ASSERT_GT(required_total, 9000u);
  EXPECT_EQ(slept, required_total / 512);
  EXPECT_EQ(pacer.manager.extra_sleep_accumulator(), required_total * 2 % 1024);
}

TEST(FrameTime, BeforeInitialisationTheRawTimeIsReturnedWithoutWaiting) {
  Pacer pacer;
  // The very first call compares two back-to-back readings.
  EXPECT_EQ(pacer.frame(0, false), 0);
  EXPECT_EQ(pacer.frame(5, false), 5);
  EXPECT_EQ(pacer.frame(250, false), 200);  // only the hard maximum applies
  EXPECT_EQ(pacer.clock.reads, 4);          // no spin loop ran
  EXPECT_TRUE(pacer.clock.sleeps.empty());
  // The first managed frame measures from the end of the last unmanaged one.
  EXPECT_EQ(pacer.frame(20, true), 33);
  EXPECT_EQ(pacer.clock.sleeps, std::vector<std::uint32_t>{12});
}

TEST(FrameTime, ElapsedTimeIsMeasuredAcrossTheClockWrap) {
  Pacer pacer;
  pacer.clock = ScriptedClock(0xFFFFFFD0u);
  pacer.start();  // ends 15 ms before the clock wraps
  EXPECT_EQ(pacer.frame(20), 33);
  EXPECT_EQ(pacer.clock.sleeps, std::vector<std::uint32_t>{12});
  EXPECT_EQ(pacer.frame(60), 60);
}

TEST(FrameTime, ReportLineForCappedAndStretchedFrames) {
  Pacer pacer;
  pacer.fps.bFPSConsoleSPAM = true;
  pacer.clock.oversleep_ms = 2;  // actual is what was planned, not what Sleep took
  char line[192];
  pacer.frame(0);
  ASSERT_TRUE(pacer.manager.reported());
  EXPECT_STREQ(format_frame_report(line, sizeof line, 33, 100, pacer.manager.report()),
               "clamping: 33 to 100 / worst:   0 / actual: 33 / in-game: 34 / required:  0");
  pacer.frame(150);
  EXPECT_STREQ(format_frame_report(line, sizeof line, 33, 100, pacer.manager.report()),
               "clamping: 33 to 100 / worst: 150 / actual:150 / in-game:100 / required:150");
  pacer.min_ms = 0;
  pacer.frame(0);  // the stretch's spin counts as 1
  EXPECT_STREQ(format_frame_report(line, sizeof line, 0, 100, pacer.manager.report()),
               "clamping:  0 to 100 / worst: 150 / actual:  1 / in-game:  1 / required:  0");
}

TEST(FrameTime, NoReportWithoutConsoleSpamOrBeforeInitialisation) {
  Pacer pacer;
  pacer.fps.bFPSConsoleSPAM = true;
  pacer.frame(0, false);
  EXPECT_FALSE(pacer.manager.reported());
  pacer.fps.bFPSConsoleSPAM = false;
  pacer.frame(20);
  EXPECT_FALSE(pacer.manager.reported());
}

TEST(FrameTime, ReportWindowOfSteady100MsFramesClosesOnTheEleventh) {
  Pacer pacer;
  pacer.fps.bFPSConsoleSPAM = true;
  pacer.fps.iSleepExtra = 0;
  pacer.frame(0, false);  // unmanaged: no report, so the window starts with the next frame
  for (int i = 1; i <= 10; ++i) pacer.frame(100);
  EXPECT_EQ(pacer.manager.report_window().total, 1000);  // 900 after the ninth is not more than 900
  EXPECT_EQ(pacer.manager.report_window().previous_worst, 0);
  pacer.frame(100);
  EXPECT_EQ(pacer.manager.report_window().total, 0);
  EXPECT_EQ(pacer.manager.report_window().previous_worst, 100);
  EXPECT_EQ(pacer.manager.report_window().worst, 100);  // the closing frame opens the next window
}

TEST(FrameTime, WorstOfAWindowIsShownUntilTheNextWindowCloses) {
  Pacer pacer;
  pacer.fps.bFPSConsoleSPAM = true;
  pacer.fps.iSleepExtra = 0;
  pacer.min_ms = 0;
  pacer.frame(0, false);
  std::vector<std::int32_t> worst;
  // Window 1: 180 + 8 x 100 = 980 > 900, closed by frame 10 (60 ms), which opens window 2 with
  // its worst but not its total. Window 2: frames 11 to 25 sum to 900, not more than 900, so
  // frame 26 does not close it and frame 27 does.
  const std::vector<std::uint32_t> work = {180, 100, 100, 100, 100, 100, 100, 100, 100};
  for (std::uint32_t ms : work) {
    pacer.frame(ms);
    worst.push_back(pacer.manager.report().worst);
  }
  for (int i = 10; i <= 28; ++i) {
    pacer.frame(60);
    worst.push_back(pacer.manager.report().worst);
  }
  std::vector<std::int32_t> expected(28, 180);
  expected[27] = 60;  // frame 28: window 1's worst left with the close by frame 27
  EXPECT_EQ(worst, expected);
}

struct SmoothCase {
  const char* name;
  std::int32_t mode;
  std::vector<std::int32_t> results;
};

class SmoothTest : public ::testing::TestWithParam<SmoothCase> {};

// In-game times 33, 33, 33, 33, 80, 33, 33, 33 from the start, smoothed over 4 frames.
TEST_P(SmoothTest, ResultsFromTheStart) {
  const SmoothCase& c = GetParam();
  Pacer pacer;
  pacer.fps.iSmoothFrames = 4;
  pacer.fps.iSmoothMode = c.mode;
  std::vector<std::int32_t> results;
  for (std::uint32_t work : {0, 20, 20, 20, 80, 20, 20, 20}) results.push_back(pacer.frame(work));
  EXPECT_EQ(results, c.results);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SmoothTest,
    ::testing::Values(SmoothCase{"DecayDamped", 0, {19, 23, 25, 27, 37, 36, 35, 35}},
                      SmoothCase{"MeanDamped", 1, {19, 24, 29, 32, 42, 42, 42, 42}},
                      SmoothCase{"DecayUndamped", 2, {20, 23, 26, 27, 41, 39, 37, 36}},
                      SmoothCase{"MeanUndamped", 3, {20, 24, 29, 33, 45, 45, 44, 45}},
                      SmoothCase{"ModeFourIsNone", 4, {33, 33, 33, 33, 80, 33, 33, 33}},
                      SmoothCase{"ModeMinusOneIsNone", -1, {33, 33, 33, 33, 80, 33, 33, 33}}),
    [](const ::testing::TestParamInfo<SmoothCase>& info) { return std::string(info.param.name); });

TEST(FrameTime, SmoothFramesAbove15BehaveAs15AndTheSettingReads15) {
  for (std::int32_t mode : {0, 1}) {
    Pacer forty;
    Pacer fifteen;
    forty.fps.iSmoothFrames = 40;
    fifteen.fps.iSmoothFrames = 15;
    forty.fps.iSmoothMode = fifteen.fps.iSmoothMode = mode;
    for (int i = 0; i < 40; ++i) {
      const std::uint32_t work = i % 7 == 3 ? 90 : 20;  // spikes wrap the 16-entry ring
      ASSERT_EQ(forty.frame(work), fifteen.frame(work)) << "mode " << mode << " frame " << i;
    }
    EXPECT_EQ(forty.fps.iSmoothFrames, 15);
  }
}

TEST(FrameTime, OneSmoothFrameIsNoSmoothing) {
  Pacer pacer;
  pacer.fps.iSmoothFrames = 1;
  EXPECT_EQ(pacer.frame(0), 33);
  EXPECT_EQ(pacer.frame(80), 80);
  EXPECT_EQ(pacer.fps.iSmoothFrames, 1);
}

}  // namespace

// iPacingMode 1: the cap ends 16 ms after the previous frame's end on the microsecond clock; all
// but the last iSchedulingParanoia ms and the fraction of a millisecond are slept.
struct PreciseCase {
  const char* name;
  std::uint64_t work_us;
  std::uint32_t oversleep_ms;
  std::int32_t sleep_extra;
  std::vector<std::uint32_t> sleeps;
  std::uint64_t frame_us;  // from the previous frame's end to this one's, within the readings' cost
};

class PreciseTest : public ::testing::TestWithParam<PreciseCase> {};

TEST_P(PreciseTest, EndsTheCapOnTheFinerClock) {
  const PreciseCase& c = GetParam();
  Pacer pacer;
  pacer.min_ms = 16;
  pacer.fps.iPacingMode = 1;
  pacer.fps.iSleepExtra = c.sleep_extra;
  pacer.start();
  const std::uint64_t previous_end = pacer.clock.time_us();
  pacer.clock.oversleep_ms = c.oversleep_ms;
  pacer.clock.work_us(c.work_us);
  pacer.manager.step(pacer.clock, pacer.fps, pacer.min_ms, pacer.max_ms, true);
  EXPECT_EQ(pacer.clock.sleeps, c.sleeps);
  const std::uint64_t frame_us = pacer.clock.time_us() - previous_end;
  EXPECT_GE(frame_us, c.frame_us);
  EXPECT_LE(frame_us, c.frame_us + 60);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PreciseTest,
    ::testing::Values(
        // 4.5 ms of work leave 11.5: Sleep(10), then 1.5 ms spun, to 16.0 exactly.
        PreciseCase{"FractionOfAMillisecondIsKept", 4500, 0, 0, {10}, 16000},
        // The sleep overran by 3 ms: nothing more is waited, and nothing is slept again.
        PreciseCase{"OversleepIsNotWaitedAgain", 4500, 3, 0, {10}, 17500},
        PreciseCase{"ParanoiaAndTheFractionAreSpun", 14500, 0, 0, {}, 16000},
        PreciseCase{"NegativeSleepExtraSpinsTheWholeWait", 4500, 0, -1, {}, 16000},
        PreciseCase{"FrameOverTheCapDoesNotWait", 20000, 0, 0, {}, 20000},
        // 100000/1024 of 20 ms is 1953 ms of debt: the most, 10 ms, follows the frame's end; the
        // wait counts from the frame's own reading, so 9 are slept and the last one spun.
        PreciseCase{"ExtraSleepFollowsTheFrame", 20000, 0, 100000, {9}, 30000}),
    [](const ::testing::TestParamInfo<PreciseCase>& info) { return std::string(info.param.name); });

// Frames that end past a millisecond boundary are not rounded: ten frames of 4.3 ms of work take
// 160 ms, not the 160-170 that waiting on the millisecond clock gives.
TEST(FrameTime, PreciseCapKeepsTheFractionsOfAMillisecond) {
  Pacer pacer;
  pacer.min_ms = 16;
  pacer.fps.iPacingMode = 1;
  pacer.fps.iSleepExtra = 0;
  pacer.start();
  const std::uint64_t start = pacer.clock.time_us();
  for (int i = 0; i < 10; ++i) {
    pacer.clock.work_us(4300);
    EXPECT_GE(pacer.manager.step(pacer.clock, pacer.fps, pacer.min_ms, pacer.max_ms, true), 15);
  }
  EXPECT_LE(pacer.clock.time_us() - start, 160000u + 10 * 60);
}

// Without a cap the finer clock is not used: a frame of no measurable time is stretched to 1 ms.
TEST(FrameTime, PreciseModeWithoutACapPacesAsByDefault) {
  Pacer pacer;
  pacer.min_ms = 0;
  pacer.fps.iPacingMode = 1;
  pacer.fps.iSleepExtra = 0;
  pacer.start();
  EXPECT_EQ(pacer.frame(0), 1);
  EXPECT_TRUE(pacer.clock.sleeps.empty());
}

// The game is never handed less than 1 ms of game time: not with a hard maximum of 0 or below,
// nor in pacing mode 1 with a 1 ms cap when the millisecond clock, moving in 16 ms steps, has not
// moved while the cap was waited out on the finer clock.
TEST(FrameTime, TheGameIsHandedAtLeastOneMillisecond) {
  const struct {
    const char* shows;
    std::int32_t hard_max_ms, pacing_mode, min_ms;
    std::uint32_t ms_step, work_ms;
  } cases[] = {
      {"hard maximum 0", 0, 0, 33, 1, 20},
      {"hard maximum below 0", -5, 0, 33, 1, 20},
      {"a 1 ms cap in pacing mode 1 on a coarse millisecond clock", 200, 1, 1, 16, 0},
  };
  for (const auto& c : cases) {
    Pacer pacer;
    pacer.fps.iHardMaxFrametime = c.hard_max_ms;
    pacer.fps.iPacingMode = c.pacing_mode;
    pacer.min_ms = c.min_ms;
    pacer.clock.ms_step = c.ms_step;
    pacer.start();
    EXPECT_EQ(pacer.frame(c.work_ms), 1) << c.shows;
  }
}

// Pacing mode 1 at a 16 ms cap with no extra sleep; frame_us runs one frame of work_us and returns
// the time from the previous frame's end to this one's, within the readings' cost.
struct PrecisePacer : Pacer {
  PrecisePacer() {
    min_ms = 16;
    fps.iPacingMode = 1;
    fps.iSleepExtra = 0;
  }
  std::uint64_t frame_us(std::uint64_t work_us) {
    const std::uint64_t previous_end = clock.time_us();
    clock.work_us(work_us);
    manager.step(clock, fps, min_ms, max_ms, true);
    return clock.time_us() - previous_end;
  }
};

// A sleep 3 ms late makes one frame 17.5 ms; the next cap counts from where that frame really ended.
TEST(FrameTime, PreciseCapCountsFromTheEndOfAnOversleptFrame) {
  PrecisePacer pacer;
  pacer.start();
  pacer.clock.oversleep_ms = 3;
  EXPECT_GE(pacer.frame_us(4500), 17500u);
  pacer.clock.oversleep_ms = 0;
  const std::uint64_t next = pacer.frame_us(4500);
  EXPECT_GE(next, 16000u);
  EXPECT_LE(next, 16000u + 60);
}

// The millisecond clock reads the previous frame's end, 0.9 ms into a millisecond, as that
// millisecond, and this frame's start at the next boundary as a whole 16 ms later: the counter
// shows only 15.1 ms, and it decides.
TEST(FrameTime, PreciseCapIsDecidedOnTheCounterNotTheMillisecondClock) {
  PrecisePacer pacer;
  pacer.clock.work_us(900);
  pacer.start();
  const std::uint64_t end = pacer.clock.time_us();
  const std::uint64_t to_boundary = (end / 1000 + 16) * 1000 - end;
  ASSERT_LT(to_boundary, 15200u);
  const std::uint64_t frame = pacer.frame_us(to_boundary);
  EXPECT_GE(frame, 16000u);
  EXPECT_LE(frame, 16000u + 60);
}

struct CounterJumpCase {
  const char* name;
  std::int64_t before_frame_us;  // the counter's jump between the previous frame and this one
  std::int64_t in_sleep_us;      // its jump while the cap wait sleeps
};

class CounterJumpTest : public ::testing::TestWithParam<CounterJumpCase> {};

// A counter that runs back by a second holds no frame for more than the cap; the next frame is
// paced from where this one ended.
TEST_P(CounterJumpTest, NoWaitOutlastsTheCap) {
  const CounterJumpCase& c = GetParam();
  PrecisePacer pacer;
  pacer.start();
  pacer.clock.counter_offset_us += c.before_frame_us;
  pacer.clock.counter_jump_at_next_sleep_us = c.in_sleep_us;
  EXPECT_LE(pacer.frame_us(4500), 4500u + 16000 + 60);
  const std::uint64_t next = pacer.frame_us(4500);
  EXPECT_GE(next, 16000u);
  EXPECT_LE(next, 16000u + 60);
}

INSTANTIATE_TEST_SUITE_P(Jumps, CounterJumpTest,
                         ::testing::Values(CounterJumpCase{"BackSinceThePreviousFrame", -1000000, 0},
                                           CounterJumpCase{"BackDuringTheSleep", 0, -1000000}),
                         [](const ::testing::TestParamInfo<CounterJumpCase>& info) {
                           return std::string(info.param.name);
                         });

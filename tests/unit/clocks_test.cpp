// The clocks and timer fixes that run outside the game: the image table, the cycle-length formula,
// the replacement GetTickCount, the scheduling period, and the fast exit in a child process.
#include <gtest/gtest.h>
#include <windows.h>

#include <mmsystem.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "config/settings.h"
#include "platform/startup.h"
#include "support/child_process.h"
#include "support/import_cell.h"
#include "timing/clocks.h"

namespace {

// One probe of is_static_address and the answer expected for it; the gaps between sections count
// as outside.
struct AddressCase {
  std::uint32_t address;
  bool inside;
};

class StaticAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(StaticAddressTest, ImageBoundsAndSectionGaps) {
  EXPECT_EQ(is_static_address(GetParam().address), GetParam().inside);
}

// The accepted ranges include their end address: 0xd9a600 is inside and 0xd9a601 is not, and the
// same pair is probed at 0x117b79c and 0x117d200. Addresses such as 0xd9afff lie between a
// section's end and the next section's start at 0xd9b000, so a single test against the image's
// lowest and highest address would fail here.
INSTANTIATE_TEST_SUITE_P(Addresses, StaticAddressTest,
                         ::testing::Values(AddressCase{0x0, false}, AddressCase{0x400fff, false},
                                           AddressCase{0x401000, true}, AddressCase{0xd9a600, true},
                                           AddressCase{0xd9a601, false}, AddressCase{0xd9afff, false},
                                           AddressCase{0xd9b000, true}, AddressCase{0xf45801, false},
                                           AddressCase{0xf45fff, false}, AddressCase{0xf46000, true},
                                           AddressCase{0x117b79c, true}, AddressCase{0x117b79d, false},
                                           AddressCase{0x117c000, true}, AddressCase{0x117c401, false},
                                           AddressCase{0x117cfff, false}, AddressCase{0x117d000, true},
                                           AddressCase{0x117d200, true}, AddressCase{0x117d201, false},
                                           AddressCase{0xFFFFFFFF, false}));

// A span since the time base, in milliseconds and in cycles, with the seconds per cycle expected
// from the two.
struct CycleCase {
  const char* name;
  std::uint32_t ms;
  std::uint64_t cycles;
  double seconds;
};

class SecondsPerCycleTest : public ::testing::TestWithParam<CycleCase> {};

TEST_P(SecondsPerCycleTest, BlendedWhenShortPlainOtherwise) {
  const CycleCase& c = GetParam();
  EXPECT_DOUBLE_EQ(seconds_per_cycle_from(c.ms, c.cycles), c.seconds);
}

// Below 100 ms or below 100000 cycles the expected value is (1 + ms / 1000) / (cycles + 3e9),
// which is defined even at zero cycles; from both limits on it is plain seconds over cycles. For
// 50 ms and 100000000 cycles that gives 1.05 / 3.1e9, while 10000 ms and 20000000000 cycles give
// 10 / 2e10 = 5e-10. The last case has the top bit of ms set: read as signed it would be negative,
// fall below 100 and take the blended form.
INSTANTIATE_TEST_SUITE_P(
    Moments, SecondsPerCycleTest,
    ::testing::Values(CycleCase{"AtTheTimeBase", 0, 0, 1.0 / 3e9},
                      CycleCase{"Ms99IsBlended", 99, 1000000000, 1.099 / 4e9},
                      CycleCase{"Ms100IsPlain", 100, 1000000000, 0.1 / 1e9},
                      CycleCase{"FewCyclesAreBlended", 100, 99999, 1.1 / (99999 + 3e9)},
                      CycleCase{"HundredThousandCyclesArePlain", 100, 100000, 1e-6},
                      CycleCase{"TwoGigahertzAfter50Ms", 50, 100000000, 1.05 / 3.1e9},
                      CycleCase{"TwoGigahertzAfter10s", 10000, 20000000000, 5e-10},
                      CycleCase{"ElapsedMsAreUnsigned", 0x80000000u, 0x80000000ull * 1000000, 1e-9}),
    [](const ::testing::TestParamInfo<CycleCase>& info) { return std::string(info.param.name); });

// The live reading lies between the blended form at the time base and at the moment after it; a
// preemption of 100 ms or more would leave the blended form, so such an attempt is repeated.
TEST(Clocks, SecondsPerCycleRightAfterTheTimeBaseIsBlendedFromItsOwnReadings) {
  const std::uint32_t saved_ms = startup_time_ms;
  const std::uint64_t saved_cycles = startup_cycles;
  double seconds = 0, earliest = 0, latest = 0;
  // Starts at 100 so that the loop condition lets the first attempt run.
  std::uint32_t elapsed_ms = 100;
  for (int attempt = 0; attempt < 20 && elapsed_ms >= 100; ++attempt) {
    startup_time_ms = timeGetTime();
    startup_cycles = read_cycle_counter();
    seconds = seconds_per_cycle();
    // Both spans are read after seconds_per_cycle has returned, so neither is shorter than the one
    // it measured itself. That is what makes them usable as bounds.
    const std::uint64_t elapsed_cycles = read_cycle_counter() - startup_cycles;
    elapsed_ms = timeGetTime() - startup_time_ms;
    // The blended form grows with the milliseconds and shrinks with the cycles. Zero ms with all
    // the elapsed cycles is therefore its lower bound, and all the elapsed ms with zero cycles its
    // upper bound.
    earliest = seconds_per_cycle_from(0, elapsed_cycles);
    latest = seconds_per_cycle_from(elapsed_ms, 0);
  }
  // The time base is global, so it is put back before the first ASSERT, which would leave the
  // function on failure.
  startup_time_ms = saved_ms;
  startup_cycles = saved_cycles;
  ASSERT_LT(elapsed_ms, 100u);
  EXPECT_GE(seconds, earliest);
  EXPECT_LE(seconds, latest);
}

TEST(Clocks, CycleCounterDoesNotRunBackwardsOnOneThread) {
  std::uint64_t previous = read_cycle_counter();
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t reading = read_cycle_counter();
    // Equal readings pass. ASSERT stops at the first step backwards instead of reporting up to
    // 100000 of them.
    ASSERT_GE(reading, previous);
    previous = reading;
  }
}

// Puts the global tick_offset back at the end of the scope, also when a failed ASSERT leaves the
// test early.
struct TickOffset {
  std::int32_t saved = tick_offset;
  ~TickOffset() { tick_offset = saved; }
};

TEST(TickCount, AfterCalibrationStartsAtTheFreshTickAndNeverRunsBackwards) {
  TickOffset restore;
  const std::uint32_t fresh = calibrate_tick_offset();
  std::uint32_t previous = FakeGetTickCount();
  // The signed difference keeps the order right across the 32-bit wrap: from 0xFFFFFFF0 to 0x10 it
  // is +32, where a plain comparison would see a step backwards.
  EXPECT_GE(static_cast<std::int32_t>(previous - fresh), 0);
  for (int i = 0; i < 100000; ++i) {
    const std::uint32_t reading = FakeGetTickCount();
    ASSERT_GE(static_cast<std::int32_t>(reading - previous), 0);
    previous = reading;
  }
}

// Calibration against scripted clocks: this program's own import cells of GetTickCount and
// timeGetTime (the ones Vorlane's code calls through) point to scripts for the test's duration.
extern "C" void* import_GetTickCount __asm__("__imp__GetTickCount@0");
extern "C" void* import_timeGetTime __asm__("__imp__timeGetTime@0");

struct TickScript {
  const char* name;
  std::uint32_t first;
  int stale_reads;  // reads of `first`, the call that measures included
  std::uint32_t fresh;
};

// The wrap script goes from 0xFFFFFFFF to 0, so a wait for a larger tick instead of a different
// one would never end.
const TickScript tick_scripts[] = {
    {"ChangesOnTheSecondRead", 5000, 1, 5016},
    {"ChangesAfter2000Reads", 5000, 2000, 5016},
    {"ChangesAcrossTheWrap", 0xFFFFFFFFu, 3, 0},
};

// The scripted functions must keep the Windows signatures, which take no parameters, so their
// script and read count are globals. Each test sets both before it redirects the cells.
TickScript tick_script;
int tick_reads = 0;

DWORD WINAPI scripted_tick_count() {
  // With stale_reads 1, the first read gives 5000 and every later one 5016.
  return ++tick_reads <= tick_script.stale_reads ? tick_script.first : tick_script.fresh;
}
DWORD WINAPI scripted_time() {
  return 0x9000;
}

class TickCalibration : public ::testing::TestWithParam<int> {};

TEST_P(TickCalibration, WaitsForAFreshTickAndMeasuresTheOffsetAgainstIt) {
  TickOffset restore;
  tick_script = tick_scripts[GetParam()];
  tick_reads = 0;
  std::uint32_t fresh = 0;
  {
    ImportCell tick(import_GetTickCount, reinterpret_cast<void*>(&scripted_tick_count));
    ImportCell time(import_timeGetTime, reinterpret_cast<void*>(&scripted_time));
    fresh = calibrate_tick_offset();
  }
  EXPECT_EQ(fresh, tick_script.fresh);
  EXPECT_EQ(tick_reads, tick_script.stale_reads + 1);  // no read beyond the fresh one
  // For a fresh tick of 5016 the offset is 5016 - 36864 = -31848; comparing as unsigned lets the
  // wrap script use the same subtraction.
  EXPECT_EQ(static_cast<std::uint32_t>(tick_offset), tick_script.fresh - 0x9000u);
}

INSTANTIATE_TEST_SUITE_P(Scripts, TickCalibration, ::testing::Range(0, int(std::size(tick_scripts))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(tick_scripts[info.param].name);
                         });

// The offset is added modulo 2^32, like GetTickCount's own wrap.
TEST(TickCount, AddsTheOffsetModulo2To32) {
  TickOffset restore;
  const std::uint32_t base = timeGetTime();
  // The second offset brings the sum to 0xFFFFFFFF at base, so the result wraps to 0 one
  // millisecond later: a base of 1000 gives -1001.
  for (std::int32_t offset : {0, -static_cast<std::int32_t>(base) - 1, INT32_MIN, INT32_MAX}) {
    tick_offset = offset;
    const std::uint32_t before = timeGetTime();
    const std::uint32_t fake = FakeGetTickCount();
    const std::uint32_t after = timeGetTime();
    // Taking the offset off again leaves the time that the fake read, which must lie between
    // before and after. A time earlier than before would turn into a huge unsigned number and fail
    // too.
    EXPECT_LE(fake - static_cast<std::uint32_t>(offset) - before, after - before) << offset;
  }
}

// Sets 0 and applies it first, so that no period outlives the test, and only then puts the saved
// setting back, without applying it.
struct SchedulingResolution {
  std::int32_t saved = settings::master.iSchedulingResolution;
  ~SchedulingResolution() {
    settings::master.iSchedulingResolution = 0;
    set_scheduling_resolution();
    settings::master.iSchedulingResolution = saved;
  }
};

TEST(SchedulingResolution, EachCallReplacesThePeriodInEffect) {
  SchedulingResolution restore;
  struct Step {
    std::int32_t setting, in_effect;
  };
  // The steps share one process with no reset between them, so each starts from the period of the
  // step before. The -1 follows a 3 to show that a negative setting ends the period in effect
  // rather than leaving it.
  for (const Step step : {Step{20, 20}, Step{5, 5}, Step{0, 0}, Step{3, 3}, Step{-1, 0}}) {
    settings::master.iSchedulingResolution = step.setting;
    set_scheduling_resolution();
    EXPECT_EQ(scheduling_period_in_effect(), step.in_effect) << "setting " << step.setting;
  }
}

// Child bodies: run only by the test below, each in a folder of its own.
void __cdecl record_console_line(const char* line) {
  // Appending makes a second command show up as an extra line, and binary mode keeps the newline a
  // single byte, for the exact comparison in the parent. The relative name puts the file in the
  // child's current folder.
  std::FILE* file = std::fopen("console.txt", "ab");
  if (!file) return;
  std::fprintf(file, "%s\n", line);
  std::fclose(file);
}

const host::ConsoleInterface recording_console = {1, &record_console_line};

// fast_exit_hook ends the process, so this body would cut short a normal test run; the DISABLED_
// prefix makes googletest skip it unless asked.
TEST(FastExitChild, DISABLED_WithConsole) {
  console_interface = &recording_console;
  fast_exit_hook();
}

TEST(FastExitChild, DISABLED_WithoutConsole) {
  console_interface = nullptr;
  fast_exit_hook();
}

class FastExitTest : public ::testing::TestWithParam<bool> {};

TEST_P(FastExitTest, SavesTheIniWhenThereIsAConsoleLogsAndExitsWithCode0) {
  const bool with_console = GetParam();
  const std::string folder = scratch_folder();
  const ChildResult child = run_test_in_child(
      with_console ? "FastExitChild.DISABLED_WithConsole" : "FastExitChild.DISABLED_WithoutConsole", folder);
  ASSERT_TRUE(child.started);
  EXPECT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_code, 0u);
  EXPECT_EQ(last_line_of(folder + "\\Vorlane.log"), "exiting via FastExit");
  // The file exists only if the child sent a command to the console, so its absence shows that the
  // null interface was passed over.
  EXPECT_EQ(file_exists(folder + "\\console.txt"), with_console);
  if (with_console) {
    EXPECT_EQ(read_file(folder + "\\console.txt"), "con_SaveINI\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Console, FastExitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Present" : "Null");
                         });

}  // namespace

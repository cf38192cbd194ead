// PerfData3::record_wait on real threads: the long-wait line and its threshold, the move of a
// thread's buffer at its 32nd record, the first fold's summary, the locks the profiling creators
// register, the profiling lock made once when many threads record their first wait together, and
// the cycle difference read across processors.
#include "locks/perf_data3.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/settings.h"
#include "failing_allocation.h"
#include "locks/critical_sections.h"
#include "locks/cycles_between.h"
#include "locks/per_thread.h"
#include "log/messages.h"
#include "support/child_process.h"

namespace {

// Lines are read back from the console queue.
class Profiling : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::master.bLogToConsole = true;
    take_console_queue();
  }
  void TearDown() override { settings::master.bLogToConsole = false; }
  static std::vector<std::string> lines_starting(const std::string& start) {
    std::vector<std::string> found;
    for (const std::string& line : take_console_queue())
      if (line.rfind(start, 0) == 0) found.push_back(line);
    return found;
  }
  static std::uint32_t buffered() { return PerThread::get()->wait_buffer->count; }
};

}  // namespace

TEST_F(Profiling, AWaitOf2To22TicksIsLoggedOnItsOwnLineAndOneTickLessIsNot) {
  PerfData3::record_wait(0x10a0000, 0x40b00a, long_wait_cycles - 1, 2);
  EXPECT_TRUE(lines_starting("time").empty());
  PerfData3::record_wait(0x10a0000, 0x40b00a, long_wait_cycles, 3);
  const std::vector<std::string> lines = lines_starting("time");
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find(":0040B00A waited on CS 010a0000 for"), std::string::npos) << line;
  EXPECT_NE(line.find(" ms (init 3)"), std::string::npos) << line;
  EXPECT_EQ(line.substr(12, 4), ": 1:") << line;  // "time%8.2f:%2X:" with serial 1
}

TEST_F(Profiling, The32ndRecordMovesTheBufferAndThe33rdStartsAgainAtItsFirstPlace) {
  for (int i = 0; i < 31; ++i) PerfData3::record_wait(0x2000, 0x40b00a, 10, 1);
  EXPECT_EQ(buffered(), 31u);
  PerfData3::record_wait(0x2000, 0x40b00a, 10, 1);
  EXPECT_EQ(buffered(), 0u);
  PerfData3::record_wait(0x3000, 0x40b02a, 20, 1);
  EXPECT_EQ(buffered(), 1u);
  EXPECT_EQ(PerThread::get()->wait_buffer->records[0].lock, 0x3000u);
}

// Child body: the first fold of a fresh process, of registrations alone.
TEST(ProfilingChild, DISABLED_RegistrationsAlone) {
  // 48 moves of 32 records bring the shared buffer above 1504, which folds it.
  for (int i = 0; i < 48 * 32; ++i) PerfData3::record_wait(0x1000 + 0x20 * (i % 3), 0x40b06a, 0, 0);
}

TEST_F(Profiling, TheFirstFoldPrintsASummaryEvenOfRegistrationsAlone) {
  const std::string folder = scratch_folder();
  const ChildResult child = run_test_in_child("ProfilingChild.DISABLED_RegistrationsAlone", folder);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 0u);
  const std::vector<std::string> lines = split_lines(read_file(folder + "\\Vorlane.log"));
  const auto header = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("Critical Sections summary(PD3): time", 0) == 0;
  });
  ASSERT_NE(header, lines.end());
  EXPECT_NE(header->find("tc:2k"), std::string::npos) << *header;
  // Three locks of equal score, each above 1/512 of the total, each with its 512 registrations
  // from one caller and no contention. Other lines may follow (a fold that took long says so).
  for (const char* lock : {"00001000", "00001020", "00001040"}) {
    const std::string start = std::string("  dynamic CS  ") + lock + " ";
    const auto line =
        std::find_if(header + 1, lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    ASSERT_NE(line, lines.end()) << lock;
    EXPECT_NE(line->find("   512 "), std::string::npos) << *line;
    EXPECT_EQ(line->substr(line->size() - 13), "  0   40B06A ") << *line;
  }
}

// Every lock the profiling creators make, and every one the profiled enter adopts, is registered
// with one record of no wait and no contention.
TEST_F(Profiling, TheProfilingCreatorsAndAdoptionRegisterTheirLockWithoutContention) {
  static CRITICAL_SECTION created, created_with_spin, adopted;
  const auto initialize =
      reinterpret_cast<void(WINAPI*)(CRITICAL_SECTION*)>(profiling_critical_section_hooks[3].replacement);
  const auto initialize_and_spin = reinterpret_cast<BOOL(WINAPI*)(CRITICAL_SECTION*, DWORD)>(
      profiling_critical_section_hooks[5].replacement);
  initialize(&created);
  ASSERT_TRUE(initialize_and_spin(&created_with_spin, 1000));
  InitializeCriticalSectionAndSpinCount(&adopted, 1000);  // made before the hooks: no mode yet
  cs_enter_profiled(&adopted);
  cs_leave(&adopted);
  // Fill the thread's buffer up to its move, then fold.
  do {
    PerfData3::record_wait(0x5000, 0x40b00a, 1, 1);
  } while (buffered() != 0);
  PerfData3::flush_shared_buffer();
  const LockWaitStatsMap& statistics = PerfData3::folded_statistics();
  for (CRITICAL_SECTION* cs : {&created, &created_with_spin, &adopted}) {
    const auto found = statistics.find(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(cs)));
    ASSERT_NE(found, statistics.end()) << cs;
    EXPECT_EQ(found->second.wait_count, 1u);
    EXPECT_EQ(found->second.total_cycles, 0u);
    EXPECT_EQ(found->second.max_contention, 0);
    EXPECT_EQ(found->second.caller_order.size(), 1u);
    DeleteCriticalSection(cs);
  }
}

// A thread whose buffer cannot be allocated loses that wait only: its next wait makes the buffer.
TEST_F(Profiling, AWaitBufferWithoutMemoryDropsThatWaitAndTheNextWaitMakesIt) {
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void*) WINAPI -> DWORD {
        PerThread* record = PerThread::get();
        failing_allocation::start_counting(1);
        PerfData3::record_wait(0x6000, 0x40b00a, 10, 1);
        failing_allocation::stop_counting();
        if (record->wait_buffer) return 1;
        PerfData3::record_wait(0x6000, 0x40b02a, 20, 1);
        if (!record->wait_buffer || record->wait_buffer->count != 1) return 2;
        return record->wait_buffer->records[0].caller == 0x40b02a ? 0 : 3;
      },
      nullptr, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  DWORD result = 99;
  GetExitCodeThread(thread, &result);
  CloseHandle(thread);
  EXPECT_EQ(result, 0u);
  const std::vector<std::string> notes = lines_starting("PerfData3: out of memory for a wait buffer");
  EXPECT_EQ(notes.size(), 1u);
}

TEST_F(Profiling, ManyThreadsRecordingTheirFirstWaitTogetherShareOneProfilingLock) {
  constexpr int count = 16;
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE threads[count];
  for (HANDLE& thread : threads)
    thread = CreateThread(
        nullptr, 0,
        [](void* parameter) WINAPI -> DWORD {
          WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
          PerfData3::record_wait(0x4000, 0x40b00a, long_wait_cycles, 1);  // takes the profiling lock if free
          for (int i = 0; i < 3 * 32; ++i) PerfData3::record_wait(0x4000, 0x40b00a, 100, 1);  // waits for it
          return 0;
        },
        go, 0, nullptr);
  SetEvent(go);
  EXPECT_EQ(WaitForMultipleObjects(count, threads, TRUE, 60000), WAIT_OBJECT_0);
  for (HANDLE thread : threads) CloseHandle(thread);
  CloseHandle(go);
  EXPECT_EQ(lines_starting("time").size(), static_cast<std::size_t>(count));
}

TEST(CyclesBetween, ADifferenceThatWouldBeNegativeCountsAsNoWait) {
  EXPECT_EQ(cycles_between(1000, 1500), 500u);
  EXPECT_EQ(cycles_between(1500, 1000), 0u);
  EXPECT_EQ(cycles_between(0, std::uint64_t{1} << 63), 0u);
  EXPECT_EQ(cycles_between(0, (std::uint64_t{1} << 63) - 1), (std::uint64_t{1} << 63) - 1);
}

// PerfData3::record_wait on real threads: the long-wait line and its threshold, the move of a
// thread's buffer at its 32nd record, the first fold's summary, the profiling lock made once when
// many threads record their first wait together, and the cycle difference read across processors.
#include "locks/perf_data3.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/settings.h"
#include "locks/cycles_between.h"
#include "locks/per_thread.h"
#include "log/messages.h"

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

TEST_F(Profiling, TheFirstFoldPrintsASummaryEvenOfRegistrationsAlone) {
  // 48 moves of 32 records bring the shared buffer above 1504, which folds it.
  for (int i = 0; i < 48 * 32; ++i) PerfData3::record_wait(0x1000 + 0x20 * (i % 3), 0x40b06a, 0, 0);
  const std::vector<std::string> queued = take_console_queue();
  const auto header = std::find_if(queued.begin(), queued.end(), [](const std::string& line) {
    return line.rfind("Critical Sections summary(PD3): time", 0) == 0;
  });
  ASSERT_NE(header, queued.end());
  EXPECT_NE(header->find("tc:2k"), std::string::npos) << *header;
  // A fold that a busy machine slowed past a millisecond says so after the summary.
  const auto end = std::find_if(header, queued.end(), [](const std::string& line) {
    return line.rfind("PerfData3::flush_shared_buffer took ", 0) == 0;
  });
  ASSERT_EQ(end - header, 4);  // three locks of equal score, each above 1/512 of the total
  EXPECT_EQ(header[1].substr(0, 25), "  dynamic CS  00001000   ");
  EXPECT_NE(header[1].find("   512 "), std::string::npos) << header[1];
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

// PerThread through real threads: serial 1 for the thread that set up, fresh serials for every
// later thread over hundreds of them, the last-error value left alone, the stutter counter's wrap,
// and the fatal stops, observed in child processes.
#include "locks/per_thread.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <set>
#include <vector>

#include "support/child_process.h"

namespace {

// The asking thread fills this in and the tests read it after that thread has ended, so a
// PerThread record has to outlive its thread for first->serial to stay readable.
struct ThreadResult {
  PerThread* first = nullptr;
  PerThread* second = nullptr;
  std::uint32_t thread_id = 0;
  DWORD last_error_after = 0;
};

DWORD WINAPI ask_twice(void* parameter) {
  auto* result = static_cast<ThreadResult*>(parameter);
  // The marker is set before the first get, the call that creates the record, and read back before
  // the second call, so a change during creation cannot be hidden by the later lookup.
  SetLastError(0xBEEF);
  result->first = PerThread::get();
  result->last_error_after = GetLastError();
  result->second = PerThread::get();
  result->thread_id = GetCurrentThreadId();
  return 0;
}

ThreadResult run_on_new_thread() {
  ThreadResult result;
  HANDLE thread = CreateThread(nullptr, 0, &ask_twice, &result, 0, nullptr);
  // The result lives in this stack frame and the thread writes into it, so the function must not
  // return before the thread has finished.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return result;
}

}  // namespace

// Nothing here calls PerThread::initialize; the test relies on it having run on this same thread
// before the tests start.
TEST(PerThread, TheThreadThatSetUpIsTheMainThreadWithSerialOne) {
  PerThread* record = PerThread::get();
  EXPECT_EQ(record->serial, 1);
  EXPECT_TRUE(record->is_main_thread());
  EXPECT_EQ(record->thread_id, GetCurrentThreadId());
  EXPECT_EQ(PerThread::get(), record);
}

TEST(PerThread, ANewThreadGetsItsOwnRecordOnceAndTheLastErrorStaysAsItWas) {
  const ThreadResult result = run_on_new_thread();
  ASSERT_NE(result.first, nullptr);
  EXPECT_EQ(result.first, result.second);
  EXPECT_NE(result.first, PerThread::get());
  // Greater than 1 rather than exactly 2, because threads of earlier tests in the same process may
  // already have taken serials.
  EXPECT_GT(result.first->serial, 1);
  EXPECT_EQ(result.first->thread_id, result.thread_id);
  EXPECT_EQ(result.last_error_after, 0xBEEFu);  // record creation must not clear it
  // The second marker covers the other path: a lookup of a record that already exists.
  SetLastError(0xCAFE);
  PerThread::get();
  EXPECT_EQ(GetLastError(), 0xCAFEu);
}

TEST(PerThread, FourHundredThreadsOverOneRunGetSerialsThatAreNeverZeroNegativeOrReused) {
  std::vector<std::int32_t> serials;
  // run_on_new_thread waits for its thread, so the threads run one after another and their serials
  // must come out in ascending order without sorting.
  for (int i = 0; i < 400; ++i) serials.push_back(run_on_new_thread().first->serial);
  std::set<std::int32_t> distinct(serials.begin(), serials.end());
  EXPECT_EQ(distinct.size(), serials.size());
  EXPECT_TRUE(std::is_sorted(serials.begin(), serials.end()));
  EXPECT_GT(*distinct.begin(), 1);  // the 256th and 257th threads are neither "free" nor a second main thread
  // With 1 taken by the main thread, 400 distinct serials fill at least 2 to 401.
  EXPECT_GE(serials.back(), 401);
}

TEST(PerThread, ThreadsAskingAtTheSameMomentGetDistinctConsecutiveSerials) {
  constexpr int count = 12;
  struct Start {
    HANDLE go;
    ThreadResult result;
  } starts[count];
  // A manual-reset event stays signalled, so one SetEvent releases all the waiting threads; an
  // auto-reset event would let a single one through.
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE threads[count];
  for (int i = 0; i < count; ++i) {
    starts[i].go = go;
    threads[i] = CreateThread(
        nullptr, 0,
        [](void* parameter) WINAPI -> DWORD {
          auto* start = static_cast<Start*>(parameter);
          WaitForSingleObject(start->go, INFINITE);
          return ask_twice(&start->result);
        },
        &starts[i], 0, nullptr);
  }
  SetEvent(go);
  // The threads write into starts on this stack, so all of them must end before the results are
  // read. One wait call takes at most 64 handles, which bounds count.
  WaitForMultipleObjects(count, threads, TRUE, INFINITE);
  std::vector<std::int32_t> serials;
  for (int i = 0; i < count; ++i) {
    CloseHandle(threads[i]);
    serials.push_back(starts[i].result.first->serial);
  }
  CloseHandle(go);
  std::sort(serials.begin(), serials.end());
  // The order in which threads get serials is open, hence the sort. A gap would mean a lost
  // serial, a difference of 0 one given out twice.
  for (int i = 1; i < count; ++i) EXPECT_EQ(serials[i], serials[i - 1] + 1);
}

// take_stutter_count returns the value from before its increment: starting at 126 it gives 126,
// then 127, then wraps to -128. The record is a local one, so the thread's own counter is not
// touched.
TEST(PerThread, TheStutterCounterWrapsFrom127ToMinus128AndKeepsCounting) {
  PerThread record;
  record.stutter_counter = 126;
  EXPECT_EQ(record.take_stutter_count(), 126);
  EXPECT_EQ(record.take_stutter_count(), 127);
  EXPECT_EQ(record.take_stutter_count(), -128);
  EXPECT_EQ(record.take_stutter_count(), -127);
  record.stutter_counter = -1;
  EXPECT_EQ(record.take_stutter_count(), -1);
  EXPECT_EQ(record.stutter_counter, 0);
}

// Child bodies: run only by the tests below, in a folder of their own.
TEST(PerThreadChild, DISABLED_InitializeTwice) {
  // The child's normal setup has already made the first call, so this one is the second and must
  // be fatal.
  PerThread::initialize();
}

TEST(PerThreadFreshChild, DISABLED_GetBeforeInitialize) {
  PerThread::get();
}

// TLS slots 0..63 live in the thread block; a later slot is read through TlsGetValue.
TEST(PerThreadFreshChild, DISABLED_SlotBeyondTheThreadBlock) {
  // The slots are never freed, so once an index of 64 or more comes back the low ones are used up
  // and initialize has to take a later one. A failed TlsAlloc returns 0xFFFFFFFF, which also ends
  // the loop.
  while (TlsAlloc() < 64) {
  }
  PerThread::initialize();
  PerThread* main_record = PerThread::get();
  SetLastError(0x5151);
  // A successful TlsGetValue sets the last error to 0, so get has to put the caller's value back
  // on this path.
  ASSERT_EQ(PerThread::get(), main_record);
  ASSERT_EQ(GetLastError(), 0x5151u);
  ASSERT_EQ(main_record->serial, 1);
  const ThreadResult other = run_on_new_thread();
  ASSERT_EQ(other.first, other.second);
  ASSERT_EQ(other.first->serial, 2);
  ASSERT_EQ(other.last_error_after, 0xBEEFu);
}

struct FatalCase {
  const char* child;
  const char* last_line;
};

class PerThreadFatal : public ::testing::TestWithParam<int> {};

TEST_P(PerThreadFatal, EndsTheProcessWithItsMessage) {
  static const FatalCase cases[] = {
      {"PerThreadChild.DISABLED_InitializeTwice", "PerThread - already initialized"},
      {"PerThreadFreshChild.DISABLED_GetBeforeInitialize", "PerThread - not initialized yet"},
  };
  const FatalCase& c = cases[GetParam()];
  const std::string folder = scratch_folder();
  const ChildResult child = run_test_in_child(c.child, folder);
  ASSERT_TRUE(child.started);
  // A failed gtest run also returns 1, so the exit code alone does not prove the fatal stop; the
  // last log line does.
  EXPECT_EQ(child.exit_code, 1u);
  EXPECT_EQ(last_line_of(folder + "\\Vorlane.log"), c.last_line);
}

// The values are indexes into the cases array inside the test body; a new row there runs only if
// its index is added here.
INSTANTIATE_TEST_SUITE_P(Cases, PerThreadFatal, ::testing::Values(0, 1));

TEST(PerThread, ASlotBeyondTheThreadBlockIsReadThroughTheSystemAndKeepsTheLastError) {
  const std::string folder = scratch_folder();
  const ChildResult child =
      run_test_in_child("PerThreadFreshChild.DISABLED_SlotBeyondTheThreadBlock", folder);
  ASSERT_TRUE(child.started);
  // The checks are made in the child; a failed assertion there reaches this process only as a
  // nonzero exit code.
  EXPECT_EQ(child.exit_code, 0u);
}

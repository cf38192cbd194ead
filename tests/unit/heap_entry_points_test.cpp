// The heap entry points called as the game calls them (this-call, object ignored) over a counting
// backend, and the profiler's arithmetic.
#include <gtest/gtest.h>

#include "heap/heap_hooks.h"
#include "heap/heap_profile.h"
#include "heap_test_backend.h"
#include "support/child_process.h"

namespace {

struct EntryPoints : ::testing::Test {
  void SetUp() override {
    CountingHeap::reset();
    heap_backend = CountingHeap::backend();
  }
  void TearDown() override { heap_backend = c_runtime_heap(); }
};

}  // namespace

TEST_F(EntryPoints, AllocatingZeroBytesAsksTheBackendForOneAndGivesDistinctBlocks) {
  void* a = heap_allocate(nullptr, 0);
  EXPECT_EQ(CountingHeap::last_size, 1u);
  void* b = heap_allocate(nullptr, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  heap_free(nullptr, a);
  heap_free(nullptr, b);
  EXPECT_EQ(CountingHeap::frees, 2);
}

TEST_F(EntryPoints, ReallocationCasesFreeAllocateOrReallocate) {
  void* block = heap_allocate(nullptr, 10);
  EXPECT_EQ(heap_reallocate(nullptr, block, 0), nullptr);  // frees it
  EXPECT_EQ(CountingHeap::frees, 1);
  void* fresh = heap_reallocate(nullptr, nullptr, 24);  // allocates
  EXPECT_NE(fresh, nullptr);
  EXPECT_EQ(CountingHeap::allocations, 2);
  EXPECT_EQ(heap_reallocate(nullptr, nullptr, 0), nullptr);  // nothing at all
  EXPECT_EQ(CountingHeap::frees, 1);
  EXPECT_EQ(CountingHeap::allocations, 2);
  void* grown = heap_reallocate(nullptr, fresh, 100);
  EXPECT_EQ(CountingHeap::reallocations, 1);
  heap_free(nullptr, grown);
  heap_free(nullptr, nullptr);
  EXPECT_EQ(CountingHeap::frees, 2);
}

TEST_F(EntryPoints, ANullFromTheBackendIsHandedBack) {
  CountingHeap::failing = true;
  EXPECT_EQ(heap_allocate(nullptr, 16), nullptr);
  void* block = std::malloc(8);
  EXPECT_EQ(heap_reallocate(nullptr, block, 4000), nullptr);
  std::free(block);
}

// The first timed operation, a free of null, is counted and starts the clock; it prints nothing.
TEST_F(EntryPoints, TheFirstTimedOperationStartsTheClockAndAFreeOfNullCounts) {
  initialize_heap_profile_lock();
  heap_free_timed(nullptr, nullptr);
  EXPECT_NE(heap_profile.start_ms, 0u);
  EXPECT_EQ(heap_profile.total_ops, 1u);
  EXPECT_EQ(heap_profile.pending_ops.load(), 0);
  heap_free_timed(nullptr, nullptr);
  void* block = heap_allocate_timed(nullptr, 0);
  EXPECT_EQ(CountingHeap::last_size, 1u);
  heap_free_timed(nullptr, block);
  EXPECT_EQ(heap_profile.pending_ops.load(), 3);
  EXPECT_EQ(CountingHeap::frees, 1);
}

// The totals take the pending operations in when the count reaches a multiple of 131072, and only
// then: the count is set just below each boundary, and one operation crosses it.
TEST_F(EntryPoints, PendingOperationsAreFoldedAtEveryMultipleOf131072Only) {
  initialize_heap_profile_lock();
  heap_free_timed(nullptr, nullptr);  // the first report, which starts the clock
  ASSERT_EQ(heap_profile.total_ops, 1u);
  const struct {
    std::int32_t count_after;
    bool folded;
  } rows[] = {{65536, false}, {131072, true}, {196608, false}, {262144, true}, {327680, false}};
  for (const auto& row : rows) {
    const std::uint64_t total_before = heap_profile.total_ops;
    heap_profile.pending_ops.store(row.count_after - 1, std::memory_order_relaxed);
    heap_free_timed(nullptr, nullptr);
    EXPECT_EQ(heap_profile.total_ops, total_before + (row.folded ? row.count_after : 0)) << row.count_after;
    EXPECT_EQ(heap_profile.pending_ops.load(std::memory_order_relaxed), row.folded ? 0 : row.count_after)
        << row.count_after;
  }
}

TEST(HeapProfileReport, CountsAreScaledByTheirRowAndTimesFollowTheRate) {
  const struct {
    std::uint64_t ops, ticks;
    std::uint32_t worst;
    double rate;
    const char* line;
  } rows[] = {
      {999, 10, 0, 1.0, "Memory Performance: 999   ops, 160   ticks, 0 worst ms, 0 avg ns"},
      {1000, 62500, 62500, 1.0, "Memory Performance: 1 k ops, 1 M ticks, 1 worst ms, 1000 avg ns"},
      {2500000, 62500000, 0, 2.0, "Memory Performance: 2 M ops, 1 B ticks, 0 worst ms, 200 avg ns"},
      {3000000000ull, 62500000000ull, 0, 1.0,
       "Memory Performance: 3 B ops, 1 T ticks, 0 worst ms, 333 avg ns"},
      {5000000000000ull, 62500000000ull, 0, 1.0,
       "Memory Performance: 5000 B ops, 1 T ticks, 0 worst ms, 0 avg ns"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(format_memory_performance(row.ops, row.ticks, row.worst, row.rate), row.line);
}

// A second operation of 2^25 heap ticks crosses 2^24 ticks in the totals: one line is logged.
TEST(HeapProfileChild, DISABLED_AnOperationOfTwoToThe25TicksPrintsALine) {
  initialize_heap_profile_lock();
  heap_profile_record(heap_ticks());
  Sleep(20);
  heap_profile_record(heap_ticks() - (1u << 25));
}

TEST(HeapProfileReport, PendingTimeOfTwoToThe25TicksReportsTheTotals) {
  const std::string folder = scratch_folder();
  const ChildResult result =
      run_test_in_child("HeapProfileChild.DISABLED_AnOperationOfTwoToThe25TicksPrintsALine", folder);
  EXPECT_EQ(result.exit_code, 0u);
  const std::string last = last_line_of(folder + "\\Vorlane.log");
  EXPECT_EQ(last.rfind("Memory Performance: 2   ops, 536 M ticks, ", 0), 0u) << last;
  EXPECT_NE(last.find(" worst ms, "), std::string::npos) << last;
}

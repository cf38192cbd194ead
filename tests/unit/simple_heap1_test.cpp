// SimpleHeap1 called as the backend is called, with a counting fallback heap. Each case runs in its
// own process under ctest, so each initialises the heap with the region size it needs.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "config/settings.h"
#include "heap/simple_heap1.h"
#include "heap_test_backend.h"
#include "log/messages.h"
#include "support/child_process.h"

namespace {

using namespace SimpleHeap1;

// Settings and fallback must be in place before init. The counters are zeroed last, so each test
// counts just the fallback calls made after start-up.
void init_with(std::int32_t megabytes) {
  settings::heap = {};
  settings::heap.iHeapSize = megabytes;
  fallback_heap = CountingHeap::backend();
  SimpleHeap1::init();
  CountingHeap::reset();
}

// Plain arithmetic on the region's base with no range check, so it also gives the address of a
// block that no class has received yet; the fatal cases below rely on that.
std::uint8_t* block_start(int b) {
  return inspect::superblock() + static_cast<std::uint32_t>(b) * block_bytes;
}

// The first four bytes of a free unit hold the address of the next one and 0 ends the list. The
// walk takes no lock, so no other thread may be using the class meanwhile.
int list_length(int c) {
  int length = 0;
  for (std::uintptr_t at = inspect::free_list_head(c); at != 0; at = *reinterpret_cast<std::uint32_t*>(at))
    ++length;
  return length;
}

}  // namespace

// Classes are numbered from 0 and double in size from 8 to 512 bytes: a request of 9 no longer
// fits class 0 and gets a 16-byte unit of class 1.
TEST(SimpleHeap1Classes, ARequestGetsTheSmallestUnitThatHoldsIt) {
  init_with(250);
  const struct {
    std::uint32_t request, unit;
  } rows[] = {{1, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {100, 128}, {257, 512}, {512, 512}};
  for (const auto& row : rows) {
    EXPECT_EQ(inspect::unit_size(inspect::class_of_request(row.request)), row.unit) << row.request;
    void* unit = allocate(row.request);
    // For an address inside the region is_valid_address returns the index of its class, so this
    // shows that allocate chose the same class as class_of_request.
    EXPECT_EQ(is_valid_address(unit), inspect::class_of_request(row.request)) << row.request;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(unit) % 8, 0u);
    deallocate(unit);
  }
  EXPECT_EQ(CountingHeap::allocations, 0);
  // 513 is the first size above the largest unit; it goes to the fallback, and its release must
  // find the way back there.
  void* large = allocate(513);
  EXPECT_EQ(CountingHeap::allocations, 1);
  EXPECT_EQ(is_valid_address(large), outside_region);
  deallocate(large);
  EXPECT_EQ(CountingHeap::frees, 1);
}

// A block takes 2 of the configured megabytes, so 250 give 125. Init hands blocks 0 to 6 to
// classes 0 to 6, and block 7 is the first without a class, shown as -1.
TEST(SimpleHeap1Region, TwoHundredFiftyMegabytesHold125BlocksAndInitGivesOneToEachClassInOrder) {
  init_with(250);
  EXPECT_EQ(inspect::total_blocks(), 125);
  EXPECT_EQ(inspect::used_subblocks(), 7);
  for (int c = 0; c < class_count; ++c) {
    EXPECT_EQ(inspect::block_class(c), c);
    EXPECT_EQ(inspect::free_list_head(c), reinterpret_cast<std::uintptr_t>(block_start(c))) << c;
    // A fresh block is cut completely into units, so the list is as long as the block size divided
    // by the unit size.
    EXPECT_EQ(list_length(c), static_cast<int>(block_bytes / inspect::unit_size(c))) << c;
  }
  EXPECT_EQ(inspect::block_class(7), -1);
}

// Release clears the unit and pushes it on the front of its list, here class 3 for 64 bytes.
TEST(SimpleHeap1Release, AReleasedUnitReadsZeroExceptItsLinkUntilReused) {
  init_with(250);
  auto* unit = static_cast<std::uint8_t*>(allocate(64));
  std::memset(unit, 0xAB, 64);
  deallocate(unit);
  EXPECT_EQ(inspect::free_list_head(3), reinterpret_cast<std::uintptr_t>(unit));
  // Starts at 4 because bytes 0 to 3 now hold the link to the next free unit.
  for (int i = 4; i < 64; ++i) ASSERT_EQ(unit[i], 0) << i;
  // 60 bytes also belong to class 3, and the list hands out its front first, so the unit just
  // released comes back.
  EXPECT_EQ(allocate(60), unit);
}

// 12 bytes would still fit the 16-byte unit, but reallocate takes a new one from the same class 1
// rather than returning the old address.
TEST(SimpleHeap1Reallocate, SixteenToTwelveBytesStillMovesToANewUnitWithTheContent) {
  init_with(250);
  auto* unit = static_cast<std::uint8_t*>(allocate(16));
  for (int i = 0; i < 16; ++i) unit[i] = static_cast<std::uint8_t>(i + 1);
  auto* moved = static_cast<std::uint8_t*>(reallocate(unit, 12));
  EXPECT_NE(moved, unit);
  EXPECT_EQ(is_valid_address(moved), 1);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(moved[i], i + 1);
  // The old unit is at the front of the list afterwards, so it was released after the new one was
  // taken; released first, it would itself have been handed out again.
  EXPECT_EQ(inspect::free_list_head(1), reinterpret_cast<std::uintptr_t>(unit));
}

TEST(SimpleHeap1Reallocate, BlocksOutsideTheRegionGoToTheFallbacksRealloc) {
  init_with(250);
  void* large = allocate(1000);
  void* larger = reallocate(large, 5000);
  EXPECT_EQ(CountingHeap::reallocations, 1);
  EXPECT_EQ(is_valid_address(larger), outside_region);
  deallocate(larger);
}

// 600 bytes exceed the largest unit, so reallocate has to ask the fallback, which is told to fail.
// The caller still owns the old block then, as with the C realloc.
TEST(SimpleHeap1Reallocate, ANullFromTheFallbackLeavesTheOldUnitAllocatedAndUnchanged) {
  init_with(250);
  auto* unit = static_cast<std::uint8_t*>(allocate(100));
  std::memset(unit, 0x3C, 100);
  CountingHeap::failing = true;
  EXPECT_EQ(reallocate(unit, 600), nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(unit[i], 0x3C);
  // A release would have put the unit at the front of class 4, the 128-byte units that serve a
  // request of 100.
  EXPECT_NE(inspect::free_list_head(4), reinterpret_cast<std::uintptr_t>(unit));
}

TEST(SimpleHeap1SmallRegion, ZeroNegativeAndOneMegabyteHaveNoBlockAndEverythingGoesToTheFallback) {
  // The smallest 32-bit value is written as a subtraction because 2147483648 does not fit an int,
  // so its negation would not have the type of the other entries.
  for (std::int32_t megabytes : {1, 0, -1, -2147483647 - 1}) {
    // Initialises again on each pass; the counters restart at zero, which is why the counts below
    // stay at 1.
    init_with(megabytes);
    EXPECT_EQ(inspect::total_blocks(), 0) << megabytes;
    void* unit = allocate(8);
    EXPECT_EQ(CountingHeap::allocations, 1);
    EXPECT_EQ(is_valid_address(unit), outside_region);
    deallocate(unit);
    EXPECT_EQ(CountingHeap::frees, 1);
  }
}

// 3 megabytes hold one whole block of 2 and the remainder is not used. With a single block, class
// 0 is served and the other classes start without one.
TEST(SimpleHeap1SmallRegion, TwoMegabytesHoldOneBlockThatTheSmallestClassGets) {
  init_with(3);
  EXPECT_EQ(inspect::total_blocks(), 1);
  EXPECT_EQ(inspect::used_subblocks(), 1);
  EXPECT_EQ(inspect::block_class(0), 0);
}

// Puts the frozen marker in the list head by hand, as if another thread were in the middle of
// using the list. The real head is saved and put back, or the class would stay blocked.
TEST(SimpleHeap1Contention, AFrozenListSendsTheRequestToTheNextClass) {
  init_with(250);
  const std::uintptr_t head = inspect::free_list_head(0);
  inspect::set_free_list_head(0, frozen);
  void* unit = allocate(8);
  inspect::set_free_list_head(0, head);
  EXPECT_EQ(is_valid_address(unit), 1);  // a 16-byte unit
  EXPECT_EQ(CountingHeap::allocations, 0);
}

// allocate tries the request's own class and the one after it, then gives up. The fallback is
// asked for 16 bytes, the unit size of the second class tried, not for the 8 requested.
TEST(SimpleHeap1Contention, TwoFrozenListsSendTheRequestToTheFallbackAtTheNextClassesSize) {
  init_with(250);
  const std::uintptr_t head0 = inspect::free_list_head(0), head1 = inspect::free_list_head(1);
  inspect::set_free_list_head(0, frozen);
  inspect::set_free_list_head(1, frozen);
  void* block = allocate(8);
  inspect::set_free_list_head(0, head0);
  inspect::set_free_list_head(1, head1);
  EXPECT_EQ(CountingHeap::allocations, 1);
  EXPECT_EQ(CountingHeap::last_size, 16u);
  EXPECT_EQ(is_valid_address(block), outside_region);
}

// An empty list needs a new block, which is handed out under the expand lock. When another thread
// has that lock, allocate does not wait but asks the fallback for a whole unit of 32 bytes.
TEST(SimpleHeap1Contention, ABusyExpandLockSendsARequestForAnEmptyListToTheFallback) {
  init_with(250);
  inspect::set_free_list_head(2, 0);  // class 32 empty (its units are abandoned)
  HANDLE held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  struct Events {
    HANDLE held, release;
  } events{held, release};
  // The lock must be held by a second thread: a critical section lets its owner enter again, so
  // this thread could not block itself.
  HANDLE holder = CreateThread(
      nullptr, 0,
      [](void* argument) WINAPI -> DWORD {
        auto* e = static_cast<Events*>(argument);
        EnterCriticalSection(&inspect::expand_lock());
        SetEvent(e->held);
        WaitForSingleObject(e->release, INFINITE);
        LeaveCriticalSection(&inspect::expand_lock());
        return 0;
      },
      &events, 0, nullptr);
  // Without this wait allocate could run before the holder has the lock.
  WaitForSingleObject(held, INFINITE);
  void* block = allocate(32);
  EXPECT_EQ(CountingHeap::allocations, 1);
  EXPECT_EQ(CountingHeap::last_size, 32u);
  EXPECT_EQ(inspect::used_subblocks(), 7);
  SetEvent(release);
  // Once the holder has ended the lock is free, so the next request can expand. The wait also
  // keeps the events on this stack alive for as long as the thread uses them.
  WaitForSingleObject(holder, INFINITE);
  void* unit = allocate(32);
  EXPECT_EQ(inspect::used_subblocks(), 8);
  // The new unit is the first one of block 7, the next block without a class, which now belongs to
  // class 2.
  EXPECT_EQ(unit, block_start(7));
  EXPECT_EQ(inspect::block_class(7), 2);
  deallocate(block);
  CloseHandle(holder);
  CloseHandle(held);
  CloseHandle(release);
}

// The free-list invariant under eight threads: no unit is handed to two holders at once.
TEST(SimpleHeap1Concurrency, EightThreadsNeverHoldTheSameUnit) {
  // 16 megabytes hold 8 blocks and init gives away 7, so the threads compete for a single spare
  // block and may also be served by the fallback.
  init_with(16);
  HANDLE threads[8];
  for (std::uint32_t t = 0; t < 8; ++t)
    threads[t] = CreateThread(
        nullptr, 0,
        [](void* argument) WINAPI -> DWORD {
          // A different value for each thread: thread 0 writes 0x11111111, thread 7 writes
          // 0x18181818.
          const std::uint32_t mark = reinterpret_cast<std::uintptr_t>(argument) * 0x01010101u + 0x11111111u;
          // The generator below is a xorshift, which would stay at zero for ever if it started
          // there; the set bit rules that out.
          std::uint32_t random = mark | 1;
          std::vector<std::uint32_t*> held;
          for (int round = 0; round < 1000; ++round) {
            for (int i = 0; i < 16; ++i) {
              random ^= random << 13, random ^= random >> 17, random ^= random << 5;
              // Sizes run from 8 to 507, so the two marked words fit and each request is within
              // the classes' range.
              auto* unit = static_cast<std::uint32_t*>(allocate(8 + random % 500));
              unit[0] = mark;
              unit[1] = mark;
              held.push_back(unit);
            }
            // A unit that another thread also received would carry that thread's mark. The thread
            // reports this through its exit code.
            for (std::uint32_t* unit : held)
              if (unit[0] != mark || unit[1] != mark) return 1;
            for (std::uint32_t* unit : held) deallocate(unit);
            held.clear();
          }
          return 0;
        },
        reinterpret_cast<void*>(static_cast<std::uintptr_t>(t)), 0, nullptr);
  WaitForMultipleObjects(8, threads, TRUE, INFINITE);
  for (HANDLE thread : threads) {
    // 99 is no code the threads return, so a failed query also shows up as a failed test.
    DWORD code = 99;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(thread);
  }
}

// Runs only in a child process started by the fatal test below, since the release ends the
// process. Address + 4 lies inside an 8-byte unit, not at its start.
TEST(SimpleHeap1FatalChild, DISABLED_ReleaseFourBytesIntoAUnit) {
  init_with(250);
  deallocate(static_cast<std::uint8_t*>(allocate(8)) + 4);
}
// Block 100 lies within the 125 of the region, but no class owns it.
TEST(SimpleHeap1FatalChild, DISABLED_ReleaseFromAnUnusedBlock) {
  init_with(250);
  deallocate(block_start(100));
}
// The boundary of the same check: with 7 blocks in use, index 7 is the first that must be refused.
TEST(SimpleHeap1FatalChild, DISABLED_ReleaseFromTheFirstUnusedBlock) {
  init_with(250);
  deallocate(block_start(inspect::used_subblocks()));
}
// Init itself ends the process here, so there is no call after it.
TEST(SimpleHeap1FatalChild, DISABLED_RegionOfTwoThousandFortyEightMegabytes) {
  init_with(2048);
}

namespace {

// The child's full test name, the scratch folder it runs in and the text its log must end with.
// Only the end is compared because the deallocate messages contain an address that varies.
struct FatalCase {
  const char* child;
  const char* folder;
  const char* end_of_last_line;
};
const FatalCase fatal_cases[] = {
    {"SimpleHeap1FatalChild.DISABLED_ReleaseFourBytesIntoAUnit", "simple_heap1_misaligned",
     ", is_valid_address says it's misaligned"},
    {"SimpleHeap1FatalChild.DISABLED_ReleaseFromAnUnusedBlock", "simple_heap1_unused",
     ", is_valid_address says it's from an unused block"},
    {"SimpleHeap1FatalChild.DISABLED_ReleaseFromTheFirstUnusedBlock", "simple_heap1_first_unused",
     ", is_valid_address says it's from an unused block"},
    {"SimpleHeap1FatalChild.DISABLED_RegionOfTwoThousandFortyEightMegabytes", "simple_heap1_2048",
     "SimpleHeap1::init() - failed to allocate superblock"},
};

// The parameter is an index into fatal_cases.
class SimpleHeap1Fatal : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(SimpleHeap1Fatal, EndsTheProcessWithTheMessage) {
  const FatalCase& c = fatal_cases[GetParam()];
  const std::string folder = scratch_folder(c.folder);
  const ChildResult result = run_test_in_child(c.child, folder);
  EXPECT_EQ(result.exit_code, static_cast<unsigned>(fatal_exit_code));
  const std::string last = last_line_of(folder + "\\Vorlane.log");
  const std::string end = c.end_of_last_line;
  // Checked first because the subtraction below is unsigned and would wrap if the line were
  // shorter than the expected end.
  ASSERT_GE(last.size(), end.size()) << last;
  EXPECT_EQ(last.substr(last.size() - end.size()), end);
  // The ends that begin with a comma belong to deallocate; the start of the line is checked as
  // well, which leaves just the address in between open.
  if (end[0] == ',') EXPECT_EQ(last.rfind("deallocate - address ", 0), 0u) << last;
}

// The upper bound is exclusive and follows the table, so a new row is run without a change here.
INSTANTIATE_TEST_SUITE_P(Heap, SimpleHeap1Fatal, ::testing::Range(0, int(std::size(fatal_cases))));

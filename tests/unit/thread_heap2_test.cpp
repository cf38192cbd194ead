// ThreadHeap2 called as the backend is called, with a counting fallback heap. Each case runs in its
// own process under ctest, so each starts with no block claimed and empty caches.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include "config/settings.h"
#include "heap/thread_heap2.h"
#include "heap_test_backend.h"
#include "log/messages.h"
#include "support/child_process.h"

namespace {

using namespace ThreadHeap2;

// Large classes in use unless a case asks for the default boundary.
void init_with(std::int32_t megabytes, std::int32_t largest_block = largest_unit) {
  settings::heap = {};
  settings::heap.iHeapSize = megabytes;
  settings::heap.iThreadHeap2LargestBlock = largest_block;
  fallback_heap = CountingHeap::backend();
  ThreadHeap2::init();
  CountingHeap::reset();
}

// Block index of an address in the region, -1 outside.
int block_of(const void* p) {
  const std::uint32_t offset =
      reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(inspect::main_block());
  const std::uint32_t b = offset / block_bytes;
  return b < static_cast<std::uint32_t>(inspect::block_count()) ? static_cast<int>(b) : -1;
}

void on_new_thread(const std::function<void()>& body) {
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* argument) WINAPI -> DWORD {
        (*static_cast<const std::function<void()>*>(argument))();
        return 0;
      },
      const_cast<std::function<void()>*>(&body), 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

}  // namespace

TEST(ThreadHeap2Classes, RequestsUseTheFirstClassThatHoldsThemAndAbove16384TheFallback) {
  init_with(250);
  const struct {
    std::uint32_t request, unit;
  } rows[] = {{0, 8},       {1, 8},        {8, 8},         {9, 16},        {16, 16},      {17, 24},
              {24, 24},     {25, 32},      {33, 48},       {100, 128},     {129, 192},    {385, 512},
              {513, 768},   {769, 1024},   {1025, 1536},   {1537, 2048},   {2048, 2048},  {2049, 3072},
              {3072, 3072}, {3073, 4096},  {4096, 4096},   {4097, 6144},   {6144, 6144},  {6145, 8192},
              {8192, 8192}, {8193, 12288}, {12288, 12288}, {12289, 16384}, {16384, 16384}};
  for (const auto& row : rows) {
    const int c = inspect::class_of_request(row.request);
    ASSERT_GE(c, 0) << row.request;
    EXPECT_EQ(inspect::unit_size(c), row.unit) << row.request;
    void* unit = allocate(row.request);
    EXPECT_EQ(inspect::block_owner(block_of(unit)), c) << row.request;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(unit) % 8, 0u) << row.request;
  }
  EXPECT_EQ(CountingHeap::allocations, 0);
  EXPECT_EQ(inspect::class_of_request(16385), -1);
  void* large = allocate(16385);
  EXPECT_EQ(CountingHeap::allocations, 1);
  deallocate(large);
  EXPECT_EQ(CountingHeap::frees, 1);
}

// The largest request served follows Heap iThreadHeap2LargestBlock from 2048 to 16384 as written;
// any other value, like the default, leaves every request above 2048 bytes to the fallback heap.
TEST(ThreadHeap2Classes, TheLargestRequestServedIsTheSettingFrom2048To16384AndOtherwise2048) {
  const struct {
    std::int32_t setting;
    std::uint32_t largest;
  } rows[] = {{2048, 2048}, {16384, 16384}, {5000, 5000},  {3072, 3072},      {2047, 2048},
              {0, 2048},    {-1, 2048},     {16385, 2048}, {0x7FFFFFFF, 2048}};
  for (const auto& row : rows) {
    init_with(1, row.setting);  // a small region each time: the earlier ones are never given back
    EXPECT_EQ(inspect::largest_request(), row.largest) << row.setting;
    EXPECT_EQ(inspect::unit_size(inspect::class_of_request(2048)), 2048u) << row.setting;
    for (std::uint32_t request : {row.largest, row.largest + 1}) {
      void* block = allocate(request);
      const bool served = request <= row.largest;
      EXPECT_EQ(block_of(block) >= 0, served) << row.setting << " " << request;
      EXPECT_EQ(CountingHeap::allocations, served ? 0 : 1) << row.setting << " " << request;
      EXPECT_EQ(inspect::class_of_request(request) >= 0, served) << row.setting << " " << request;
      deallocate(block);
      CountingHeap::reset();
    }
  }
}

TEST(ThreadHeap2Region, TwoHundredFiftyMegabytesHold4000BlocksOf64Kilobytes) {
  init_with(250);
  EXPECT_EQ(inspect::block_count(), 4000);
  EXPECT_EQ(inspect::used_blocks(), 0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(inspect::main_block()) % 4096, 0u);
  const std::uint32_t batches[class_count] = {8, 8, 8, 8, 8, 8, 6, 5, 3, 2, 1,
                                              1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  for (int c = 0; c < class_count; ++c) EXPECT_EQ(inspect::batch_size(c), batches[c]) << c;
}

TEST(ThreadHeap2Caches, FortyUnitsReleasedFillTheRingAndTheChainAndPushThreeChains) {
  init_with(250);
  on_new_thread([] {
    void* units[40];
    for (void*& unit : units) unit = allocate(8);
    for (void* unit : units) deallocate(unit);
    const ClassCache& k = inspect::calling_thread_cache().classes[0];
    EXPECT_EQ(k.ring_count, 8u);
    EXPECT_EQ(k.chain_count, 8u);
    EXPECT_EQ(inspect::pool_chains(0), 3);
    EXPECT_EQ(k.ring[k.ring_top], units[39]);  // the newest comes back first
    EXPECT_EQ(allocate(8), units[39]);
  });
  // Another thread's empty cache takes a whole chain from the pool.
  on_new_thread([] {
    allocate(8);
    EXPECT_EQ(inspect::pool_chains(0), 2);
    EXPECT_EQ(inspect::calling_thread_cache().classes[0].chain_count, 7u);
  });
}

TEST(ThreadHeap2Caches, AUnitFreedByAnotherThreadIsReusedByThatThread) {
  init_with(250);
  void* unit = allocate(64);
  void* reused = nullptr;
  on_new_thread([&] {
    deallocate(unit);
    reused = allocate(64);
  });
  EXPECT_EQ(reused, unit);
  EXPECT_NE(allocate(64), unit);
}

TEST(ThreadHeap2Blocks, A64KilobyteBlockYields2730UnitsOf24BytesThenANewBlockIsClaimed) {
  init_with(250);
  void* first = allocate(24);
  for (int i = 1; i < 2730; ++i) ASSERT_EQ(block_of(allocate(24)), 0) << i;
  EXPECT_EQ(inspect::used_blocks(), 1);
  void* next = allocate(24);
  EXPECT_EQ(inspect::used_blocks(), 2);
  EXPECT_EQ(block_of(next), 1);
  EXPECT_EQ(next, static_cast<std::uint8_t*>(first) + block_bytes);
}

// The large classes carve whole units from a block and leave its tail: 21 of 3072 bytes (1024 left),
// 5 of 12288 (4096 left), 4 of 16384.
TEST(ThreadHeap2Blocks, ALargeClassCarvesWholeUnitsFromABlockThenClaimsTheNext) {
  init_with(250);
  const struct {
    std::uint32_t unit, per_block;
  } rows[] = {{3072, 21}, {4096, 16}, {6144, 10}, {8192, 8}, {12288, 5}, {16384, 4}};
  for (const auto& row : rows) {
    auto* first = static_cast<std::uint8_t*>(allocate(row.unit));
    const int block = block_of(first);
    ASSERT_GE(block, 0) << row.unit;
    EXPECT_EQ(inspect::unit_size(inspect::block_owner(block)), row.unit);
    for (std::uint32_t i = 1; i < row.per_block; ++i) {
      void* unit = allocate(row.unit - 1);
      ASSERT_EQ(unit, first + i * row.unit) << row.unit << " " << i;
    }
    void* next = allocate(row.unit);
    EXPECT_EQ(block_of(next), block + 1) << row.unit;
    EXPECT_EQ(next, first + block_bytes) << row.unit;
  }
  EXPECT_EQ(CountingHeap::allocations, 0);
}

TEST(ThreadHeap2Blocks, OnceEveryBlockIsClaimedAClassWithNoFreeUnitUsesTheFallback) {
  init_with(1);  // 16 blocks
  for (int c = 0; c < 16; ++c) allocate(inspect::unit_size(c));
  EXPECT_EQ(inspect::used_blocks(), 16);
  for (int i = 0; i < 8191; ++i) allocate(8);  // the rest of the 8-byte block
  EXPECT_EQ(CountingHeap::allocations, 0);
  void* spilled = allocate(8);
  EXPECT_EQ(CountingHeap::allocations, 1);
  EXPECT_EQ(CountingHeap::last_size, 8u);
  EXPECT_EQ(block_of(spilled), -1);
}

namespace {

// The fallback heap as the game's: it only notes the blocks it is given, which lie where no heap of
// this program has them.
struct NotingHeap {
  static inline void* freed = nullptr;
  static inline void* reallocated = nullptr;
  static void* __cdecl allocate(std::uint32_t) { return nullptr; }
  static void __cdecl free(void* block) { freed = block; }
  static void* __cdecl reallocate(void* block, std::uint32_t) {
    reallocated = block;
    return nullptr;
  }
};

}  // namespace

// Outside the region is every address below it and from its end on, the 64 KB right after its last
// block included, whatever has been claimed: such a block is the game's, freed and reallocated there.
TEST(ThreadHeap2Region, BlocksJustOutsideTheRegionGoToTheFallbackHeap) {
  init_with(1);  // 16 blocks
  allocate(8);
  fallback_heap = {NotingHeap::allocate, NotingHeap::free, NotingHeap::reallocate};
  std::uint8_t* const end = inspect::main_block() + 16 * block_bytes;
  const struct {
    const char* where;
    std::uint8_t* block;
  } rows[] = {{"8 bytes below the region", inspect::main_block() - 8},
              {"at the region's end", end},
              {"in the 64 KB after the region", end + 0x8000},
              {"8 bytes before 64 KB after the region", end + block_bytes - 8},
              {"64 KB after the region", end + block_bytes}};
  for (const auto& row : rows) {
    NotingHeap::freed = NotingHeap::reallocated = nullptr;
    deallocate(row.block);
    EXPECT_EQ(NotingHeap::freed, row.block) << row.where;
    EXPECT_EQ(reallocate(row.block, 600), nullptr) << row.where;
    EXPECT_EQ(NotingHeap::reallocated, row.block) << row.where;
  }
}

TEST(ThreadHeap2Reallocate, WithinAClassTheSamePointerComesBack) {
  init_with(250);
  void* unit = allocate(100);
  EXPECT_EQ(reallocate(unit, 120), unit);
  EXPECT_EQ(reallocate(unit, 128), unit);
}

TEST(ThreadHeap2Reallocate, AFallbackBlockGrownTo100BytesMovesIntoThe128ByteClassAndTo600StaysOutside) {
  init_with(250);
  auto* outside = static_cast<std::uint8_t*>(std::malloc(40));
  for (int i = 0; i < 40; ++i) outside[i] = static_cast<std::uint8_t>(i);
  auto* moved = static_cast<std::uint8_t*>(reallocate(outside, 100));
  ASSERT_GE(block_of(moved), 0);
  EXPECT_EQ(inspect::unit_size(inspect::block_owner(block_of(moved))), 128u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(moved[i], i);
  EXPECT_EQ(CountingHeap::reallocations, 1);
  EXPECT_EQ(CountingHeap::frees, 1);

  void* other = std::malloc(40);
  void* resized = reallocate(other, 600);
  EXPECT_EQ(block_of(resized), -1);
  EXPECT_EQ(CountingHeap::reallocations, 2);
  deallocate(resized);
}

// A block from outside the region moves into the heap on reallocation to fewer than 512 bytes; from
// 512 bytes on it stays with the fallback heap's realloc.
TEST(ThreadHeap2Reallocate, AFallbackBlockMovesInBelow512BytesAndStaysOutsideFrom512On) {
  init_with(250);
  const struct {
    std::uint32_t size;
    std::int32_t unit;  // of the class it moves into, 0 when it stays outside
  } rows[] = {{8, 8}, {500, 512}, {511, 512}, {512, 0}, {513, 0}, {2048, 0}};
  for (const auto& row : rows) {
    auto* outside = static_cast<std::uint8_t*>(std::malloc(40));
    for (int i = 0; i < 40; ++i) outside[i] = static_cast<std::uint8_t>(0x30 + i);
    CountingHeap::reset();
    auto* result = static_cast<std::uint8_t*>(reallocate(outside, row.size));
    ASSERT_NE(result, nullptr) << row.size;
    const int b = block_of(result);
    EXPECT_EQ(b >= 0, row.unit != 0) << row.size;
    if (b >= 0) EXPECT_EQ(inspect::unit_size(inspect::block_owner(b)), std::uint32_t(row.unit)) << row.size;
    EXPECT_EQ(CountingHeap::reallocations, 1) << row.size;
    EXPECT_EQ(CountingHeap::frees, row.unit != 0 ? 1 : 0) << row.size;
    for (std::uint32_t i = 0; i < 40 && i < row.size; ++i) EXPECT_EQ(result[i], 0x30 + i) << row.size;
    deallocate(result);
  }
}

TEST(ThreadHeap2Reallocate, BetweenClassesTheContentMovesAndTheOldUnitIsReleased) {
  init_with(250);
  auto* unit = static_cast<std::uint8_t*>(allocate(32));
  for (int i = 0; i < 32; ++i) unit[i] = static_cast<std::uint8_t>(0xC0 + i);
  auto* small = static_cast<std::uint8_t*>(reallocate(unit, 10));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(small[i], 0xC0 + i);
  EXPECT_EQ(allocate(32), unit);
  auto* large = static_cast<std::uint8_t*>(reallocate(small, 5000));
  ASSERT_GE(block_of(large), 0);
  EXPECT_EQ(inspect::unit_size(inspect::block_owner(block_of(large))), 6144u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(large[i], 0xC0 + i);
  EXPECT_EQ(reallocate(large, 6000), large);
  for (int i = 10; i < 6000; ++i) large[i] = static_cast<std::uint8_t>(i);
  auto* larger = static_cast<std::uint8_t*>(reallocate(large, 12000));
  EXPECT_EQ(inspect::unit_size(inspect::block_owner(block_of(larger))), 12288u);
  for (int i = 10; i < 6000; ++i) ASSERT_EQ(larger[i], static_cast<std::uint8_t>(i));
  EXPECT_EQ(allocate(5000), large);
  auto* outside = static_cast<std::uint8_t*>(reallocate(larger, 20000));
  EXPECT_EQ(block_of(outside), -1);
  for (int i = 10; i < 6000; ++i) ASSERT_EQ(outside[i], static_cast<std::uint8_t>(i));
  EXPECT_EQ(CountingHeap::allocations, 1);
  EXPECT_EQ(CountingHeap::last_size, 20000u);
}

TEST(ThreadHeap2Reallocate, ANullFromTheFallbackLeavesTheOldBlockAllocatedAndUnchanged) {
  init_with(250);
  auto* unit = static_cast<std::uint8_t*>(allocate(100));
  std::memset(unit, 0x5E, 100);
  CountingHeap::failing = true;
  EXPECT_EQ(reallocate(unit, 20000), nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(unit[i], 0x5E);
  EXPECT_EQ(inspect::calling_thread_cache().classes[7].ring_count, 0u);
  void* outside = std::malloc(40);
  EXPECT_EQ(reallocate(outside, 100), nullptr);
  CountingHeap::failing = false;
  std::free(outside);
}

TEST(ThreadHeap2Region, ZeroAndNegativeMegabytesAreNoRegion) {
  for (std::int32_t megabytes : {0, -1}) {
    init_with(megabytes);
    EXPECT_EQ(inspect::block_count(), 0);
    void* block = allocate(16);
    EXPECT_EQ(CountingHeap::allocations, 1);
    deallocate(block);
    EXPECT_EQ(CountingHeap::frees, 1);
  }
}

// The thread's last-error value survives the heap, also on the thread's first call, which creates
// its cache; and a TLS slot above 63 (not in the thread block's direct array) works the same.
TEST(ThreadHeap2Caches, TheLastErrorValueIsLeftAloneWithLowAndHighTlsSlots) {
  for (bool high_slot : {false, true}) {
    if (high_slot)
      while (TlsAlloc() < 64) {
      }
    init_with(250);
    on_new_thread([] {
      SetLastError(4321);
      void* unit = allocate(16);
      EXPECT_EQ(GetLastError(), 4321u);
      deallocate(unit);
      EXPECT_EQ(GetLastError(), 4321u);
      EXPECT_EQ(allocate(16), unit);
    });
  }
}

TEST(ThreadHeap2FatalChild, DISABLED_ReleaseBeyondTheClaimedBlocks) {
  init_with(250);
  allocate(8);
  deallocate(inspect::main_block() + 3000 * block_bytes);
  log_message("released nothing");
}
TEST(ThreadHeap2FatalChild, DISABLED_ReallocateBeyondTheClaimedBlocks) {
  init_with(250);
  allocate(8);
  reallocate(inspect::main_block() + 3000 * block_bytes, 16);
}
TEST(ThreadHeap2FatalChild, DISABLED_RegionOfFourThousandNinetySevenMegabytes) {
  init_with(4097);
}

namespace {

struct ChildCase {
  const char* child;
  const char* folder;
  unsigned exit_code;
  const char* last_lines[2];
};
const ChildCase child_cases[] = {
    {"ThreadHeap2FatalChild.DISABLED_ReleaseBeyondTheClaimedBlocks",
     "thread_heap2_invalid_release",
     0,
     {"ThreadHeap2::deallocate - invalid address, ignoring", "released nothing"}},
    {"ThreadHeap2FatalChild.DISABLED_ReallocateBeyondTheClaimedBlocks",
     "thread_heap2_invalid_realloc",
     static_cast<unsigned>(fatal_exit_code),
     {nullptr, "ThreadHeap2::reallocate - invalid address"}},
    {"ThreadHeap2FatalChild.DISABLED_RegionOfFourThousandNinetySevenMegabytes",
     "thread_heap2_4097",
     static_cast<unsigned>(fatal_exit_code),
     {nullptr, "ERROR: SimpleHeap2::init - main block allocation failed, shutting down"}},
};

class ThreadHeap2Child : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(ThreadHeap2Child, EndsWithTheLoggedLine) {
  const ChildCase& c = child_cases[GetParam()];
  const std::string folder = scratch_folder(c.folder);
  const ChildResult result = run_test_in_child(c.child, folder);
  EXPECT_EQ(result.exit_code, c.exit_code);
  const auto lines = split_lines(read_file(folder + "\\Vorlane.log"));
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines.back(), c.last_lines[1]);
  if (c.last_lines[0]) {
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], c.last_lines[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Heap, ThreadHeap2Child, ::testing::Range(0, int(std::size(child_cases))));

namespace {

constexpr int stress_threads = 8;
constexpr int units_per_thread = 300;
constexpr int stress_rounds = 30;

struct Held {
  std::uint32_t (*size_of)(int i);
  std::uint32_t* units[stress_threads][units_per_thread];
  std::uint32_t sizes[stress_threads][units_per_thread];
  std::atomic<int> arrived{0};
  std::atomic<int> corrupt{0};
};

// All eight threads wait here until each has arrived; generation counts the phases passed.
void wait_for_all(Held& held, int generation) {
  held.arrived.fetch_add(1, std::memory_order_acq_rel);
  while (held.arrived.load(std::memory_order_acquire) < stress_threads * generation) Sleep(0);
}

std::uint32_t mark_of(int t, int i) {
  return 0x5A000000u | static_cast<std::uint32_t>(t) << 16 | static_cast<std::uint32_t>(i);
}

void allocate_marked(int t, Held& held) {
  for (int i = 0; i < units_per_thread; ++i) {
    const std::uint32_t size = held.size_of(i);
    auto* unit = static_cast<std::uint32_t*>(allocate(size));
    for (std::uint32_t w = 0; w < size / 4; ++w) unit[w] = mark_of(t, i);
    held.units[t][i] = unit;
    held.sizes[t][i] = size;
  }
}

// Checks and frees the next thread's units: beyond the 16 a class cache keeps, they go to the
// shared pools in chains, and the next allocations take chains pushed by other threads.
void free_neighbours(int t, Held& held) {
  const int from = (t + 1) % stress_threads;
  for (int i = 0; i < units_per_thread; ++i) {
    const std::uint32_t* unit = held.units[from][i];
    for (std::uint32_t w = 0; w < held.sizes[from][i] / 4; ++w)
      if (unit[w] != mark_of(from, i)) held.corrupt.fetch_add(1, std::memory_order_relaxed);
    deallocate(held.units[from][i]);
  }
}

DWORD WINAPI stress_thread(void* argument) {
  auto* held = static_cast<Held*>(static_cast<void**>(argument)[0]);
  const int t = static_cast<int>(reinterpret_cast<std::uintptr_t>(static_cast<void**>(argument)[1]));
  int generation = 0;
  for (int round = 0; round < stress_rounds; ++round) {
    allocate_marked(t, *held);
    wait_for_all(*held, ++generation);
    free_neighbours(t, *held);
    wait_for_all(*held, ++generation);
  }
  return 0;
}

void run_stress(Held& held) {
  void* arguments[stress_threads][2];
  HANDLE threads[stress_threads];
  for (int t = 0; t < stress_threads; ++t) {
    arguments[t][0] = &held;
    arguments[t][1] = reinterpret_cast<void*>(static_cast<std::uintptr_t>(t));
    threads[t] = CreateThread(nullptr, 0, stress_thread, arguments[t], 0, nullptr);
  }
  WaitForMultipleObjects(stress_threads, threads, TRUE, INFINITE);
  for (HANDLE thread : threads) CloseHandle(thread);
}

}  // namespace

// The pool invariant under eight threads: units released by one thread and taken by another in
// chains are never handed to two holders at once, so every payload survives.
TEST(ThreadHeap2Concurrency, UnitsTravellingBetweenThreadsInChainsAreNeverHandedOutTwice) {
  init_with(250);
  static Held held;
  held.size_of = [](int i) { return 8 + static_cast<std::uint32_t>(i * 37) % 200; };
  run_stress(held);
  EXPECT_EQ(held.corrupt.load(), 0);
  // Sizes 8 to 207 bytes use 10 classes: each thread claims one block per class in the first round
  // and, with every unit reused afterwards, never another.
  EXPECT_LE(inspect::used_blocks(), stress_threads * 10);
}

// The same with a third of the units in the large classes (chains of one unit): every payload
// survives and every unit comes from the region.
TEST(ThreadHeap2Concurrency, LargeUnitsTravellingBetweenThreadsAreNeverHandedOutTwice) {
  init_with(250);
  static Held held;
  held.size_of = [](int i) {
    return i % 3 == 0 ? 2049 + static_cast<std::uint32_t>(i * 997) % 14336
                      : 8 + static_cast<std::uint32_t>(i * 37) % 2000;
  };
  run_stress(held);
  EXPECT_EQ(held.corrupt.load(), 0);
  EXPECT_EQ(CountingHeap::allocations, 0);
  EXPECT_GT(inspect::pool_chains(inspect::class_of_request(16384)), 0);
}

namespace {

constexpr int claimers = 8;
constexpr int claim_rounds = 8;
constexpr int claims_per_round = 60;  // 3840 of the 4000 blocks in all
constexpr int claims_per_thread = claim_rounds * claims_per_round;

struct Claims {
  std::atomic<int> arrived{0};
  int blocks[claimers][claims_per_thread];
};

// Thread t allocates from class 15 - t, the largest eight, one class each so that the per-class
// shared pools, which an empty cache asks first, do not put the claimers in a row. Each round every
// thread waits until all have arrived, then claims block after block: it allocates one unit and
// drops the rest of the block from its cache, which has no other unit of its class, so its next
// allocation claims again, while the other threads claim theirs.
int class_of_claimer(int t) {
  return class_count - 1 - t;
}

DWORD WINAPI claim_rounds_thread(void* argument) {
  auto* claims = static_cast<Claims*>(static_cast<void**>(argument)[0]);
  const int t = static_cast<int>(reinterpret_cast<std::uintptr_t>(static_cast<void**>(argument)[1]));
  const std::uint32_t unit = inspect::unit_size(class_of_claimer(t));
  ClassCache& cache = inspect::calling_thread_cache().classes[class_of_claimer(t)];
  for (int round = 0; round < claim_rounds; ++round) {
    claims->arrived.fetch_add(1, std::memory_order_acq_rel);
    for (unsigned spins = 1; claims->arrived.load(std::memory_order_acquire) < claimers * (round + 1);
         ++spins)
      if (spins % 4096 == 0) Sleep(0);  // a barrier of spinning threads, yielding now and then
    for (int claim = 0; claim < claims_per_round; ++claim) {
      claims->blocks[t][round * claims_per_round + claim] = block_of(allocate(unit));
      cache.carve_next = nullptr;
    }
  }
  return 0;
}

}  // namespace

// Blocks are claimed by interlocked increment: threads with empty caches claiming at the same moment
// each get a block of their own, owned by the thread's class, and every claim counts.
TEST(ThreadHeap2Concurrency, ThreadsClaimingBlocksAtOnceGetDisjointBlocks) {
  init_with(250);
  static Claims claims;
  void* arguments[claimers][2];
  HANDLE threads[claimers];
  for (int t = 0; t < claimers; ++t) {
    arguments[t][0] = &claims;
    arguments[t][1] = reinterpret_cast<void*>(static_cast<std::uintptr_t>(t));
    threads[t] = CreateThread(nullptr, 0, claim_rounds_thread, arguments[t], 0, nullptr);
  }
  WaitForMultipleObjects(claimers, threads, TRUE, INFINITE);
  for (HANDLE thread : threads) CloseHandle(thread);
  std::vector<int> blocks;
  int owned_by_another_class = 0;
  for (int t = 0; t < claimers; ++t)
    for (int claim = 0; claim < claims_per_thread; ++claim) {
      const int b = claims.blocks[t][claim];
      ASSERT_GE(b, 0);
      if (inspect::block_owner(b) != class_of_claimer(t)) ++owned_by_another_class;
      blocks.push_back(b);
    }
  EXPECT_EQ(owned_by_another_class, 0);
  std::sort(blocks.begin(), blocks.end());
  EXPECT_EQ(std::unique(blocks.begin(), blocks.end()) - blocks.begin(), claimers * claims_per_thread)
      << "distinct blocks";
  EXPECT_EQ(blocks.back(), claimers * claims_per_thread - 1);
  EXPECT_EQ(inspect::used_blocks(), claimers * claims_per_thread);
}

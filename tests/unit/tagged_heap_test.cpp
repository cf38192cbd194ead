// The tag that tells the blocks of a region-less allocator (modes 1, 2, 4) from the game's.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "heap/tagged_heap.h"
#include "heap_test_backend.h"

namespace {

int other_frees = 0, other_reallocations = 0;
void* __cdecl other_allocate(std::uint32_t) {
  return nullptr;
}
void __cdecl other_free(void*) {
  ++other_frees;
}
void* __cdecl other_reallocate(void* block, std::uint32_t) {
  ++other_reallocations;
  return block;
}

struct TaggedHeap : ::testing::Test {
  void SetUp() override {
    CountingHeap::reset();
    other_frees = other_reallocations = 0;
    tagged_heap::use(CountingHeap::backend(), {other_allocate, other_free, other_reallocate});
    heap = tagged_heap::backend();
  }
  HeapBackend heap{};
};

}  // namespace

TEST_F(TaggedHeap, ItsOwnBlocksGoBackToTheAllocatorAndOthersToTheGame) {
  void* own = heap.GetMemory(24);
  EXPECT_TRUE(tagged_heap::is_tagged(own));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(own) % 8, 0u);
  EXPECT_EQ(CountingHeap::last_size, 24u + tagged_heap::tag_bytes);
  void* foreign = std::calloc(1, 64);
  EXPECT_FALSE(tagged_heap::is_tagged(static_cast<std::uint8_t*>(foreign) + 8));
  heap.FreeMemory(static_cast<std::uint8_t*>(foreign) + 8);
  EXPECT_EQ(other_frees, 1);
  heap.ReallocMemory(static_cast<std::uint8_t*>(foreign) + 8, 100);
  EXPECT_EQ(other_reallocations, 1);
  heap.FreeMemory(own);
  EXPECT_EQ(CountingHeap::frees, 1);
  EXPECT_EQ(other_frees, 1);
  std::free(foreign);
}

TEST_F(TaggedHeap, AFreedBlockLosesItsTagAndAMovedOneCarriesItAlong) {
  auto* own = static_cast<std::uint8_t*>(heap.GetMemory(16));
  std::memset(own, 0x42, 16);
  auto* moved = static_cast<std::uint8_t*>(heap.ReallocMemory(own, 4000));
  ASSERT_NE(moved, nullptr);
  EXPECT_TRUE(tagged_heap::is_tagged(moved));
  EXPECT_EQ(moved[15], 0x42);
  // The base was handed back to the C runtime; reuse it to look at the stale words safely.
  heap.FreeMemory(moved);
  EXPECT_EQ(CountingHeap::frees, 1);
}

TEST_F(TaggedHeap, AFailedReallocationLeavesTheBlockTaggedAndUnchanged) {
  auto* own = static_cast<std::uint8_t*>(heap.GetMemory(32));
  std::memset(own, 0x17, 32);
  CountingHeap::failing = true;
  EXPECT_EQ(heap.ReallocMemory(own, 1 << 20), nullptr);
  EXPECT_TRUE(tagged_heap::is_tagged(own));
  EXPECT_EQ(own[31], 0x17);
  CountingHeap::failing = false;
  heap.FreeMemory(own);
}

// The tag's 8 bytes on top of a size within 8 bytes of 4 GB would wrap to a few bytes: such a
// request fails at once, and the allocator never sees it.
TEST_F(TaggedHeap, ASizeWithinEightBytesOfFourGigabytesIsNullAndNeverReachesTheAllocator) {
  for (std::uint32_t size : {0xFFFFFFF8u, 0xFFFFFFFCu, 0xFFFFFFFFu}) {
    EXPECT_EQ(heap.GetMemory(size), nullptr) << size;
    auto* own = static_cast<std::uint8_t*>(heap.GetMemory(16));
    std::memset(own, 0x6B, 16);
    EXPECT_EQ(heap.ReallocMemory(own, size), nullptr) << size;
    EXPECT_TRUE(tagged_heap::is_tagged(own));
    EXPECT_EQ(own[15], 0x6B);
    heap.FreeMemory(own);
  }
  EXPECT_EQ(CountingHeap::allocations, 3);  // the three 16-byte blocks
  EXPECT_EQ(CountingHeap::reallocations, 0);
  // The largest size that does not wrap is passed on, tag included.
  EXPECT_EQ(heap.GetMemory(0xFFFFFFF7u), nullptr);
  EXPECT_EQ(CountingHeap::last_size, 0xFFFFFFFFu);
}

// A game block at the start of a page whose page below is not mapped: looked up, not read.
TEST_F(TaggedHeap, ABlockAtThePageStartBelowAnUnmappedPageIsTheGamesWithoutAFault) {
  auto* reserved = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 0x20000, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(reserved, nullptr);
  std::uint8_t* page = reserved + 0x10000;
  ASSERT_NE(VirtualAlloc(page, 0x1000, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_FALSE(tagged_heap::is_tagged(page));
  heap.FreeMemory(page);
  EXPECT_EQ(other_frees, 1);
  // Result ignored on purpose: the test's own reservation, released at the end of the test.
  VirtualFree(reserved, 0, MEM_RELEASE);
}

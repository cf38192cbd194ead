// SimpleHeap1. The region is reserved once; a block is given to a class once and for good, so the
// class of any address is a subtraction, a shift and one byte read.
#include "heap/simple_heap1.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "heap/heap_backend.h"
#include "heap/region_size.h"
#include "heap/spin_wait.h"
#include "log/messages.h"

namespace SimpleHeap1 {
namespace {

constexpr std::uint32_t unit_sizes[class_count] = {8, 16, 32, 64, 128, 256, 512};
std::uint32_t size_index_table[largest_unit / 4 + 1];

std::int32_t total_blocks = 0;
std::uint8_t* superblock = nullptr;
// Class byte of each block, 0xFF while unused. used_subblocks and the class bytes change only
// inside expand_lock; used_subblocks is raised before the new block's class byte is written, so a
// reader that finds no class re-reads after a full barrier.
std::int8_t* subblock_lookup = nullptr;
std::atomic<std::int32_t> used_subblocks{0};
CRITICAL_SECTION expand_lock;

// Free lists, one per class. Invariant: a head is 0 (empty), the frozen marker 16, or the first
// free unit, whose first word links to the next (0 at the end). Only compare-exchange changes a
// head, except that the one thread that froze it (compare-exchange h -> 16) unfreezes it with an
// exchange to h's link. While a head is frozen no other thread pops from it or pushes onto it:
// pushers wait, poppers go to the next class or to the fallback. A reader of a non-frozen head h may
// read h's link only after freezing the list, because until then h can be popped and reused.
std::atomic<std::uint32_t> free_lists[class_count];

void* fallback(std::uint32_t size) {
  return fallback_heap.GetMemory(size);
}

// Pushes the chain first..last (already linked) onto list c.
void push_chain(int c, std::uint32_t first, std::uint32_t last) {
  SpinWait wait;
  std::uint32_t head = free_lists[c].load(std::memory_order_relaxed);
  for (;;) {
    if (head == frozen) {
      wait.once();
      head = free_lists[c].load(std::memory_order_relaxed);
      continue;
    }
    *reinterpret_cast<std::uint32_t*>(last) = head;
    // Release: the link and the unit's zero fill are visible to whoever pops it.
    if (free_lists[c].compare_exchange_weak(head, first, std::memory_order_release,
                                            std::memory_order_relaxed))
      return;
  }
}

void* expand_free_list_locked(int c) {
  const std::uint32_t u = unit_sizes[c];
  const std::int32_t b = used_subblocks.load(std::memory_order_relaxed);
  if (settings::heap.bEnableMessages)
    log_message("expanding free list (used_subblocks=%d,  unit size=%d)", static_cast<int>(b),
                static_cast<int>(u));
  used_subblocks.store(b + 1, std::memory_order_seq_cst);
  __atomic_store_n(&subblock_lookup[b], static_cast<std::int8_t>(c), __ATOMIC_RELEASE);
  if (b + 1 == total_blocks) log_message("SimpleHeap1 - exhausted all blocks");
  const std::uint32_t base =
      reinterpret_cast<std::uintptr_t>(superblock) + static_cast<std::uint32_t>(b) * block_bytes;
  std::uint32_t last = base + u;
  for (std::uint32_t offset = 2 * u; offset <= block_bytes - u; offset += u) {
    *reinterpret_cast<std::uint32_t*>(last) = base + offset;
    last = base + offset;
  }
  push_chain(c, base + u, last);
  return reinterpret_cast<void*>(base);
}

void* allocate_class(int c) {
  for (;;) {
    std::uint32_t h = free_lists[c].load(std::memory_order_acquire);
    bool popped = false;
    while (h != 0) {
      if (h == frozen) {
        // Another thread is popping: serve the request from the next class, or the fallback.
        if (c < class_count - 1) ++c;
        h = free_lists[c].load(std::memory_order_acquire);
        if (h == 0 || h == frozen) return fallback(unit_sizes[c]);
      }
      if (free_lists[c].compare_exchange_strong(h, frozen, std::memory_order_acquire,
                                                std::memory_order_acquire)) {
        popped = true;
        break;
      }
    }
    if (popped) {
      const std::uint32_t next = *reinterpret_cast<const std::uint32_t*>(h);
      if (free_lists[c].exchange(next, std::memory_order_release) != frozen)
        fatal_error("ERROR: free-list was not frozen when it should have been, terminating");
      return reinterpret_cast<void*>(h);
    }
    // The list is empty: a new block, unless none is left or another thread is adding one.
    const std::int32_t snapshot = used_subblocks.load(std::memory_order_acquire);
    if (snapshot == total_blocks) return fallback(unit_sizes[c]);
    if (!TryEnterCriticalSection(&expand_lock)) return fallback(unit_sizes[c]);
    const std::int32_t now = used_subblocks.load(std::memory_order_relaxed);
    if (now != snapshot) {
      LeaveCriticalSection(&expand_lock);
      continue;
    }
    if (now == total_blocks) {
      LeaveCriticalSection(&expand_lock);
      return fallback(unit_sizes[c]);
    }
    void* unit = expand_free_list_locked(c);
    LeaveCriticalSection(&expand_lock);
    return unit;
  }
}

// The class of the unit at block b (a verdict index), ending the process when it has none.
int class_of_block(int b, const void* block) {
  int cls = __atomic_load_n(&subblock_lookup[b], __ATOMIC_ACQUIRE);
  if (cls < 0 || cls >= class_count) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    cls = __atomic_load_n(&subblock_lookup[b], __ATOMIC_ACQUIRE);
    if (cls < 0 || cls >= class_count)
      fatal_error(
          "SimpleHeap1::deallocate - invalid size index, terminating (block=%d, si=%d, addr=%X, base=%X, "
          "total_blocks=%d)",
          b, cls, static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(block)),
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(superblock)),
          static_cast<int>(total_blocks));
  }
  return cls;
}

// Block index of a unit this heap handed out; the fatal verdicts end the process.
int checked_block(const void* block, int verdict) {
  const unsigned address = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(block));
  if (verdict == unused_block)
    fatal_error("deallocate - address %X, is_valid_address says it's from an unused block", address);
  if (verdict == misaligned)
    fatal_error("deallocate - address %X, is_valid_address says it's misaligned", address);
  if (verdict < 0)
    fatal_error("deallocate - address %X, is_valid_address says it's ??? (%d)", address, verdict);
  return verdict;
}

void release_unit(void* block, int cls) {
  std::memset(block, 0, unit_sizes[cls]);
  const std::uint32_t unit = reinterpret_cast<std::uintptr_t>(block);
  push_chain(cls, unit, unit);
}

}  // namespace

void init() {
  // Result ignored on purpose: it cannot fail on the systems the game supports.
  InitializeCriticalSectionAndSpinCount(&expand_lock, 1500);
  const RegionSize region = region_size(settings::heap.iHeapSize, block_bytes, 16);
  total_blocks = region.blocks;
  used_subblocks.store(0, std::memory_order_relaxed);
  if (region.blocks > 0) {
    void* reserved = region.fits ? std::malloc(region.bytes) : nullptr;
    if (!reserved) fatal_error("SimpleHeap1::init() - failed to allocate superblock");
    superblock = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(reserved) + 15) &
                                                 ~std::uintptr_t(15));
    subblock_lookup = static_cast<std::int8_t*>(std::malloc(region.blocks));
    if (!subblock_lookup) fatal_error("SimpleHeap1::init() - failed to allocate subblock_lookup");
    std::memset(subblock_lookup, 0xFF, region.blocks);
  }
  for (auto& head : free_lists) head.store(0, std::memory_order_relaxed);
  for (std::uint32_t size : unit_sizes)
    if (size % 4 != 0)
      fatal_error("SimpleHeap1::init() - invalid size %d, terminating", static_cast<int>(size));
  for (std::uint32_t k = 0; k <= largest_unit / 4; ++k) {
    int c = 0;
    while (c < class_count && unit_sizes[c] < 4 * k) ++c;
    if (c == class_count) fatal_error("ERROR: SimpleHeap1::size_to_index - this should not happen");
    size_index_table[k] = c;
  }
  for (int c = 0; c < class_count; ++c) deallocate(allocate_class(c));
}

void* __cdecl allocate(std::uint32_t size) {
  if (size > largest_unit) return fallback(size);
  return allocate_class(size_index_table[(size + 3) / 4]);
}

int is_valid_address(const void* block) {
  const std::uint32_t offset =
      reinterpret_cast<std::uintptr_t>(block) - reinterpret_cast<std::uintptr_t>(superblock);
  const std::uint32_t b = offset / block_bytes;
  if (b >= static_cast<std::uint32_t>(total_blocks)) return outside_region;
  int cls = __atomic_load_n(&subblock_lookup[b], __ATOMIC_ACQUIRE);
  if (cls < 0 || cls >= class_count) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (static_cast<std::int32_t>(b) >= used_subblocks.load(std::memory_order_seq_cst)) return unused_block;
    cls = __atomic_load_n(&subblock_lookup[b], __ATOMIC_ACQUIRE);
    if (cls < 0 || cls >= class_count) fatal_error("ERROR: SimpleHeap - is_valid_address internal error ???");
  }
  if ((offset % block_bytes) % unit_sizes[cls] != 0) return misaligned;
  return static_cast<int>(b);
}

void __cdecl deallocate(void* block) {
  const int verdict = is_valid_address(block);
  if (verdict == outside_region) {
    if (block) fallback_heap.FreeMemory(block);
    return;
  }
  const int b = checked_block(block, verdict);
  release_unit(block, class_of_block(b, block));
}

void* __cdecl reallocate(void* block, std::uint32_t size) {
  const int verdict = is_valid_address(block);
  if (verdict == outside_region) return fallback_heap.ReallocMemory(block, size);
  const int b = checked_block(block, verdict);
  const int cls = class_of_block(b, block);
  void* moved = allocate(size);
  if (!moved) return nullptr;  // the old unit stays allocated and unchanged
  const std::uint32_t old_size = unit_sizes[cls];
  std::memcpy(moved, block, old_size < size ? old_size : size);
  release_unit(block, cls);
  return moved;
}

namespace inspect {
std::uint32_t unit_size(int size_class) {
  return unit_sizes[size_class];
}
int class_of_request(std::uint32_t size) {
  return size > largest_unit ? -1 : static_cast<int>(size_index_table[(size + 3) / 4]);
}
std::int32_t total_blocks() {
  return SimpleHeap1::total_blocks;
}
std::int32_t used_subblocks() {
  return SimpleHeap1::used_subblocks.load(std::memory_order_acquire);
}
std::uint8_t* superblock() {
  return SimpleHeap1::superblock;
}
int block_class(int block) {
  return subblock_lookup[block];
}
std::uintptr_t free_list_head(int size_class) {
  return free_lists[size_class].load(std::memory_order_acquire);
}
void set_free_list_head(int size_class, std::uintptr_t head) {
  free_lists[size_class].store(head, std::memory_order_release);
}
CRITICAL_SECTION& expand_lock() {
  return SimpleHeap1::expand_lock;
}
}  // namespace inspect

}  // namespace SimpleHeap1

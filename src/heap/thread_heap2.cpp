// ThreadHeap2. A thread's cache is found through its TLS slot, read straight from the thread block.
// Units move between caches only as whole chains of batch_sizes[c] units through the shared pools.
#include "heap/thread_heap2.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "heap/heap_backend.h"
#include "heap/region_size.h"
#include "heap/spin_wait.h"
#include "heap/thread_slot.h"
#include "log/messages.h"

namespace ThreadHeap2 {
namespace {

constexpr std::uint32_t unit_sizes[class_count] = {8,    16,   24,   32,   48,    64,   96,   128,
                                                   192,  256,  384,  512,  768,   1024, 1536, 2048,
                                                   3072, 4096, 6144, 8192, 12288, 16384};
// Entry k: the class of a request of 8k bytes (up to 2048), and of 1024k bytes (above 2048).
std::uint32_t size_index_table[largest_small_unit / 8 + 1];
std::uint32_t large_index_table[largest_unit / 1024 + 1];
std::uint32_t batch_sizes[class_count];
// Requests up to this size come from the classes, larger ones go to the fallback heap.
std::uint32_t largest_request = largest_small_unit;

constexpr std::uint32_t cache_line = 64;

DWORD tls_slot = TLS_OUT_OF_INDEXES;
std::int32_t block_count = 0;
std::uint8_t* main_block = nullptr;
// Blocks are claimed in address order by interlocked increment of used_blocks, so no block is
// claimed twice; the claimer writes the owner byte before the block's address leaves claim_block.
std::int8_t* block_owner = nullptr;
// Every release reads it with the fields above (written by init only); aligned so that the cache line
// they share holds nothing that is written often.
alignas(cache_line) std::atomic<std::int32_t> used_blocks{0};

// Shared pools, one per class. Invariant: a head is 0 (empty), the frozen marker 17, or the first
// unit of the top chain; every chain holds exactly batch_sizes[c] units linked by their first
// words, and the second word of a chain's first unit links to the next chain (0 at the bottom).
// A head changes only by compare-exchange (a push, or a pop freezing it), except that the popping
// thread that froze it stores the new head. While it is frozen every other thread waits.
// Each head has a cache line of its own: pushes and pops of one class do not slow the others.
struct alignas(cache_line) PoolHead : std::atomic<std::uint32_t> {};
PoolHead shared_pool[class_count];

std::uint32_t& link(void* unit) {
  return *static_cast<std::uint32_t*>(unit);
}
std::uint32_t& second_link(void* unit) {
  return static_cast<std::uint32_t*>(unit)[1];
}

void* pool_pop(int c) {
  SpinWait wait;
  std::uint32_t h = shared_pool[c].load(std::memory_order_acquire);
  for (;;) {
    if (h == frozen) {
      wait.once();
      h = shared_pool[c].load(std::memory_order_acquire);
      continue;
    }
    if (shared_pool[c].compare_exchange_weak(h, frozen, std::memory_order_acquire, std::memory_order_acquire))
      break;
  }
  if (h == 0) {
    shared_pool[c].store(0, std::memory_order_release);
    return nullptr;
  }
  void* first = reinterpret_cast<void*>(h);
  shared_pool[c].store(second_link(first), std::memory_order_release);
  return first;
}

void pool_push(int c, void* first) {
  SpinWait wait;
  std::uint32_t h = shared_pool[c].load(std::memory_order_relaxed);
  for (;;) {
    if (h == frozen) {
      wait.once();
      h = shared_pool[c].load(std::memory_order_relaxed);
      continue;
    }
    second_link(first) = h;
    // Release: the chain's links are visible to the thread that pops it.
    if (shared_pool[c].compare_exchange_weak(h, reinterpret_cast<std::uintptr_t>(first),
                                             std::memory_order_release, std::memory_order_relaxed))
      return;
  }
}

std::uint8_t* claim_block(int c) {
  if (used_blocks.load(std::memory_order_relaxed) >= block_count) return nullptr;
  const std::int32_t b = used_blocks.fetch_add(1, std::memory_order_acq_rel);
  if (b >= block_count) {
    used_blocks.store(block_count, std::memory_order_relaxed);
    return nullptr;
  }
  if (b == block_count - 1) log_message("ThreadHeap2 - exhausted all blocks");
  __atomic_store_n(&block_owner[b], static_cast<std::int8_t>(c), __ATOMIC_RELEASE);
  if (settings::heap.bEnableMessages)
    log_message("%d byte block #%d allocated to pool for size %d", 65536, static_cast<int>(b), c);
  return main_block + static_cast<std::uint32_t>(b) * block_bytes;
}

ThreadCache* thread_cache() {
  void* cache = read_thread_slot(tls_slot);
  if (cache) return static_cast<ThreadCache*>(cache);
  const DWORD last_error = GetLastError();
  // Aligned to a cache line, so that no two threads' caches share one.
  void* raw = std::calloc(1, sizeof(ThreadCache) + cache_line);
  if (!raw) fatal_error("ERROR: ThreadHeap2: failed to allocate a thread cache");
  auto* created = reinterpret_cast<ThreadCache*>((reinterpret_cast<std::uintptr_t>(raw) + cache_line) &
                                                 ~std::uintptr_t(cache_line - 1));
  if (!TlsSetValue(tls_slot, created)) fatal_error("ERROR: ThreadHeap2: failed to set TLS");
  SetLastError(last_error);
  return created;
}

void* cache_allocate(int c, ThreadCache* cache) {
  ClassCache& k = cache->classes[c];
  const std::uint32_t u = unit_sizes[c];
  if (k.ring_count != 0) {
    void* unit = k.ring[k.ring_top];
    k.ring_top = (k.ring_top - 1) & 7;
    --k.ring_count;
    return unit;
  }
  if (k.chain_head) {
    void* unit = k.chain_head;
    --k.chain_count;
    k.chain_head = reinterpret_cast<void*>(link(unit));
    return unit;
  }
  if (k.carve_next) {
    std::uint8_t* unit = k.carve_next;
    std::uint8_t* next = unit + u;
    k.carve_next = next > k.carve_limit ? nullptr : next;
    return unit;
  }
  if (void* chain = pool_pop(c)) {
    k.chain_count = batch_sizes[c] - 1;
    k.chain_head = reinterpret_cast<void*>(link(chain));
    return chain;
  }
  if (std::uint8_t* block = claim_block(c)) {
    k.carve_limit = block + block_bytes - u + 1;
    k.carve_next = block + u;
    return block;
  }
  return fallback_heap.GetMemory(u);
}

// The units of a class cache form one list: ring from the newest down, the oldest ring unit
// linking to chain_head, the chain ending in 0.
void cache_release(int c, ThreadCache* cache, void* p) {
  ClassCache& k = cache->classes[c];
  link(p) = reinterpret_cast<std::uintptr_t>(k.ring[k.ring_top]);
  k.ring_top = (k.ring_top + 1) & 7;
  if (k.ring_count == 0) {
    link(p) = reinterpret_cast<std::uintptr_t>(k.chain_head);
    k.ring[k.ring_top] = p;
    k.ring_count = 1;
    return;
  }
  if (k.ring_count == 8) {
    void* oldest = k.ring[k.ring_top];
    if (k.chain_count == batch_sizes[c]) {
      pool_push(c, k.chain_head);
      k.chain_count = 0;
      k.chain_head = nullptr;
      link(oldest) = 0;
    }
    k.chain_head = oldest;
    ++k.chain_count;
    --k.ring_count;
  }
  k.ring[k.ring_top] = p;
  ++k.ring_count;
}

enum : int { outside = -1, invalid = -2 };

int classify(const void* p) {
  const std::uint32_t offset =
      reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(main_block);
  const std::uint32_t b = offset / block_bytes;
  if (b >= static_cast<std::uint32_t>(block_count)) return outside;
  if (static_cast<std::int32_t>(b) >= used_blocks.load(std::memory_order_acquire)) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (static_cast<std::int32_t>(b) >= used_blocks.load(std::memory_order_seq_cst)) return invalid;
  }
  const int owner = __atomic_load_n(&block_owner[b], __ATOMIC_ACQUIRE);
  return owner < 0 ? outside : owner;
}

int class_of_size(std::uint32_t size) {
  if (size <= largest_small_unit) return static_cast<int>(size_index_table[(size + 7) / 8]);
  return size > largest_request ? -1 : static_cast<int>(large_index_table[(size + 1023) / 1024]);
}

// Any size from 2048 to 16384 is taken as written; anything else keeps the sixteen small classes.
std::uint32_t largest_request_from_settings() {
  const std::int32_t asked = settings::heap.iThreadHeap2LargestBlock;
  if (asked < static_cast<std::int32_t>(largest_small_unit) ||
      asked > static_cast<std::int32_t>(largest_unit)) {
    log_message(
        "ThreadHeap2: iThreadHeap2LargestBlock = %d is not from 2048 to 16384; requests above 2048 bytes go "
        "to the game's heap",
        static_cast<int>(asked));
    return largest_small_unit;
  }
  if (asked != static_cast<std::int32_t>(largest_small_unit))
    log_message("ThreadHeap2 serves requests of up to %d bytes (iThreadHeap2LargestBlock)",
                static_cast<int>(asked));
  return static_cast<std::uint32_t>(asked);
}

}  // namespace

void init() {
  tls_slot = TlsAlloc();
  if (tls_slot == TLS_OUT_OF_INDEXES) fatal_error("ERROR: SimpleHeap2 - out of TLS slots?");
  const RegionSize region = region_size(settings::heap.iHeapSize, block_bytes, 4096);
  block_count = region.blocks;
  used_blocks.store(0, std::memory_order_relaxed);
  if (region.blocks > 0) {
    block_owner = static_cast<std::int8_t*>(std::malloc(region.blocks));
    if (!block_owner) fatal_error("ERROR: SimpleHeap2::init - main block allocation failed, shutting down");
    std::memset(block_owner, 0xFF, region.blocks);
    void* reserved = region.fits ? std::malloc(region.bytes) : nullptr;
    if (!reserved) fatal_error("ERROR: SimpleHeap2::init - main block allocation failed, shutting down");
    main_block = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(reserved) + 4095) &
                                                 ~std::uintptr_t(4095));
  }
  for (std::uint32_t size : unit_sizes)
    if (size % 8 != 0)
      fatal_error("ThreadHeap2::init() - invalid size %d, terminating", static_cast<int>(size));
  for (std::uint32_t k = 0; k <= largest_small_unit / 8; ++k) {
    int c = 0;
    while (unit_sizes[c] < 8 * k) ++c;
    size_index_table[k] = c;
  }
  for (std::uint32_t k = 0; k <= largest_unit / 1024; ++k) {
    int c = small_class_count;
    while (unit_sizes[c] < 1024 * k) ++c;
    large_index_table[k] = c;
  }
  for (int c = 0; c < class_count; ++c) {
    const std::uint32_t batch = 640 / unit_sizes[c];
    batch_sizes[c] = batch < 1 ? 1 : batch > 8 ? 8 : batch;
  }
  largest_request = largest_request_from_settings();
}

void* __cdecl allocate(std::uint32_t size) {
  const int c = class_of_size(size);
  return c < 0 ? fallback_heap.GetMemory(size) : cache_allocate(c, thread_cache());
}

void __cdecl deallocate(void* block) {
  const int c = classify(block);
  if (c == outside) {
    if (block) fallback_heap.FreeMemory(block);
    return;
  }
  if (c == invalid) {
    log_message("ThreadHeap2::deallocate - invalid address, ignoring");
    return;
  }
  cache_release(c, thread_cache(), block);
}

void* __cdecl reallocate(void* block, std::uint32_t size) {
  if (!block) return allocate(size);
  const int old_class = classify(block);
  const int new_class = class_of_size(size);
  if (old_class == outside) {
    if (new_class < 0 || size >= 512) return fallback_heap.ReallocMemory(block, size);
    void* resized = fallback_heap.ReallocMemory(block, size);
    if (!resized) return nullptr;  // the old block stays as it was
    void* moved = cache_allocate(new_class, thread_cache());
    if (!moved) return resized;
    std::memcpy(moved, resized, size);
    fallback_heap.FreeMemory(resized);
    return moved;
  }
  if (old_class == invalid) fatal_error("ThreadHeap2::reallocate - invalid address");
  if (old_class == new_class) return block;
  ThreadCache* cache = thread_cache();
  void* moved = new_class >= 0 ? cache_allocate(new_class, cache) : fallback_heap.GetMemory(size);
  if (!moved) return nullptr;  // the old unit stays allocated and unchanged
  const std::uint32_t old_size = unit_sizes[old_class];
  std::memcpy(moved, block, old_size < size ? old_size : size);
  cache_release(old_class, cache, block);
  return moved;
}

namespace inspect {
std::uint32_t unit_size(int size_class) {
  return unit_sizes[size_class];
}
int class_of_request(std::uint32_t size) {
  return class_of_size(size);
}
std::uint32_t largest_request() {
  return ThreadHeap2::largest_request;
}
std::uint32_t batch_size(int size_class) {
  return batch_sizes[size_class];
}
std::int32_t block_count() {
  return ThreadHeap2::block_count;
}
std::int32_t used_blocks() {
  return ThreadHeap2::used_blocks.load(std::memory_order_acquire);
}
std::uint8_t* main_block() {
  return ThreadHeap2::main_block;
}
int block_owner(int block) {
  return ThreadHeap2::block_owner[block];
}
ThreadCache& calling_thread_cache() {
  return *thread_cache();
}
int pool_chains(int size_class) {
  int chains = 0;
  for (std::uint32_t at = shared_pool[size_class].load(std::memory_order_acquire); at != 0;
       at = second_link(reinterpret_cast<void*>(at)))
    ++chains;
  return chains;
}
void set_pool_head(int size_class, std::uintptr_t head) {
  shared_pool[size_class].store(head, std::memory_order_release);
}
}  // namespace inspect

}  // namespace ThreadHeap2

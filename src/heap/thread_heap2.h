// ThreadHeap2: size classes of 8 to 2048 bytes, and up to 16384 when Heap iThreadHeap2LargestBlock
// asks for them; each thread allocates from and releases into its own cache without
// synchronisation, units travel between threads in fixed-size chains through a shared pool per
// class, and fresh memory comes in 64 KB blocks of one region. Everything else goes to the fallback
// heap (the game's, once installed).
#pragma once

#include <cstdint>

namespace ThreadHeap2 {

// Sixteen small classes up to 2048 bytes, found by a table of 8-byte steps, and six large classes
// of whole kilobytes up to 16384, found by a table of 1024-byte steps. Requests above 2048 bytes use
// the large classes only up to the largest request the settings allow (2048 by default: none).
constexpr int small_class_count = 16;
constexpr int class_count = 22;
constexpr std::uint32_t largest_small_unit = 2048;
constexpr std::uint32_t largest_unit = 16384;
constexpr std::uint32_t block_bytes = 1u << 16;
constexpr std::uint32_t frozen = 17;  // a pool head while one thread pops

void init();
void* __cdecl allocate(std::uint32_t size);
void __cdecl deallocate(void* block);
void* __cdecl reallocate(void* block, std::uint32_t size);

struct ClassCache {
  void* ring[8];
  std::uint32_t ring_top;
  std::uint32_t ring_count;
  void* chain_head;
  std::uint32_t chain_count;
  std::uint8_t* carve_next;
  std::uint8_t* carve_limit;
};
struct ThreadCache {
  ClassCache classes[class_count];
};
static_assert(sizeof(ThreadCache) == 1232, "twenty-two class caches");

// The state as it stands, for tests and diagnostics.
namespace inspect {
std::uint32_t unit_size(int size_class);
int class_of_request(std::uint32_t size);  // -1 above the largest request served
std::uint32_t largest_request();
std::uint32_t batch_size(int size_class);
std::int32_t block_count();
std::int32_t used_blocks();
std::uint8_t* main_block();
int block_owner(int block);
ThreadCache& calling_thread_cache();
// Chains in the shared pool of a class, counted by walking it (only while no thread touches it).
int pool_chains(int size_class);
void set_pool_head(int size_class, std::uintptr_t head);  // to freeze a pool from a test
}  // namespace inspect

}  // namespace ThreadHeap2

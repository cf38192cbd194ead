// The heap block workload the heap scenario and the soak share: blocks carrying a seeded payload,
// checked before every free and reallocation, and inboxes other threads hand blocks to. It counts
// what it finds; choosing operations and reporting stay with each scenario.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace heap_workload {

struct Block {
  void* address;
  std::uint32_t size;
  std::uint32_t seed;
};

struct Inbox {
  CRITICAL_SECTION lock;
  std::vector<Block> blocks;
};

// One thread's blocks and what its heap calls found. Every call is counted; a call on a block
// above timed_above bytes is also timed with clock, its time summed into timed.
struct Blocks {
  Blocks(std::uint32_t timed_above, std::int64_t (*clock)()) : timed_above(timed_above), clock(clock) {}

  std::uint32_t random = 1;
  std::vector<Block> live, drained;
  std::uint64_t heap_calls = 0;
  std::int64_t timed = 0;
  std::uint32_t corrupt = 0, misaligned = 0, failed = 0;
  const std::uint32_t timed_above;
  std::int64_t (*const clock)();
};

std::uint32_t next_random(std::uint32_t& state);
// 60% 8-64 bytes, 30% 65-512, 9% 513-2048, 1% 2049-16384.
std::uint32_t draw_size(std::uint32_t& random);

void allocate_one(Blocks& blocks);
void reallocate_one(Blocks& blocks);  // a random live block; there must be one
Block take_random(Blocks& blocks);    // removed from the live blocks; there must be one
void check_and_free(Blocks& blocks, const Block& block);
void drain_inbox(Blocks& blocks, Inbox& inbox);  // frees what other threads handed over
void free_live(Blocks& blocks);

}  // namespace heap_workload

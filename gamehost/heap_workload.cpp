/*
 * Exercises the heap with randomly sized blocks and counts bad payloads, misaligned addresses and
 * failed calls instead of stopping at them. A block enters live when allocated, is replaced in
 * place when reallocated, and leaves through take_random or free_live. Sizes, picks and seeds
 * share one random stream, so adding a draw changes everything after it.
 */
#include "heap_workload.h"

#include "memory_heap.h"

namespace heap_workload {
namespace {

template <class Call>
auto timed_call(Blocks& b, std::uint32_t size, Call call) {
  ++b.heap_calls;
  if (size <= b.timed_above) return call();
  const std::int64_t start = b.clock();
  auto result = call();
  b.timed += b.clock() - start;
  return result;
}

}  // namespace

// The state must not be zero: zero maps to itself and every later draw would be zero.
std::uint32_t next_random(std::uint32_t& state) {
  state ^= state << 13;  // xorshift32
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// Bucket 95 with r 2000 gives 513 + 464 = 977 bytes.
std::uint32_t draw_size(std::uint32_t& random) {
  const std::uint32_t bucket = next_random(random) % 100;
  const std::uint32_t r = next_random(random);
  if (bucket < 60) return 8 + r % 57;
  if (bucket < 90) return 65 + r % 448;
  if (bucket < 99) return 513 + r % 1536;
  return 2049 + r % 14336;
}

void check_and_free(Blocks& b, const Block& block) {
  if (!memory_heap::payload_intact(block.address, block.size, block.seed)) ++b.corrupt;
  timed_call(b, block.size, [&] {
    memory_heap::free(block.address);
    // timed_call keeps the result in a variable, so the lambda must return a value.
    return 0;
  });
}

void allocate_one(Blocks& b) {
  const std::uint32_t size = draw_size(b.random);
  void* address = timed_call(b, size, [&] { return memory_heap::allocate(size); });
  if (!address) {
    ++b.failed;
    return;
  }
  if (reinterpret_cast<std::uintptr_t>(address) & 7) ++b.misaligned;
  const std::uint32_t seed = next_random(b.random);
  memory_heap::fill_payload(address, size, seed);
  b.live.push_back({address, size, seed});
}

Block take_random(Blocks& b) {
  const std::size_t at = next_random(b.random) % b.live.size();
  const Block block = b.live[at];
  b.live[at] = b.live.back();
  b.live.pop_back();
  return block;
}

void reallocate_one(Blocks& b) {
  Block& block = b.live[next_random(b.random) % b.live.size()];
  if (!memory_heap::payload_intact(block.address, block.size, block.seed)) ++b.corrupt;
  const std::uint32_t size = draw_size(b.random);
  // The larger size decides, so with timed_above 1000 a shrink from 3000 to 40 is still timed.
  const std::uint32_t timed_size = size > block.size ? size : block.size;
  void* moved = timed_call(b, timed_size, [&] { return memory_heap::reallocate(block.address, size); });
  if (!moved) {
    ++b.failed;  // the old block is still allocated and unchanged
    return;
  }
  if (reinterpret_cast<std::uintptr_t>(moved) & 7) ++b.misaligned;
  // Only bytes common to both sizes carry the old payload: 100 to 40 or 40 to 100 checks 40.
  const std::uint32_t kept = size < block.size ? size : block.size;
  if (!memory_heap::payload_intact(moved, kept, block.seed)) ++b.corrupt;
  block = {moved, size, next_random(b.random)};
  memory_heap::fill_payload(moved, size, block.seed);
}

void drain_inbox(Blocks& b, Inbox& inbox) {
  EnterCriticalSection(&inbox.lock);
  b.drained.swap(inbox.blocks);
  LeaveCriticalSection(&inbox.lock);
  for (const Block& block : b.drained) check_and_free(b, block);
  // The next swap hands this vector to the inbox; blocks left in it would be freed twice.
  b.drained.clear();
}

void free_live(Blocks& b) {
  for (const Block& block : b.live) check_and_free(b, block);
  b.live.clear();
}

}  // namespace heap_workload

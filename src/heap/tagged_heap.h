// Modes whose allocator has no region of its own (the C runtime, a component library) tell their
// blocks from the game's by an 8-byte tag in front of each block they hand out; every untagged
// block goes to the game's own routines.
#pragma once

#include <cstdint>

#include "heap/heap_backend.h"

namespace tagged_heap {

constexpr std::uint32_t tag_bytes = 8;

// The allocator that serves the tagged blocks, and the heap that gets every other block. The keys
// of the tag are drawn here from the cycle counter.
void use(const HeapBackend& allocator, const HeapBackend& others);
HeapBackend backend();
// True when block carries this process's tag: one of ours.
bool is_tagged(const void* block);

}  // namespace tagged_heap

// A counting heap for the allocator tests: stands in for the fallback heap (the game's, in the
// plug-in) or for a backend, on the C runtime, and can be made to fail.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "heap/heap_backend.h"

struct CountingHeap {
  static inline int allocations = 0, frees = 0, reallocations = 0;
  static inline std::uint32_t last_size = 0;
  static inline bool failing = false;

  static void* __cdecl allocate(std::uint32_t size) {
    ++allocations;
    last_size = size;
    return failing ? nullptr : std::malloc(size);
  }
  static void __cdecl free(void* block) {
    ++frees;
    std::free(block);
  }
  static void* __cdecl reallocate(void* block, std::uint32_t size) {
    ++reallocations;
    last_size = size;
    return failing ? nullptr : std::realloc(block, size);
  }
  static HeapBackend backend() { return {allocate, free, reallocate}; }
  static void reset() {
    allocations = frees = reallocations = 0;
    last_size = 0;
    failing = false;
  }
};

// The three allocator entry points behind the replaced heap routines, and the heap that receives
// every block an allocator does not serve from its own region.
#pragma once

#include <cstdint>

struct HeapBackend {
  void*(__cdecl* GetMemory)(std::uint32_t size);
  void(__cdecl* FreeMemory)(void* block);
  void*(__cdecl* ReallocMemory)(void* block, std::uint32_t size);
};

// Filled once by install_heap_replacement, before any hook is written.
extern HeapBackend heap_backend;

// Where SimpleHeap1 and ThreadHeap2 send large requests, exhaustion fallbacks and blocks outside
// their region. The C runtime until the heap install points it at the game's own routines, so that
// once hooks are in place every block outside a region is the game's.
extern HeapBackend fallback_heap;

HeapBackend c_runtime_heap();

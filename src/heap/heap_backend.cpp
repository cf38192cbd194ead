// The backend cells and the C runtime as a backend. Null from malloc or realloc passes through.
#include "heap/heap_backend.h"

#include <cstdlib>

namespace {

void* __cdecl crt_allocate(std::uint32_t size) {
  return std::malloc(size);
}
void __cdecl crt_free(void* block) {
  std::free(block);
}
void* __cdecl crt_reallocate(void* block, std::uint32_t size) {
  return std::realloc(block, size);
}

}  // namespace

HeapBackend c_runtime_heap() {
  return {crt_allocate, crt_free, crt_reallocate};
}

HeapBackend heap_backend = c_runtime_heap();
HeapBackend fallback_heap = c_runtime_heap();

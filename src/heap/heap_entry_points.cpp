// The replacements of the game's MemoryHeap routines, plain and timed, and the writing of their
// jumps. The plain ones add one test and one indirect call to each operation.
#include <cstdint>

#include "config/settings.h"
#include "heap/heap_backend.h"
#include "heap/heap_hooks.h"
#include "heap/heap_profile.h"
#include "log/messages.h"
#include "patch/site_guard.h"
#include "platform/host.h"

void* __attribute__((thiscall)) heap_allocate(void*, std::uint32_t size) {
  // A zero-byte request is raised to one byte, so GetMemory is never asked for 0 from here.
  if (size == 0) size = 1;
  return heap_backend.GetMemory(size);
}

void __attribute__((thiscall)) heap_free(void*, void* block) {
  if (block) heap_backend.FreeMemory(block);
}

void* __attribute__((thiscall)) heap_reallocate(void*, void* block, std::uint32_t size) {
  // The signed test also catches sizes from 0x80000000 up: 0xFFFFFFFF is logged as -1 bytes, yet
  // still reaches the backend unsigned.
  if (settings::heap.bEnableMessages && (static_cast<std::int32_t>(size) <= 0 || !block))
    log_message("Reallocating %X to %d bytes", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(block)),
                static_cast<int>(size));
  // Tested before the null block, so a null block with size 0 yields null, not the one-byte block
  // heap_allocate would give. ReallocMemory therefore only sees a real block and a nonzero size.
  if (size == 0) {
    if (block) heap_backend.FreeMemory(block);
    return nullptr;
  }
  if (!block) return heap_backend.GetMemory(size);
  return heap_backend.ReallocMemory(block, size);
}

void* __attribute__((thiscall)) heap_allocate_timed(void*, std::uint32_t size) {
  const std::uint32_t start = heap_ticks();
  if (size == 0) size = 1;
  void* result = heap_backend.GetMemory(size);
  // Logging comes before heap_profile_record, so a logged call's time includes writing the
  // message.
  if (settings::heap.bEnableMessages && static_cast<std::int32_t>(size) < 0)
    log_message("Allocating %d bytes (small): %X", static_cast<int>(size),
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(result)));
  heap_profile_record(start);
  return result;
}

void __attribute__((thiscall)) heap_free_timed(void*, void* block) {
  const std::uint32_t start = heap_ticks();
  // A null block skips the backend but is still counted as an operation.
  if (block) heap_backend.FreeMemory(block);
  heap_profile_record(start);
}

void* __attribute__((thiscall)) heap_reallocate_timed(void*, void* block, std::uint32_t size) {
  const std::uint32_t start = heap_ticks();
  void* result;
  if (size == 0) {
    if (block) heap_backend.FreeMemory(block);
    result = nullptr;
  } else if (!block) {
    result = heap_backend.GetMemory(size);
  } else {
    result = heap_backend.ReallocMemory(block, size);
  }
  // Logged after the work because the line shows the result; block may already be freed here and
  // is only printed as a number.
  if (settings::heap.bEnableMessages && (static_cast<std::int32_t>(size) <= 0 || !block))
    log_message("Reallocating to %d bytes (%X -> %X)", static_cast<int>(size),
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(block)),
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(result)));
  heap_profile_record(start);
  return result;
}

// The body is empty, but the three parameters matter: a thiscall callee pops its own 12 bytes of
// stack arguments.
void __attribute__((thiscall)) heap_noop3(void*, std::uint32_t, std::uint32_t, std::uint32_t) {}

void install_heap_hooks(bool timed) {
  // Must precede the jumps: pending_ops starts at -1, so the first timed call gets n = 0, passes
  // the 0x1FFFF mask test and enters profile_lock at once.
  initialize_heap_profile_lock();
  patch_code_site(heap_sites[0],
                  reinterpret_cast<const void*>(timed ? &heap_allocate_timed : &heap_allocate));
  patch_code_site(heap_sites[1], reinterpret_cast<const void*>(timed ? &heap_free_timed : &heap_free));
  patch_code_site(heap_sites[2],
                  reinterpret_cast<const void*>(timed ? &heap_reallocate_timed : &heap_reallocate));
  patch_code_site(heap_sites[3], reinterpret_cast<const void*>(&heap_noop3));
}

// The game's own MemoryHeap routines, callable after the hooks have overwritten their entries:
// each is reached through a trampoline that runs the whole instructions the hook's jump covers and
// then jumps back behind them. Blocks the plug-in did not hand out go back to the game this way.
#pragma once

#include <cstdint>

#include "heap/heap_backend.h"

namespace game_heap {

// Builds the three trampolines from the game's code as it stands; before any heap hook is written.
// An instruction that cannot be decoded or moved, or a branch of the routine back into the bytes
// its trampoline copies, ends the process.
void prepare();
bool prepared();

void* __cdecl allocate(std::uint32_t size);
void __cdecl free(void* block);  // null is ignored
void* __cdecl reallocate(void* block, std::uint32_t size);
HeapBackend backend();

// The trampoline of a routine: the copied instructions with their jump back (tests and diagnostics).
struct Trampoline {
  std::uint8_t* code;
  std::uint32_t copied_bytes;  // whole instructions covering the 5 bytes of a jump
};
Trampoline trampoline_of(std::uintptr_t routine);
// Writes a trampoline for the code at routine into out (at least 32 bytes); returns the bytes copied.
std::uint32_t build_trampoline(std::uintptr_t routine, std::uint8_t* out);

}  // namespace game_heap

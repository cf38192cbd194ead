// The heap hook layer: the replacement entry points jumped to from the game's MemoryHeap routines,
// the choice of allocator, and the timed variants' profiler.
#pragma once

#include <cstdint>

#include "patch/site_guard.h"
#include "platform/host.h"

// Install step: picks the allocator from Heap iHeapAlgorithm and writes the hooks. False only when
// a component library cannot be used (nothing is patched then).
bool install_heap_replacement();
// path receives the component library's path as far as it could be built; true when the
// component folder exists. path must hold at least component_path_chars characters.
constexpr std::uint32_t component_path_chars = 4096;
bool find_component_dll(const char* name, char* path);
// The four routines the hooks redirect: one feature, installed whole or not at all.
constexpr CodeSite heap_sites[] = {{"heap allocate", host::code::heap_allocate},
                                   {"heap free", host::code::heap_free},
                                   {"heap reallocate", host::code::heap_reallocate},
                                   {"heap three-word routine", host::code::heap_three_words}};
// Creates the profile lock and writes the four jumps (timed or plain entry points).
void install_heap_hooks(bool timed);

// The entry points, this-call as the game calls its MemoryHeap: the object pointer is ignored and
// each removes exactly its stack arguments.
#define VORLANE_THISCALL __attribute__((thiscall))
void* VORLANE_THISCALL heap_allocate(void* heap, std::uint32_t size);
void VORLANE_THISCALL heap_free(void* heap, void* block);
void* VORLANE_THISCALL heap_reallocate(void* heap, void* block, std::uint32_t size);
void* VORLANE_THISCALL heap_allocate_timed(void* heap, std::uint32_t size);
void VORLANE_THISCALL heap_free_timed(void* heap, void* block);
void* VORLANE_THISCALL heap_reallocate_timed(void* heap, void* block, std::uint32_t size);
void VORLANE_THISCALL heap_noop3(void* heap, std::uint32_t, std::uint32_t, std::uint32_t);
#undef VORLANE_THISCALL

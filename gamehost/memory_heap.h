// The game's MemoryHeap: the object at its fixed address and its allocate, free, reallocate and
// three-word routines at theirs (x86 this-call entries with ordinary compiler prologues, emitted in
// code_entries.cpp, calling the bodies below). Behind them a heap of the double's own: a lock around
// a private Win32 heap, each block with a header naming it the game's, so that a block the game did
// not allocate reaching the game's free or reallocate stops the double with a failure.
#pragma once

#include <cstdint>
#include <string>

namespace memory_heap {

// Bodies the entries call, cdecl with the object first.
void* __cdecl allocate_body(void* heap, std::uint32_t size);
void __cdecl free_body(void* heap, void* block);
void* __cdecl reallocate_body(void* heap, void* block, std::uint32_t size);
void __cdecl three_words_body(void* heap, std::uint32_t a, std::uint32_t b, std::uint32_t c);

// The game's calls, through the fixed addresses only (a jump written over an entry takes effect).
void* allocate(std::uint32_t size);
void free(void* block);
void* reallocate(void* block, std::uint32_t size);
void three_words(std::uint32_t a, std::uint32_t b, std::uint32_t c);

// Benchmark only, before start: the bodies call the GetMemory, FreeMemory and ReallocMemory exports
// of the library at path (caller-cleans) and nothing else, so the game's entries lead straight to
// that allocator. The counts, the header check and poisoning are then left out.
void use_library(const std::string& path);

// Before the plug-in loads: the heap object, and the blocks the game holds when a plug-in loads.
void start();
// After the load: which entries were replaced; the blocks held from before are checked, some freed
// and some reallocated through the entries; the entries' contracts probed; the game's own counts.
void after_load();
// At the end: the foreign blocks the game's own routines refused, and their counts since after_load.
void stop();

// From now on a freed block is filled with poison_byte and kept, so that a later read of it shows.
constexpr std::uint8_t poison_byte = 0xDD;
void poison_frees();

// Payload helpers shared with the heap scenario: a pattern of seed that does not depend on the size,
// so the kept part of a reallocated block checks against the same seed.
void fill_payload(void* block, std::uint32_t size, std::uint32_t seed);
bool payload_intact(const void* block, std::uint32_t size, std::uint32_t seed);

}  // namespace memory_heap

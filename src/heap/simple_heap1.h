// SimpleHeap1: seven size classes (8 to 512 bytes) carved from one region of 2 MB blocks, with
// lock-free free lists. Everything else goes to the fallback heap (the game's, once installed).
#pragma once

#include <windows.h>

#include <cstdint>

namespace SimpleHeap1 {

constexpr int class_count = 7;
constexpr std::uint32_t largest_unit = 512;
constexpr std::uint32_t block_bytes = 1u << 21;
constexpr std::uint32_t frozen = 16;  // a list head while one thread pops

void init();
void* __cdecl allocate(std::uint32_t size);
void __cdecl deallocate(void* block);
void* __cdecl reallocate(void* block, std::uint32_t size);

// Verdicts of is_valid_address besides a block index.
constexpr int outside_region = -3, unused_block = -2, misaligned = -1;
int is_valid_address(const void* block);

// The state as it stands, for tests and diagnostics.
namespace inspect {
std::uint32_t unit_size(int size_class);
int class_of_request(std::uint32_t size);
std::int32_t total_blocks();
std::int32_t used_subblocks();
std::uint8_t* superblock();
int block_class(int block);
std::uintptr_t free_list_head(int size_class);
void set_free_list_head(int size_class, std::uintptr_t head);  // to freeze a list from a test
CRITICAL_SECTION& expand_lock();
}  // namespace inspect

}  // namespace SimpleHeap1

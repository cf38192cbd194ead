// The tag is two words just below the block: address XOR key_a and address XOR key_b, with keys
// drawn at install. A game block carries them only by a coincidence of 2^-64 for a given address.
// Reading the 8 bytes below a block is safe when they lie on the block's own page; for a block at
// the start of a page the page below is asked first. A released or moved block loses its tag.
#include "heap/tagged_heap.h"

#include <windows.h>

#include <cstring>

#include "timing/clocks.h"

namespace tagged_heap {
namespace {

HeapBackend allocator{};
HeapBackend others{};
std::uint32_t key_a = 0, key_b = 0;

std::uint32_t* tag_of(const void* block) {
  return reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uintptr_t>(block) - tag_bytes);
}

void write_tag(void* block) {
  const std::uint32_t address = reinterpret_cast<std::uintptr_t>(block);
  tag_of(block)[0] = address ^ key_a;
  tag_of(block)[1] = address ^ key_b;
}

void clear_tag(void* block) {
  tag_of(block)[0] = 0;
  tag_of(block)[1] = 0;
}

bool readable(std::uintptr_t address) {
  MEMORY_BASIC_INFORMATION info;
  if (!VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info)) return false;
  const DWORD readable_kinds = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                               PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return info.State == MEM_COMMIT && (info.Protect & readable_kinds) && !(info.Protect & PAGE_GUARD);
}

void* tagged(void* base) {
  if (!base) return nullptr;
  void* block = static_cast<std::uint8_t*>(base) + tag_bytes;
  write_tag(block);
  return block;
}

void* __cdecl tagged_allocate(std::uint32_t size) {
  if (size > 0xFFFFFFFFu - tag_bytes) return nullptr;
  return tagged(allocator.GetMemory(size + tag_bytes));
}

void __cdecl tagged_free(void* block) {
  if (!is_tagged(block)) {
    others.FreeMemory(block);
    return;
  }
  clear_tag(block);
  allocator.FreeMemory(tag_of(block));
}

void* __cdecl tagged_reallocate(void* block, std::uint32_t size) {
  if (!is_tagged(block)) return others.ReallocMemory(block, size);
  if (size > 0xFFFFFFFFu - tag_bytes) return nullptr;
  // The tag is cleared first, so memory the allocator gives up in the move carries none; a failure
  // puts it back and leaves the block as it was.
  clear_tag(block);
  void* base = allocator.ReallocMemory(tag_of(block), size + tag_bytes);
  if (!base) {
    write_tag(block);
    return nullptr;
  }
  return tagged(base);
}

}  // namespace

void use(const HeapBackend& serving, const HeapBackend& rest) {
  allocator = serving;
  others = rest;
  const std::uint64_t seed = read_cycle_counter();
  key_a = static_cast<std::uint32_t>(seed * 0x9E3779B97F4A7C15ull >> 32) | 1;
  key_b = static_cast<std::uint32_t>((seed ^ 0xA5A5A5A5u) * 0xC2B2AE3D27D4EB4Full >> 32) | 2;
}

HeapBackend backend() {
  return {tagged_allocate, tagged_free, tagged_reallocate};
}

bool is_tagged(const void* block) {
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block);
  if (address < 0x10000) return false;  // null and the never-mapped low range
  if ((address & 0xFFF) < tag_bytes && !readable(address - tag_bytes)) return false;
  const std::uint32_t* tag = tag_of(block);
  return tag[0] == (address ^ key_a) && tag[1] == (address ^ key_b);
}

}  // namespace tagged_heap

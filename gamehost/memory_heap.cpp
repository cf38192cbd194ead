// The double's game heap. Its own heap is deliberately plain (one lock, the system heap behind it):
// it is the game's baseline in the heap benchmark, and its block header lets it refuse any block
// that is not its own, as a real heap would corrupt itself on one. For the benchmark's peer the
// bodies can call a library's allocator instead, with nothing of their own around it.
#include "memory_heap.h"

#include <windows.h>

#include <cstring>

#include "code_entries.h"
#include "platform/host.h"
#include "results.h"

namespace memory_heap {
namespace {

constexpr std::uint32_t header_bytes = 8;         // keeps the 8-byte alignment of HeapAlloc
constexpr std::uint32_t header_key = 0x47414D45;  // "GAME" XOR the block's address

struct Header {
  std::uint32_t mark;
  std::uint32_t size;
};

struct HeapState {
  CRITICAL_SECTION lock;
  HANDLE system_heap;
  bool loaded;  // the plug-in's load has happened
  bool poison;  // freed blocks are filled with poison_byte and never reused
  std::uint32_t allocations, frees, reallocations, three_word_calls;
  std::uint32_t refused;  // blocks the game did not allocate
};

HeapState state;

// The allocator of --heap-library; null members: the double's own heap.
struct Library {
  void*(__cdecl* allocate)(std::uint32_t size);
  void(__cdecl* free)(void* block);
  void*(__cdecl* reallocate)(void* block, std::uint32_t size);
};
Library library{};

Header* header_of(void* block) {
  return reinterpret_cast<Header*>(static_cast<std::uint8_t*>(block) - header_bytes);
}

std::uint32_t mark_for(const void* block) {
  return header_key ^ static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(block));
}

void check_object(void* heap) {
  if (reinterpret_cast<std::uintptr_t>(heap) != host::data::memory_heap)
    fail("heap: a MemoryHeap routine was called on %08X, not on the MemoryHeap object",
         unsigned(reinterpret_cast<std::uintptr_t>(heap)));
}

// The block is one of the game's; anything else ends the double (a real heap would corrupt itself).
void check_own_locked(void* block, const char* routine) {
  if (header_of(block)->mark == mark_for(block)) return;
  ++state.refused;
  LeaveCriticalSection(&state.lock);
  fail("heap: the game's %s got %08X, a block the game did not allocate", routine,
       unsigned(reinterpret_cast<std::uintptr_t>(block)));
}

// A size whose header would wrap the 32-bit request is refused, as a real heap refuses 4 GB.
bool too_large(std::uint32_t size) {
  return size > 0xFFFFFFFFu - header_bytes;
}

void* place_locked(void* raw, std::uint32_t size) {
  if (!raw) return nullptr;
  void* block = static_cast<std::uint8_t*>(raw) + header_bytes;
  header_of(block)->mark = mark_for(block);
  header_of(block)->size = size;
  return block;
}

// Pre-load blocks: sizes of every class the game uses, from a few bytes to large buffers.
constexpr std::uint32_t preload_sizes[] = {1, 8, 24, 60, 100, 256, 512, 700, 2048, 3000, 40000, 200000};
constexpr int preload_count = 48;
void* preload_blocks[preload_count];
std::uint32_t preload_block_sizes[preload_count];

std::uint32_t counted_since_load[4];
std::uint32_t counted_after_probes[4];  // the counts when after_load ends, after the edges

// Two more pre-load blocks, reallocated after the load to just below and exactly at the size from
// which ThreadHeap2 leaves a block from outside its region with the game's heap.
constexpr std::uint32_t edge_block_size = 40;
constexpr std::uint32_t edge_sizes[2] = {511, 512};
void* edge_blocks[2];

bool games_own(void* block) {
  return header_of(block)->mark == mark_for(block);
}

// Requests on either side of the largest sizes a plug-in's allocator may serve itself.
constexpr std::uint32_t boundary_sizes[] = {2048, 2049, 16384, 16385};

bool aligned8(const void* block) {
  return (reinterpret_cast<std::uintptr_t>(block) & 7) == 0;
}

const char* kept_or_replaced(std::uintptr_t entry, std::uint8_t first_byte) {
  return *reinterpret_cast<const std::uint8_t*>(entry) == first_byte ? "kept" : "replaced";
}

}  // namespace

void* __cdecl allocate_body(void* heap, std::uint32_t size) {
  check_object(heap);
  if (library.allocate) return library.allocate(size);
  EnterCriticalSection(&state.lock);
  ++state.allocations;
  void* block =
      too_large(size) ? nullptr : place_locked(HeapAlloc(state.system_heap, 0, size + header_bytes), size);
  LeaveCriticalSection(&state.lock);
  return block;
}

void __cdecl free_body(void* heap, void* block) {
  check_object(heap);
  if (!block) return;
  if (library.free) {
    library.free(block);
    return;
  }
  EnterCriticalSection(&state.lock);
  check_own_locked(block, "free");
  ++state.frees;
  header_of(block)->mark = 0;
  if (state.poison) {
    std::memset(block, poison_byte, header_of(block)->size);
    LeaveCriticalSection(&state.lock);
    return;
  }
  // Result ignored on purpose: the header check above has shown the block is the heap's own.
  HeapFree(state.system_heap, 0, header_of(block));
  LeaveCriticalSection(&state.lock);
}

void* __cdecl reallocate_body(void* heap, void* block, std::uint32_t size) {
  check_object(heap);
  if (!block) return allocate_body(heap, size);
  if (library.reallocate) return library.reallocate(block, size);
  EnterCriticalSection(&state.lock);
  check_own_locked(block, "reallocate");
  ++state.reallocations;
  void* raw =
      too_large(size) ? nullptr : HeapReAlloc(state.system_heap, 0, header_of(block), size + header_bytes);
  void* moved = raw ? place_locked(raw, size) : nullptr;
  LeaveCriticalSection(&state.lock);
  return moved;
}

void __cdecl three_words_body(void* heap, std::uint32_t, std::uint32_t, std::uint32_t) {
  check_object(heap);
  EnterCriticalSection(&state.lock);
  ++state.three_word_calls;
  LeaveCriticalSection(&state.lock);
}

// The game's calls go through its call sites, which call the fixed entries with the object in ECX.
void* allocate(std::uint32_t size) {
  return reinterpret_cast<void*(__cdecl*)(std::uint32_t)>(routine::heap_allocate_site)(size);
}

void free(void* block) {
  reinterpret_cast<void(__cdecl*)(void*)>(routine::heap_free_site)(block);
}

void* reallocate(void* block, std::uint32_t size) {
  return reinterpret_cast<void*(__cdecl*)(void*, std::uint32_t)>(routine::heap_reallocate_site)(block, size);
}

void three_words(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  reinterpret_cast<void(__cdecl*)(std::uint32_t, std::uint32_t, std::uint32_t)>(
      routine::heap_three_words_site)(a, b, c);
}

// Word i of a payload is seed * 0x9E3779B1 + i * 0x01000193; a tail shorter than a word holds the
// low bytes of its word, so any prefix of a payload is a payload of the same seed.
namespace {
std::uint32_t payload_word(std::uint32_t seed, std::uint32_t index) {
  return seed * 0x9E3779B1u + index * 0x01000193u;
}
}  // namespace

void fill_payload(void* block, std::uint32_t size, std::uint32_t seed) {
  auto* bytes = static_cast<std::uint8_t*>(block);
  std::uint32_t at = 0;
  for (; at + 4 <= size; at += 4) {
    const std::uint32_t word = payload_word(seed, at / 4);
    std::memcpy(bytes + at, &word, 4);
  }
  if (at < size) {
    const std::uint32_t word = payload_word(seed, at / 4);
    std::memcpy(bytes + at, &word, size - at);
  }
}

bool payload_intact(const void* block, std::uint32_t size, std::uint32_t seed) {
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  std::uint32_t at = 0;
  for (; at + 4 <= size; at += 4) {
    const std::uint32_t word = payload_word(seed, at / 4);
    if (std::memcmp(bytes + at, &word, 4) != 0) return false;
  }
  if (at < size) {
    const std::uint32_t word = payload_word(seed, at / 4);
    if (std::memcmp(bytes + at, &word, size - at) != 0) return false;
  }
  return true;
}

void use_library(const std::string& path) {
  HMODULE loaded = LoadLibraryA(path.c_str());
  if (!loaded) fail("heap: cannot load the heap library %s", path.c_str());
  library.allocate = reinterpret_cast<decltype(library.allocate)>(GetProcAddress(loaded, "GetMemory"));
  library.free = reinterpret_cast<decltype(library.free)>(GetProcAddress(loaded, "FreeMemory"));
  library.reallocate =
      reinterpret_cast<decltype(library.reallocate)>(GetProcAddress(loaded, "ReallocMemory"));
  if (!library.allocate || !library.free || !library.reallocate)
    fail("heap: the heap library %s lacks GetMemory, FreeMemory or ReallocMemory", path.c_str());
}

void poison_frees() {
  state.poison = true;
}

void start() {
  // Result ignored on purpose: it cannot fail on the systems the game supports.
  InitializeCriticalSectionAndSpinCount(&state.lock, 4000);
  state.system_heap = HeapCreate(HEAP_NO_SERIALIZE, 0, 0);
  if (!state.system_heap) fail("heap: HeapCreate failed");
  // The object's first word points at the double's heap state, as a game object points at its data.
  *reinterpret_cast<HeapState**>(host::data::memory_heap) = &state;
  for (int i = 0; i < preload_count; ++i) {
    preload_block_sizes[i] = preload_sizes[i % (sizeof preload_sizes / sizeof preload_sizes[0])];
    preload_blocks[i] = allocate(preload_block_sizes[i]);
    if (!preload_blocks[i]) fail("heap: a pre-load block could not be allocated");
    fill_payload(preload_blocks[i], preload_block_sizes[i], 1000 + i);
  }
  for (void*& block : edge_blocks) {
    block = allocate(edge_block_size);
    if (!block) fail("heap: a pre-load block could not be allocated");
    fill_payload(block, edge_block_size, 2000);
  }
}

void after_load() {
  state.loaded = true;
  record("heap_entry allocate %s", kept_or_replaced(host::code::heap_allocate, 0x55));
  record("heap_entry free %s", kept_or_replaced(host::code::heap_free, 0x8B));
  record("heap_entry reallocate %s", kept_or_replaced(host::code::heap_reallocate, 0x55));
  record("heap_entry three_words %s", kept_or_replaced(host::code::heap_three_words, 0x55));
  EnterCriticalSection(&state.lock);
  const std::uint32_t before[4] = {state.allocations, state.frees, state.reallocations,
                                   state.three_word_calls};
  LeaveCriticalSection(&state.lock);

  // The blocks from before the load: every payload checked, then half freed at once and half
  // reallocated (grown and shrunk in turn), checked again and freed.
  int corrupt = 0, freed = 0, reallocated = 0;
  for (int i = 0; i < preload_count; ++i) {
    void* block = preload_blocks[i];
    const std::uint32_t size = preload_block_sizes[i];
    if (!payload_intact(block, size, 1000 + i)) ++corrupt;
    if (i % 2 == 0) {
      free(block);
      ++freed;
      continue;
    }
    const std::uint32_t new_size = (i % 4 == 1) ? size * 2 + 16 : (size + 1) / 2;
    void* moved = reallocate(block, new_size);
    if (!moved) fail("heap: reallocating a pre-load block returned null");
    if (!payload_intact(moved, size < new_size ? size : new_size, 1000 + i)) ++corrupt;
    free(moved);
    ++reallocated;
  }
  record("heap_preload blocks %d freed %d reallocated %d corrupt %d", preload_count, freed, reallocated,
         corrupt);

  // The entries' contracts as the game relies on them.
  void* zero_a = allocate(0);
  void* zero_b = allocate(0);
  const bool allocate0 = zero_a && zero_b && zero_a != zero_b;
  if (zero_a) *static_cast<std::uint8_t*>(zero_a) = 0x5A;
  free(zero_a);
  free(zero_b);
  void* grown = reallocate(nullptr, 40);
  const bool null_allocates = grown != nullptr;
  if (grown) fill_payload(grown, 40, 7);
  void* gone = grown ? reallocate(grown, 0) : nullptr;
  void* nothing = reallocate(nullptr, 0);
  free(nullptr);
  bool aligned = true;
  void* small[16];
  for (std::uint32_t n = 0; n < 16; ++n) aligned = (small[n] = allocate(n)) && aligned8(small[n]) && aligned;
  for (void* block : small) free(block);
  record(
      "heap_probe allocate0_distinct %d realloc_null_allocates %d realloc_to_0_null %d realloc_null_0_null "
      "%d "
      "small_aligned %d",
      allocate0, null_allocates, grown && !gone, !nothing, aligned);

  three_words(1, 2, 3);
  EnterCriticalSection(&state.lock);
  counted_since_load[0] = state.allocations - before[0];
  counted_since_load[1] = state.frees - before[1];
  counted_since_load[2] = state.reallocations - before[2];
  counted_since_load[3] = state.three_word_calls - before[3];
  LeaveCriticalSection(&state.lock);
  record("heap_game_after_load allocations %u frees %u reallocations %u three_words %u",
         counted_since_load[0], counted_since_load[1], counted_since_load[2], counted_since_load[3]);

  // Sizes at the edges: requests within 8 bytes of 4 GB fail and leave the block as it was; the
  // pre-load blocks reallocated to 511 and 512 bytes, each with its payload, and whose heap has them.
  void* kept = allocate(edge_block_size);
  if (kept) fill_payload(kept, edge_block_size, 2001);
  const bool huge_null = !allocate(0xFFFFFFFCu) && kept && !reallocate(kept, 0xFFFFFFF9u) &&
                         payload_intact(kept, edge_block_size, 2001);
  free(kept);
  bool games[2] = {};
  int edge_corrupt = 0;
  for (int i = 0; i < 2; ++i) {
    void* moved = reallocate(edge_blocks[i], edge_sizes[i]);
    if (!moved) fail("heap: reallocating a pre-load block returned null");
    if (!payload_intact(moved, edge_block_size, 2000)) ++edge_corrupt;
    EnterCriticalSection(&state.lock);
    games[i] = games_own(moved);
    LeaveCriticalSection(&state.lock);
    free(moved);
  }
  record("heap_edges huge_null %d games_after_realloc_511 %d games_after_realloc_512 %d corrupt %d",
         huge_null, games[0], games[1], edge_corrupt);

  // Which heap serves each boundary size, allocated and reached by reallocating a small block.
  std::string boundaries = "heap_boundary";
  for (std::uint32_t size : boundary_sizes) {
    void* allocated = allocate(size);
    void* small = allocate(16);
    void* grown = small ? reallocate(small, size) : nullptr;
    if (!allocated || !grown) fail("heap: a block of %u bytes could not be allocated", unsigned(size));
    EnterCriticalSection(&state.lock);
    boundaries += " games_" + std::to_string(size) + " " + (games_own(allocated) ? "1" : "0") +
                  " games_grown_" + std::to_string(size) + " " + (games_own(grown) ? "1" : "0");
    LeaveCriticalSection(&state.lock);
    free(allocated);
    free(grown);
  }
  record("%s", boundaries.c_str());
  EnterCriticalSection(&state.lock);
  counted_after_probes[0] = state.allocations;
  counted_after_probes[1] = state.frees;
  counted_after_probes[2] = state.reallocations;
  counted_after_probes[3] = state.three_word_calls;
  LeaveCriticalSection(&state.lock);
}

void stop() {
  EnterCriticalSection(&state.lock);
  record("heap_game refused %u", state.refused);
  record("heap_game_later allocations %u frees %u reallocations %u three_words %u",
         state.allocations - counted_after_probes[0], state.frees - counted_after_probes[1],
         state.reallocations - counted_after_probes[2], state.three_word_calls - counted_after_probes[3]);
  LeaveCriticalSection(&state.lock);
}

}  // namespace memory_heap

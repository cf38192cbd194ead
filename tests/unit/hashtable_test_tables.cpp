// Stand-in heap and table builders for the hashtable unit tests.
#include "hashtable_test_tables.h"

#include <windows.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "hashtables/key_hash.h"

namespace test_tables {

// Builds chained hash tables for tests and puts a counting allocator behind two fixed code
// addresses. The patched entries jump to replacements that share one global record of counts and a
// size limit. Table builders allocate a zeroed bucket array, size the entry storage, then link
// entries by address; a checker walks the finished chains.
StandInHeap stand_in_heap;

namespace {

void* __attribute__((thiscall)) stand_in_allocate(void* heap, std::uint32_t size) {
  if (reinterpret_cast<std::uintptr_t>(heap) != host::data::memory_heap) return nullptr;
  // The limit is inclusive: with 64, a request of 64 succeeds and 65 returns null. Refused
  // requests are not counted.
  if (size > stand_in_heap.refuse_above) return nullptr;
  ++stand_in_heap.allocations;
  return std::malloc(size ? size : 1);
}

void __attribute__((thiscall)) stand_in_free(void*, void* block) {
  ++stand_in_heap.frees;
  // Poisoned and kept: a reader of freed memory sees the poison, never a reused block.
  if (block) std::memset(block, 0xDD, _msize(block));
}

void jump(std::uintptr_t at, void* target) {
  DWORD previous = 0;
  VirtualProtect(reinterpret_cast<void*>(at), 5, PAGE_EXECUTE_READWRITE, &previous);
  auto* code = reinterpret_cast<std::uint8_t*>(at);
  // The jump's operand counts from the end of the 5-byte instruction: at 0x1000, a target of
  // 0x1105 gives 0x100.
  const std::int32_t displacement =
      reinterpret_cast<std::intptr_t>(target) - static_cast<std::intptr_t>(at + 5);
  code[0] = 0xE9;
  std::memcpy(code + 1, &displacement, 4);
}

host::HashtableEntry** new_buckets(std::int32_t buckets) {
  auto** array = static_cast<host::HashtableEntry**>(std::calloc(buckets, sizeof(host::HashtableEntry*)));
  return array;
}

// Pushes at the front, so keys 0, 3 and 6 in three buckets chain as 6, 3, 0.
void link(host::HashtableObject& object, host::HashtableEntry& entry, std::uint32_t bucket) {
  entry.next = object.buckets[bucket];
  object.buckets[bucket] = &entry;
  ++object.entry_count;
}

}  // namespace

void install_stand_in_heap() {
  jump(host::code::heap_allocate, reinterpret_cast<void*>(&stand_in_allocate));
  jump(host::code::heap_free, reinterpret_cast<void*>(&stand_in_free));
  // Also lifts any allocation limit a test had set.
  stand_in_heap = StandInHeap{};
}

void fill_integer(host::HashtableObject& object, std::vector<host::HashtableEntry>& entries,
                  std::int32_t buckets, std::uint32_t entry_count) {
  object = host::HashtableObject{0x00C0FFEE, buckets, new_buckets(buckets), 0};
  // Sized in full before linking, since chains hold addresses of vector elements and growth would
  // leave them dangling.
  entries.assign(entry_count, host::HashtableEntry{});
  for (std::uint32_t key = 0; key < entry_count; ++key) {
    entries[key].key = key;
    link(object, entries[key], key % static_cast<std::uint32_t>(buckets));
  }
}

std::unique_ptr<Table> integer_table(std::int32_t buckets, std::uint32_t entry_count) {
  auto table = std::make_unique<Table>();
  fill_integer(table->object, table->entries, buckets, entry_count);
  return table;
}

std::unique_ptr<Table> string_table(std::int32_t buckets, std::uint32_t entry_count) {
  auto table = std::make_unique<Table>();
  table->object = host::HashtableObject{0x5742, buckets, new_buckets(buckets), 0};
  table->entries.assign(entry_count, host::HashtableEntry{});
  // Keys point at the strings' characters, and short strings may keep these inside the object, so
  // a reallocation would invalidate earlier keys.
  table->strings.reserve(entry_count);
  for (std::uint32_t i = 0; i < entry_count; ++i) {
    table->strings.push_back("k" + std::to_string(i));
    const char* key = table->strings.back().c_str();
    table->entries[i].key = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(key));
    link(table->object, table->entries[i], string_key_hash(key) % static_cast<std::uint32_t>(buckets));
  }
  return table;
}

bool every_entry_in_its_bucket(const host::HashtableObject& table,
                               std::uint32_t (*bucket_of)(std::uint32_t key, std::uint32_t n),
                               std::uint32_t& found) {
  found = 0;
  const auto n = static_cast<std::uint32_t>(table.bucket_count);
  for (std::uint32_t b = 0; b < n; ++b) {
    std::uint32_t length = 0;
    for (const host::HashtableEntry* entry = table.buckets[b]; entry; entry = entry->next) {
      // Stops a looped chain: with 4 entries, the fifth step fails.
      if (++length > table.entry_count) return false;
      if (bucket_of(entry->key, n) != b) return false;
      ++found;
    }
  }
  // Lost entries still give true; compare found with the entry count to detect them.
  return true;
}

}  // namespace test_tables

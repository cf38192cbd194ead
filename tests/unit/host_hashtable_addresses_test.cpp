// The game's hashtable binding pinned to the runtime's values: the two index routines, the object
// and entry layouts, and what the routines remove from the stack.
#include <gtest/gtest.h>

#include <cstddef>

#include "platform/host.h"

TEST(HostHashtableBinding, EveryValueIsTheRuntimes) {
  const struct {
    const char* name;
    std::uint32_t value, expected;
  } rows[] = {
      {"integer bucket index", host::code::hashtable_index_int, 0x4589e0},
      {"string bucket index", host::code::hashtable_index_string, 0x553fa0},
      {"MemoryHeap object", host::data::memory_heap, 0x1090a78},
      {"MemoryHeap allocate", host::code::heap_allocate, 0x86b930},
      {"MemoryHeap free", host::code::heap_free, 0x86ba60},
      {"first word at", offsetof(host::HashtableObject, first_word), 0},
      {"bucket count at", offsetof(host::HashtableObject, bucket_count), 4},
      {"bucket array at", offsetof(host::HashtableObject, buckets), 8},
      {"entry count at", offsetof(host::HashtableObject, entry_count), 12},
      {"entry next at", offsetof(host::HashtableEntry, next), 0},
      {"entry key at", offsetof(host::HashtableEntry, key), 4},
      {"resizing marker", static_cast<std::uint32_t>(host::hashtable_resizing), 0xFFFFFFFF},
      {"index removes", host::hashtable_index_stack_bytes, 4},
  };
  for (const auto& row : rows) EXPECT_EQ(row.value, row.expected) << row.name;
}

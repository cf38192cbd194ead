// The game's heap binding pinned to the runtime's values: entry addresses, the object, and the
// stack bytes each routine removes.
#include <gtest/gtest.h>

#include "platform/host.h"

TEST(HostHeapBinding, EveryValueIsTheRuntimes) {
  const struct {
    const char* name;
    std::uint32_t value, expected;
  } rows[] = {
      {"allocate", host::code::heap_allocate, 0x86b930},
      {"free", host::code::heap_free, 0x86ba60},
      {"reallocate", host::code::heap_reallocate, 0x86bae0},
      {"three words", host::code::heap_three_words, 0x86bf10},
      {"MemoryHeap object", host::data::memory_heap, 0x1090a78},
      {"allocate removes", host::heap_stack_bytes::allocate, 4},
      {"free removes", host::heap_stack_bytes::free, 4},
      {"reallocate removes", host::heap_stack_bytes::reallocate, 8},
      {"three words removes", host::heap_stack_bytes::three_words, 12},
  };
  for (const auto& row : rows) EXPECT_EQ(row.value, row.expected) << row.name;
}

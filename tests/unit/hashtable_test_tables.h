// Game tables for the hashtable unit tests, and stand-ins for the game's MemoryHeap allocate and
// free placed at their fixed addresses in this program's game range: allocations come from the C
// heap (refused above a limit), frees are counted and poison the block, which is never reused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host.h"

namespace test_tables {

struct StandInHeap {
  std::uint32_t allocations = 0;
  std::uint32_t frees = 0;
  std::uint32_t refuse_above = 0xFFFFFFFF;  // bytes
};
extern StandInHeap stand_in_heap;
// Writes the jumps at the two entries (once per process) and resets the counts.
void install_stand_in_heap();

constexpr std::uint32_t poison = 0xDDDDDDDD;

// A table and its entries, kept apart from the stack; integer keys 0..n-1, or the strings "k0".. .
struct Table {
  host::HashtableObject object{};
  std::vector<host::HashtableEntry> entries;
  std::vector<std::string> strings;
};
std::unique_ptr<Table> integer_table(std::int32_t buckets, std::uint32_t entry_count);
std::unique_ptr<Table> string_table(std::int32_t buckets, std::uint32_t entry_count);
// Fills a table object the caller placed (for tables on the stack).
void fill_integer(host::HashtableObject& object, std::vector<host::HashtableEntry>& entries,
                  std::int32_t buckets, std::uint32_t entry_count);

// Every entry reachable from the table's buckets, checked to sit in the bucket bucket_of gives;
// false when one does not, or a chain is longer than the entry count.
bool every_entry_in_its_bucket(const host::HashtableObject& table,
                               std::uint32_t (*bucket_of)(std::uint32_t key, std::uint32_t n),
                               std::uint32_t& found);

}  // namespace test_tables

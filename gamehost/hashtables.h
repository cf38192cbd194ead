// The game's chained hashtables of both kinds: the bucket index routines at their fixed addresses
// (this-call, the key as the one stack argument, removed by the callee), the call sites through
// which the game's code reaches them, the tables' initial sizes in code and data, and the game
// code that creates, fills, looks up and walks tables. Bucket arrays come from the MemoryHeap.
// Only the main thread inserts; any thread looks up and walks.
#pragma once

#include <cstdint>

#include "platform/host.h"

namespace hashtables {

enum class Kind { integer, string };
const char* name_of(Kind kind);

// Emits the routines and sites and stores the initial sizes; the image must be open for writing.
void lay_out();
// After the load: whether each index routine still starts with the game's first byte.
void after_load();

// The initial size the game's code reads for a new table of the kind (an override may change it).
std::int32_t initial_size(Kind kind);
// A table with that many empty buckets; the object may live anywhere, the stack included.
void create(host::HashtableObject& table, std::int32_t buckets);
// The bucket, through the kind's call site and so through the index routine at its address.
std::uint32_t bucket_of(host::HashtableObject& table, Kind kind, std::uint32_t key);
// The game's own hash modulo the table's current count, for checks.
std::uint32_t home_bucket(const host::HashtableObject& table, Kind kind, std::uint32_t key);

// Main thread only: the entry goes in front of its bucket and the count grows.
void insert(host::HashtableObject& table, Kind kind, host::HashtableEntry* entry);

// What a reader saw: pointers equal to freed (poisoned) memory end its walk.
struct ReadCounts {
  std::uint64_t steps = 0;
  std::uint32_t freed_reads = 0;
};
host::HashtableEntry* lookup(host::HashtableObject& table, Kind kind, std::uint32_t key, ReadCounts& counts);
// Visits every entry from the bucket count and array as read once, sleeping 1 ms that many times
// on the way, spread over the buckets; returns how many entries it reached (0 while the table is
// being resized: the count is then no count).
std::uint32_t walk(host::HashtableObject& table, ReadCounts& counts, std::uint32_t sleeps = 0);

}  // namespace hashtables

// Growing a game hashtable on the main thread, and waiting for a table another call is growing.
// A table is locked by storing host::hashtable_resizing as its bucket count; only
// resize_hashtable does that, and every path that locks a table unlocks it.
#pragma once

#include <cstdint>

#include "platform/host.h"

// Maps a key to its bucket among bucket_count: the string hash or the integer itself, modulo.
using RehashFn = std::uint32_t (*)(std::uint32_t key, std::uint32_t bucket_count);
std::uint32_t rehash_integer(std::uint32_t key, std::uint32_t bucket_count);
std::uint32_t rehash_string(std::uint32_t key, std::uint32_t bucket_count);

// n is the bucket count the caller saw. Old bucket arrays are retired, never freed: a game thread
// that took its bucket index before the table was locked may still be walking one.
void resize_hashtable(host::HashtableObject* table, std::int32_t n, RehashFn rehash);

// The size the next resize of a table of n buckets asks for, before next_table_size, computed
// without wrapping. Pure.
std::int64_t grown_size_request(std::int32_t n, std::int32_t scale2);
// Sleep of a thread that finds a table locked: 1 ms for a delay of 1 or less, else delay / 4 + 1.
std::uint32_t resize_wait_ms_for(std::int32_t delay_ms);
std::uint32_t resize_wait_ms();  // from Hashtables iHashtableResizeDelay

// Retired arrays of all tables together stay within this many bytes; a resize that would pass it
// is refused and the table keeps its size.
constexpr std::uint32_t retired_bucket_budget = 64u << 20;
std::uint32_t retired_bucket_bytes();  // retired so far (main thread)

class Hashtable {
 public:
  // The table's bucket count, after waiting while it is being resized.
  static std::int32_t get_valid_size(host::HashtableObject* table);
};

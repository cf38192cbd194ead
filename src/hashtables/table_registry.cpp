// register_table and hashtable_summary. The summary reads game tables without the game's locks:
// it skips a table being resized, reads its bucket array once (old arrays are never freed), and
// walks no chain further than the table's entry count, so a table changing under it cannot hold
// it (and summary_lock) in an endless walk.
#include "hashtables/table_registry.h"

#include <windows.h>

#include <mmsystem.h>

#include <atomic>
#include <new>

#include "log/messages.h"
#include "platform/startup.h"

TableRegistry integer_tables;
TableRegistry string_tables;

namespace {

constexpr std::uint32_t summary_interval_ms = 30000;
constexpr std::uint32_t stack_reach = 8192;
constexpr std::uint32_t crowded_bucket_count = 5000;

CRITICAL_SECTION summary_lock;
host::HashtableObject* last_registered = nullptr;  // any thread, relaxed: a hint only
std::int32_t next_summary_ms = 0;                  // any thread, relaxed
std::atomic<bool> registration_drop_noted{false};

unsigned address_of(const host::HashtableObject* table) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(table));
}

struct LockGuard {
  LockGuard() { EnterCriticalSection(&summary_lock); }
  ~LockGuard() { LeaveCriticalSection(&summary_lock); }
};

std::uint32_t longest_chain(host::HashtableEntry* const* buckets, std::uint32_t bucket_count,
                            std::uint32_t entry_count) {
  std::uint32_t longest = 0;
  for (std::uint32_t i = 0; i < bucket_count; ++i) {
    std::uint32_t length = 0;
    for (const host::HashtableEntry* entry = __atomic_load_n(&buckets[i], __ATOMIC_ACQUIRE);
         entry && length < entry_count; entry = __atomic_load_n(&entry->next, __ATOMIC_ACQUIRE))
      ++length;
    if (length > longest) longest = length;
  }
  return longest;
}

void summarize(const TableRegistry& registry, char kind) {
  for (const auto& [address, first_word] : registry) {
    auto* table = reinterpret_cast<host::HashtableObject*>(address);
    const std::int32_t b = __atomic_load_n(&table->bucket_count, __ATOMIC_ACQUIRE);
    if (table->first_word != first_word || b == host::hashtable_resizing) continue;
    const std::uint32_t buckets = static_cast<std::uint32_t>(b);
    const std::uint32_t e = __atomic_load_n(&table->entry_count, __ATOMIC_RELAXED);
    if (!(e > buckets || buckets > crowded_bucket_count)) continue;
    host::HashtableEntry* const* array = __atomic_load_n(&table->buckets, __ATOMIC_ACQUIRE);
    const std::uint32_t longest = array && buckets ? longest_chain(array, buckets, e) : 0;
    const double load = buckets ? double(e) / double(buckets) : 0.0;
    log_message(kind == 'i' ? "  i:%08X :%9d%5.1f longest list: %d" : "  s:%08X :%9d%5.1f longest list: %d",
                static_cast<unsigned>(address), b, load, static_cast<int>(longest));
  }
}

}  // namespace

void create_summary_lock() {
  InitializeCriticalSection(&summary_lock);
}

void register_table(TableRegistry& registry, host::HashtableObject* table) {
  if (__atomic_load_n(&last_registered, __ATOMIC_RELAXED) == table) return;
  __atomic_store_n(&last_registered, table, __ATOMIC_RELAXED);
  const char here = 0;
  if (reinterpret_cast<std::uintptr_t>(table) - reinterpret_cast<std::uintptr_t>(&here) < stack_reach) return;
  const std::uint32_t t = timeGetTime() - startup_time_ms;
  if (static_cast<std::int32_t>(
          t - static_cast<std::uint32_t>(__atomic_load_n(&next_summary_ms, __ATOMIC_RELAXED))) >= 0) {
    __atomic_store_n(&next_summary_ms, static_cast<std::int32_t>(t + summary_interval_ms), __ATOMIC_RELAXED);
    LockGuard guard;
    hashtable_summary();
  }
  LockGuard guard;
  // Inside the game's lookup nothing may throw: a table without memory for its entry is left out
  // of the summaries until it is registered again.
  try {
    registry.emplace(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(table)), table->first_word);
  } catch (const std::bad_alloc&) {
    if (first_time(registration_drop_noted))
      log_message("hashtables: out of memory, table %08X left out of the summaries", address_of(table));
  }
}

void hashtable_summary() {
  log_message("hashtables summary");
  summarize(integer_tables, 'i');
  summarize(string_tables, 's');
}

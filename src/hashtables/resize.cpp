// resize_hashtable runs on the main thread only. Other threads keep looking tables up while it
// runs: the table's bucket count is the lock (index requests wait while it is the marker), the new
// array is published before the entries move into it, and each entry is moved with single aligned
// stores, so a reader that took its index earlier walks either array to a valid end (it may miss an
// entry for that moment). No other thread inserts or removes during a main-thread lookup.
#include "hashtables/resize.h"

#include <windows.h>

#include <cstring>

#include "config/settings.h"
#include "hashtables/key_hash.h"
#include "hashtables/size_rule.h"
#include "locks/per_thread.h"
#include "log/messages.h"

namespace {

// The largest bucket count whose array size in bytes fits in 32 bits.
constexpr std::int64_t max_bucket_count = 0x3FFFFFFF;

// Main thread only, inside resize_hashtable.
std::uint32_t retired_bytes = 0;
bool budget_reported = false;
bool allocation_failure_reported = false;

unsigned address_of(const host::HashtableObject* table) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(table));
}

void* heap_object() {
  return reinterpret_cast<void*>(host::data::memory_heap);
}

host::HashtableEntry** allocate_buckets(std::uint32_t bytes) {
  const auto allocate = reinterpret_cast<host::HeapAllocateFn>(host::code::heap_allocate);
  return static_cast<host::HashtableEntry**>(allocate(heap_object(), bytes));
}

void unlock(host::HashtableObject* table, std::int32_t count) {
  __atomic_exchange_n(&table->bucket_count, count, __ATOMIC_SEQ_CST);
}

}  // namespace

std::uint32_t rehash_integer(std::uint32_t key, std::uint32_t bucket_count) {
  return key % bucket_count;
}

std::uint32_t rehash_string(std::uint32_t key, std::uint32_t bucket_count) {
  return string_key_hash(reinterpret_cast<const char*>(key)) % bucket_count;
}

std::int64_t grown_size_request(std::int32_t n, std::int32_t scale2) {
  const std::uint32_t s = static_cast<std::uint32_t>(scale2) & 31u;
  const std::int64_t half = s == 0 ? 0 : std::int64_t{1} << (s - 1);
  return (static_cast<std::int64_t>(n) << s) + half + 1;
}

std::uint32_t resize_wait_ms_for(std::int32_t delay_ms) {
  return delay_ms <= 1 ? 1u : static_cast<std::uint32_t>(delay_ms / 4 + 1);
}

std::uint32_t resize_wait_ms() {
  return resize_wait_ms_for(settings::hashtables.iHashtableResizeDelay);
}

std::uint32_t retired_bucket_bytes() {
  return retired_bytes;
}

void resize_hashtable(host::HashtableObject* table, std::int32_t n, RehashFn rehash) {
  const bool messages = settings::hashtables.bEnableMessages;
  const auto entries = [table] {
    return static_cast<int>(__atomic_load_n(&table->entry_count, __ATOMIC_RELAXED));
  };
  if (messages)
    log_message("thinking about resizing HT %X with %d entries from %d buckets", address_of(table), entries(),
                n);
  if (!PerThread::get()->is_main_thread()) {
    if (messages) log_message("  not in main thread, aborting");
    return;
  }
  if (n == host::hashtable_resizing) {
    if (messages) log_message("  already locked, aborting");
    return;
  }
  std::int32_t seen = n;
  if (!__atomic_compare_exchange_n(&table->bucket_count, &seen, host::hashtable_resizing, false,
                                   __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    if (messages) log_message("  locking failed, aborting");
    return;
  }

  // A request that does not fit (its byte count would wrap) is no growth, like one not larger.
  const std::int64_t request = grown_size_request(n, settings::hashtables.iHashtableResizeScale2);
  const std::int32_t grown = request > max_bucket_count ? static_cast<std::int32_t>(request)
                                                        : next_table_size(std::int32_t(request));
  if (request > max_bucket_count || grown <= n) {
    if (messages) log_message("  is iHashtableScaleBits2 misconfigured? aborting (%d, %d)", grown, n);
    unlock(table, n);
    return;
  }
  const std::uint32_t old_bytes = static_cast<std::uint32_t>(n) * 4u;
  if (old_bytes > retired_bucket_budget - retired_bytes) {
    if (!budget_reported)
      log_message("hashtables: retired bucket arrays reached %u bytes; tables that need more stop growing",
                  static_cast<unsigned>(retired_bytes));
    budget_reported = true;
    if (messages) log_message("  retired bucket arrays would pass %u bytes, aborting", retired_bucket_budget);
    unlock(table, n);
    return;
  }
  if (messages)
    log_message("  actually resizing HT %X with %d entries from %d buckets to %d buckets", address_of(table),
                entries(), n, grown);
  const std::int32_t delay = settings::hashtables.iHashtableResizeDelay;
  if (delay >= 0) Sleep(static_cast<DWORD>(delay));

  const std::uint32_t new_bytes = static_cast<std::uint32_t>(grown) * 4u;
  host::HashtableEntry** fresh = allocate_buckets(new_bytes);
  if (!fresh) {
    if (!allocation_failure_reported)
      log_message("hashtables: out of memory for %u bytes of buckets; tables stay at their size meanwhile",
                  static_cast<unsigned>(new_bytes));
    allocation_failure_reported = true;
    if (messages)
      log_message("  cannot allocate %u bytes for %d buckets, aborting", static_cast<unsigned>(new_bytes),
                  grown);
    unlock(table, n);
    return;
  }
  std::memset(fresh, 0, new_bytes);
  host::HashtableEntry** old = table->buckets;
  __atomic_store_n(&table->buckets, fresh, __ATOMIC_RELEASE);
  // Each entry goes in front of its new bucket: its next pointer first, then the bucket head, so a
  // reader following either array always finds a chain that ends.
  for (std::int32_t bucket = 0; bucket < n; ++bucket) {
    host::HashtableEntry* entry = old[bucket];
    while (entry) {
      host::HashtableEntry* const next = entry->next;
      const std::uint32_t b = rehash(entry->key, static_cast<std::uint32_t>(grown));
      __atomic_store_n(&entry->next, fresh[b], __ATOMIC_RELEASE);
      __atomic_store_n(&fresh[b], entry, __ATOMIC_RELEASE);
      entry = next;
    }
  }
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  retired_bytes += old_bytes;  // the old array is kept for good
  unlock(table, grown);
}

std::int32_t Hashtable::get_valid_size(host::HashtableObject* table) {
  std::int32_t n = __atomic_load_n(&table->bucket_count, __ATOMIC_ACQUIRE);
  for (int failed = 1; n == host::hashtable_resizing; ++failed) {
    if (failed >= 6) log_message("Hashtable::get_valid_size() - taking too long (%d tries)", failed);
    Sleep(resize_wait_ms());
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    n = __atomic_load_n(&table->bucket_count, __ATOMIC_ACQUIRE);
  }
  return n;
}

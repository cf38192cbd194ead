// One template body for the whole family; the members differ in key kind, whether they register
// the table, whether they grow it, and when they say that a thread waits. The common path costs
// one comparison beyond the hash and the modulo.
#include "hashtables/bucket_index.h"

#include <windows.h>

#include "config/settings.h"
#include "hashtables/key_hash.h"
#include "hashtables/resize.h"
#include "hashtables/table_registry.h"
#include "locks/per_thread.h"
#include "log/messages.h"

namespace {

// Chooses both the hash and the matching rehash function: an integer key is its own hash, while a
// string key is a pointer to the text to hash.
enum class Key { integer, string };
// Matters only to the resizing members; always logs a wait even with bEnableMessages off.
enum class WaitMessage { when_enabled, never, always };

constexpr std::uint32_t stack_reach = 8192;

// The table lives on the calling thread's stack when it lies within stack_reach above the key's
// own stack cell.
bool on_callers_stack(const host::HashtableObject* table, const std::uint32_t* key_cell) {
  // The subtraction is unsigned, so a table below the key cell wraps to a huge distance and fails
  // the test: 0x100 above gives 256 and passes, 4 below gives 0xFFFFFFFC and does not.
  return reinterpret_cast<std::uintptr_t>(table) - reinterpret_cast<std::uintptr_t>(key_cell) < stack_reach;
}

// Returns the first count read that is not the marker. With say set, a line is logged before every
// sleep, not once per wait.
std::int32_t wait_while_resizing(host::HashtableObject* table, std::int32_t n, bool say) {
  while (n == host::hashtable_resizing) {
    if (say)
      log_message("thread %X blocking on resizing hashtable %X",
                  static_cast<unsigned>(PerThread::get()->serial),
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(table)));
    Sleep(resize_wait_ms());
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    n = __atomic_load_n(&table->bucket_count, __ATOMIC_ACQUIRE);
  }
  return n;
}

// The key comes by reference so that &key is the member's own stack argument, which
// on_callers_stack measures from; a copy would have another address.
template <Key kind, bool resizing, bool registering, WaitMessage wait_message>
__attribute__((always_inline)) inline std::uint32_t bucket_index(host::HashtableObject* table,
                                                                 const std::uint32_t& key) {
  if (registering) register_table(kind == Key::string ? string_tables : integer_tables, table);
  // The hash does not depend on the bucket count, so it stays valid across a wait or a resize
  // below.
  const std::uint32_t h = kind == Key::string ? string_key_hash(reinterpret_cast<const char*>(key)) : key;
  std::int32_t n = __atomic_load_n(&table->bucket_count, __ATOMIC_ACQUIRE);
  if (resizing) {
    if (n == host::hashtable_resizing) {
      const bool say = wait_message == WaitMessage::always ||
                       (wait_message == WaitMessage::when_enabled && settings::hashtables.bEnableMessages);
      n = wait_while_resizing(table, n, say);
    }
    // With 37 buckets and a scale of 2 the limit is 37 << 2 = 148, so the 149th entry makes the
    // table due to grow. The mask keeps the shift within 0 to 31.
    const std::uint32_t limit =
        static_cast<std::uint32_t>(n)
        << (static_cast<std::uint32_t>(settings::hashtables.iHashtableResizeScale1) & 31u);
    // The cheap comparison comes first, so the stack and thread checks run only for overfull
    // tables.
    if (__atomic_load_n(&table->entry_count, __ATOMIC_RELAXED) > limit && !on_callers_stack(table, &key) &&
        PerThread::get()->is_main_thread()) {
      // n must be the count just read: resize_hashtable locks by exchanging exactly that value for
      // the marker. It may also give up and leave the size alone, hence the fresh read afterwards.
      resize_hashtable(table, n, kind == Key::string ? rehash_string : rehash_integer);
      n = Hashtable::get_valid_size(table);
    }
  }
  // Must agree with the rehash functions, or moved entries would not be found: key 100 in 37
  // buckets gives 26 in both.
  return h % static_cast<std::uint32_t>(n);
}

}  // namespace

#define VORLANE_THISCALL __attribute__((thiscall))
std::uint32_t VORLANE_THISCALL string_bucket_index_resizing_registering(host::HashtableObject* table,
                                                                        std::uint32_t key) {
  return bucket_index<Key::string, true, true, WaitMessage::when_enabled>(table, key);
}
std::uint32_t VORLANE_THISCALL integer_bucket_index_resizing_registering(host::HashtableObject* table,
                                                                         std::uint32_t key) {
  return bucket_index<Key::integer, true, true, WaitMessage::when_enabled>(table, key);
}
std::uint32_t VORLANE_THISCALL string_bucket_index_resizing(host::HashtableObject* table, std::uint32_t key) {
  return bucket_index<Key::string, true, false, WaitMessage::never>(table, key);
}
std::uint32_t VORLANE_THISCALL integer_bucket_index_resizing(host::HashtableObject* table,
                                                             std::uint32_t key) {
  // Unlike its string counterpart, this member logs its waits, whatever the settings say.
  return bucket_index<Key::integer, true, false, WaitMessage::always>(table, key);
}
std::uint32_t VORLANE_THISCALL string_bucket_index_registering(host::HashtableObject* table,
                                                               std::uint32_t key) {
  return bucket_index<Key::string, false, true, WaitMessage::never>(table, key);
}
std::uint32_t VORLANE_THISCALL integer_bucket_index_registering(host::HashtableObject* table,
                                                                std::uint32_t key) {
  return bucket_index<Key::integer, false, true, WaitMessage::never>(table, key);
}
#undef VORLANE_THISCALL

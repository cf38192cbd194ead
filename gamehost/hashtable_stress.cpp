// Keys: integers spread by a multiplicative step (so that they do not simply count through the
// buckets), strings "key<n>". A worker looks up keys the main thread has already published; a
// miss is noted and looked up again once every resize has finished: found then, it was transient
// (the lookup raced a resize), else the entry is missing. While the table is filled the first
// worker walks it again and again instead, each walk taking 64 sleeps of 1 ms as game work would,
// so walks overlap resizes (--hashtable-pace slows the fill for that too). Pointers to freed
// (poisoned) memory end a reader's walk and are counted.
#include "hashtable_stress.h"

#include <windows.h>

#include <string>
#include <vector>

#include "hashtables.h"
#include "results.h"

namespace hashtable_stress {
namespace {

using hashtables::Kind;

constexpr std::uint32_t integer_step = 2654435761u;  // odd: distinct keys for distinct indices
constexpr std::uint32_t walk_sleeps = 64;            // a walk does work as it goes: 64 sleeps of 1 ms

struct Keys {
  Kind kind;
  std::vector<std::uint32_t> keys;
  std::vector<std::string> strings;  // kept alive for the string keys

  Keys(Kind k, std::uint32_t count) : kind(k) {
    keys.resize(count);
    if (kind == Kind::string) strings.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (kind == Kind::integer) {
        keys[i] = (i + 1) * integer_step;
      } else {
        strings[i] = "key" + std::to_string(i);
        keys[i] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(strings[i].c_str()));
      }
    }
  }
};

struct Shared {
  host::HashtableObject* table;
  const Keys* keys;
  std::uint32_t published = 0;  // keys [0, published) are in the table; main stores, workers load
  bool filling = true;
  bool stop = false;
  std::uint32_t started = 0;  // workers running
};

struct alignas(64) Worker {  // a cache line each: the counts change on every lookup
  Shared* shared;
  bool walker;  // the first worker walks the table while it is being filled, the others look up
  std::uint32_t random;
  std::uint64_t lookups = 0, found = 0, walks = 0;
  hashtables::ReadCounts reads;
  std::vector<std::uint32_t> missed;  // key indices
};

std::uint32_t next_random(std::uint32_t& state) {
  state ^= state << 13;  // xorshift32
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

double now_seconds() {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return double(now.QuadPart) / double(frequency.QuadPart);
}

DWORD WINAPI look_up(void* argument) {
  Worker& w = *static_cast<Worker*>(argument);
  Shared& s = *w.shared;
  __atomic_fetch_add(&s.started, 1, __ATOMIC_RELEASE);
  while (!__atomic_load_n(&s.stop, __ATOMIC_ACQUIRE)) {
    const std::uint32_t published = __atomic_load_n(&s.published, __ATOMIC_ACQUIRE);
    if (published == 0) {
      Sleep(0);
      continue;
    }
    if (w.walker && __atomic_load_n(&s.filling, __ATOMIC_RELAXED)) {
      if (hashtables::walk(*s.table, w.reads, walk_sleeps)) ++w.walks;
      continue;
    }
    const std::uint32_t index = next_random(w.random) % published;
    ++w.lookups;
    if (hashtables::lookup(*s.table, s.keys->kind, s.keys->keys[index], w.reads))
      ++w.found;
    else
      w.missed.push_back(index);
  }
  return 0;
}

// Every entry reachable in its home bucket, counted; walks no chain beyond the entry count.
void check_buckets(host::HashtableObject& table, Kind kind, std::uint32_t& reached, std::uint32_t& wrong) {
  reached = wrong = 0;
  const auto n = static_cast<std::uint32_t>(table.bucket_count);
  for (std::uint32_t b = 0; b < n; ++b) {
    std::uint32_t length = 0;
    for (host::HashtableEntry* entry = table.buckets[b]; entry && length <= table.entry_count;
         entry = entry->next, ++length) {
      ++reached;
      if (hashtables::home_bucket(table, kind, entry->key) != b) ++wrong;
    }
  }
}

void run_kind(Kind kind, const Options& options) {
  const std::uint32_t entry_count = static_cast<std::uint32_t>(options.hashtable_entries);
  const Keys keys(kind, entry_count);
  std::vector<host::HashtableEntry> entries(entry_count);
  static host::HashtableObject table;  // the game's tables are static objects
  const std::int32_t initial = hashtables::initial_size(kind);
  hashtables::create(table, initial);
  Shared shared{&table, &keys};

  std::vector<Worker> workers(static_cast<std::size_t>(options.hashtable_workers));
  std::vector<HANDLE> threads;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    workers[i].shared = &shared;
    workers[i].walker = i == 0;
    workers[i].random = (options.seed * 2654435761u) ^ (0x9E3779B9u * std::uint32_t(i + 1)) | 1u;
    HANDLE thread = CreateThread(nullptr, 0, look_up, &workers[i], 0, nullptr);
    if (!thread) fail("hashtable_stress: CreateThread failed");
    threads.push_back(thread);
  }

  while (__atomic_load_n(&shared.started, __ATOMIC_ACQUIRE) < workers.size()) Sleep(0);
  std::uint32_t resizes = 0;
  const double fill_start = now_seconds();
  for (std::uint32_t i = 0; i < entry_count; ++i) {
    const std::int32_t before = table.bucket_count;
    entries[i].key = keys.keys[i];
    hashtables::insert(table, kind, &entries[i]);
    if (table.bucket_count != before) ++resizes;
    __atomic_store_n(&shared.published, i + 1, __ATOMIC_RELEASE);
    if (options.hashtable_pace > 0 && (i + 1) % options.hashtable_pace == 0) Sleep(1);
  }
  const double fill_seconds = now_seconds() - fill_start;
  __atomic_store_n(&shared.filling, false, __ATOMIC_RELAXED);

  std::uint32_t random = options.seed * 2246822519u | 1u;
  hashtables::ReadCounts main_reads;
  std::uint32_t main_found = 0;
  const std::uint32_t lookups = static_cast<std::uint32_t>(options.hashtable_lookups);
  const double lookup_start = now_seconds();
  for (std::uint32_t i = 0; i < lookups && entry_count; ++i)
    if (hashtables::lookup(table, kind, keys.keys[next_random(random) % entry_count], main_reads))
      ++main_found;
  const double lookup_seconds = now_seconds() - lookup_start;

  __atomic_store_n(&shared.stop, true, __ATOMIC_RELEASE);
  if (!threads.empty())
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
  for (HANDLE thread : threads) CloseHandle(thread);

  std::uint64_t worker_lookups = 0, worker_found = 0, walks = 0, transient = 0, still_missing = 0;
  std::uint32_t freed_reads = main_reads.freed_reads;
  for (Worker& w : workers) {
    worker_lookups += w.lookups;
    worker_found += w.found;
    walks += w.walks;
    freed_reads += w.reads.freed_reads;
    for (std::uint32_t index : w.missed) {
      hashtables::ReadCounts again;
      if (hashtables::lookup(table, kind, keys.keys[index], again))
        ++transient;
      else
        ++still_missing;
    }
  }
  std::uint32_t missing = 0;
  for (std::uint32_t i = 0; i < entry_count; ++i) {
    hashtables::ReadCounts again;
    if (hashtables::lookup(table, kind, keys.keys[i], again) != &entries[i]) ++missing;
  }
  std::uint32_t reached = 0, wrong = 0;
  check_buckets(table, kind, reached, wrong);
  record(
      "hashtable_stress kind %s workers %d entries %u initial_buckets %d final_buckets %d resizes %u "
      "entry_count %u reachable %u fill_seconds %.6f lookups %u lookup_seconds %.6f main_found %u "
      "main_steps %llu worker_lookups %llu worker_found %llu walks %llu transient_misses %llu "
      "missing_after_resize %llu missing %u wrong_bucket %u freed_reads %u",
      hashtables::name_of(kind), options.hashtable_workers, entry_count, initial, table.bucket_count, resizes,
      table.entry_count, reached, fill_seconds, lookups, lookup_seconds, main_found,
      static_cast<unsigned long long>(main_reads.steps), static_cast<unsigned long long>(worker_lookups),
      static_cast<unsigned long long>(worker_found), static_cast<unsigned long long>(walks),
      static_cast<unsigned long long>(transient), static_cast<unsigned long long>(still_missing), missing,
      wrong, freed_reads);
}

// A table of 3 buckets filled with 13 integer entries, on the heap or on the filling thread's stack.
struct SmallResult {
  std::int32_t buckets_after;
  std::uint32_t found, wrong;
};

SmallResult fill_small(host::HashtableObject& table) {
  hashtables::create(table, 3);
  SmallResult result{};
  std::vector<host::HashtableEntry> local(13);
  for (std::uint32_t i = 0; i < 13; ++i) {
    local[i].key = i;
    hashtables::insert(table, Kind::integer, &local[i]);
  }
  hashtables::ReadCounts reads;
  for (std::uint32_t i = 0; i < 13; ++i)
    if (hashtables::lookup(table, Kind::integer, i, reads) == &local[i]) ++result.found;
  result.buckets_after = table.bucket_count;  // the lookups may have grown it
  std::uint32_t reached = 0;
  check_buckets(table, Kind::integer, reached, result.wrong);
  return result;
}

SmallResult fill_on_stack() {
  host::HashtableObject on_stack;
  return fill_small(on_stack);
}

DWORD WINAPI fill_on_worker_stack(void* argument) {
  *static_cast<SmallResult*>(argument) = fill_on_stack();
  return 0;
}

}  // namespace

void run(const Options& options) {
  record("hashtable_sizes int %d string %d", hashtables::initial_size(Kind::integer),
         hashtables::initial_size(Kind::string));
  static host::HashtableObject small;
  const SmallResult heap = fill_small(small);
  record("hashtable_small buckets_after %d found %u wrong_bucket %u", heap.buckets_after, heap.found,
         heap.wrong);
  const SmallResult main_stack = fill_on_stack();
  SmallResult worker_stack{};
  HANDLE thread = CreateThread(nullptr, 0, fill_on_worker_stack, &worker_stack, 0, nullptr);
  if (!thread) fail("hashtable_stress: CreateThread failed");
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  record("hashtable_stack main buckets_after %d found %u worker buckets_after %d found %u",
         main_stack.buckets_after, main_stack.found, worker_stack.buckets_after, worker_stack.found);
  for (Kind kind : {Kind::integer, Kind::string}) run_kind(kind, options);
}

}  // namespace hashtable_stress

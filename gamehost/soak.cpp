// Every game call goes through the game's own sites and entries, as in the single-facility
// scenarios, only all of them at once. Per worker operation: 30% a critical section, 30% a light
// critical section, 25% a heap operation, 12% a hashtable lookup, 3% a timed call. Counters guarded
// by a lock are plain memory changed with a read and a later write, so only the lock keeps them
// exact. Heap blocks carry payloads checked before every free and reallocation, and some are freed
// by another thread than the one that allocated them. Tables are filled by the main thread only, at
// a rate set in time (so a run without the plug-in keeps the same tables), a new pair each time the
// last is full, and never freed, so a worker may read any. Short-lived threads do the workers' mix
// and end; what they still hold, the workers free.
#include "soak.h"

#include <windows.h>

#include <psapi.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "frame_loop.h"
#include "game_clock.h"
#include "hashtables.h"
#include "heap_workload.h"
#include "light_critical_section.h"
#include "locks.h"
#include "memory_heap.h"
#include "profiled_call_site.h"
#include "results.h"
#include "soak_churn.h"

namespace soak {
namespace {

using hashtables::Kind;

constexpr int lock_count = 3;
constexpr std::uint64_t hold_cycles = 200;  // inside each critical section, between read and write
constexpr std::size_t live_limit = 500;     // heap blocks a worker holds at most
constexpr std::size_t miss_limit = 1 << 16;
constexpr std::uint32_t table_entries = 4096;  // per table; many times the initial size, so tables grow
constexpr double inserts_per_second = 480;     // per kind, whatever the frame rate
constexpr std::uint32_t inserts_per_frame_limit = 64;
constexpr int max_rounds = 512;              // table pairs; the fill stops after the last
constexpr std::uint32_t main_call_us = 200;  // the main thread's timed call, once per frame
constexpr std::uint32_t worker_call_us = 5;
constexpr double profiler_report_after_ms = 15000;
// Threads that start, work through every facility and end, paced over the run, a few at a time.
constexpr int transient_threads = 400;
constexpr int transient_alive_limit = 4;
constexpr int transient_operations = 256;
constexpr std::size_t transient_live_limit = 16;
// Heap blocks the game made before the plug-in loaded, freed or reallocated by the workers within
// the first half of the run.
constexpr int held_count = 4096;
constexpr double memory_sample_ms = 10000;
constexpr double interval_bin_ms = 0.05;
constexpr int interval_bins = 40000;  // up to 2 s; longer intervals count in the last bin

using heap_workload::allocate_one;
using heap_workload::Block;
using heap_workload::check_and_free;
using heap_workload::drain_inbox;
using heap_workload::free_live;
using heap_workload::Inbox;
using heap_workload::next_random;
using heap_workload::reallocate_one;
using heap_workload::take_random;

std::uint64_t cycles() {
  return __builtin_ia32_rdtsc();
}

void spin_cycles(std::uint64_t count) {
  const std::uint64_t start = cycles();
  while (cycles() - start < count) __builtin_ia32_pause();
}

// --- locks

struct CriticalCounter {
  const char* name;
  CRITICAL_SECTION* cs;
  volatile std::uint64_t counter;  // 64 bits: a long soak passes 2^32; changed only inside the lock
};
CRITICAL_SECTION made_with_spin, made_plain;
CriticalCounter critical[lock_count] = {{"cs_early_1000", nullptr, 0},
                                        {"cs_made_with_spin", &made_with_spin, 0},
                                        {"cs_made_plain", &made_plain, 0}};

struct LightCounter {
  const char* name;
  light_cs::Record* record;
  light_cs::Site site;
  volatile std::uint64_t counter;  // 64 bits: a long soak passes 2^32; changed only inside the lock
};
light_cs::Record pool_lock_a, pool_lock_b;
LightCounter light[lock_count] = {{"lcs_pool_a", &pool_lock_a, light_cs::Site::memory_pool, 0},
                                  {"lcs_pool_b", &pool_lock_b, light_cs::Site::memory_pool2, 0},
                                  {"lcs_garbage_collector", nullptr, light_cs::Site::other, 0}};

// --- tables

struct Round {
  host::HashtableObject tables[2];
  host::HashtableEntry* entries[2];
  std::uint32_t published[2];  // entries [0, published) are in the table; main stores, workers load
};
Round rounds[max_rounds];
int current_round = -1;  // main stores, workers load

std::vector<std::uint32_t> integer_keys, string_keys;
std::vector<std::string> strings;  // kept alive for the string keys

std::uint32_t key_of(int kind, std::uint32_t index) {
  return kind == 0 ? integer_keys[index] : string_keys[index];
}
Kind kind_of(int kind) {
  return kind == 0 ? Kind::integer : Kind::string;
}

void make_keys() {
  integer_keys.resize(table_entries);
  string_keys.resize(table_entries);
  strings.resize(table_entries);
  for (std::uint32_t i = 0; i < table_entries; ++i) {
    integer_keys[i] = (i + 1) * 2654435761u;  // odd step: distinct keys spread over the buckets
    strings[i] = "soak" + std::to_string(i);
    string_keys[i] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(strings[i].c_str()));
  }
}

void start_round(int r) {
  for (int kind = 0; kind < 2; ++kind) {
    hashtables::create(rounds[r].tables[kind], hashtables::initial_size(kind_of(kind)));
    rounds[r].entries[kind] = new host::HashtableEntry[table_entries];
    rounds[r].published[kind] = 0;
  }
  __atomic_store_n(&current_round, r, __ATOMIC_RELEASE);
}

// --- workers

struct Miss {
  int round, kind;
  std::uint32_t index;
};

std::int64_t heap_clock() {
  return static_cast<std::int64_t>(cycles());
}

// Every heap call is timed, in cycles. The heap's random state is the worker's one stream. A
// transient thread's worker has index -1 and no inbox.
struct alignas(64) Worker : heap_workload::Blocks {
  Worker() : Blocks(0, heap_clock) {}
  int index = 0;
  Inbox* inbox = nullptr;
  std::size_t live_limit = soak::live_limit;
  std::uint64_t cs_ops = 0, lcs_ops = 0, lookups = 0, calls = 0;
  std::uint64_t cs_expected[lock_count] = {}, lcs_expected[lock_count] = {};
  std::uint32_t held_freed = 0, held_reallocated = 0, held_corrupt = 0;
  std::vector<Miss> misses;
  std::uint64_t misses_dropped = 0;

  // Adds the counts of a worker that is done (the blocks are not moved).
  void add(const Worker& other) {
    heap_calls += other.heap_calls;
    timed += other.timed;
    corrupt += other.corrupt;
    misaligned += other.misaligned;
    failed += other.failed;
    cs_ops += other.cs_ops;
    lcs_ops += other.lcs_ops;
    lookups += other.lookups;
    calls += other.calls;
    for (int k = 0; k < lock_count; ++k) {
      cs_expected[k] += other.cs_expected[k];
      lcs_expected[k] += other.lcs_expected[k];
    }
    held_freed += other.held_freed;
    held_reallocated += other.held_reallocated;
    held_corrupt += other.held_corrupt;
    for (const Miss& miss : other.misses)
      if (misses.size() < miss_limit)
        misses.push_back(miss);
      else
        ++misses_dropped;
    misses_dropped += other.misses_dropped;
  }
};

std::vector<Worker*> workers;
std::atomic<bool> stop{false};
std::atomic<int> ready{0};
HANDLE go = nullptr;
thread_local Worker* current = nullptr;

// --- blocks from before the load

// Made before the load; taken in order by the workers, up to held_allowed (raised by the main
// thread as the run goes on). held_next only grows, by compare-exchange.
Block held[held_count];
std::atomic<int> held_next{0}, held_allowed{0};

void bump_critical(Worker& w, int index, std::uint64_t hold) {
  const std::uint64_t seen = critical[index].counter;
  spin_cycles(hold);
  critical[index].counter = seen + 1;
  ++w.cs_expected[index];
}

void critical_operation(Worker& w) {
  const int index = static_cast<int>(next_random(w.random) % lock_count);
  CRITICAL_SECTION* cs = critical[index].cs;
  locks::enter(cs);
  bump_critical(w, index, hold_cycles);
  const std::uint32_t choice = next_random(w.random) % 8;
  if (choice == 0) {
    locks::enter(cs);  // recursion
    bump_critical(w, index, 0);
    locks::leave(cs);
  } else if (choice == 1) {
    const int other = (index + 1) % lock_count;
    if (locks::try_enter(critical[other].cs)) {
      bump_critical(w, other, 0);
      locks::leave(critical[other].cs);
    }
  }
  locks::leave(cs);
  ++w.cs_ops;
}

int light_index(light_cs::Record* record) {
  for (int i = 0; i < lock_count; ++i)
    if (light[i].record == record) return i;
  return 0;
}

void __cdecl light_section(light_cs::Record* lock) {
  Worker& w = *current;
  const int index = light_index(lock);
  const std::uint64_t seen = light[index].counter;
  spin_cycles(hold_cycles);
  light[index].counter = seen + 1;
  ++w.lcs_expected[index];
}

void __cdecl light_section_recursive(light_cs::Record* lock) {
  light_section(lock);
  light_cs::run_site(light_cs::Site::other, lock, light_section);
}

void light_operation(Worker& w) {
  const int index = static_cast<int>(next_random(w.random) % lock_count);
  const bool recurse = next_random(w.random) % 8 == 0;
  light_cs::run_site(light[index].site, light[index].record,
                     recurse ? light_section_recursive : light_section);
  ++w.lcs_ops;
}

void hand_over(Worker& w) {
  const Block block = take_random(w);
  const std::size_t count = workers.size();
  if (count == 0 || (count == 1 && w.index >= 0)) {
    check_and_free(w, block);
    return;
  }
  const std::size_t to = w.index < 0 ? next_random(w.random) % count
                                     : (w.index + 1 + next_random(w.random) % (count - 1)) % count;
  Inbox& inbox = *workers[to]->inbox;
  EnterCriticalSection(&inbox.lock);
  inbox.blocks.push_back(block);
  LeaveCriticalSection(&inbox.lock);
}

// The next block from before the load, when one is due: its payload checked, then freed, or (one in
// three) reallocated and kept as the worker's own.
bool take_held(Worker& w) {
  int at = held_next.load(std::memory_order_relaxed);
  do {
    if (at >= held_allowed.load(std::memory_order_relaxed)) return false;
  } while (
      !held_next.compare_exchange_weak(at, at + 1, std::memory_order_relaxed, std::memory_order_relaxed));
  const Block block = held[at];
  if (!memory_heap::payload_intact(block.address, block.size, block.seed)) ++w.held_corrupt;
  if (at % 3 != 0) {
    memory_heap::free(block.address);
    ++w.heap_calls;
    ++w.held_freed;
    return true;
  }
  const std::uint32_t size = heap_workload::draw_size(w.random);
  void* moved = memory_heap::reallocate(block.address, size);
  ++w.heap_calls;
  if (!moved) {
    ++w.failed;
    memory_heap::free(block.address);  // unchanged by the failed call
    ++w.held_freed;
    return true;
  }
  if (!memory_heap::payload_intact(moved, size < block.size ? size : block.size, block.seed))
    ++w.held_corrupt;
  ++w.held_reallocated;
  const std::uint32_t seed = next_random(w.random);
  memory_heap::fill_payload(moved, size, seed);
  w.live.push_back({moved, size, seed});
  return true;
}

void heap_operation(Worker& w) {
  if (w.inbox && (w.heap_calls & 63) == 0) drain_inbox(w, *w.inbox);
  const std::uint32_t choice = next_random(w.random) % 100;
  if (choice < 2 && w.live.size() < w.live_limit && take_held(w)) {
    return;
  } else if (choice < 5 && !w.live.empty()) {
    reallocate_one(w);
  } else if (choice < 15 && !w.live.empty()) {
    hand_over(w);
  } else if (w.live.empty() || (w.live.size() < w.live_limit && (next_random(w.random) & 1))) {
    allocate_one(w);
  } else {
    check_and_free(w, take_random(w));
  }
}

void lookup_operation(Worker& w) {
  const int last = __atomic_load_n(&current_round, __ATOMIC_ACQUIRE);
  if (last < 0) return;
  // Mostly the table being filled (and resized), now and then an older, full one.
  const int r = next_random(w.random) % 4 ? last : static_cast<int>(next_random(w.random) % (last + 1));
  const int kind = static_cast<int>(next_random(w.random) & 1);
  Round& round = rounds[r];
  const std::uint32_t published = __atomic_load_n(&round.published[kind], __ATOMIC_ACQUIRE);
  if (published == 0) return;
  const std::uint32_t index = next_random(w.random) % published;
  hashtables::ReadCounts reads;
  ++w.lookups;
  if (hashtables::lookup(round.tables[kind], kind_of(kind), key_of(kind, index), reads) ==
      &round.entries[kind][index])
    return;
  if (w.misses.size() < miss_limit)
    w.misses.push_back({r, kind, index});
  else
    ++w.misses_dropped;
}

void one_operation(Worker& w) {
  const std::uint32_t choice = next_random(w.random) % 100;
  if (choice < 30) {
    critical_operation(w);
  } else if (choice < 60) {
    light_operation(w);
  } else if (choice < 85) {
    heap_operation(w);
  } else if (choice < 97) {
    lookup_operation(w);
  } else {
    profiled_call_site::call_timed_work(worker_call_us);
    ++w.calls;
  }
}

DWORD WINAPI worker_main(void* argument) {
  Worker& w = *static_cast<Worker*>(argument);
  current = &w;
  ready.fetch_add(1, std::memory_order_release);
  WaitForSingleObject(go, INFINITE);
  while (!stop.load(std::memory_order_relaxed)) one_operation(w);
  drain_inbox(w, *w.inbox);
  free_live(w);
  return 0;
}

// --- threads that come and go

DWORD WINAPI transient_main(void* argument) {
  Worker& w = *static_cast<Worker*>(argument);
  current = &w;
  for (int i = 0; i < transient_operations; ++i) one_operation(w);
  // What it still holds outlives it: the long-lived workers free it.
  while (!w.live.empty()) hand_over(w);
  return 0;
}

struct Spawner {
  double start_ms = 0, end_ms = 0;
  std::uint32_t seed = 1;
  int started = 0;
  Worker done;  // the counts of every transient thread that has ended
  HANDLE thread = nullptr;
};
Spawner spawner;

struct Transient {
  HANDLE thread;
  Worker* worker;
};

void join(const Transient& t) {
  if (WaitForSingleObject(t.thread, INFINITE) == WAIT_FAILED) fail("soak: waiting for a thread failed");
  CloseHandle(t.thread);
  spawner.done.add(*t.worker);
  delete t.worker;
}

// Starts transient_threads threads evenly over the run, at most transient_alive_limit at once, and
// joins each. Those still due when the run ends start at once: however slow the machine, all of
// them run.
DWORD WINAPI spawner_main(void*) {
  std::vector<Transient> alive;
  const double step_ms = (spawner.end_ms - spawner.start_ms) / transient_threads;
  while (spawner.started < transient_threads) {
    if (!stop.load(std::memory_order_relaxed) &&
        game_clock::now_ms() < spawner.start_ms + spawner.started * step_ms) {
      Sleep(1);
      continue;
    }
    if (alive.size() == transient_alive_limit) {
      join(alive.front());
      alive.erase(alive.begin());
    }
    Worker* w = new Worker;
    w->index = -1;
    w->live_limit = transient_live_limit;
    w->random = (spawner.seed * 2654435761u) ^ (0x85EBCA6Bu * std::uint32_t(spawner.started + 1)) | 1u;
    HANDLE thread = CreateThread(nullptr, 0, transient_main, w, 0, nullptr);
    if (!thread) fail("soak: CreateThread failed");
    alive.push_back({thread, w});
    ++spawner.started;
  }
  for (const Transient& t : alive) join(t);
  return 0;
}

// --- the main thread's frames

struct MainWork {
  double start_ms = 0, end_ms = 0, last_frame_ms = 0, next_sample_ms = 0;
  int round = -1;
  std::uint64_t inserted = 0;  // per kind, over all rounds
  std::uint32_t calls = 0, calls_after_report_time = 0;
  std::uint32_t interval_counts[interval_bins] = {};
  double longest_interval_ms = 0;
};

PROCESS_MEMORY_COUNTERS memory_counters() {
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  // Result ignored on purpose: on failure the counters stay 0 and the record says so.
  GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
  return memory;
}

// The bucket arrays of every table made so far; read on the main thread, the only one that resizes.
std::uint64_t bucket_bytes(int last_round) {
  std::uint64_t bytes = 0;
  for (int r = 0; r <= last_round; ++r)
    for (const host::HashtableObject& table : rounds[r].tables)
      bytes += 4u * static_cast<std::uint32_t>(table.bucket_count);
  return bytes;
}

void fill_tables(MainWork& main, double now) {
  const auto due = static_cast<std::uint64_t>((now - main.start_ms) * (inserts_per_second / 1000.0));
  for (std::uint32_t k = 0; k < inserts_per_frame_limit && main.inserted < due; ++k, ++main.inserted) {
    Round& round = rounds[main.round];
    for (int kind = 0; kind < 2; ++kind) {
      const std::uint32_t i = round.published[kind];
      round.entries[kind][i].key = key_of(kind, i);
      hashtables::insert(round.tables[kind], kind_of(kind), &round.entries[kind][i]);
      __atomic_store_n(&round.published[kind], i + 1, __ATOMIC_RELEASE);
    }
    if (round.published[0] == table_entries) {
      if (main.round + 1 == max_rounds) return;  // the fill stops
      start_round(++main.round);
    }
  }
}

bool frame_work(MainWork& main) {
  const double now = game_clock::now_ms();
  const double interval = now - main.last_frame_ms;
  main.last_frame_ms = now;
  const int bin = static_cast<int>(interval / interval_bin_ms);
  ++main.interval_counts[bin < interval_bins ? bin : interval_bins - 1];
  if (interval > main.longest_interval_ms) main.longest_interval_ms = interval;

  fill_tables(main, now);
  const double half = (main.end_ms - main.start_ms) / 2;
  const double share = (now - main.start_ms) / half;
  held_allowed.store(share >= 1 ? held_count : static_cast<int>(held_count * share),
                     std::memory_order_relaxed);
  if (now >= main.next_sample_ms) {
    main.next_sample_ms += memory_sample_ms;
    record("soak_memory %.0f %lu %llu", (now - main.start_ms) / 1000.0,
           static_cast<unsigned long>(memory_counters().WorkingSetSize / 1024),
           static_cast<unsigned long long>(bucket_bytes(main.round) / 1024));
  }
  profiled_call_site::call_timed_work(main_call_us);
  ++main.calls;
  if (now - main.start_ms >= profiler_report_after_ms) ++main.calls_after_report_time;
  return now < main.end_ms;
}

// The interval below which a share of the frames fall, to a bin.
double interval_quantile(const MainWork& main, double share) {
  std::uint64_t total = 0;
  for (std::uint32_t count : main.interval_counts) total += count;
  const auto wanted = static_cast<std::uint64_t>(share * static_cast<double>(total));
  std::uint64_t seen = 0;
  for (int b = 0; b < interval_bins; ++b) {
    seen += main.interval_counts[b];
    if (seen > wanted) return (b + 1) * interval_bin_ms;
  }
  return interval_bins * interval_bin_ms;
}

// --- the checks at the end

struct TableCheck {
  std::uint32_t tables = 0;
  std::uint64_t entries = 0, found = 0, reached = 0, wrong_bucket = 0, transient = 0, missing = 0;
};

TableCheck check_tables(int last_round, const std::vector<Miss>& misses) {
  TableCheck check;
  for (int r = 0; r <= last_round; ++r) {
    for (int kind = 0; kind < 2; ++kind) {
      host::HashtableObject& table = rounds[r].tables[kind];
      const std::uint32_t published = rounds[r].published[kind];
      ++check.tables;
      check.entries += published;
      for (std::uint32_t i = 0; i < published; ++i) {
        hashtables::ReadCounts reads;
        if (hashtables::lookup(table, kind_of(kind), key_of(kind, i), reads) == &rounds[r].entries[kind][i])
          ++check.found;
      }
      // Every entry in the bucket its key belongs to, walking no chain beyond the entry count.
      const auto buckets = static_cast<std::uint32_t>(table.bucket_count);
      for (std::uint32_t b = 0; b < buckets; ++b) {
        std::uint32_t length = 0;
        for (host::HashtableEntry* entry = table.buckets[b]; entry && length <= published;
             entry = entry->next, ++length) {
          ++check.reached;
          if (hashtables::home_bucket(table, kind_of(kind), entry->key) != b) ++check.wrong_bucket;
        }
      }
    }
  }
  for (const Miss& miss : misses) {
    hashtables::ReadCounts reads;
    if (hashtables::lookup(rounds[miss.round].tables[miss.kind], kind_of(miss.kind),
                           key_of(miss.kind, miss.index),
                           reads) == &rounds[miss.round].entries[miss.kind][miss.index])
      ++check.transient;  // the lookup raced a resize
    else
      ++check.missing;
  }
  return check;
}

}  // namespace

void prepare(const Options& options) {
  std::uint32_t random = (options.seed * 0x9E3779B9u) | 1u;
  for (int i = 0; i < held_count; ++i) {
    const std::uint32_t size = heap_workload::draw_size(random);
    void* address = memory_heap::allocate(size);
    if (!address) fail("soak: a block before the load could not be allocated");
    held[i] = {address, size, next_random(random)};
    memory_heap::fill_payload(address, size, held[i].seed);
  }
}

void run(const Options& options) {
  critical[0].cs = &locks::early_lock(0);
  light[2].record = &light_cs::garbage_collector_lock();
  // Made after the plug-in has loaded, through the game's two creation sites.
  locks::create(&made_with_spin, 1000);
  locks::create(&made_plain);
  make_keys();
  start_round(0);

  go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!go) fail("soak: CreateEvent failed");
  std::vector<HANDLE> threads;
  for (int i = 0; i < options.soak_workers; ++i) {
    Worker* w = new Worker;
    w->index = i;
    w->random = (options.seed * 2654435761u) ^ (0x9E3779B9u * std::uint32_t(i + 1)) | 1u;
    w->inbox = new Inbox;
    // Result ignored on purpose: it cannot fail on the systems the game supports.
    InitializeCriticalSectionAndSpinCount(&w->inbox->lock, 4000);
    w->live.reserve(live_limit + 1);
    workers.push_back(w);
  }
  for (Worker* w : workers) {
    HANDLE thread = CreateThread(nullptr, 0, worker_main, w, 0, nullptr);
    if (!thread) fail("soak: CreateThread failed");
    threads.push_back(thread);
  }
  while (ready.load(std::memory_order_acquire) < options.soak_workers) Sleep(1);

  static MainWork main;  // static: its interval bins are too large for the stack
  main.round = 0;
  main.start_ms = game_clock::now_ms();
  main.end_ms = main.start_ms + options.soak_seconds * 1000.0;
  main.last_frame_ms = main.next_sample_ms = main.start_ms;
  spawner.start_ms = main.start_ms;
  spawner.end_ms = main.end_ms;
  spawner.seed = options.seed;
  spawner.thread = CreateThread(nullptr, 0, spawner_main, nullptr, 0, nullptr);
  if (!spawner.thread) fail("soak: CreateThread failed");
  soak_churn::start(options.soak_seconds);
  Options frames = options;
  frames.lock_sites = true;
  SetEvent(go);
  // The soak keeps its own frame figures: records of every frame would grow with the frame rate.
  frame_loop::run(
      frames, [&](int) { return frame_work(main); }, false);
  stop.store(true, std::memory_order_relaxed);  // the joins below order everything after them
  if (WaitForSingleObject(spawner.thread, INFINITE) == WAIT_FAILED)
    fail("soak: waiting for the threads failed");
  CloseHandle(spawner.thread);
  if (!threads.empty() && WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE,
                                                 INFINITE) == WAIT_FAILED)
    fail("soak: waiting for the workers failed");
  const double seconds = (game_clock::now_ms() - main.start_ms) / 1000.0;
  for (HANDLE thread : threads) CloseHandle(thread);
  CloseHandle(go);
  bool pass = true;
  soak_churn::finish(pass);

  // Blocks handed over after their receiver had finished, and blocks from before the load that
  // were still due when the workers stopped.
  Worker rest;
  for (Worker* w : workers) drain_inbox(rest, *w->inbox);
  held_allowed.store(held_count, std::memory_order_relaxed);
  const int held_taken = held_next.load(std::memory_order_relaxed);
  while (take_held(rest)) free_live(rest);

  Worker total;
  total.add(rest);
  total.add(spawner.done);
  for (Worker* w : workers) total.add(*w);
  const PROCESS_MEMORY_COUNTERS memory = memory_counters();
  record(
      "soak seconds %.1f threads %d frames %d cs %llu lcs %llu heap %llu lookups %llu calls %llu "
      "peak_working_set_kb %lu",
      seconds, options.soak_workers + 1, static_cast<int>(main.calls),
      static_cast<unsigned long long>(total.cs_ops), static_cast<unsigned long long>(total.lcs_ops),
      static_cast<unsigned long long>(total.heap_calls), static_cast<unsigned long long>(total.lookups),
      static_cast<unsigned long long>(total.calls + main.calls),
      static_cast<unsigned long>(memory.PeakWorkingSetSize / 1024));
  record("soak_frames count %u p50 %.2f p99 %.2f max %.2f", main.calls, interval_quantile(main, 0.5),
         interval_quantile(main, 0.99), main.longest_interval_ms);
  for (int k = 0; k < lock_count; ++k) {
    const bool exact = total.cs_expected[k] == critical[k].counter;
    pass = pass && exact;
    record("soak_lock %s %llu %llu %s", critical[k].name,
           static_cast<unsigned long long>(total.cs_expected[k]),
           static_cast<unsigned long long>(critical[k].counter), exact ? "exact" : "wrong");
  }
  for (int k = 0; k < lock_count; ++k) {
    const bool exact = total.lcs_expected[k] == light[k].counter;
    pass = pass && exact;
    record("soak_lock %s %llu %llu %s", light[k].name, static_cast<unsigned long long>(total.lcs_expected[k]),
           static_cast<unsigned long long>(light[k].counter), exact ? "exact" : "wrong");
  }
  record("soak_heap operations %llu corrupt %u misaligned %u failed %u cycles %llu",
         static_cast<unsigned long long>(total.heap_calls), total.corrupt, total.misaligned, total.failed,
         static_cast<unsigned long long>(total.timed));
  pass = pass && total.corrupt == 0 && total.misaligned == 0 && total.failed == 0;
  record("soak_preload blocks %d freed %u reallocated %u corrupt %u taken_after_run %d", held_count,
         total.held_freed, total.held_reallocated, total.held_corrupt, held_count - held_taken);
  pass = pass && total.held_freed + total.held_reallocated == static_cast<std::uint32_t>(held_count) &&
         total.held_corrupt == 0;
  record("soak_threads started %d ended %d operations_each %d", spawner.started, spawner.started,
         transient_operations);
  const TableCheck tables = check_tables(main.round, total.misses);
  record(
      "soak_tables tables %u entries %llu found %llu reached %llu wrong_bucket %llu transient_misses %llu "
      "missing %llu misses_unchecked %llu",
      tables.tables, static_cast<unsigned long long>(tables.entries),
      static_cast<unsigned long long>(tables.found), static_cast<unsigned long long>(tables.reached),
      static_cast<unsigned long long>(tables.wrong_bucket), static_cast<unsigned long long>(tables.transient),
      static_cast<unsigned long long>(tables.missing), static_cast<unsigned long long>(total.misses_dropped));
  pass = pass && tables.found == tables.entries && tables.reached == tables.entries &&
         tables.wrong_bucket == 0 && tables.missing == 0;
  record("soak_calls main %u main_after_15s %u workers %llu", main.calls, main.calls_after_report_time,
         static_cast<unsigned long long>(total.calls));
  record("soak_result %s", pass ? "pass" : "fail");

  locks::destroy(&made_with_spin);
  locks::destroy(&made_plain);
}

}  // namespace soak

// Every game call goes through the game's own sites and entries, as in the single-facility
// scenarios, only all of them at once. Per worker operation: 30% a critical section, 30% a light
// critical section, 25% a heap operation, 12% a hashtable lookup, 3% a timed call. Counters guarded
// by a lock are plain memory changed with a read and a later write, so only the lock keeps them
// exact. Heap blocks carry payloads checked before every free and reallocation, and some are freed
// by another thread than the one that allocated them. Tables are filled by the main thread only, a
// new pair each time the last is full, and never freed, so a worker may read any of them.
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
#include "profiled_call_site.h"
#include "results.h"

namespace soak {
namespace {

using hashtables::Kind;

constexpr int lock_count = 3;
constexpr std::uint64_t hold_cycles = 200;  // inside each critical section, between read and write
constexpr std::size_t live_limit = 500;     // heap blocks a worker holds at most
constexpr std::size_t miss_limit = 1 << 16;
constexpr std::uint32_t table_entries = 4096;  // per table; many times the initial size, so tables grow
constexpr std::uint32_t inserts_per_frame = 16;
constexpr int max_rounds = 512;              // table pairs; the fill stops after the last
constexpr std::uint32_t main_call_us = 200;  // the main thread's timed call, once per frame
constexpr std::uint32_t worker_call_us = 5;
constexpr double profiler_report_after_ms = 15000;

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

// Every heap call is timed, in cycles. The heap's random state is the worker's one stream.
struct alignas(64) Worker : heap_workload::Blocks {
  Worker() : Blocks(0, heap_clock) {}
  int index = 0;
  Inbox* inbox = nullptr;
  std::uint64_t cs_ops = 0, lcs_ops = 0, lookups = 0, calls = 0;
  std::uint64_t cs_expected[lock_count] = {}, lcs_expected[lock_count] = {};
  std::vector<Miss> misses;
  std::uint64_t misses_dropped = 0;
};

std::vector<Worker*> workers;
std::atomic<bool> stop{false};
std::atomic<int> ready{0};
HANDLE go = nullptr;
thread_local Worker* current = nullptr;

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
  if (count == 1) {
    check_and_free(w, block);
    return;
  }
  const std::size_t to = (w.index + 1 + next_random(w.random) % (count - 1)) % count;
  Inbox& inbox = *workers[to]->inbox;
  EnterCriticalSection(&inbox.lock);
  inbox.blocks.push_back(block);
  LeaveCriticalSection(&inbox.lock);
}

void heap_operation(Worker& w) {
  if ((w.heap_calls & 63) == 0) drain_inbox(w, *w.inbox);
  const std::uint32_t choice = next_random(w.random) % 100;
  if (choice < 5 && !w.live.empty()) {
    reallocate_one(w);
  } else if (choice < 15 && !w.live.empty()) {
    hand_over(w);
  } else if (w.live.empty() || (w.live.size() < live_limit && (next_random(w.random) & 1))) {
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

DWORD WINAPI worker_main(void* argument) {
  Worker& w = *static_cast<Worker*>(argument);
  current = &w;
  ready.fetch_add(1, std::memory_order_release);
  WaitForSingleObject(go, INFINITE);
  while (!stop.load(std::memory_order_relaxed)) {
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
  drain_inbox(w, *w.inbox);
  free_live(w);
  return 0;
}

// --- the main thread's frames

struct MainWork {
  double start_ms = 0, end_ms = 0;
  int round = -1;
  std::uint32_t calls = 0, calls_after_report_time = 0;
};

bool frame_work(MainWork& main) {
  if (main.round >= 0) {
    Round& round = rounds[main.round];
    for (int kind = 0; kind < 2; ++kind) {
      for (std::uint32_t k = 0; k < inserts_per_frame && round.published[kind] < table_entries; ++k) {
        const std::uint32_t i = round.published[kind];
        round.entries[kind][i].key = key_of(kind, i);
        hashtables::insert(round.tables[kind], kind_of(kind), &round.entries[kind][i]);
        __atomic_store_n(&round.published[kind], i + 1, __ATOMIC_RELEASE);
      }
    }
    if (round.published[0] == table_entries && round.published[1] == table_entries &&
        main.round + 1 < max_rounds)
      start_round(++main.round);
  }
  profiled_call_site::call_timed_work(main_call_us);
  ++main.calls;
  const double now = game_clock::now_ms();
  if (now - main.start_ms >= profiler_report_after_ms) ++main.calls_after_report_time;
  return now < main.end_ms;
}

// --- the checks at the end

struct TableCheck {
  std::uint32_t tables = 0;
  std::uint64_t entries = 0, found = 0, reached = 0, wrong_bucket = 0, transient = 0, missing = 0;
};

TableCheck check_tables(int last_round) {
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
  for (Worker* w : workers) {
    for (const Miss& miss : w->misses) {
      hashtables::ReadCounts reads;
      if (hashtables::lookup(rounds[miss.round].tables[miss.kind], kind_of(miss.kind),
                             key_of(miss.kind, miss.index),
                             reads) == &rounds[miss.round].entries[miss.kind][miss.index])
        ++check.transient;  // the lookup raced a resize
      else
        ++check.missing;
    }
  }
  return check;
}

}  // namespace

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

  MainWork main;
  main.round = 0;
  main.start_ms = game_clock::now_ms();
  main.end_ms = main.start_ms + options.soak_seconds * 1000.0;
  Options frames = options;
  frames.lock_sites = true;
  SetEvent(go);
  frame_loop::run(frames, [&](int) { return frame_work(main); });
  stop.store(true, std::memory_order_relaxed);  // the join below orders everything after it
  if (!threads.empty() && WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE,
                                                 INFINITE) == WAIT_FAILED)
    fail("soak: waiting for the workers failed");
  const double seconds = (game_clock::now_ms() - main.start_ms) / 1000.0;
  for (HANDLE thread : threads) CloseHandle(thread);
  CloseHandle(go);

  // Blocks handed over after their receiver had finished.
  Worker rest;
  for (Worker* w : workers) drain_inbox(rest, *w->inbox);

  std::uint64_t cs_ops = 0, lcs_ops = 0, heap_ops = rest.heap_calls, lookups = 0, calls = 0, cycles_sum = 0,
                dropped = 0;
  std::uint32_t corrupt = rest.corrupt, misaligned = 0, failed = 0;
  std::uint64_t cs_expected[lock_count] = {}, lcs_expected[lock_count] = {};
  for (Worker* w : workers) {
    cs_ops += w->cs_ops;
    lcs_ops += w->lcs_ops;
    heap_ops += w->heap_calls;
    lookups += w->lookups;
    calls += w->calls;
    cycles_sum += w->timed;
    dropped += w->misses_dropped;
    corrupt += w->corrupt;
    misaligned += w->misaligned;
    failed += w->failed;
    for (int k = 0; k < lock_count; ++k) {
      cs_expected[k] += w->cs_expected[k];
      lcs_expected[k] += w->lcs_expected[k];
    }
  }
  cycles_sum += rest.timed;
  const int frames_run = main.calls;
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  // Result ignored on purpose: on failure the counters stay 0 and the record says so.
  GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
  record(
      "soak seconds %.1f threads %d frames %d cs %llu lcs %llu heap %llu lookups %llu calls %llu "
      "peak_working_set_kb %lu",
      seconds, options.soak_workers + 1, frames_run, static_cast<unsigned long long>(cs_ops),
      static_cast<unsigned long long>(lcs_ops), static_cast<unsigned long long>(heap_ops),
      static_cast<unsigned long long>(lookups), static_cast<unsigned long long>(calls + main.calls),
      static_cast<unsigned long>(memory.PeakWorkingSetSize / 1024));
  bool pass = true;
  for (int k = 0; k < lock_count; ++k) {
    const bool exact = cs_expected[k] == critical[k].counter;
    pass = pass && exact;
    record("soak_lock %s %llu %llu %s", critical[k].name, static_cast<unsigned long long>(cs_expected[k]),
           static_cast<unsigned long long>(critical[k].counter), exact ? "exact" : "wrong");
  }
  for (int k = 0; k < lock_count; ++k) {
    const bool exact = lcs_expected[k] == light[k].counter;
    pass = pass && exact;
    record("soak_lock %s %llu %llu %s", light[k].name, static_cast<unsigned long long>(lcs_expected[k]),
           static_cast<unsigned long long>(light[k].counter), exact ? "exact" : "wrong");
  }
  record("soak_heap operations %llu corrupt %u misaligned %u failed %u cycles %llu",
         static_cast<unsigned long long>(heap_ops), corrupt, misaligned, failed,
         static_cast<unsigned long long>(cycles_sum));
  pass = pass && corrupt == 0 && misaligned == 0 && failed == 0;
  const TableCheck tables = check_tables(main.round);
  record(
      "soak_tables tables %u entries %llu found %llu reached %llu wrong_bucket %llu transient_misses %llu "
      "missing %llu misses_unchecked %llu",
      tables.tables, static_cast<unsigned long long>(tables.entries),
      static_cast<unsigned long long>(tables.found), static_cast<unsigned long long>(tables.reached),
      static_cast<unsigned long long>(tables.wrong_bucket), static_cast<unsigned long long>(tables.transient),
      static_cast<unsigned long long>(tables.missing), static_cast<unsigned long long>(dropped));
  pass = pass && tables.found == tables.entries && tables.reached == tables.entries &&
         tables.wrong_bucket == 0 && tables.missing == 0;
  record("soak_calls main %u main_after_15s %u workers %llu", main.calls, main.calls_after_report_time,
         static_cast<unsigned long long>(calls));
  record("soak_result %s", pass ? "pass" : "fail");

  locks::destroy(&made_with_spin);
  locks::destroy(&made_plain);
}

}  // namespace soak

// The lock scenario's threads and figures. Waits are timed with the cycle counter around the
// game's enter call and converted with a rate measured against the performance counter over the
// run. The counters are plain memory: only the lock keeps their increments exact.
#include "lock_stress.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "locks.h"
#include "results.h"

namespace lock_stress {
namespace {

// Raw time-stamp counter, read around the enter call because it costs far less than a performance
// counter query. Its values are ticks of unknown length until measure_ticks_per_ns gives the rate.
std::uint64_t cycles() {
  return __builtin_ia32_rdtsc();
}

double seconds_now() {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Cycle-counter ticks per nanosecond, measured over about 20 ms.
double measure_ticks_per_ns() {
  // Both clocks are read at the start and again after the spin, and their quotient is the rate.
  // For example, 60,000,000 ticks over 0.02 s is 60e6 / (0.02 * 1e9) = 3 ticks per ns.
  const double start_s = seconds_now();
  const std::uint64_t start = cycles();
  while (seconds_now() - start_s < 0.02) {
  }
  return static_cast<double>(cycles() - start) / ((seconds_now() - start_s) * 1e9);
}

// Busy-waits instead of sleeping, so a hold or gap well below a scheduler tick keeps its length.
// With 0 ticks the loop body never runs.
void spin_for(std::uint64_t ticks) {
  const std::uint64_t start = cycles();
  while (cycles() - start < ticks) __builtin_ia32_pause();
}

struct SharedLock {
  const char* name;
  CRITICAL_SECTION* cs;
  // Guarded by cs alone. Volatile makes the compiler perform each read and write but gives no
  // atomicity, so an increment made without exclusion can be lost and show up in the final
  // comparison.
  volatile std::uint32_t counter;
};

constexpr int max_locks = 3;

struct Scenario {
  SharedLock locks[max_locks];
  int lock_count;
  bool mixed;  // recursion and try-enter mixed in
  std::uint64_t hold_ticks, gap_ticks;
  int iterations;              // per thread, when deadline is 0
  std::uint64_t deadline = 0;  // cycle counter value at which time-based runs end
  HANDLE go;
  volatile LONG ready = 0;  // workers waiting for go; the run starts when all of them are
};

struct ThreadState {
  Scenario* scenario;
  bool main;
  std::uint64_t rng;
  std::uint32_t acquisitions = 0;
  // Increments this thread made under each lock. Only the owning thread writes it, so it needs no
  // lock, and the sum over all threads is what the shared counter must equal.
  std::uint32_t expected[max_locks] = {};
  std::vector<std::uint32_t> waits;  // ticks, one per acquisition
};

// The state must never be 0, because the shifts would keep it there. run_scenario seeds with a
// non-zero product for each thread index.
std::uint32_t next_random(std::uint64_t& state) {
  // xorshift64*: a fixed sequence per thread, seeded by its index
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return static_cast<std::uint32_t>((state * 0x2545F4914F6CDD1Dull) >> 32);
}

void bump(ThreadState& thread, int index, std::uint64_t hold_ticks) {
  SharedLock& lock = thread.scenario->locks[index];
  // The read and the write are split by the hold time to widen the window for a lost update. If
  // two threads were inside together, both could read 5 and both write 6: expected grows by 2, the
  // counter by 1, and the lock is reported as wrong.
  const std::uint32_t seen = lock.counter;
  spin_for(hold_ticks);
  lock.counter = seen + 1;
  ++thread.expected[index];
}

void one_acquisition(ThreadState& thread) {
  Scenario& s = *thread.scenario;
  // With a single lock no random number is drawn; otherwise each acquisition picks one of the
  // locks anew.
  const int index = s.lock_count == 1 ? 0 : static_cast<int>(next_random(thread.rng) % s.lock_count);
  CRITICAL_SECTION* cs = s.locks[index].cs;
  const std::uint64_t start = cycles();
  locks::enter(cs);
  const std::uint64_t waited = cycles() - start;
  // Only this outer enter is timed and counted as an acquisition. The recursive and try-enter
  // entries below add to the counters but not to the waits, so in a mixed run the lock counts
  // exceed the acquisitions. A wait too long for 32 bits is stored as the largest value.
  thread.waits.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(waited, 0xFFFFFFFFu)));
  bump(thread, index, s.hold_ticks);
  if (s.mixed) {
    // One acquisition in eight on average recurses and one in eight tries a second lock; the other
    // six do neither.
    const std::uint32_t choice = next_random(thread.rng) % 8;
    if (choice == 0) {
      locks::enter(cs);  // recursion
      bump(thread, index, 0);
      locks::leave(cs);
    } else if (choice == 1) {
      const int other = (index + 1) % s.lock_count;
      // Taking a second lock while holding the first must not block: threads holding locks 0, 1
      // and 2 and each waiting for the next would deadlock. A failed try changes no counter and no
      // expected figure, so the totals still match.
      if (locks::try_enter(s.locks[other].cs)) {
        bump(thread, other, 0);
        locks::leave(s.locks[other].cs);
      }
    }
  }
  locks::leave(cs);
  ++thread.acquisitions;
  spin_for(s.gap_ticks);
}

void run_body(ThreadState& thread) {
  const Scenario& s = *thread.scenario;
  // The deadline is tested only between acquisitions, so the last one may finish after it.
  if (s.deadline) {
    while (cycles() < s.deadline) one_acquisition(thread);
  } else {
    for (int i = 0; i < s.iterations; ++i) one_acquisition(thread);
  }
}

DWORD WINAPI worker_main(void* parameter) {
  ThreadState& thread = *static_cast<ThreadState*>(parameter);
  // Announced before the wait, so run_scenario can tell that the thread is really running and not
  // merely created.
  InterlockedIncrement(&thread.scenario->ready);
  WaitForSingleObject(thread.scenario->go, INFINITE);
  run_body(thread);
  return 0;
}

double percentile(const std::vector<std::uint32_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  // The index is truncated and capped at the last element: of 10 waits, 0.5 gives index 5, the
  // sixth smallest, and of 4 waits, 0.999 gives index 3, the longest.
  const std::size_t at = std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * sorted.size()));
  return sorted[at];
}

double mean(const std::vector<std::uint32_t>& values) {
  return values.empty()
             ? 0
             : std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// Takes its own copy because it sorts. Callers that no longer need their vector move it in.
void record_waits(const char* group, std::vector<std::uint32_t> waits, double ticks_per_us) {
  std::sort(waits.begin(), waits.end());
  record("lock_wait %s %zu %.3f %.3f %.3f %.3f %.3f", group, waits.size(),
         percentile(waits, 0.5) / ticks_per_us, percentile(waits, 0.99) / ticks_per_us,
         percentile(waits, 0.999) / ticks_per_us, (waits.empty() ? 0 : waits.back()) / ticks_per_us,
         mean(waits) / ticks_per_us);
}

// The main thread alone: pairs of enter and leave on an idle lock, in rounds; the median round.
void measure_uncontended(CRITICAL_SECTION* cs, int pairs) {
  std::vector<double> rounds;
  // With seven rounds the median is index 3 after sorting, so a few rounds disturbed by other
  // threads do not shift the figure.
  for (int round = 0; round < 7; ++round) {
    const double start = seconds_now();
    for (int i = 0; i < pairs; ++i) {
      locks::enter(cs);
      locks::leave(cs);
    }
    rounds.push_back((seconds_now() - start) * 1e9 / pairs);
  }
  std::sort(rounds.begin(), rounds.end());
  record("lock_uncontended %d %.2f", pairs, rounds[rounds.size() / 2]);
}

void run_scenario(const Options& options, Scenario& scenario, double ticks_per_ns) {
  const int threads = options.lock_workers + 1;
  // Sized once and never resized, since the workers keep pointers to its elements.
  std::vector<ThreadState> states(threads);
  for (int i = 0; i < threads; ++i) {
    states[i].scenario = &scenario;
    states[i].main = i == 0;
    states[i].rng = 0x9E3779B97F4A7C15ull * (i + 1);
    // The push_back in one_acquisition happens with the lock held; reserving here keeps it from
    // allocating there, which would lengthen the hold, until the reserved entries are used up.
    states[i].waits.reserve(options.lock_duration_ms ? 1 << 20 : options.lock_iterations);
  }
  std::vector<HANDLE> workers;
  for (int i = 1; i < threads; ++i)
    workers.push_back(CreateThread(nullptr, 0, &worker_main, &states[i], 0, nullptr));
  // A new thread may take a while to run at all; the run starts once every worker waits for it.
  while (InterlockedCompareExchange(&scenario.ready, 0, 0) < threads - 1) Sleep(1);
  const double start = seconds_now();
  if (options.lock_duration_ms)
    scenario.deadline = cycles() + static_cast<std::uint64_t>(options.lock_duration_ms * 1e6 * ticks_per_ns);
  // The deadline has to be stored before this, because the released workers read it without any
  // lock.
  SetEvent(scenario.go);
  // The main thread is a contender like the others and uses states[0].
  run_body(states[0]);
  for (HANDLE worker : workers) {
    // Counters, tallies and wait vectors are read below without a lock, which is valid only once
    // every worker has ended.
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
  }
  const double elapsed_ms = (seconds_now() - start) * 1000.0;

  std::uint64_t total = 0;
  std::uint32_t fewest = 0xFFFFFFFFu, most = 0;
  for (const ThreadState& state : states) {
    total += state.acquisitions;
    fewest = std::min(fewest, state.acquisitions);
    most = std::max(most, state.acquisitions);
  }
  // The last figure is the fewest acquisitions of a thread over the most: 900 against 1000 gives
  // 0.9000, and a run without acquisitions gives 0.
  record("lock_stress %d %.3f %llu %.3f %.4f", threads, elapsed_ms, static_cast<unsigned long long>(total),
         total / elapsed_ms, most ? static_cast<double>(fewest) / most : 0.0);
  for (int k = 0; k < scenario.lock_count; ++k) {
    std::uint64_t expected = 0;
    for (const ThreadState& state : states) expected += state.expected[k];
    const std::uint32_t actual = scenario.locks[k].counter;
    record("lock_count %s %llu %u %s", scenario.locks[k].name, static_cast<unsigned long long>(expected),
           actual, expected == actual ? "exact" : "wrong");
  }
  for (int i = 0; i < threads; ++i)
    record("lock_thread %d %s %u", i, i == 0 ? "main" : "worker", states[i].acquisitions);
  const double ticks_per_us = ticks_per_ns * 1000.0;
  std::vector<std::uint32_t> all, worker_waits;
  for (const ThreadState& state : states) {
    all.insert(all.end(), state.waits.begin(), state.waits.end());
    if (!state.main) worker_waits.insert(worker_waits.end(), state.waits.begin(), state.waits.end());
  }
  record_waits("all", std::move(all), ticks_per_us);
  record_waits("main", states[0].waits, ticks_per_us);
  record_waits("workers", std::move(worker_waits), ticks_per_us);
}

}  // namespace

void run(const Options& options) {
  // A negative worker count turns the scenario off, while 0 still runs it with the main thread
  // alone.
  if (options.lock_workers < 0 && options.lock_uncontended_pairs == 0) return;
  // Made after the plug-in has loaded, through the game's two creation sites.
  static CRITICAL_SECTION made_with_spin, made_plain;
  locks::create(&made_with_spin, 1000);
  locks::create(&made_plain);
  const double ticks_per_ns = measure_ticks_per_ns();
  if (options.lock_uncontended_pairs > 0)
    measure_uncontended(&made_with_spin, options.lock_uncontended_pairs);
  if (options.lock_workers >= 0) {
    Scenario scenario{};
    if (options.lock_single) {
      scenario.locks[0] = {"made_with_spin", &made_with_spin, 0};
      scenario.lock_count = 1;
    } else {
      // This lock belongs to locks.cpp, which deletes it in locks::stop, so it is not destroyed
      // here.
      scenario.locks[0] = {"early_1000", &locks::early_lock(0), 0};
      scenario.locks[1] = {"made_with_spin", &made_with_spin, 0};
      scenario.locks[2] = {"made_plain", &made_plain, 0};
      scenario.lock_count = 3;
    }
    // The mix needs at least two locks: with one, the neighbour tried in one_acquisition would be
    // the lock already held.
    scenario.mixed = !options.lock_single;
    scenario.hold_ticks = static_cast<std::uint64_t>(options.lock_hold_ns * ticks_per_ns);
    scenario.gap_ticks = static_cast<std::uint64_t>(options.lock_gap_ns * ticks_per_ns);
    scenario.iterations = options.lock_iterations;
    // Manual reset, so a single SetEvent releases all workers; an auto-reset event would wake just
    // one and leave the others waiting.
    scenario.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    run_scenario(options, scenario, ticks_per_ns);
    CloseHandle(scenario.go);
  }
  locks::record_state("made_with_spin", made_with_spin);
  locks::record_state("made_plain", made_plain);
  locks::destroy(&made_with_spin);
  locks::destroy(&made_plain);
}

}  // namespace lock_stress

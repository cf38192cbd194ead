// The light critical section scenarios. Sections run through the in-image sites, so the plug-in
// sees the game's return addresses; all checks are made inside the sections, by the double, from
// what the game's record shows. Times are cycle-counter readings scaled by a calibration.
#include "lcs_stress.h"

#include <windows.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "light_critical_section.h"
#include "results.h"

namespace lcs_stress {
namespace {

// A permanent tag written into the owner word by a lock table of the plug-in's (full hooks).
constexpr std::uint32_t tag_first = 0x76421000, tag_count = 32768;
constexpr std::int32_t suppressed_count = 4096;

struct SharedLock {
  const char* name;
  light_cs::Record* record;
  // Changed only inside the section with a plain read and write: a lost update shows a second
  // thread inside.
  volatile std::uint32_t counter = 0;
  // The marker of the thread inside (0: none), exchanged at the outermost entry and exit. A
  // previous value that is not the expected one is an exclusion violation.
  std::atomic<std::uint32_t> holder{0};
};

light_cs::Record pool_lock_a, pool_lock_b;
SharedLock shared_locks[] = {
    {"pool_a", &pool_lock_a}, {"pool_b", &pool_lock_b}, {"garbage_collector", nullptr}};
constexpr int lock_count = 3;

std::atomic<std::uint32_t> exclusion_violations{0}, owner_violations{0};
std::atomic<std::uint32_t> owners_thread_id{0}, owners_tag{0}, owners_other{0};

double ns_per_cycle = 1.0;

void calibrate() {
  LARGE_INTEGER frequency, start, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const std::uint64_t cycles_start = __rdtsc();
  do {
    QueryPerformanceCounter(&now);
  } while (now.QuadPart - start.QuadPart < frequency.QuadPart / 50);
  const double ns = 1e9 * double(now.QuadPart - start.QuadPart) / double(frequency.QuadPart);
  ns_per_cycle = ns / double(__rdtsc() - cycles_start);
}

void busy_ns(int ns) {
  if (ns <= 0) return;
  const std::uint64_t until = __rdtsc() + std::uint64_t(ns / ns_per_cycle);
  while (__rdtsc() < until) asm volatile("pause");
}

struct Worker {
  int index = 0;
  std::uint32_t marker = 0;  // index + 1
  std::uint32_t thread_id = 0;
  int iterations = 0;
  int section_ns = 0;
  const std::atomic<bool>* stop = nullptr;  // bench: run until set
  int depth = 0;
  bool recurse = false;
  std::uint64_t entered_at = 0;
  std::uint32_t acquisitions = 0, recursive = 0;
  std::uint32_t tally[lock_count] = {};
  std::vector<std::uint32_t> waits_ns;
};

thread_local Worker* current_worker = nullptr;

int lock_index(light_cs::Record* record) {
  for (int i = 0; i < lock_count; ++i)
    if (shared_locks[i].record == record) return i;
  return 0;
}

void classify_owner(std::uint32_t owner, const Worker& worker) {
  if (owner == worker.thread_id)
    owners_thread_id.fetch_add(1, std::memory_order_relaxed);
  else if (owner - tag_first < tag_count)
    owners_tag.fetch_add(1, std::memory_order_relaxed);
  else
    owners_other.fetch_add(1, std::memory_order_relaxed);
}

void __cdecl section_work(light_cs::Record* lock) {
  Worker& worker = *current_worker;
  SharedLock& shared = shared_locks[lock_index(lock)];
  const std::uint32_t owner = lock->owner;
  const std::int32_t count = lock->count;
  const bool outermost = worker.depth == 0;
  if (outermost) {
    worker.waits_ns.push_back(
        std::uint32_t(std::min<double>((__rdtsc() - worker.entered_at) * ns_per_cycle, 4e9)));
    if (shared.holder.exchange(worker.marker, std::memory_order_acq_rel) != 0)
      exclusion_violations.fetch_add(1, std::memory_order_relaxed);
    classify_owner(owner, worker);
    ++worker.acquisitions;
  }
  // Inside the section the owner word is set and the count is the depth, unless suppressed.
  if (owner == 0 || (count < suppressed_count && count != worker.depth + 1))
    owner_violations.fetch_add(1, std::memory_order_relaxed);
  ++worker.depth;
  shared.counter = shared.counter + 1;
  ++worker.tally[&shared - shared_locks];
  busy_ns(worker.section_ns);
  if (outermost && worker.recurse) {
    ++worker.recursive;
    light_cs::run_site(light_cs::Site::other, lock, section_work);
  }
  if (lock->owner != owner) owner_violations.fetch_add(1, std::memory_order_relaxed);
  --worker.depth;
  if (outermost && shared.holder.exchange(0, std::memory_order_acq_rel) != worker.marker)
    exclusion_violations.fetch_add(1, std::memory_order_relaxed);
}

std::atomic<int> workers_ready{0};

// The opening of a stress run: the main thread holds the garbage collector's lock while the
// others are let go, for long enough that some of them start by waiting on it.
constexpr int opening_hold_ms = 30;
std::atomic<bool> go{false};

void __cdecl opening_hold(light_cs::Record* lock) {
  go.store(true, std::memory_order_release);
  Sleep(opening_hold_ms);
  section_work(lock);
}

void stress_loop(Worker& worker) {
  std::mt19937 random(1234u + worker.index);
  worker.entered_at = __rdtsc();
  light_cs::run_site(light_cs::Site::other, shared_locks[2].record,
                     worker.index == 0 ? opening_hold : section_work);
  for (int i = 0; i < worker.iterations; ++i) {
    const int lock = int(random() % lock_count);
    worker.recurse = random() % 8 == 0;
    const light_cs::Site site = lock == 2      ? light_cs::Site::other
                                : random() % 2 ? light_cs::Site::memory_pool
                                               : light_cs::Site::memory_pool2;
    worker.entered_at = __rdtsc();
    light_cs::run_site(site, shared_locks[lock].record, section_work);
  }
}

void bench_loop(Worker& worker) {
  light_cs::Record* lock = shared_locks[2].record;
  while (!worker.stop->load(std::memory_order_relaxed)) {
    worker.entered_at = __rdtsc();
    light_cs::run_site(light_cs::Site::other, lock, section_work);
  }
}

void run_worker(Worker& worker, void (*loop)(Worker&)) {
  current_worker = &worker;
  worker.thread_id = GetCurrentThreadId();
  workers_ready.fetch_add(1, std::memory_order_acq_rel);
  while (!go.load(std::memory_order_acquire)) Sleep(0);
  loop(worker);
}

struct ThreadStart {
  Worker* worker;
  void (*loop)(Worker&);
};

DWORD WINAPI thread_main(void* parameter) {
  const ThreadStart start = *static_cast<ThreadStart*>(parameter);
  run_worker(*start.worker, start.loop);
  return 0;
}

// Runs worker 0 on the calling (main) thread and the others on threads of their own; returns when
// all are done, with the seconds from the moment every worker was running to the last one's end.
// hold_ms > 0: the run is stopped after that long.
double run_workers(std::vector<Worker>& workers, void (*loop)(Worker&), std::atomic<bool>& stop,
                   int hold_ms) {
  std::vector<ThreadStart> starts(workers.size());
  std::vector<HANDLE> handles;
  workers_ready.store(0, std::memory_order_relaxed);
  go.store(false, std::memory_order_relaxed);
  for (std::size_t i = 1; i < workers.size(); ++i) {
    starts[i] = {&workers[i], loop};
    // A small stack reservation, so that a few hundred threads fit in the 32-bit address space.
    HANDLE handle =
        CreateThread(nullptr, 64 * 1024, thread_main, &starts[i], STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!handle) fail("lcs_stress: cannot create thread %u (error %lu)", unsigned(i), GetLastError());
    handles.push_back(handle);
  }
  current_worker = &workers[0];
  workers[0].thread_id = GetCurrentThreadId();
  while (workers_ready.load(std::memory_order_acquire) < int(workers.size()) - 1) Sleep(1);
  const std::uint64_t started = __rdtsc();
  // The stress loop lets the others go from inside its opening section.
  if (loop != stress_loop) go.store(true, std::memory_order_release);
  if (hold_ms > 0) {
    // The main thread works too; a helper thread would be one more contender, so the stop is
    // timed from the main thread's own loop.
    const std::uint64_t until = __rdtsc() + std::uint64_t(hold_ms * 1e6 / ns_per_cycle);
    Worker& main_worker = workers[0];
    light_cs::Record* lock = shared_locks[2].record;
    while (__rdtsc() < until) {
      main_worker.entered_at = __rdtsc();
      light_cs::run_site(light_cs::Site::other, lock, section_work);
    }
    stop.store(true, std::memory_order_relaxed);
  } else {
    loop(workers[0]);
  }
  for (HANDLE handle : handles) {
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
  }
  current_worker = nullptr;
  return double(__rdtsc() - started) * ns_per_cycle * 1e-9;
}

std::uint32_t percentile(std::vector<std::uint32_t> values, double fraction) {
  if (values.empty()) return 0;
  const std::size_t at = std::min(values.size() - 1, std::size_t(fraction * double(values.size())));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

double mean(const std::vector<std::uint32_t>& values) {
  return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}

std::vector<Worker> make_workers(int threads, int iterations, int section_ns, const std::atomic<bool>* stop) {
  std::vector<Worker> workers(threads);
  for (int i = 0; i < threads; ++i) {
    workers[i].index = i;
    workers[i].marker = std::uint32_t(i) + 1;
    workers[i].iterations = iterations;
    workers[i].section_ns = section_ns;
    workers[i].stop = stop;
    workers[i].waits_ns.reserve(iterations > 0 ? iterations : 1 << 16);
  }
  return workers;
}

void reset_checks() {
  for (SharedLock& lock : shared_locks) {
    lock.counter = 0;
    lock.holder.store(0, std::memory_order_relaxed);
  }
  shared_locks[2].record = &light_cs::garbage_collector_lock();
  for (auto* counter :
       {&exclusion_violations, &owner_violations, &owners_thread_id, &owners_tag, &owners_other})
    counter->store(0, std::memory_order_relaxed);
}

}  // namespace

void run_stress(int threads, int iterations) {
  calibrate();
  reset_checks();
  std::atomic<bool> unused_stop{false};
  std::vector<Worker> workers = make_workers(threads, iterations, 0, &unused_stop);
  run_workers(workers, stress_loop, unused_stop, 0);

  record("lcs_stress threads %d iterations %d", threads, iterations);
  for (int l = 0; l < lock_count; ++l) {
    std::uint32_t expected = 0;
    for (const Worker& worker : workers) expected += worker.tally[l];
    const light_cs::Record& lock = *shared_locks[l].record;
    record("lcs_lock %s %u %u %x %d", shared_locks[l].name, expected, unsigned(shared_locks[l].counter),
           unsigned(lock.owner), int(lock.count));
  }
  for (const Worker& worker : workers)
    record("lcs_thread %d %u %u %u %u", worker.index, worker.acquisitions, worker.recursive,
           percentile(worker.waits_ns, 0.99) / 1000, percentile(worker.waits_ns, 1.0) / 1000);
  record("lcs_owner thread_id %u other %u tag %u", unsigned(owners_thread_id), unsigned(owners_other),
         unsigned(owners_tag));
  record("lcs_violations exclusion %u owner %u", unsigned(exclusion_violations), unsigned(owner_violations));
}

void run_bench(int threads, int ms, int section_ns) {
  calibrate();
  reset_checks();
  light_cs::Record* lock = shared_locks[2].record;
  if (threads <= 1) {
    // Uncontended pairs: warm up, then the best of rounds of a fixed number through the site with
    // no work. The rounds are spread out (the thread may move between processors whose speed
    // differs on a shared machine), and the best is the cost of the code itself.
    for (int i = 0; i < 10000; ++i) light_cs::run_site(light_cs::Site::other, lock, nullptr);
    double best = 1e30;
    for (int round = 0; round < 20; ++round) {
      Sleep(1);
      const int pairs = 100000;
      const std::uint64_t start = __rdtsc();
      for (int i = 0; i < pairs; ++i) light_cs::run_site(light_cs::Site::other, lock, nullptr);
      best = std::min(best, double(__rdtsc() - start) * ns_per_cycle / pairs);
    }
    record("lcs_bench threads 1 uncontended_ns %.1f", best);
    return;
  }
  std::atomic<bool> stop{false};
  std::vector<Worker> workers = make_workers(threads, 0, section_ns, &stop);
  const double seconds = run_workers(workers, bench_loop, stop, ms);
  std::uint32_t total = 0, fewest = ~0u, most = 0;
  std::vector<std::uint32_t> all_waits;
  for (const Worker& worker : workers) {
    total += worker.acquisitions;
    fewest = std::min(fewest, worker.acquisitions);
    most = std::max(most, worker.acquisitions);
    all_waits.insert(all_waits.end(), worker.waits_ns.begin(), worker.waits_ns.end());
  }
  std::string per_thread;
  for (const Worker& worker : workers)
    per_thread += (per_thread.empty() ? "" : ",") + std::to_string(worker.acquisitions);
  record(
      "lcs_bench threads %d section_ns %d throughput %.0f fairness %.3f mean_us %.1f p99_us %.1f "
      "p999_us %.1f max_us %.1f main_p99_us %.1f exclusion %u counter %u expected %u acquisitions %s",
      threads, section_ns, total / seconds, most ? double(fewest) / most : 0.0, mean(all_waits) / 1000.0,
      percentile(all_waits, 0.99) / 1000.0, percentile(all_waits, 0.999) / 1000.0,
      percentile(all_waits, 1.0) / 1000.0, percentile(workers[0].waits_ns, 0.99) / 1000.0,
      unsigned(exclusion_violations), unsigned(shared_locks[2].counter), total, per_thread.c_str());
}

}  // namespace lcs_stress

// Each thread keeps its own live blocks (a random walk between 0 and live_limit) and an inbox that
// other threads hand blocks to. Per operation: 2% reallocate, 5% hand a block to another thread,
// the rest allocate or free; sizes 60% 8-64 bytes, 30% 65-512, 9% 513-2048, 1% 2049-16384. Time
// spent in operations on blocks above 2048 bytes is measured apart (the share served by fallbacks).
#include "heap_stress.h"

#include <windows.h>

#include <psapi.h>

#include <cstdint>
#include <vector>

#include "heap_workload.h"
#include "results.h"

namespace heap_stress {
namespace {

constexpr std::size_t live_limit = 2000;
constexpr std::uint32_t large_threshold = 2048;

using heap_workload::allocate_one;
using heap_workload::Block;
using heap_workload::check_and_free;
using heap_workload::drain_inbox;
using heap_workload::free_live;
using heap_workload::Inbox;
using heap_workload::next_random;
using heap_workload::reallocate_one;
using heap_workload::take_random;

std::int64_t now_ticks() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// Heap calls on blocks above the threshold are timed apart.
struct Worker : heap_workload::Blocks {
  Worker() : Blocks(large_threshold, now_ticks) {}
  int index = 0;
  int operations = 0;
  std::int64_t busy_ticks = 0;
};

std::vector<Inbox*> inboxes;
std::vector<Worker*> workers;

void hand_over(Worker& w, int thread_count) {
  const Block block = take_random(w);
  if (thread_count == 1) {
    check_and_free(w, block);
    return;
  }
  const int to = (w.index + 1 + static_cast<int>(next_random(w.random) % (thread_count - 1))) % thread_count;
  Inbox& inbox = *inboxes[to];
  EnterCriticalSection(&inbox.lock);
  inbox.blocks.push_back(block);
  LeaveCriticalSection(&inbox.lock);
}

DWORD WINAPI work(void* argument) {
  Worker& w = *static_cast<Worker*>(argument);
  const int thread_count = static_cast<int>(workers.size());
  const std::int64_t start = now_ticks();
  for (int op = 0; op < w.operations; ++op) {
    if ((op & 63) == 0) drain_inbox(w, *inboxes[w.index]);
    const std::uint32_t choice = next_random(w.random) % 100;
    if (choice < 2 && !w.live.empty()) {
      reallocate_one(w);
    } else if (choice < 7 && !w.live.empty()) {
      hand_over(w, thread_count);
    } else if (w.live.empty() || (w.live.size() < live_limit && (next_random(w.random) & 1))) {
      allocate_one(w);
    } else {
      check_and_free(w, take_random(w));
    }
  }
  free_live(w);
  w.busy_ticks = now_ticks() - start;
  return 0;
}

}  // namespace

void run(const Options& options) {
  const int thread_count = options.heap_stress_threads;
  for (int i = 0; i < thread_count; ++i) {
    inboxes.push_back(new Inbox);
    // Result ignored on purpose: it cannot fail on the systems the game supports.
    InitializeCriticalSectionAndSpinCount(&inboxes.back()->lock, 4000);
    Worker* w = new Worker;
    w->index = i;
    w->operations = options.heap_stress_operations;
    w->random = (options.seed * 2654435761u) ^ (0x9E3779B9u * (i + 1)) | 1;
    w->live.reserve(live_limit + 1);
    workers.push_back(w);
  }
  std::vector<HANDLE> threads;
  const std::int64_t start = now_ticks();
  for (Worker* w : workers) {
    HANDLE thread = CreateThread(nullptr, 0, work, w, 0, nullptr);
    if (!thread) fail("heap_stress: CreateThread failed");
    threads.push_back(thread);
  }
  if (WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE) ==
      WAIT_FAILED)
    fail("heap_stress: waiting for the threads failed");
  const std::int64_t end = now_ticks();
  // Blocks handed over after their receiver finished: the main thread frees them.
  Worker rest;
  for (int i = 0; i < thread_count; ++i) drain_inbox(rest, *inboxes[i]);
  std::uint64_t calls = rest.heap_calls;
  std::uint32_t corrupt = rest.corrupt, misaligned = 0, failed = 0;
  std::int64_t large = rest.timed, busy = 0;
  for (Worker* w : workers) {
    calls += w->heap_calls;
    corrupt += w->corrupt;
    misaligned += w->misaligned;
    failed += w->failed;
    large += w->timed;
    busy += w->busy_ticks;
  }
  for (HANDLE thread : threads) CloseHandle(thread);  // result ignored: the handles are the double's own
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const double seconds = static_cast<double>(end - start) / frequency.QuadPart;
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  // Result ignored on purpose: on failure the counters stay 0 and the record says so.
  GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
  record(
      "heap_stress threads %d operations %llu corrupt %u misaligned %u failed %u seconds %.3f ops_per_second "
      "%.0f "
      "peak_working_set_kb %lu peak_private_kb %lu large_share %.3f",
      thread_count, static_cast<unsigned long long>(calls), corrupt, misaligned, failed, seconds,
      calls / (seconds > 0 ? seconds : 1e-9), static_cast<unsigned long>(memory.PeakWorkingSetSize / 1024),
      static_cast<unsigned long>(memory.PeakPagefileUsage / 1024),
      busy > 0 ? static_cast<double>(large) / static_cast<double>(busy) : 0.0);
}

}  // namespace heap_stress

// Each thread first allocates live_blocks blocks; once every thread holds its own, the measured part
// starts. Per operation: 2% reallocate a random live block; the rest free a random live block (5% of
// them handed to another thread's inbox, which frees it) and allocate its replacement. Sizes 60%
// 8-64 bytes, 30% 65-512, 9% 513-2048, 1% 2049-16384. Time spent in calls on blocks above 2048 bytes
// is measured apart.
#include "heap_stress.h"

#include <windows.h>

#include <psapi.h>

#include <cstdint>
#include <vector>

#include "cpu_clock.h"
#include "heap_workload.h"
#include "results.h"

namespace heap_stress {
namespace {

constexpr std::size_t live_blocks = 4096;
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
  // The measured part: when it ended, the thread's CPU time in it, and the calls and large-block
  // ticks it made.
  std::int64_t finished = 0;
  double cpu_ms = 0;
  std::uint64_t measured_calls = 0;
  std::int64_t measured_large = 0;
};

std::vector<Inbox*> inboxes;
std::vector<Worker*> workers;
// Every thread holds its live blocks once filling reaches 0; then measured is set.
LONG filling = 0;
HANDLE measured = nullptr;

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
  while (w.live.size() < live_blocks && w.failed == 0) allocate_one(w);
  if (InterlockedDecrement(&filling) == 0) SetEvent(measured);
  WaitForSingleObject(measured, INFINITE);
  const double cpu_start = cpu_clock::available() ? cpu_clock::now_ms() : 0;
  w.heap_calls = 0;
  w.timed = 0;
  for (int op = 0; op < w.operations; ++op) {
    if ((op & 63) == 0) drain_inbox(w, *inboxes[w.index]);
    if (next_random(w.random) % 100 < 2 && !w.live.empty()) {
      reallocate_one(w);
      continue;
    }
    if (!w.live.empty()) {
      if (next_random(w.random) % 100 < 5)
        hand_over(w, thread_count);
      else
        check_and_free(w, take_random(w));
    }
    allocate_one(w);
  }
  w.finished = now_ticks();
  if (cpu_clock::available()) w.cpu_ms = cpu_clock::now_ms() - cpu_start;
  w.measured_calls = w.heap_calls;
  w.measured_large = w.timed;
  free_live(w);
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
    w->live.reserve(live_blocks);
    workers.push_back(w);
  }
  filling = thread_count;
  measured = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!measured) fail("heap_stress: CreateEvent failed");
  std::vector<HANDLE> threads;
  for (Worker* w : workers) {
    HANDLE thread = CreateThread(nullptr, 0, work, w, 0, nullptr);
    if (!thread) fail("heap_stress: CreateThread failed");
    threads.push_back(thread);
  }
  WaitForSingleObject(measured, INFINITE);
  const std::int64_t start = now_ticks();
  if (WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE) ==
      WAIT_FAILED)
    fail("heap_stress: waiting for the threads failed");
  std::int64_t end = start;
  // Blocks handed over after their receiver finished: the main thread frees them.
  Worker rest;
  for (int i = 0; i < thread_count; ++i) drain_inbox(rest, *inboxes[i]);
  std::uint64_t calls = 0;
  std::uint32_t corrupt = rest.corrupt, misaligned = 0, failed = 0;
  std::int64_t large = 0, busy = 0;
  double cpu_ms = 0;
  for (Worker* w : workers) {
    calls += w->measured_calls;
    corrupt += w->corrupt;
    misaligned += w->misaligned;
    failed += w->failed;
    large += w->measured_large;
    busy += w->finished - start;
    cpu_ms += w->cpu_ms;
    if (w->finished > end) end = w->finished;
  }
  // Results ignored: the handles are the double's own.
  for (HANDLE thread : threads) CloseHandle(thread);
  CloseHandle(measured);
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
      "peak_working_set_kb %lu peak_private_kb %lu large_share %.3f cpu_seconds %.3f ops_per_cpu_second %.0f",
      thread_count, static_cast<unsigned long long>(calls), corrupt, misaligned, failed, seconds,
      calls / (seconds > 0 ? seconds : 1e-9), static_cast<unsigned long>(memory.PeakWorkingSetSize / 1024),
      static_cast<unsigned long>(memory.PeakPagefileUsage / 1024),
      busy > 0 ? static_cast<double>(large) / static_cast<double>(busy) : 0.0, cpu_ms / 1000,
      cpu_ms > 0 ? calls / (cpu_ms / 1000) : 0.0);
}

}  // namespace heap_stress

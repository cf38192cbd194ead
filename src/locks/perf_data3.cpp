// PerfData3's buffers and folds. A thread's own buffer is touched only by that thread; the shared
// buffer, the statistics and the summary time only under the profiling lock, a system critical
// section used through Vorlane's own imports (recursive: the summary is written inside the fold).
#include "locks/perf_data3.h"

#include <windows.h>

#include <mmsystem.h>

#include <cpuid.h>

#include <atomic>
#include <new>

#include "locks/per_thread.h"
#include "locks/wait_summary.h"
#include "log/messages.h"
#include "platform/startup.h"
#include "timing/clocks.h"

namespace {

constexpr std::uint32_t shared_fold_above = 1504;
constexpr std::uint32_t shared_capacity = shared_fold_above + wait_buffer_records;
constexpr std::uint32_t summary_interval_ms = 10000;

CRITICAL_SECTION profiling_lock;
// 0: not created, 1: being created by the thread that claimed it, 2: ready. Claimed and published
// by interlocked operations (full barriers), so it is created once and used only after creation.
volatile LONG profiling_lock_state = 0;

struct SharedWaitBuffer {
  std::uint32_t count = 0;
  WaitRecord records[shared_capacity];
};
SharedWaitBuffer shared_wait_buffer;
LockWaitStatsMap statistics;
std::uint32_t last_summary_time = 0;
// What finds no memory is dropped: a thread's buffer (its waits go unrecorded until one can be
// made), a record the statistics cannot take, a summary. Each is logged the first time.
std::atomic<bool> buffer_drop_noted{false};
std::atomic<bool> record_drop_noted{false};
std::atomic<bool> summary_drop_noted{false};

void create_profiling_lock_once() {
  if (InterlockedCompareExchange(&profiling_lock_state, 1, 0) == 0) {
    InitializeCriticalSectionAndSpinCount(&profiling_lock, 1000);
    InterlockedExchange(&profiling_lock_state, 2);
    return;
  }
  while (InterlockedCompareExchange(&profiling_lock_state, 2, 2) != 2) Sleep(0);
}

std::uint32_t ms_since_startup() {
  return timeGetTime() - startup_time_ms;
}

// The initial APIC identifier of the processor running this thread (CPUID leaf 1, EBX bits 24..31).
unsigned current_apic_id() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __get_cpuid(1, &eax, &ebx, &ecx, &edx);
  return ebx >> 24;
}

void move_to_shared_locked(WaitBuffer* buffer) {
  for (std::uint32_t i = 0; i < buffer->count; ++i)
    shared_wait_buffer.records[shared_wait_buffer.count++] = buffer->records[i];
  buffer->count = 0;
}

void move_to_shared_and_fold_when_nearly_full(WaitBuffer* buffer) {
  EnterCriticalSection(&profiling_lock);
  move_to_shared_locked(buffer);
  if (shared_wait_buffer.count > shared_fold_above) PerfData3::flush_shared_buffer();
  LeaveCriticalSection(&profiling_lock);
}

}  // namespace

void PerfData3::record_wait(std::uint32_t lock, std::uint32_t caller, std::uint64_t cycles,
                            std::int32_t contention) {
  PerThread* thread = PerThread::get();
  if (!thread->wait_buffer) {
    create_profiling_lock_once();
    // Without memory for a buffer the wait goes unrecorded; the next wait of the thread tries again.
    thread->wait_buffer = new (std::nothrow) WaitBuffer;
    if (!thread->wait_buffer) {
      if (first_time(buffer_drop_noted))
        log_message("PerfData3: out of memory for a wait buffer, a wait of thread serial# %d went unrecorded",
                    thread->serial);
      return;
    }
  }
  WaitBuffer* buffer = thread->wait_buffer;
  const std::uint32_t h = buffer->count++;
  buffer->records[h] = {lock, caller, cycles, thread->serial, static_cast<std::int8_t>(contention)};
  if (cycles >= long_wait_cycles) {
    log_message("time%8.2f:%2X:%d:%08X waited on CS %08x for%5.0f ms (init %d)", ms_since_startup() * 0.001,
                static_cast<unsigned>(thread->serial), static_cast<int>(current_apic_id()),
                static_cast<unsigned>(caller), static_cast<unsigned>(lock),
                static_cast<double>(cycles) * seconds_per_cycle() * 1000.0, contention);
    if (TryEnterCriticalSection(&profiling_lock)) {
      move_to_shared_locked(buffer);
      flush_shared_buffer();
      LeaveCriticalSection(&profiling_lock);
    }
  }
  // The count is back at 0 when the long-wait path above moved the records.
  if (buffer->count == wait_buffer_records) move_to_shared_and_fold_when_nearly_full(buffer);
}

// Runs with the loader lock held. Nothing that holds the profiling lock (or message_lock, which a
// fold's lines take) ever waits for the loader lock: under them run only copies, the C runtime's
// heap, the log file's writes and the cycle and millisecond clocks, never a library load or a
// thread's start or end. A thread that never recorded a wait takes no lock and allocates nothing.
void PerfData3::thread_ends() {
  const PerThread* thread = PerThread::existing();
  if (!thread || !thread->wait_buffer || thread->wait_buffer->count == 0) return;
  move_to_shared_and_fold_when_nearly_full(thread->wait_buffer);
}

void PerfData3::flush_shared_buffer() {
  const DWORD started = timeGetTime();
  for (std::uint32_t i = 0; i < shared_wait_buffer.count; ++i) {
    const WaitRecord& record = shared_wait_buffer.records[i];
    // Inside a game lock call nothing may throw: a record without memory for its lock or caller
    // is dropped (a new lock whose first record is dropped stays listed with no wait, score 0).
    try {
      LockWaitStats& stats = statistics[record.lock];
      stats.lock = record.lock;
      stats.add(record.caller, record.cycles, record.contention);
    } catch (const std::bad_alloc&) {
      if (first_time(record_drop_noted))
        log_message("PerfData3: out of memory, wait records dropped, the first of lock %08X",
                    static_cast<unsigned>(record.lock));
    }
  }
  shared_wait_buffer.count = 0;
  const std::uint32_t now = ms_since_startup();
  if (last_summary_time == 0 || now - last_summary_time > summary_interval_ms) {
    last_summary_time = now;
    print_summary();
  }
  const DWORD took = timeGetTime() - started;
  if (took > 1) log_message("PerfData3::flush_shared_buffer took %d ms", static_cast<int>(took));
}

void PerfData3::print_summary() {
  std::vector<std::string> lines;
  try {
    lines = summary_lines(statistics, ms_since_startup() / 1000, seconds_per_cycle(), &is_static_address);
  } catch (const std::bad_alloc&) {
    if (first_time(summary_drop_noted)) log_message("PerfData3: out of memory, a summary dropped");
    return;
  }
  for (const std::string& line : lines) log_message("%s", line.c_str());
}

const LockWaitStatsMap& PerfData3::folded_statistics() {
  return statistics;
}

// Pending values are taken and reset with exchanges; the totals and the clock's start move only
// under profile_lock, and the line is formatted and logged after the lock is left.
#include "heap/heap_profile.h"

#include <mmsystem.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "log/messages.h"

HeapProfile heap_profile;

namespace {

std::atomic<bool> report_drop_noted{false};

struct Scaled {
  std::int32_t value;
  char letter;
};

// Rows: below 1000, 10^6, 10^9, 10^12, otherwise; the last divisor differs for the two counts.
Scaled scale(std::uint64_t value, std::uint64_t last_divisor, char last_letter) {
  if (value < 1000ull) return {static_cast<std::int32_t>(value), ' '};
  if (value < 1000000ull) return {static_cast<std::int32_t>(value / 1000ull), 'k'};
  if (value < 1000000000ull) return {static_cast<std::int32_t>(value / 1000000ull), 'M'};
  if (value < 1000000000000ull) return {static_cast<std::int32_t>(value / 1000000000ull), 'B'};
  return {static_cast<std::int32_t>(value / last_divisor), last_letter};
}

}  // namespace

void initialize_heap_profile_lock() {
  // Result ignored on purpose: it cannot fail on the systems the game supports.
  InitializeCriticalSectionAndSpinCount(&heap_profile.profile_lock, 8000);
}

std::string format_memory_performance(std::uint64_t total_ops, std::uint64_t total_ticks,
                                      std::uint32_t worst_ticks, double cycles_per_ns) {
  const std::uint64_t cycles = total_ticks * 16;
  const Scaled ops = scale(total_ops, 1000000000ull, 'B');
  const Scaled ticks = scale(cycles, 1000000000000ull, 'T');
  const double worst_ms = worst_ticks * 16.0 / cycles_per_ns / 1e6;
  const double average_ns = static_cast<double>(cycles) / static_cast<double>(total_ops) / cycles_per_ns;
  char line[200];
  std::snprintf(line, sizeof line, "Memory Performance: %d %c ops, %d %c ticks, %.0f worst ms, %.0f avg ns",
                ops.value, ops.letter, ticks.value, ticks.letter, worst_ms, average_ns);
  return line;
}

void heap_profile_record(std::uint32_t start) {
  const std::uint32_t d = heap_ticks() - start;
  const std::uint32_t old = heap_profile.pending_ticks.fetch_add(d, std::memory_order_relaxed);
  std::uint32_t worst = heap_profile.worst_ticks.load(std::memory_order_relaxed);
  while (d >= worst && !heap_profile.worst_ticks.compare_exchange_weak(worst, d, std::memory_order_relaxed)) {
  }
  const std::int32_t n = heap_profile.pending_ops.fetch_add(1, std::memory_order_relaxed) + 1;
  if ((n & 0x1FFFF) == 0 || ((old + d) & 0xFE000000u) != 0) heap_profile_report();
}

void heap_profile_report() {
  const std::uint32_t t = heap_profile.pending_ticks.exchange(0, std::memory_order_relaxed);
  std::uint64_t n =
      static_cast<std::uint32_t>(heap_profile.pending_ops.exchange(0, std::memory_order_relaxed));
  EnterCriticalSection(&heap_profile.profile_lock);
  if (heap_profile.start_ms == 0) {
    n += 1;  // the operation that took pending_ops from -1 to 0
    heap_profile.start_ms = timeGetTime();
    heap_profile.start_cycles = read_cycle_counter();
  }
  const std::uint64_t old_total = heap_profile.total_ticks;
  heap_profile.total_ticks += t;
  heap_profile.total_ops += n;
  const std::uint64_t total_ticks = heap_profile.total_ticks;
  const std::uint64_t total_ops = heap_profile.total_ops;
  const std::uint32_t start_ms = heap_profile.start_ms;
  const std::uint64_t start_cycles = heap_profile.start_cycles;
  LeaveCriticalSection(&heap_profile.profile_lock);

  if ((old_total >> 24) == (total_ticks >> 24) || total_ops == 0) return;
  const double rate = static_cast<double>(static_cast<std::int64_t>(read_cycle_counter() - start_cycles)) /
                      (static_cast<std::uint32_t>(timeGetTime() - start_ms) + 0.5) / 1e6;
  // Inside a game heap call nothing may throw: without memory for the line, the report is skipped.
  try {
    const std::string line = format_memory_performance(
        total_ops, total_ticks, heap_profile.worst_ticks.load(std::memory_order_relaxed), rate);
    log_message("%s", line.c_str());
  } catch (const std::bad_alloc&) {
    if (first_time(report_drop_noted)) log_message("MemoryHeap profiling: out of memory, reports skipped");
  }
}

// The profiler of the timed heap entry points: durations in heap ticks (16 cycles), folded into
// totals now and then, with a scaled summary line once per 2^24 heap ticks spent.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "timing/clocks.h"

struct HeapProfile {
  // Changed only by interlocked operations, on any thread.
  std::atomic<std::uint32_t> pending_ticks{0};
  std::atomic<std::int32_t> pending_ops{-1};
  std::atomic<std::uint32_t> worst_ticks{0};
  // Changed only inside profile_lock.
  std::uint64_t total_ticks = 0;
  std::uint64_t total_ops = 0;
  std::uint32_t start_ms = 0;
  std::uint64_t start_cycles = 0;
  CRITICAL_SECTION profile_lock;
};

extern HeapProfile heap_profile;

inline std::uint32_t heap_ticks() {
  return static_cast<std::uint32_t>(read_cycle_counter() >> 4);
}

void initialize_heap_profile_lock();  // spin count 8000
void heap_profile_record(std::uint32_t start);
void heap_profile_report();

// The report line for the given totals: operations, heap ticks, the worst operation in heap ticks
// and the cycle rate in cycles per nanosecond (pure).
std::string format_memory_performance(std::uint64_t total_ops, std::uint64_t total_ticks,
                                      std::uint32_t worst_ticks, double cycles_per_ns);

// Lock wait profiling: each measured wait is kept in its thread's buffer without a lock, moved to
// a shared buffer every 32 records (or at once after a long wait), and folded into per-lock
// statistics that are summarised in the log at most every ten seconds. The log is the only output.
#pragma once

#include <cstdint>

#include "locks/wait_summary.h"

struct WaitRecord {
  std::uint32_t lock;
  std::uint32_t caller;
  std::uint64_t cycles;  // 0 for the registration of a new lock
  std::int32_t serial;
  std::int8_t contention;  // threads waiting at the start (cs_words.h); -99 for a light CS; 0 registration
};

constexpr int wait_buffer_records = 32;
struct WaitBuffer {
  std::uint32_t count = 0;
  WaitRecord records[wait_buffer_records];
};

// A wait this long is logged on its own line.
constexpr std::uint64_t long_wait_cycles = std::uint64_t{1} << 22;

class PerfData3 {
 public:
  static void record_wait(std::uint32_t lock, std::uint32_t caller, std::uint64_t cycles,
                          std::int32_t contention);
  // From the library's thread detach notification: the ending thread's records go to the shared
  // buffer, where the next fold takes them.
  static void thread_ends();
  // With the profiling lock held: folds the shared buffer and writes a summary when one is due.
  static void flush_shared_buffer();
  // With the profiling lock held.
  static void print_summary();
  // The statistics folded so far, for tests: read with the profiling lock held or no thread recording.
  static const LockWaitStatsMap& folded_statistics();
};

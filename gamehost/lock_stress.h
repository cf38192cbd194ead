// The lock scenario: the main thread and game worker threads take a few shared critical sections
// through the game's call sites, each holding one for a short critical section that increments
// its counter (with recursion and try-enter mixed in), and the double reports whether every count
// is exact, the acquisitions per thread and the wait times. Also the uncontended enter+leave cost.
#pragma once

#include "options.h"

namespace lock_stress {

// Runs what the options ask for: the uncontended measure, then the scenario. Records:
//   lock_uncontended <pairs> <ns_per_pair>
//   lock_stress <threads> <elapsed_ms> <acquisitions> <acquisitions_per_ms> <fairness>
//   lock_count <lock> <expected> <actual> <exact|wrong>
//   lock_thread <index> <main|worker> <acquisitions>
//   lock_wait <all|main|workers> <waits> <median_us> <p99_us> <p999_us> <longest_us> <mean_us>
void run(const Options& options);

}  // namespace lock_stress

// The soak: every facility of the game at once for a set time. Game worker threads mix critical
// sections, light critical sections, heap operations, hashtable lookups and timed calls while the
// main thread runs frames that fill hashtables and make the timed call; at the end every count,
// payload and table entry is checked.
#pragma once

#include "options.h"

namespace soak {

// Before the plug-in loads: the heap blocks the game holds then, freed during the run.
void prepare(const Options& options);
// Runs the frame loop for options.soak_seconds with the workers, the lock churn (soak_churn.h) and
// the threads that come and go beside it. Records, every 10 s and once at the start:
//   soak_memory <seconds since the start> <working set KB> <KB of the tables' bucket arrays>
// then at the end:
//   soak_churn ...                                              (soak_churn.h)
//   soak seconds <s> threads <t> frames <f> cs <n> lcs <n> heap <n> lookups <n> calls <n>
//     peak_working_set_kb <n>
//   soak_frames count <n> p50 <ms> p99 <ms> max <ms>            (interval between frames)
//   soak_lock <name> <expected> <actual> <exact|wrong>        (critical and light critical sections)
//   soak_heap operations <n> corrupt <n> misaligned <n> failed <n> cycles <n>
//   soak_preload blocks <n> freed <n> reallocated <n> corrupt <n> taken_after_run <n>
//   soak_threads started <n> ended <n> operations_each <n>
//   soak_tables tables <n> entries <n> found <n> wrong_bucket <n> transient_misses <n> missing <n>
//   soak_calls main <n> main_after_15s <n> workers <n>
//   soak_result pass|fail
void run(const Options& options);

}  // namespace soak

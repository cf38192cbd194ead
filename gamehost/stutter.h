// The stutter scenario: what a player feels. The main thread's frames do their work through the
// game's critical sections, light critical sections and heap entries while game worker threads
// (loading, audio and AI in kind) hold the same locks and use the same heap; the double times the
// main thread's calls and frames, splits its lock waits, and checks every guarded count.
#pragma once

#include "options.h"

namespace stutter {

// Runs the frame loop for options.stutter_ms with options.stutter_workers workers beside it; with
// options.stutter_limit_ms the double paces its own frames (sleep, then spin) as an external
// limiter would. Records, times in ms:
//   stutter seconds <s> frames <n> workers <n> cores <n> sleep_probe on|off
//   stutter_frames p50 <ms> p99 <ms> p999 <ms> max <ms> hitches <n>
//   stutter_main cs_p99 <ms> lcs_p99 <ms> heap_p99 <ms> all_p99 <ms> all_p50 <ms>     (per frame)
//   stutter_workers ops <n> ops_per_s <x> longest_wait_ms <ms>
//   stutter_split <cs|lcs> waits <n> wait <ms> hold <ms> queue <ms> free <ms> sleep0 <ms>
//     sleep1 <ms> sleep0_calls <n> sleep1_calls <n> other <ms> complete <0|1>  (per frame, means)
//   stutter_lock <name> <expected> <actual> <exact|wrong>
//   stutter_heap corrupt <n> misaligned <n> failed <n>
//   stutter_result pass|fail
void run(const Options& options);

}  // namespace stutter

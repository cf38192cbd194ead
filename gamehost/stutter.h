// The stutter scenario: what a player feels. The main thread's frames do their work through the
// game's critical sections, light critical sections and heap entries while game worker threads
// (loading, audio and AI in kind) hold the same locks and use the same heap; the double times the
// main thread's calls and frames, splits its lock waits, and checks every guarded count.
#pragma once

#include "options.h"

namespace stutter {

// Runs the frame loop for options.stutter_ms with options.stutter_workers workers beside it; with
// options.stutter_limit_ms the double paces its own frames (sleep, then spin) as an external
// limiter would; with options.stutter_waiting the workers mostly wait instead of computing; with
// options.stutter_shape light the workers compute longer between shorter holds, with turns the main
// thread takes fewer, longer lock turns. Records, times in ms:
//   stutter seconds <s> frames <n> workers <n> cores <n> sleep_probe on|off
//   stutter_frames p50 <ms> p99 <ms> p999 <ms> max <ms> hitches <n>
//   stutter_main cs_p99 <ms> lcs_p99 <ms> heap_p99 <ms> all_p99 <ms> all_p50 <ms>     (per frame)
//   stutter_workers ops <n> ops_per_s <x> longest_wait_ms <ms>
//   stutter_split <cs|lcs> waits <n> wait <ms> hold <ms> queue <ms> free <ms> sleep0 <ms>
//     sleep1 <ms> sleep0_calls <n> sleep1_calls <n> other <ms> complete <0|1>  (per frame, means)
//   stutter_waits floor_p99 <ms> excess_p99 <ms>  (per frame: the main thread's lock waits up to
//     the holder's release and beyond it)
//   stutter_long frames <n> interval <ms> work <ms> floor <ms> excess <ms> heap <ms> locks <ms>
//     plan <ms> oversleep <ms> spin <ms> poll <ms> other <ms> offcore <ms> runnable <ms>
//     (means over the frames at or above the 99th percentile: own work, lock waits split at the
//     holder's release, heap calls, the rest of the lock calls, the pacing's planned sleep, its
//     overrun and its spin, the system mouse's poll, the rest; off core: wall time less the main
//     thread's CPU time; runnable: off core but in no sleep)
//   stutter_lock <name> <expected> <actual> <exact|wrong>
//   stutter_heap corrupt <n> misaligned <n> failed <n>
//   stutter_result pass|fail
//   stutter_affinity process <mask> main <mask> unseen <mask> workers <mask>...  (the masks as the run
//     ends; unseen: a thread that never takes a game lock)
//   stutter_priority main <priority>
void run(const Options& options);

}  // namespace stutter

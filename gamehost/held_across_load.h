// A game thread that holds a critical section and a light critical section, both taken with the
// game's own functions, while the plug-in loads, and re-enters and releases both once the hooks
// are in. Also the thread whose plug-in serial equals the holder's thread id, entering that lock.
#pragma once

namespace held_across_load {

// Before the load: the holder takes both locks and waits inside them.
void start();
// After the load: with the plug-in, threads are made one after another until the next one's serial (the order
// in which threads first reach the plug-in, the main thread 1) equals the holder's thread id; that thread
// enters the held lock. Then the holder re-enters and releases both locks, and the main thread enters the
// light critical section once more. Records:
//   "held_before <holder tid> <owner> <count>"     the record as the hooks found it
//   "held_reentry <owner> <count> <cs recursion>"  inside the holder's second entries
//   "held_released <owner> <count> <cs LockCount> <cs RecursionCount>"
//   "held_intruder <tid> <expected serial> <inside while held 0|1>"  (or "held_intruder none")
//   "held_next <owner> <count>" inside the main thread's entry; "held_after <owner> <count>"
void finish(bool with_plugin);

}  // namespace held_across_load

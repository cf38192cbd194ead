// A game thread that holds a critical section and a light critical section, both taken with the
// game's own functions, while the plug-in loads, and re-enters and releases both once the hooks
// are in; a thread waiting for that light critical section in the game's own enter loop meanwhile.
// Also the thread whose plug-in serial equals the holder's thread id, entering that lock.
#pragma once

namespace held_across_load {

// Before the load: the holder takes both locks and waits inside them; the waiter fails a try in the
// game's enter loop on the light one and is held there.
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
//   "held_waiter entered <owner> <count>" inside the entry of the thread that failed a try in the
//     game's own loop before the load and tries again only now (or "held_waiter stuck" when that
//     try fails on the free lock); "held_last <owner> <count>" inside a last entry of the main thread
void finish(bool with_plugin);

}  // namespace held_across_load

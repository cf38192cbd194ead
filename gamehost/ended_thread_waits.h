// A game thread whose lock-wait records are still in its buffer when it ends. First a thread that
// touches no lock ends. Then a worker makes LOCKS critical sections (with lock profiling on, each
// creation is a record in the worker's buffer, never a long wait that would move the buffer early)
// and holds them; the main thread enters each one and is let in once it waits for it; the worker
// ends. Then the main thread makes and deletes enough critical sections that their registrations
// fold the plug-in's shared buffer, waits out the plug-in's interval between lock summaries and
// does so again: that fold writes a summary of every record moved before it.
#pragma once

namespace ended_thread_waits {

constexpr int most_locks = 31;  // the worker's records stay fewer than a wait buffer holds

// Records: "ended_thread_waits idle_thread <thread id>", "ended_thread_waits lock <address>" per
// lock, "ended_thread_waits worker_ended", and "ended_thread_waits registrations <count>".
void run(int locks);

}  // namespace ended_thread_waits

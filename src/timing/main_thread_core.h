// The main thread's own core and priority (opt-in): the other threads the plug-in knows, those
// with a per-thread record, are kept off one core of the process's affinity mask, always or only
// while the main thread does its frame's work; and the main thread may run above normal priority.
// Every call to the system goes through the plug-in's own import cells.
#pragma once

#include <cstdint>

class PerThread;

namespace main_thread_core {

// iMainThreadCore: which core-keeping variant is in force.
enum Mode : std::int32_t {
  off = 0,
  always = 1,         // the others never run on the kept core
  while_working = 2,  // the others get it back while the pacing sleeps
  woken_on_core = 3,  // as while_working, but taken back shortly before the pacing's sleep ends
};

// Once, on the main thread, after the settings are read and before the lock hooks: takes the
// process's affinity mask, chooses the kept core and sets the main thread's priority.
void install();
// From PerThread, on the thread whose record was just created: the thread joins the known ones
// and, while the core is kept, leaves it. Nothing when the option is off.
void thread_recorded(const PerThread& record);
// The pacing's sleep on the main thread, in place of Sleep(ms): the core (and the raised priority)
// is given up for it as the mode says.
void pacing_sleep(std::uint32_t ms);
// The pacing has returned: the frame's work starts and the core (and priority) is taken back.
void pacing_returned();

// Figures for tests and the log: threads kept off now, and the system calls made so far.
struct Counts {
  std::uint32_t known_threads = 0;   // live threads with a handle, the main thread not counted
  std::uint32_t affinity_calls = 0;  // SetThreadAffinityMask
  std::uint32_t priority_calls = 0;  // SetThreadPriority
  std::uint32_t other_calls = 0;     // DuplicateHandle, WaitForSingleObject, CloseHandle
  std::uint32_t kept_core = 0;       // bit of the kept core; 0: none
};
Counts counts();
// Tests only: forgets every thread (closing the handles) and returns to the state before install.
void reset_for_tests();

}  // namespace main_thread_core

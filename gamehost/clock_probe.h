// The plug-in's clock readings, told per thread: its import of winmm's timeGetTime is pointed at a
// wrapper that sets an event of the scenario's when a thread reads it. The plug-in reads that clock
// when an entry of a light critical section starts to wait, and never in an entry that does not
// wait, so a reading shows that the thread waits for the lock. Changes nothing the plug-in decides.
#pragma once

#include <windows.h>

namespace clock_probe {

// False when the module is not loaded or imports no timeGetTime of winmm.
bool install(const char* module_name);
// The calling thread's next reading of the plug-in's clock sets event.
void signal_next_reading(HANDLE event);

}  // namespace clock_probe

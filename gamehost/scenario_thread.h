// Threads of the double's scenarios: started or the run fails with the scenario's name, and joined
// with their handle closed. Nothing here waits with a bound: a scenario's own events do that.
#pragma once

#include <windows.h>

namespace scenario_thread {

HANDLE start(const char* scenario, LPTHREAD_START_ROUTINE body, void* parameter = nullptr,
             DWORD* id = nullptr);
void join(HANDLE thread);

}  // namespace scenario_thread

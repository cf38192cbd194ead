// Starting and joining the threads of the double's scenarios.
#include "scenario_thread.h"

#include "results.h"

namespace scenario_thread {

HANDLE start(const char* scenario, LPTHREAD_START_ROUTINE body, void* parameter, DWORD* id) {
  const HANDLE thread = CreateThread(nullptr, 0, body, parameter, 0, id);
  if (!thread) fail("%s: cannot create a thread (error %lu)", scenario, GetLastError());
  return thread;
}

void join(HANDLE thread) {
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

}  // namespace scenario_thread

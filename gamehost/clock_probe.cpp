/*
 * Arms one event per thread; the wrapper put in the import's place sets it, then returns the real
 * clock's value.
 */
#include "clock_probe.h"

#include <mmsystem.h>

#include "import_cells.h"

namespace clock_probe {
namespace {

thread_local HANDLE signal_at_reading = nullptr;
using TimeGetTimeFn = DWORD(WINAPI*)();
TimeGetTimeFn system_time = nullptr;

DWORD WINAPI told_time() {
  if (HANDLE event = signal_at_reading) {
    // Disarmed before the set, so one arming gives one signal.
    signal_at_reading = nullptr;
    SetEvent(event);
  }
  return system_time();
}

}  // namespace

bool install(const char* module_name) {
  if (system_time) return true;  // a second scenario of the run
  // A failed redirect leaves null here, so a later install tries again.
  system_time = reinterpret_cast<TimeGetTimeFn>(
      import_cells::redirect(module_name, "winmm.dll", "timeGetTime", reinterpret_cast<void*>(&told_time)));
  return system_time != nullptr;
}

void signal_next_reading(HANDLE event) {
  signal_at_reading = event;
}

}  // namespace clock_probe

// The plug-in's Sleep calls, timed per thread: its import of kernel32's Sleep is pointed at a
// wrapper that reads the cycle counter around the system's Sleep. A measuring aid of the stutter
// scenario only; it changes nothing the plug-in decides.
#include "sleep_probe.h"

#include <windows.h>

#include "import_cells.h"

namespace sleep_probe {
namespace {

thread_local Totals totals;
using SleepFn = void(WINAPI*)(DWORD);
SleepFn system_sleep = nullptr;

void WINAPI timed_sleep(DWORD ms) {
  const std::uint64_t start = __builtin_ia32_rdtsc();
  system_sleep(ms);
  const std::uint64_t spent = __builtin_ia32_rdtsc() - start;
  totals.requested_ms += ms;
  if (ms == 0) {
    totals.sleep0_cycles += spent;
    ++totals.sleep0_calls;
  } else {
    totals.sleep1_cycles += spent;
    ++totals.sleep1_calls;
  }
}

}  // namespace

bool install(const char* module_name) {
  system_sleep = reinterpret_cast<SleepFn>(
      import_cells::redirect(module_name, "kernel32.dll", "Sleep", reinterpret_cast<void*>(&timed_sleep)));
  return system_sleep != nullptr;
}

Totals current() {
  return totals;
}

}  // namespace sleep_probe

#include "nested_entry_probe.h"

#include <windows.h>

#include <atomic>

#include "import_cells.h"

namespace nested_entry_probe {
namespace {

using CriticalSectionFn = void(WINAPI*)(CRITICAL_SECTION*);
CriticalSectionFn system_enter = nullptr, system_leave = nullptr;
std::atomic<NestedEntryProbe> nested_probe{nullptr};

// The module's critical sections the thread holds, entered since the wrappers were in place.
thread_local int held = 0;

void WINAPI watched_enter(CRITICAL_SECTION* section) {
  if (held > 0)
    if (const NestedEntryProbe probe = nested_probe.load(std::memory_order_acquire)) probe();
  system_enter(section);
  ++held;
}

void WINAPI watched_leave(CRITICAL_SECTION* section) {
  --held;
  system_leave(section);
}

}  // namespace

bool install(const char* module_name) {
  if (system_leave) return system_enter != nullptr;  // a second scenario of the run
  // The leave first: an enter counted by the wrapper is always left through it.
  system_leave = reinterpret_cast<CriticalSectionFn>(import_cells::redirect(
      module_name, "kernel32.dll", "LeaveCriticalSection", reinterpret_cast<void*>(&watched_leave)));
  if (!system_leave) return false;
  system_enter = reinterpret_cast<CriticalSectionFn>(import_cells::redirect(
      module_name, "kernel32.dll", "EnterCriticalSection", reinterpret_cast<void*>(&watched_enter)));
  return system_enter != nullptr;
}

void set_probe(NestedEntryProbe probe) {
  nested_probe.store(probe, std::memory_order_release);
}

}  // namespace nested_entry_probe

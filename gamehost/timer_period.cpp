// The recorders are reached by a jump written over the start of winmm's own functions, so every
// module's import of them, the plug-in's included, lands here. The originals are never called.
#include "timer_period.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "results.h"

namespace timer_period {
namespace {

UINT WINAPI record_begin(UINT period) {
  record("timer_period begin %u", period);
  return 0;  // TIMERR_NOERROR
}

UINT WINAPI record_end(UINT period) {
  record("timer_period end %u", period);
  return 0;
}

void redirect(HMODULE module, const char* name, void* target) {
  auto* entry = reinterpret_cast<std::uint8_t*>(GetProcAddress(module, name));
  if (!entry) fail("cannot resolve %s in winmm.dll", name);
  DWORD previous = 0;
  if (!VirtualProtect(entry, 5, PAGE_EXECUTE_READWRITE, &previous)) fail("cannot make %s writable", name);
  const std::int32_t displacement = static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(target) -
                                                              (reinterpret_cast<std::uintptr_t>(entry) + 5));
  entry[0] = 0xE9;  // jmp rel32
  std::memcpy(entry + 1, &displacement, 4);
  VirtualProtect(entry, 5, previous, &previous);
  FlushInstructionCache(GetCurrentProcess(), entry, 5);
}

}  // namespace

void watch() {
  HMODULE winmm = LoadLibraryA("winmm.dll");
  if (!winmm) fail("cannot load winmm.dll");
  redirect(winmm, "timeBeginPeriod", reinterpret_cast<void*>(&record_begin));
  redirect(winmm, "timeEndPeriod", reinterpret_cast<void*>(&record_end));
}

}  // namespace timer_period

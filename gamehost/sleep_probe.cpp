// The plug-in's Sleep calls, timed per thread: its import of kernel32's Sleep is pointed at a
// wrapper that reads the cycle counter around the system's Sleep. A measuring aid of the stutter
// scenario only; it changes nothing the plug-in decides.
#include "sleep_probe.h"

#include <windows.h>

#include <cstring>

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

// The import address table entry of kernel32's Sleep in module, or null.
void** sleep_slot(HMODULE module) {
  auto* base = reinterpret_cast<std::uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!directory.VirtualAddress) return nullptr;
  for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       import->Name; ++import) {
    if (_stricmp(reinterpret_cast<const char*>(base + import->Name), "kernel32.dll") != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), "Sleep") == 0)
        return reinterpret_cast<void**>(&slots->u1.Function);
    }
  }
  return nullptr;
}

}  // namespace

bool install(const char* module_name) {
  HMODULE module = GetModuleHandleA(module_name);
  if (!module) return false;
  void** slot = sleep_slot(module);
  if (!slot) return false;
  DWORD old = 0;
  if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return false;
  system_sleep = reinterpret_cast<SleepFn>(*slot);
  *slot = reinterpret_cast<void*>(&timed_sleep);
  // Result ignored on purpose: the slot stays writable at worst, which nothing relies on.
  VirtualProtect(slot, sizeof *slot, old, &old);
  return true;
}

Totals current() {
  return totals;
}

}  // namespace sleep_probe

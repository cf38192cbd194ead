// The import table of the game: which system function fills which slot, and whether the slot still
// holds it. Slot addresses and names come from host.h; only the exporting module is added here.
#include "slots.h"

#include "platform/host.h"
#include "results.h"

namespace slots {
namespace {

struct Import {
  const char* name;  // the exported name, also the record's name
  std::uintptr_t slot;
  const char* module;
  void* system;  // what fill() stored
};

Import imports[] = {
    {"DirectInput8Create", host::slot::DirectInput8Create, "dinput8.dll", nullptr},
    {"InterlockedCompareExchange", host::slot::InterlockedCompareExchange, "kernel32.dll", nullptr},
    {"GetTickCount", host::slot::GetTickCount, "kernel32.dll", nullptr},
    {"InitializeCriticalSection", host::slot::InitializeCriticalSection, "kernel32.dll", nullptr},
    {"DeleteCriticalSection", host::slot::DeleteCriticalSection, "kernel32.dll", nullptr},
    {"EnterCriticalSection", host::slot::EnterCriticalSection, "kernel32.dll", nullptr},
    {"LeaveCriticalSection", host::slot::LeaveCriticalSection, "kernel32.dll", nullptr},
    {"TryEnterCriticalSection", host::slot::TryEnterCriticalSection, "kernel32.dll", nullptr},
    {"InitializeCriticalSectionAndSpinCount", host::slot::InitializeCriticalSectionAndSpinCount,
     "kernel32.dll", nullptr},
};

}  // namespace

void fill() {
  for (Import& import : imports) {
    HMODULE module = LoadLibraryA(import.module);
    import.system = module ? reinterpret_cast<void*>(GetProcAddress(module, import.name)) : nullptr;
    if (!import.system) fail("cannot resolve %s in %s", import.name, import.module);
    *reinterpret_cast<void**>(import.slot) = import.system;
  }
}

void report() {
  for (const Import& import : imports)
    record("slot %s %s", import.name, read<void*>(import.slot) == import.system ? "kept" : "replaced");
}

}  // namespace slots

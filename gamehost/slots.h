// The game's import slots: each holds the address of the system function the game imports there,
// as the loader fills an import table. The game's code calls those functions only through these
// cells, read at call time, so a slot the plug-in overwrites takes effect at the next call.
#pragma once

#include <windows.h>

#include <cstdint>

namespace slots {

// Every slot of host::slot := the system function, from kernel32 or dinput8.
void fill();
// "slot <name> kept|replaced" for every slot, in address order.
void report();

// The function a slot holds now.
template <class Function>
Function read(std::uintptr_t slot) {
  return reinterpret_cast<Function>(*reinterpret_cast<void* const volatile*>(slot));
}

}  // namespace slots

// The signatures of the imports the double's game code calls.
using DirectInput8CreateFn = HRESULT(WINAPI*)(HINSTANCE, DWORD, REFIID, void**, void* outer);
using GetTickCountFn = DWORD(WINAPI*)();
using InitializeCriticalSectionAndSpinCountFn = BOOL(WINAPI*)(CRITICAL_SECTION*, DWORD);
using DeleteCriticalSectionFn = void(WINAPI*)(CRITICAL_SECTION*);

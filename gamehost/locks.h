// The game's critical sections: those it made before loading its plug-ins, the renderer's, and the
// call sites through which the game's code creates, enters and leaves them. Every call goes
// through an in-image site and its import slot, so the plug-in sees the game's return addresses.
#pragma once

#include <windows.h>

namespace locks {

// The game's critical section calls, each through its site in the image (stdcall, like the imports).
void create(CRITICAL_SECTION* cs);              // InitializeCriticalSection
BOOL create(CRITICAL_SECTION* cs, DWORD spin);  // InitializeCriticalSectionAndSpinCount
void enter(CRITICAL_SECTION* cs);
BOOL try_enter(CRITICAL_SECTION* cs);
void leave(CRITICAL_SECTION* cs);
void destroy(CRITICAL_SECTION* cs);  // DeleteCriticalSection

// "lock_state <name> <LockCount> <RecursionCount> <SpinCount>"
void record_state(const char* name, const CRITICAL_SECTION& cs);

// The early critical sections (spin counts 1000, 1500 and 4001), made before the plug-in is loaded.
CRITICAL_SECTION& early_lock(int index);
constexpr int early_lock_count = 3;
void create_early();
// The renderer's critical section, made after the plug-in has loaded from the renderer's own site.
void start();
// Each lock site once: the renderer's and the early critical sections entered and left, the memory
// pool light critical section sites, and a light critical section enter on the garbage collector's lock.
void run_sites();
// "lock_sites <runs>" when the sites ran; "lock_state <name> <LockCount> <RecursionCount> <SpinCount>"
// for the renderer's and the early critical sections; then they are deleted through the game's site.
void stop();

}  // namespace locks

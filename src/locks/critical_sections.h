// The replacement of the game's Win32 critical sections: the mode kept in the low three bits of a
// lock's SpinCount, the policy the modes follow before the system's enter (cs_policy.cpp), and the
// six replacements written into the game's import slots (cs_replacements.cpp). The system's own
// words of a lock are read in cs_words.h. The replacements reach the system through Vorlane's own
// imports.
#pragma once

#include <windows.h>

#include <cstdint>

#include "locks/lock_modes.h"
#include "locks/main_thread_first.h"
#include "locks/stutter_mask.h"

// Set by install_lock_hooks and only read afterwards.
extern std::int32_t cs_default_mode;  // iDefaultMode of CriticalSections, corrected to 1 when invalid
extern std::uint32_t cs_stutter_mask;
extern std::uint32_t lcs_stutter_mask;

// The spin count bits the system keeps for the count itself; the byte above holds its flags.
constexpr std::uint32_t cs_spin_bits = 0x00FFFFFF;
constexpr std::uint32_t cs_mode_bits = 7;
// Mode 10 is stored as mode bits 6 with bit 4 of the count set; while mode 10 is in use a mode 6
// lock has bit 4 clear. Not a bit at the top of the count: the system spins for every round the
// whole word names.
constexpr std::uint32_t cs_main_first_bit = 0x10;
// Set by install_lock_hooks when the default mode or an override names mode 10. Until then bit 4
// is part of the count, so a lock the game made with a spin count ending in binary 10110 stays in
// mode 6 for a player who never chose mode 10.
extern bool cs_main_first_in_use;

inline std::uint32_t cs_spin_count_of(const CRITICAL_SECTION* cs) {
  return static_cast<std::uint32_t>(*reinterpret_cast<const volatile ULONG_PTR*>(&cs->SpinCount));
}
// Only mode 6's bits read more than the lock's own word.
inline std::int32_t cs_mode_of(const CRITICAL_SECTION* cs) {
  const std::uint32_t spin = cs_spin_count_of(cs);
  const std::uint32_t low = spin & cs_mode_bits;
  if (low == 6 && cs_main_first_in_use && (spin & cs_main_first_bit)) return 10;
  return static_cast<std::int32_t>(low);
}
// The count bits of SpinCount for a count and a valid mode: (count & ~7) | the mode's bits. A mode
// 6 lock loses bit 4 of its count only while bit 4 names mode 10.
inline std::uint32_t cs_spin_word(std::uint32_t count, std::int32_t mode) {
  const std::uint32_t kept = count & cs_spin_bits & ~cs_mode_bits;
  if (mode == 10) return kept | cs_main_first_bit | 6;
  if (mode == 6 && cs_main_first_in_use) return (kept & ~cs_main_first_bit) | 6;
  return kept | (static_cast<std::uint32_t>(mode) & cs_mode_bits);
}
// Bits 0 and 1 both clear (0 or 4): the lock has not been given a mode yet.
inline bool cs_is_adopted(std::int32_t low_bits) {
  return (low_bits & 3) != 0;
}

// Gives a lock its mode. path 0: the game is creating it (returns the system's result); path 2: a
// live lock is adopted at its first entry. profiled: the form used while lock profiling is on.
// from_initialize_slot: the game called InitializeCriticalSection, which may have to be chained.
BOOL initialize_critical_section(CRITICAL_SECTION* cs, std::uint32_t caller, std::int32_t path,
                                 std::int32_t spin, bool profiled, bool from_initialize_slot = false);
// SpinCount := (its flag byte) | (spin & ~7 within the count bits) | mode, by compare-exchange.
void set_spin_and_mode(CRITICAL_SECTION* cs, std::uint32_t spin, std::int32_t mode);
// The waiting steps of an adopted mode other than suppressed, then the system's enter.
void wait_and_enter(CRITICAL_SECTION* cs, std::int32_t mode);
// Mode 2's step: a thread that finds a hand-off in progress steps back (Sleep(0), then Sleep(1)
// if the hand-off still goes on) to let a queued thread have the lock.
void fair_yield(CRITICAL_SECTION* cs);
// Mode 3's step at a hand-off: the step back at one of every cs_stutter_mask + 1 decisions.
void stutter_yield(CRITICAL_SECTION* cs);
// Mode 10's whole entry: other threads keep off a lock the main thread waits for; then every thread
// waits outside the system's queue for a bounded time before it queues there.
void enter_main_thread_first(CRITICAL_SECTION* cs);
// Whether a thread may take the lock at once when it finds it free, before the mode's waiting
// steps: not a mode 10 lock that the main thread waits for (it may be free while the main thread
// spins for it).
inline bool lets_in_at_once(const CRITICAL_SECTION* cs, std::int32_t mode) {
  return mode != lock_mode::main_thread_first || !main_thread_first::main_waits_for(cs);
}

// Replacements, with the convention of the functions they replace (the callee pops the arguments).
extern "C" {
void WINAPI cs_enter(CRITICAL_SECTION* cs);
void WINAPI cs_enter_profiled(CRITICAL_SECTION* cs);
BOOL WINAPI cs_try_enter(CRITICAL_SECTION* cs);
void WINAPI cs_leave(CRITICAL_SECTION* cs);
void WINAPI cs_initialize(CRITICAL_SECTION* cs);
BOOL WINAPI cs_initialize_and_spin(CRITICAL_SECTION* cs, DWORD spin);
void WINAPI cs_delete(CRITICAL_SECTION* cs);
}

// One replacement per import slot, in the order the slots are written.
struct CriticalSectionHook {
  std::uintptr_t slot;
  const void* replacement;
};
constexpr int critical_section_hook_count = 6;
extern const CriticalSectionHook plain_critical_section_hooks[critical_section_hook_count];
extern const CriticalSectionHook profiling_critical_section_hooks[critical_section_hook_count];

// The system's InitializeCriticalSectionAndSpinCount as the replacements call it: the system's, or
// what the game's slot held when the hooks were written (another plug-in's hook, which calls on).
// Tests put a stand-in here for a system that drops the requested spin count (one-processor machines).
using SystemInitializeAndSpinFn = BOOL(WINAPI*)(CRITICAL_SECTION*, DWORD);
extern SystemInitializeAndSpinFn system_initialize_and_spin;
// The other functions the replacements call for the system's work on a game lock, likewise: the
// system's until install_lock_hooks puts in what each slot held. Vorlane's own locks call the system.
struct CriticalSectionCalls {
  void(WINAPI* enter)(CRITICAL_SECTION*);
  BOOL(WINAPI* try_enter)(CRITICAL_SECTION*);
  void(WINAPI* leave)(CRITICAL_SECTION*);
  void(WINAPI* initialize)(CRITICAL_SECTION*);
  void(WINAPI* delete_lock)(CRITICAL_SECTION*);
};
extern CriticalSectionCalls cs_calls;
// Set by install_lock_hooks when the InitializeCriticalSection slot held another plug-in's hook.
extern bool cs_initialize_chained;
// InitializeCriticalSection through cs_calls.initialize, then the spin count: how cs_initialize
// makes a lock when its slot held another plug-in's hook.
BOOL WINAPI initialize_through_found(CRITICAL_SECTION* cs, DWORD spin);

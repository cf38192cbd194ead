// The six replacements of the game's critical section imports and their two tables. Each reads
// the return address of the game's call itself: read in a helper it would name the helper's caller.
#include <cstdint>

#include "config/settings.h"
#include "locks/critical_sections.h"
#include "locks/cs_words.h"
#include "locks/cycles_between.h"
#include "locks/lock_modes.h"
#include "locks/per_thread.h"
#include "locks/perf_data3.h"
#include "platform/host.h"
#include "timing/clocks.h"

namespace {

std::uint32_t address_value(const void* address) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
}

// The spin count an adopted lock keeps: its own, or the default when it has none.
std::int32_t adoption_spin(const CRITICAL_SECTION* cs) {
  const std::uint32_t spin = static_cast<std::uint32_t>(cs->SpinCount);
  return spin ? static_cast<std::int32_t>(spin & cs_spin_bits) : settings::critical_sections.iDefaultSpin;
}

// First entry of a lock without a mode, kept out of line so the adopted path stays short. Holding
// the lock itself while adopting: whoever else adopts it waits here and then sees the mode.
__attribute__((noinline)) std::int32_t adopt_holding_the_lock(CRITICAL_SECTION* cs, std::uint32_t caller) {
  cs_calls.enter(cs);
  if (!cs_is_adopted(cs_mode_of(cs))) initialize_critical_section(cs, caller, 2, adoption_spin(cs), false);
  cs_calls.leave(cs);
  return cs_mode_of(cs);
}

// The same for the profiled enter, holding the PerThread lock instead of the lock itself.
__attribute__((noinline)) std::int32_t adopt_holding_the_record_lock(CRITICAL_SECTION* cs,
                                                                     std::uint32_t caller) {
  PerThread::enter_lock();
  if (!cs_is_adopted(cs_mode_of(cs))) initialize_critical_section(cs, caller, 2, adoption_spin(cs), true);
  PerThread::leave_lock();
  return cs_mode_of(cs);
}

// Every other case of cs_enter: adoption, suppression and the waiting steps.
__attribute__((noinline)) void enter_by_mode(CRITICAL_SECTION* cs, std::uint32_t caller) {
  std::int32_t mode = cs_mode_of(cs);
  if (!cs_is_adopted(mode)) mode = adopt_holding_the_lock(cs, caller);
  if (mode == lock_mode::suppressed) return;
  wait_and_enter(cs, mode);
}

// The leave of a mode 10 lock, the only kind the main thread blocks for. (Should the game's own
// SetCriticalSectionSpinCount rewrite that lock's mode meanwhile, the block still ends with its 20 ms.)
__attribute__((noinline)) void leave_and_wake_the_main_thread(CRITICAL_SECTION* cs) {
  cs_calls.leave(cs);
  main_thread_first::after_leave(cs);
}

}  // namespace

extern "C" {

void WINAPI cs_enter(CRITICAL_SECTION* cs) {
  const std::uint32_t low = cs_spin_count_of(cs) & cs_mode_bits;
  // Vanilla, and fair while no hand-off is in progress, go straight to the system, decided by the
  // lock's own words: an idle lock's are read without the layout.
  if (low == lock_mode::vanilla || (low == lock_mode::fair && !cs_hand_off_in_progress(cs))) {
    cs_calls.enter(cs);
    return;
  }
  enter_by_mode(cs, address_value(__builtin_return_address(0)));
}

void WINAPI cs_enter_profiled(CRITICAL_SECTION* cs) {
  const std::uint32_t caller = address_value(__builtin_return_address(0));
  // The mode comes first: an idle suppressed lock must not be taken by the fast path below, since
  // its leave does nothing.
  std::int32_t mode = cs_mode_of(cs);
  if (__builtin_expect(!cs_is_adopted(mode), 0)) mode = adopt_holding_the_record_lock(cs, caller);
  if (mode == lock_mode::suppressed) return;
  const std::uint64_t start = read_cycle_counter();
  const std::int32_t contention = cs_threads_waiting(cs);
  if (contention == 0 && lets_in_at_once(cs, mode) && cs_calls.try_enter(cs)) return;
  wait_and_enter(cs, mode);
  PerfData3::record_wait(address_value(cs), caller, cycles_between(start, read_cycle_counter()), contention);
}

BOOL WINAPI cs_try_enter(CRITICAL_SECTION* cs) {
  if (cs_mode_of(cs) == lock_mode::suppressed) return TRUE;
  return cs_calls.try_enter(cs);
}

void WINAPI cs_leave(CRITICAL_SECTION* cs) {
  const std::int32_t mode = cs_mode_of(cs);
  if (mode == lock_mode::suppressed) return;
  if (mode == lock_mode::main_thread_first) return leave_and_wake_the_main_thread(cs);
  cs_calls.leave(cs);
}

void WINAPI cs_initialize(CRITICAL_SECTION* cs) {
  const std::uint32_t caller = address_value(__builtin_return_address(0));
  initialize_critical_section(cs, caller, 0, settings::critical_sections.iDefaultSpin, false, true);
}

BOOL WINAPI cs_initialize_and_spin(CRITICAL_SECTION* cs, DWORD spin) {
  const std::uint32_t caller = address_value(__builtin_return_address(0));
  return initialize_critical_section(cs, caller, 0, static_cast<std::int32_t>(spin), false);
}

void WINAPI cs_delete(CRITICAL_SECTION* cs) {
  cs_calls.delete_lock(cs);
}

}  // extern "C"

namespace {

// The initialisers of the profiling table: the profiling form of initialize_critical_section.
void WINAPI cs_initialize_profiled(CRITICAL_SECTION* cs) {
  const std::uint32_t caller = address_value(__builtin_return_address(0));
  initialize_critical_section(cs, caller, 0, settings::critical_sections.iDefaultSpin, true, true);
}

BOOL WINAPI cs_initialize_and_spin_profiled(CRITICAL_SECTION* cs, DWORD spin) {
  const std::uint32_t caller = address_value(__builtin_return_address(0));
  return initialize_critical_section(cs, caller, 0, static_cast<std::int32_t>(spin), true);
}

template <class Function>
const void* entry(Function function) {
  return reinterpret_cast<const void*>(function);
}

}  // namespace

const CriticalSectionHook plain_critical_section_hooks[critical_section_hook_count] = {
    {host::slot::EnterCriticalSection, entry(&cs_enter)},
    {host::slot::TryEnterCriticalSection, entry(&cs_try_enter)},
    {host::slot::LeaveCriticalSection, entry(&cs_leave)},
    {host::slot::InitializeCriticalSection, entry(&cs_initialize)},
    {host::slot::DeleteCriticalSection, entry(&cs_delete)},
    {host::slot::InitializeCriticalSectionAndSpinCount, entry(&cs_initialize_and_spin)},
};

const CriticalSectionHook profiling_critical_section_hooks[critical_section_hook_count] = {
    {host::slot::EnterCriticalSection, entry(&cs_enter_profiled)},
    {host::slot::TryEnterCriticalSection, entry(&cs_try_enter)},
    {host::slot::LeaveCriticalSection, entry(&cs_leave)},
    {host::slot::InitializeCriticalSection, entry(&cs_initialize_profiled)},
    {host::slot::DeleteCriticalSection, entry(&cs_delete)},
    {host::slot::InitializeCriticalSectionAndSpinCount, entry(&cs_initialize_and_spin_profiled)},
};

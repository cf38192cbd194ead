// How a critical section gets its mode and what the modes do before entering: the mode assignment
// at creation or first entry, the compare-exchange store of SpinCount, and each mode's waiting
// steps before the system's enter. What the system's words say is read through cs_words.h.
#include <algorithm>
#include <cstdint>

#include "locks/critical_sections.h"
#include "locks/cs_words.h"
#include "locks/lock_modes.h"
#include "locks/lock_overrides.h"
#include "locks/main_thread_first.h"
#include "locks/per_thread.h"
#include "locks/perf_data3.h"
#include "log/messages.h"
#include "platform/startup.h"

std::int32_t cs_default_mode = lock_mode::vanilla;
bool cs_main_first_in_use = false;
std::uint32_t cs_stutter_mask = stutter_mask_for(4);
std::uint32_t lcs_stutter_mask = stutter_mask_for(4);
SystemInitializeAndSpinFn system_initialize_and_spin = &InitializeCriticalSectionAndSpinCount;
CriticalSectionCalls cs_calls = {&EnterCriticalSection, &TryEnterCriticalSection, &LeaveCriticalSection,
                                 &InitializeCriticalSection, &DeleteCriticalSection};
bool cs_initialize_chained = false;

BOOL WINAPI initialize_through_found(CRITICAL_SECTION* cs, DWORD spin) {
  cs_calls.initialize(cs);
  // The previous count is of no use here; a system that keeps none is handled by the caller.
  SetCriticalSectionSpinCount(cs, spin);
  return TRUE;
}

namespace {

std::uint32_t address_of(const CRITICAL_SECTION* cs) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(cs));
}

volatile LONG* spin_count_cell(CRITICAL_SECTION* cs) {
  return reinterpret_cast<volatile LONG*>(&cs->SpinCount);
}

// Sleep(0), then Sleep(1) if the hand-off is still in progress: kept out of line, the check before
// it is not.
__attribute__((noinline)) void step_back_from_hand_off(CRITICAL_SECTION* cs) {
  Sleep(0);
  if (cs_hand_off_in_progress(cs)) Sleep(1);
}

bool can_be_taken_now(const volatile void* lock) {
  return cs_can_be_taken(static_cast<const CRITICAL_SECTION*>(const_cast<const void*>(lock)));
}

}  // namespace

void set_spin_and_mode(CRITICAL_SECTION* cs, std::uint32_t spin, std::int32_t mode) {
  const std::uint32_t word = cs_spin_word(spin, mode);
  for (;;) {
    const std::uint32_t old = static_cast<std::uint32_t>(*spin_count_cell(cs));
    const std::uint32_t updated = (old & ~cs_spin_bits) | word;
    // Full barrier: the lock is live and other threads read the mode from this word.
    if (static_cast<std::uint32_t>(InterlockedCompareExchange(spin_count_cell(cs), static_cast<LONG>(updated),
                                                              static_cast<LONG>(old))) == old)
      return;
  }
}

BOOL initialize_critical_section(CRITICAL_SECTION* cs, std::uint32_t caller, std::int32_t path,
                                 std::int32_t spin, bool profiled, bool from_initialize_slot) {
  std::int32_t mode = cs_default_mode;
  std::int32_t chosen_spin = spin;
  apply_lock_overrides(LockKind::critical_section, address_of(cs), caller, path, spin, mode, chosen_spin);
  if (chosen_spin < 0) chosen_spin = 0;
  // The count stays within the system's bits, so its flag byte above is never written.
  const std::uint32_t kept_count = std::min(static_cast<std::uint32_t>(chosen_spin), cs_spin_bits);
  if (!lock_mode::is_valid(mode))
    fatal_error("invalid critical section mode %d in initialize_critical_section", mode);
  BOOL result = TRUE;
  if (path == 0) {
    const SystemInitializeAndSpinFn create = from_initialize_slot && cs_initialize_chained
                                                 ? &initialize_through_found
                                                 : system_initialize_and_spin;
    result = create(cs, cs_spin_word(kept_count, mode));
    // A system that keeps no spin count (one processor) drops the mode with it; the lock is not
    // shared yet, so the mode is put back over what the system kept.
    if (result && cs_mode_of(cs) != mode)
      set_spin_and_mode(cs, static_cast<std::uint32_t>(cs->SpinCount), mode);
  } else {
    set_spin_and_mode(cs, kept_count, mode);
  }
  if (profiled) PerfData3::record_wait(address_of(cs), caller, 0, 0);
  return result;
}

void fair_yield(CRITICAL_SECTION* cs) {
  if (cs_hand_off_in_progress(cs)) step_back_from_hand_off(cs);
}

void stutter_yield(CRITICAL_SECTION* cs) {
  const std::int32_t taken = PerThread::get()->take_stutter_count();
  if (static_cast<std::uint32_t>(taken) & cs_stutter_mask) return;
  step_back_from_hand_off(cs);
}

void enter_main_thread_first(CRITICAL_SECTION* cs) {
  const bool main = PerThread::get()->is_main_thread();
  if (main) {
    // A wait that the system's enter left by raising (low memory, older Windows) leaves its
    // announcement behind; every later wait of the main thread starts by taking it back.
    main_thread_first::withdraw_leftover();
  } else {
    // A holder re-entering never keeps off: the main thread may be waiting for this very lock.
    if (cs_owned_by_calling_thread(cs)) {
      cs_calls.enter(cs);
      return;
    }
    main_thread_first::keep_off(cs);
  }
  if (cs_calls.try_enter(cs)) return;
  if (main) main_thread_first::waited_for.store(cs, std::memory_order_seq_cst);
  // Not queued in the system at first: a queued thread is handed the lock only once the system
  // has woken it, and a queued main thread only after the threads queued before it. Where the
  // system lets any thread take a released lock, a free lock is taken whoever else waits for it.
  main_thread_first::Rounds spin(main, main_thread_first::cs_main_yield_microseconds);
  while (!(cs_can_be_taken(cs) && cs_calls.try_enter(cs))) {
    if (spin.expired()) {
      cs_calls.enter(cs);
      break;
    }
    if (main)
      spin.round_or_block(cs, &can_be_taken_now);
    else
      spin.round();
  }
  if (main) main_thread_first::waited_for.store(nullptr, std::memory_order_release);
}

void wait_and_enter(CRITICAL_SECTION* cs, std::int32_t mode) {
  switch (mode) {
    case lock_mode::fair:
      fair_yield(cs);
      break;
    case lock_mode::stuttering:
      if (cs_hand_off_in_progress(cs)) stutter_yield(cs);
      break;
    case lock_mode::prioritize_main:
      if (!PerThread::get()->is_main_thread()) fair_yield(cs);
      break;
    case lock_mode::deprioritize_main:
      if (PerThread::get()->is_main_thread()) fair_yield(cs);
      break;
    case lock_mode::main_thread_first:
      return enter_main_thread_first(cs);
    default:
      break;
  }
  cs_calls.enter(cs);
}

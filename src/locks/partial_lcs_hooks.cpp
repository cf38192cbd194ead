// The partial light critical section hooks: one enter routine for every lock, chosen by the
// default mode, jumped to from the game's enter entry. The record keeps the game's meaning (owner
// a thread id or a marked serial, count the depth), so the game's own release works unchanged.
// No overrides, no mode 5, nothing kept per lock.
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "config/settings.h"
#include "locks/critical_sections.h"
#include "locks/cycles_between.h"
#include "locks/light_critical_section.h"
#include "locks/lock_modes.h"
#include "locks/main_thread_first.h"
#include "locks/per_thread.h"
#include "locks/perf_data3.h"
#include "log/messages.h"
#include "platform/host.h"
#include "platform/startup.h"
#include "timing/clocks.h"

namespace {

std::uint32_t address_value(const void* address) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
}

// Compare-exchange of the owner word from 0, only tried when it reads 0 so that waiters do not
// keep the line in exclusive state. Full barrier, as the game's own InterlockedCompareExchange.
inline bool take_free(LightCriticalSection* lcs, std::uint32_t owner) {
  return lcs->owner == 0 && InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&lcs->owner),
                                                       static_cast<LONG>(owner), 0) == 0;
}

inline void record_light_wait(LightCriticalSection* lcs, std::uint32_t caller, std::uint64_t start) {
  PerfData3::record_wait(address_value(lcs), caller, cycles_between(start, read_cycle_counter()), -99);
}

// Mode 1: the owner is the thread id; spin, then yield, then sleep.
template <bool profiled>
__attribute__((thiscall)) void LCS_spin_enter(LightCriticalSection* lcs, std::uint32_t /*argument*/) {
  const std::uint32_t caller = address_value(__builtin_return_address(0));
  if (enter_suppressed(lcs)) return;
  const std::uint32_t me = GetCurrentThreadId();
  if (lcs->owner == me || take_free(lcs, me)) {
    ++lcs->count;
    return;
  }
  const std::uint64_t start = profiled ? read_cycle_counter() : 0;
  const std::int32_t spin = std::max(settings::light_critical_sections.iDefaultSpin, 0);
  std::int32_t round = 0;
  for (; round < spin && !take_free(lcs, me); ++round) __builtin_ia32_pause();
  if (round == spin) {
    for (round = 0; round < spin && !take_free(lcs, me); ++round) Sleep(0);
    if (round == spin)
      while (!take_free(lcs, me)) Sleep(1);
  }
  if (profiled) record_light_wait(lcs, caller, start);
  ++lcs->count;
}

// The owner word of modes 2, 3, 6, 7 and 10: the serial with bit 31 set. Win32 thread ids are indices
// into the system's client-id table, multiples of 4 far below 2^31 (small numbers under Wine),
// so no marked serial can equal the id the game's own enter wrote for a thread, and a thread
// never takes a lock held since before the hooks for its own.
constexpr std::uint32_t serial_owner_mark = 0x80000000u;
static_assert(static_cast<std::uint32_t>(PerThread::max_serial) < serial_owner_mark,
              "every serial fits below the mark");
inline std::uint32_t serial_owner(std::int32_t serial) {
  return serial_owner_mark | static_cast<std::uint32_t>(serial);
}

enum class Politeness { never, stutter, unless_main_thread, if_main_thread };

template <Politeness politeness>
inline bool is_polite(PerThread* thread) {
  switch (politeness) {
    case Politeness::never:
      return false;
    case Politeness::stutter:
      return lcs_stutter_polite(thread);
    case Politeness::unless_main_thread:
      return !thread->is_main_thread();
    case Politeness::if_main_thread:
      return thread->is_main_thread();
  }
  return false;
}

// Modes 2, 3, 6, 7: the owner is the thread's serial, marked; a polite thread steps back once
// first. A lock the thread holds under its id (taken by the game's enter before the hooks were
// installed) is re-entered as recursion; the game's release clears either value.
template <Politeness politeness, bool profiled>
__attribute__((thiscall)) void LCS_yield_enter(LightCriticalSection* lcs, std::uint32_t /*argument*/) {
  const std::uint32_t caller = address_value(__builtin_return_address(0));
  PerThread* thread = PerThread::get();
  if (is_polite<politeness>(thread)) Sleep(0);
  const std::uint32_t me = serial_owner(thread->serial);
  const std::uint32_t owner = lcs->owner;
  if (owner == me || owner == thread->thread_id || take_free(lcs, me)) {
    ++lcs->count;
    return;
  }
  const std::uint64_t start = profiled ? read_cycle_counter() : 0;
  while (!take_free(lcs, me)) Sleep(0);
  if (profiled) record_light_wait(lcs, caller, start);
  ++lcs->count;
}

// Mode 10: the main thread announces the lock and spins for it; another thread keeps off a lock the
// main thread waits for (once per entry, for a bounded time), then spins and yields as in mode 1.
// The owner is the marked serial, and a lock held under the thread's id is re-entered as in modes 2-7.
template <bool profiled>
__attribute__((thiscall)) void LCS_main_first_enter(LightCriticalSection* lcs, std::uint32_t /*argument*/) {
  const std::uint32_t caller = address_value(__builtin_return_address(0));
  PerThread* thread = PerThread::get();
  const std::uint32_t me = serial_owner(thread->serial);
  const std::uint32_t owner = lcs->owner;
  if (owner == me || owner == thread->thread_id) {
    ++lcs->count;
    return;
  }
  const bool main = thread->is_main_thread();
  if (!main) main_thread_first::keep_off(lcs);
  if (take_free(lcs, me)) {
    ++lcs->count;
    return;
  }
  const std::uint64_t start = profiled ? read_cycle_counter() : 0;
  if (main) {
    main_thread_first::waited_for.store(lcs, std::memory_order_seq_cst);
    main_thread_first::Rounds spin(true, main_thread_first::lcs_main_yield_microseconds);
    while (!take_free(lcs, me)) spin.round();
    main_thread_first::waited_for.store(nullptr, std::memory_order_release);
  } else {
    const std::int32_t spin = std::max(settings::light_critical_sections.iDefaultSpin, 0);
    std::int32_t round = 0;
    for (; round < spin && !take_free(lcs, me); ++round) __builtin_ia32_pause();
    if (round == spin)
      while (!take_free(lcs, me)) Sleep(0);
  }
  if (profiled) record_light_wait(lcs, caller, start);
  ++lcs->count;
}

template <class Routine>
std::uintptr_t entry(Routine routine) {
  return reinterpret_cast<std::uintptr_t>(routine);
}

struct PartialMode {
  std::int32_t mode;
  const char* line;
  std::uintptr_t plain, profiled;  // 0: the game's function stays
};

const PartialMode partial_modes[] = {
    {lock_mode::vanilla, "Light Critical Sections mode %d (add spin)", entry(&LCS_spin_enter<false>),
     entry(&LCS_spin_enter<true>)},
    {lock_mode::fair,
     "Light Critical Sections mode %d (improve fairness): only partially supported without full hooks",
     entry(&LCS_yield_enter<Politeness::never, false>), entry(&LCS_yield_enter<Politeness::never, true>)},
    {lock_mode::stuttering,
     "Light Critical Sections mode %d (add stuttering): only partially supported without full hooks",
     entry(&LCS_yield_enter<Politeness::stutter, false>), entry(&LCS_yield_enter<Politeness::stutter, true>)},
    {lock_mode::suppressed,
     "Light Critical Sections mode %d (suppress): requires full hooks (and a bad idea anyway); ignoring", 0,
     0},
    {lock_mode::prioritize_main,
     "Light Critical Sections mode %d (priority): only partially supported without full hooks",
     entry(&LCS_yield_enter<Politeness::unless_main_thread, false>),
     entry(&LCS_yield_enter<Politeness::unless_main_thread, true>)},
    {lock_mode::deprioritize_main,
     "Light Critical Sections mode %d (unpriority): only partially supported without full hooks",
     entry(&LCS_yield_enter<Politeness::if_main_thread, false>),
     entry(&LCS_yield_enter<Politeness::if_main_thread, true>)},
    {lock_mode::main_thread_first,
     "Light Critical Sections mode %d (main thread first): only partially supported without full hooks",
     entry(&LCS_main_first_enter<false>), entry(&LCS_main_first_enter<true>)},
};

}  // namespace

std::int32_t lcs_default_mode = lock_mode::fair;

bool lcs_stutter_polite(PerThread* thread) {
  return (static_cast<std::uint32_t>(thread->take_stutter_count()) & lcs_stutter_mask) == 0;
}

void install_partial_LCS_hooks() {
  const settings::LightCriticalSections& section = settings::light_critical_sections;
  log_message(section.bEnableProfiling
                  ? "Light Critical Sections hook: using partial hooks (profiling enabled)"
                  : "Light Critical Sections hook: using partial hooks");
  lcs_default_mode = section.iDefaultMode;
  for (const PartialMode& mode : partial_modes) {
    if (mode.mode != lcs_default_mode) continue;
    log_message(mode.line, mode.mode);
    const std::uintptr_t target = section.bEnableProfiling ? mode.profiled : mode.plain;
    if (target && code_sites_free("light critical section hooks", light_cs_enter_site))
      patch_code_site(light_cs_enter_site[0], reinterpret_cast<const void*>(target));
    return;
  }
  log_message("invalid default mode %d for Light Critical Sections; not hooking LCS code", lcs_default_mode);
}

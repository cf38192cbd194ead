// The full light critical section hooks: the enter routine that owns locks through their slots,
// with the claim protocol of the slot's state word, and the replacement of the game's
// InterlockedCompareExchange import, which releases a slot when the game releases its lock, takes
// the slot for an enter of the game's own that tries a tagged lock, and passes every other
// compare-exchange of the game on to the system.
#include <windows.h>

#include <cpuid.h>
#include <mmsystem.h>

#include <cstdint>

#include "config/settings.h"
#include "locks/cycles_between.h"
#include "locks/light_critical_section.h"
#include "locks/lock_modes.h"
#include "locks/main_thread_first.h"
#include "locks/per_thread.h"
#include "locks/perf_data3.h"
#include "locks/switchable_lcs_stuff.h"
#include "log/messages.h"
#include "platform/host.h"
#include "platform/startup.h"
#include "timing/clocks.h"

static_assert(PerThread::max_serial <= static_cast<std::int32_t>(lcs_owner_bits),
              "every serial fits the owner bits of a slot's state word, below the claim bit");

namespace {

std::uint32_t address_value(const volatile void* address) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
}

// Waits spent before a polite waiter claims like any other, and before a wait is reported.
constexpr std::uint32_t polite_limit_ms = 20;
constexpr std::uint32_t report_after_ms = 3000;
constexpr std::uint32_t clock_rounds = 8;

// Whether the processor has PREFETCHW (CPUID 0x80000001, ECX bit 8); set at installation.
bool prefetch_for_write_available = false;

// Fetches the line of address for writing at once, where it is about to be written: read first, it
// would be fetched shared and then taken over, two transfers on the hand-off's path instead of one.
inline void prefetch_for_write(const volatile void* address) {
  if (prefetch_for_write_available)
    asm volatile("prefetchw %0" ::"m"(*static_cast<const volatile char*>(address)));
}

// The pauses of a spinning round behind another thread's claim (one for mode 10's announcing main
// thread). Such a waiter cannot take the lock before the claimer has; looking at the state word
// less often keeps its reads from pulling the word away from the holder and the claimer, and makes
// which waiter claims next a matter of chance rather than of the processor nearest to the word.
constexpr int behind_claim_pauses = 32;

// Compare-exchange of the state word; on failure expected holds the value found.
inline bool exchange_state(LCSSlot& slot, std::uint32_t& expected, std::uint32_t desired,
                           std::memory_order success) {
  return slot.state.compare_exchange_strong(expected, desired, success, std::memory_order_relaxed);
}

bool polite_by_mode(std::int32_t mode, PerThread* thread) {
  switch (mode) {
    case lock_mode::vanilla:
      return true;
    case lock_mode::fair:
      return false;
    case lock_mode::stuttering:
      return lcs_stutter_polite(thread);
    case lock_mode::prioritize_main:
      return !thread->is_main_thread();
    case lock_mode::deprioritize_main:
      return thread->is_main_thread();
    case lock_mode::main_thread_first:
      return false;
    default:
      fatal_error("LCS_standard_enter - no such spin mode");
  }
}

// A spinning round: a pause, or for mode 10's main thread past its yielding bound a yield.
inline void spin_round(main_thread_first::SpinBound& yield_bound, std::uint32_t round) {
  if (yield_bound.reached(round))
    SwitchToThread();  // whether another thread ran does not matter: the next round looks again
  else
    __builtin_ia32_pause();
}

// A round spent behind another thread's claim: yield, except on a multi-processor machine for an
// impolite waiter whose spin allowance lasts, which spins the round's pauses, as many as are left.
inline void wait_behind_claim(bool polite, std::int32_t& spins_left, int pauses,
                              main_thread_first::SpinBound& yield_bound, std::uint32_t round) {
  if (!polite && multiple_processors && spins_left > 0) {
    const int spun = pauses < spins_left ? pauses : spins_left;
    for (int pause = 1; pause < spun; ++pause) __builtin_ia32_pause();
    spin_round(yield_bound, round);
    // The allowance counts pauses: a round of n pauses is n rounds that read the state word once.
    spins_left -= spun - 1;
  } else {
    Sleep(0);
  }
}

// Logs a wait that has lasted report_after_ms or more, then sleeps longer the longer it lasts.
void report_long_wait(std::int32_t serial, std::uint32_t elapsed, const volatile void* lcs,
                      std::uint32_t owner, bool claimed, std::uint32_t raw) {
  log_message("LCS_standard_enter - thread %d taking too long (%d) to enter LCS %X (state:%d:%d, raw:%x)",
              serial, static_cast<int>(elapsed), address_value(lcs), static_cast<int>(owner), claimed ? 1 : 0,
              raw);
  Sleep((elapsed - 1000) / 20);
}

// The tag of a lock whose owner word holds none yet: gives a free untagged lock its slot, and waits
// while another thread holds the lock under its own id (taken by the game's enter before the hooks
// were installed) until that thread's release clears it. The caller has ruled out its own id.
__attribute__((noinline)) std::uint32_t tag_of(LightCriticalSection* lcs, std::uint32_t caller) {
  bool waiting = false;
  std::uint32_t start = 0;
  for (;;) {
    const std::uint32_t owner = lcs->owner;
    if (is_light_cs_tag(owner)) return owner;
    if (owner == 0) {
      initialize_LCS(lcs, caller);
      continue;
    }
    if (!waiting) {
      waiting = true;
      start = timeGetTime();
    }
    const std::uint32_t elapsed = timeGetTime() - start;
    // A thread id is the whole owner: the state shows it, with no claim.
    if (elapsed >= report_after_ms)
      report_long_wait(PerThread::get()->serial, elapsed, lcs, owner, false, owner);
    Sleep(0);
  }
}

// Mode 10: whether a thread other than the main one leaves the lock to the waiting main thread.
inline bool keeps_off(bool keeping_off, const LightCriticalSection* lcs) {
  return keeping_off && main_thread_first::main_waits_for(lcs);
}

// The contended part of an entry: rounds of the claim protocol until the lock is taken.
__attribute__((noinline)) void wait_for_slot(LightCriticalSection* lcs, LCSSlot& slot,
                                             std::int32_t serial_value, bool polite, std::uint32_t seen) {
  const std::uint32_t serial = static_cast<std::uint32_t>(serial_value);
  std::uint32_t s = seen;
  std::int32_t spins_left = slot.spin;
  bool claimed = false;
  const std::uint32_t start = timeGetTime();
  // Mode 10: the main thread announces the lock and never runs out of spins on a multi-processor
  // machine (the announcement is withdrawn once it holds the lock); the others neither claim nor
  // take the lock while it is announced, yielding, for at most keep_off_limit_ms.
  const bool first = slot.mode == lock_mode::main_thread_first;
  const bool is_main = serial_value == PerThread::main_thread_serial;
  bool keeping_off = first && !is_main;
  struct Announcement {
    bool made;
    ~Announcement() {
      if (made) main_thread_first::waited_for.store(nullptr, std::memory_order_release);
    }
  } announcement{first && is_main};
  if (announcement.made) {
    main_thread_first::waited_for.store(lcs, std::memory_order_seq_cst);
    spins_left = INT32_MAX;
  }
  main_thread_first::SpinBound yield_bound(announcement.made ? main_thread_first::lcs_main_yield_microseconds
                                                             : -1);
  const int pauses_behind_claim = announcement.made ? 1 : behind_claim_pauses;
  for (std::uint32_t round = 1;; ++round) {
    if (spins_left > 0) --spins_left;  // only its sign is read: a wait of 2^31 rounds must not wrap it
    // The clock (about 0.1 us a reading under Wine) is read every few rounds: the limits are
    // milliseconds, and a cheaper round passes a released lock on sooner.
    if (round % clock_rounds == 0) {
      const std::uint32_t elapsed = timeGetTime() - start;
      if (elapsed >= polite_limit_ms) polite = false;
      if (elapsed >= main_thread_first::keep_off_limit_ms) keeping_off = false;
      if (elapsed >= report_after_ms)
        report_long_wait(serial_value, elapsed, lcs, s & lcs_owner_bits, (s & LCS_CLAIM_BIT) != 0,
                         slot.state.load(std::memory_order_relaxed));
    }
    const bool owned = (s & lcs_owner_bits) != 0;
    const bool has_claim = (s & LCS_CLAIM_BIT) != 0;
    if (owned && !has_claim) {
      if (keeps_off(keeping_off, lcs)) {
        main_thread_first::keep_off_round();
        s = slot.state.load(std::memory_order_relaxed);
      } else if (polite) {
        __builtin_ia32_pause();
        s = slot.state.load(std::memory_order_relaxed);
      } else if (exchange_state(slot, s, s | LCS_CLAIM_BIT, std::memory_order_relaxed)) {
        s |= LCS_CLAIM_BIT;
        claimed = true;
      }
    } else if (owned) {
      if (claimed) {
        if (multiple_processors)
          spin_round(yield_bound, round);
        else
          Sleep(0);
      } else {
        wait_behind_claim(polite, spins_left, pauses_behind_claim, yield_bound, round);
      }
      s = slot.state.load(std::memory_order_relaxed);
    } else if (!has_claim) {
      if (keeps_off(keeping_off, lcs)) {
        main_thread_first::keep_off_round();
        s = slot.state.load(std::memory_order_relaxed);
      } else if (exchange_state(slot, s, serial, std::memory_order_acquire)) {
        return;
      }
    } else if (claimed) {
      prefetch_for_write(lcs);  // the entry's count is the next write, once the slot is taken
      if (exchange_state(slot, s, serial, std::memory_order_acquire)) return;
      fatal_error("LCS_standard_enter - someone stole our LCS?");
    } else {
      wait_behind_claim(polite, spins_left, pauses_behind_claim, yield_bound, round);
      s = slot.state.load(std::memory_order_relaxed);
    }
  }
}

// Takes the holder's serial out of the state word, keeping a waiter's claim.
__attribute__((noinline)) void clear_owner(LCSSlot& slot, const volatile void* lcs, std::uint32_t caller,
                                           std::int32_t serial) {
  std::uint32_t c = slot.state.load(std::memory_order_relaxed);
  if ((c & lcs_owner_bits) != static_cast<std::uint32_t>(serial))
    fatal_error(
        "LCS_standard_interlocked_compare_exchange - wrong thread for LCS?  "
        "(LCS:%X,caller:%X,thread:%d,other:%d)",
        address_value(lcs), caller, serial, c);
  for (;;) {
    std::uint32_t found = c;
    if (slot.state.compare_exchange_strong(found, c & ~lcs_owner_bits, std::memory_order_release,
                                           std::memory_order_relaxed))
      return;
    // Only a waiter's claim may have changed meanwhile.
    if ((found ^ c) & lcs_owner_bits)
      fatal_error("LCS_standard_interlocked_compare_exchange - LCS was in invalid state? %X:%X, %X->%X",
                  address_value(lcs), serial, c, found);
    c = found;
  }
}

// The contended part of an entry, profiled when the settings say so.
__attribute__((noinline)) void wait_contended(LightCriticalSection* lcs, LCSSlot& slot, PerThread* thread,
                                              std::uint32_t seen, std::uint32_t caller) {
  const bool profiled = settings::light_critical_sections.bEnableProfiling;
  const std::uint64_t start = profiled ? read_cycle_counter() : 0;
  wait_for_slot(lcs, slot, thread->serial, polite_by_mode(slot.mode, thread), seen);
  if (profiled)
    PerfData3::record_wait(address_value(lcs), caller, cycles_between(start, read_cycle_counter()), -99);
}

// Whether a thread that has taken a slot through tag may count its entry: a record copied while held
// carries the slot's tag until the holder releases the copy, which clears it there before it frees
// the slot. A thread handed the slot through the copy gives it back and enters the copy anew, where
// a newcomer may have tagged a slot of its own.
inline bool still_named(LightCriticalSection* lcs, std::uint32_t tag, LCSSlot& slot) {
  if (lcs->owner == tag) return true;
  // Release: keeps a waiter's claim, as a release does; the slot was taken just now, by this thread.
  slot.state.fetch_and(LCS_CLAIM_BIT, std::memory_order_release);
  return false;
}

// The slot whose tag a lock's own owner word holds, or null (no tag, or a copy's).
inline LCSSlot* own_slot(const volatile void* lcs, std::uint32_t tag) {
  if (!is_light_cs_tag(tag)) return nullptr;
  LCSSlot& slot = switchable_LCS_stuff::slots[tag - light_cs_tag_base];
  // Relaxed: the object was published before the tag, and only compared here.
  return slot.object.load(std::memory_order_relaxed) == lcs ? &slot : nullptr;
}

// The entry of a tagged lock whose slot is free: one compare-exchange. False, with nothing taken,
// for every other case.
inline bool take_free_slot(LightCriticalSection* lcs) {
  const std::uint32_t tag = lcs->owner;
  if (lcs->count >= lcs_suppressed_threshold) return false;
  LCSSlot* slot = own_slot(lcs, tag);
  if (!slot || slot->mode == lock_mode::suppressed) return false;
  PerThread* thread = PerThread::get();
  std::uint32_t s = slot->state.load(std::memory_order_relaxed);
  return s == 0 && !keeps_off(slot->mode == lock_mode::main_thread_first && !thread->is_main_thread(), lcs) &&
         exchange_state(*slot, s, static_cast<std::uint32_t>(thread->serial), std::memory_order_acquire) &&
         still_named(lcs, tag, *slot);
}

// Takes lcs for the calling thread, all but counting the entry: true when the caller is to count
// it, false when the lock's entries are suppressed.
__attribute__((noinline)) bool take(LightCriticalSection* lcs, std::uint32_t caller) {
  for (;;) {
    if (enter_suppressed(lcs)) return false;
    std::uint32_t tag = lcs->owner;
    if (!is_light_cs_tag(tag)) {
      // Held under this thread's own id since before the hooks: recursion, as the game's enter
      // counts it. The game's release clears the id; the lock is tagged at its next entry. No
      // other thread writes this id, so a first read that differs rules it out for the whole wait.
      if (tag != 0 && tag == GetCurrentThreadId()) return true;
      tag = tag_of(lcs, caller);
    }
    LCSSlot* slot = lcs_slot_named(tag);
    // A tag no slot was handed out for: the record was not tagged by us.
    if (!slot) fatal_error("LCS_standard_enter - index out of range");
    PerThread* thread = PerThread::get();
    if (slot->mode == lock_mode::suppressed) return false;
    const std::uint32_t serial = static_cast<std::uint32_t>(thread->serial);
    std::uint32_t s = slot->state.load(std::memory_order_relaxed);
    if ((s & lcs_owner_bits) == serial) return true;
    if (s != 0 || keeps_off(slot->mode == lock_mode::main_thread_first && !thread->is_main_thread(), lcs) ||
        !exchange_state(*slot, s, serial, std::memory_order_acquire))
      wait_contended(lcs, *slot, thread, s, caller);
    if (still_named(lcs, tag, *slot)) return true;
  }
}

// An enter of the game's own that did not come through the entry (the game's enter loop left
// running when the hooks arrived, or an enter the game has elsewhere) trying to take a tagged lock
// from 0 to its thread id: the tag stays, so the try would fail for ever. True, for the answer 0
// that lets the game count the entry and release it later through this slot, only when the lock is
// the caller's without a wait: a recursive entry, a suppressed lock (its count stays far from 0),
// or a free slot taken by one compare-exchange. Otherwise the try fails as a try of the game's
// fails, and the game's loop tries again; a try whose failure means skipping the lock still skips.
__attribute__((noinline)) bool take_for_game_enter(volatile LONG* destination, std::uint32_t found,
                                                   LONG exchange) {
  if (static_cast<DWORD>(exchange) != GetCurrentThreadId()) return false;
  LCSSlot* slot = own_slot(destination, found);
  if (!slot) return false;
  LightCriticalSection* lcs = reinterpret_cast<LightCriticalSection*>(const_cast<LONG*>(destination));
  if (enter_suppressed(lcs) || slot->mode == lock_mode::suppressed) return true;
  const std::uint32_t serial = static_cast<std::uint32_t>(PerThread::get()->serial);
  if ((slot->state.load(std::memory_order_relaxed) & lcs_owner_bits) == serial) return true;
  return take_free_slot(lcs);
}

// What the game's slot held when it was written, when that was another plug-in's hook: the game's
// compare-exchanges that are not Vorlane's releases go on through it. Null: the system's.
using CompareExchangeFn = LONG(WINAPI*)(volatile LONG*, LONG, LONG);
CompareExchangeFn found_compare_exchange = nullptr;

LONG game_compare_exchange(volatile LONG* destination, LONG exchange, LONG comparand) {
  if (found_compare_exchange) return found_compare_exchange(destination, exchange, comparand);
  return InterlockedCompareExchange(destination, exchange, comparand);
}

// Every compare-exchange that is not a holder's release of an unclaimed slot.
__attribute__((noinline)) LONG compare_exchange_slowly(volatile LONG* destination, LONG exchange,
                                                       LONG comparand, std::uint32_t caller) {
  if (exchange != 0) {
    const LONG found = game_compare_exchange(destination, exchange, comparand);
    if (comparand == 0 && found != 0 &&
        take_for_game_enter(destination, static_cast<std::uint32_t>(found), exchange))
      return 0;
    return found;
  }
  // A release of ours only when the comparand is the tag of a slot handed out to a lock; every other
  // compare-exchange of the game is the system's.
  LCSSlot* slot = lcs_slot_named(static_cast<std::uint32_t>(comparand));
  if (!slot) return game_compare_exchange(destination, exchange, comparand);
  LightCriticalSection* lcs = reinterpret_cast<LightCriticalSection*>(const_cast<LONG*>(destination));
  if (slot->object.load(std::memory_order_relaxed) != lcs) {
    // The tag in another place: a record copied or moved while its holder was inside, released
    // there by the holder, or a cell of the game's that merely holds a tag-like value. Only the
    // thread that holds the slot makes it a release (a suppressed slot is never held); no other
    // thread can change that answer, since only the holder takes its serial out of the state word.
    const std::uint32_t state = slot->state.load(std::memory_order_relaxed);
    if ((state & lcs_owner_bits) != static_cast<std::uint32_t>(PerThread::get()->serial))
      return game_compare_exchange(destination, exchange, comparand);
    // Clears the copy if it still holds the tag; what it held does not change the release.
    game_compare_exchange(destination, 0, comparand);
  } else if (slot->mode == lock_mode::suppressed) {
    lcs->count = lcs_suppressed_count;
    return 1;
  }
  clear_owner(*slot, destination, caller, PerThread::get()->serial);
  return 1;
}

}  // namespace

extern "C" {

__attribute__((thiscall)) void LCS_standard_enter(LightCriticalSection* lcs, std::uint32_t /*argument*/) {
  if (take_free_slot(lcs) || take(lcs, address_value(__builtin_return_address(0)))) ++lcs->count;
}

LONG WINAPI LCS_standard_interlocked_compare_exchange(volatile LONG* destination, LONG exchange,
                                                      LONG comparand) {
  // The holder's release of its lock's slot: one compare-exchange of the state word that takes the
  // holder's serial out and keeps a waiter's claim. Anything else (a suppressed slot is never held),
  // or a claim set meanwhile, is left to the slow path with nothing changed.
  if (exchange == 0) {
    const std::uint32_t tag = static_cast<std::uint32_t>(comparand);
    if (is_light_cs_tag(tag)) prefetch_for_write(&switchable_LCS_stuff::slots[tag - light_cs_tag_base]);
    if (LCSSlot* slot = own_slot(destination, tag)) {
      std::uint32_t held = slot->state.load(std::memory_order_relaxed);
      if ((held & lcs_owner_bits) == static_cast<std::uint32_t>(PerThread::get()->serial) &&
          exchange_state(*slot, held, held & LCS_CLAIM_BIT, std::memory_order_release))
        return 1;
    }
  }
  return compare_exchange_slowly(destination, exchange, comparand,
                                 address_value(__builtin_return_address(0)));
}

}  // extern "C"

void install_full_LCS_hooks() {
  const settings::LightCriticalSections& section = settings::light_critical_sections;
  log_message(section.bEnableProfiling ? "Light Critical Sections: full hooks enabled (profiling enabled)"
                                       : "Light Critical Sections: full hooks enabled");
  lcs_default_mode = section.iDefaultMode;
  if (const char* line = lock_mode::default_mode_line(lcs_default_mode)) {
    log_message(line, lcs_default_mode);
  } else {
    log_message("invalid default mode %d for Critical Sections; using mode %d instead", lcs_default_mode,
                lock_mode::vanilla);
    lcs_default_mode = lock_mode::vanilla;
  }
  if (!code_sites_free("light critical section hooks", light_cs_enter_site)) return;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  prefetch_for_write_available = __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) && (ecx & bit_PRFCHW);
  switchable_LCS_stuff::allocate();
  // The slot first: until the jump is written no lock has a tag, so every compare-exchange passes
  // straight through it; the other way round, a lock tagged by the new enter and released through
  // the old slot would lose its tag while its slot stayed owned.
  const std::uint32_t found =
      read_import_slot("InterlockedCompareExchange", host::slot::InterlockedCompareExchange);
  found_compare_exchange =
      is_other_modules_function(found) ? reinterpret_cast<CompareExchangeFn>(found) : nullptr;
  patch_import_slot("InterlockedCompareExchange", host::slot::InterlockedCompareExchange,
                    static_cast<std::uint32_t>(
                        reinterpret_cast<std::uintptr_t>(&LCS_standard_interlocked_compare_exchange)));
  patch_code_site(light_cs_enter_site[0], reinterpret_cast<const void*>(&LCS_standard_enter));
}

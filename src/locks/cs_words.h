// The system's own words of a critical section (LockCount, RecursionCount, OwningThread) as the
// replacements read them, in whichever of Windows' two layouts the running system uses. The lock
// modes, which live in SpinCount, are not read here (critical_sections.h).
#pragma once

#include <windows.h>

#include <cstdint>

// RecursionCount is the owner's depth (0 while nobody owns the lock) and OwningThread the owner's
// thread id in both layouts; LockCount differs:
// - counting (Windows XP, Wine): -1 when idle; every enter adds 1, recursive ones included, every
//   leave takes 1, so LockCount = RecursionCount - 1 + the threads waiting. A released lock that
//   has waiters stays at 0 or above while the system hands it to the waiter it woke; no other
//   thread can take it meanwhile.
// - lock_bit (Windows Server 2003 SP1, Vista and every later Windows):
//   LockCount = -1 - 4 * waiting - (held ? 1 : 0) - (woken ? 2 : 0). Bit 0 is 1 while nobody holds
//   the lock, bit 1 is 0 while a thread the system woke for it has not taken it yet, and the bits
//   above hold the ones' complement of the threads waiting (the woken one no longer among them).
//   Idle is -1, held with nobody waiting -2; recursion leaves LockCount alone. A released lock can
//   be taken by any thread at once, waiters or not.
enum class CsLayout { counting, lock_bit };

// Set once by detect_cs_layout at installation, before any replacement runs; counting until then.
extern CsLayout cs_layout;

// The layout from LockCount read while its only owner holds the lock once: 0 counting, -2
// lock_bit. Any other reading keeps the counting layout.
constexpr CsLayout cs_layout_from_held_reading(std::int32_t lock_count) {
  return lock_count == -2 ? CsLayout::lock_bit : CsLayout::counting;
}
// Enters a critical section of its own to read the layout, sets cs_layout and returns the reading.
std::int32_t detect_cs_layout();

struct CsWords {
  std::int32_t lock_count;
  std::int32_t recursion_count;
};

namespace cs_words {

// Another thread's TryEnterCriticalSection would take the lock now.
constexpr bool can_be_taken(CsLayout layout, CsWords words) {
  return layout == CsLayout::lock_bit ? (words.lock_count & 1) != 0 : words.lock_count == -1;
}

// A hand-off is in progress: nobody owns the lock, but threads are queued on it or being woken.
constexpr bool hand_off_in_progress(CsLayout layout, CsWords words) {
  if (words.lock_count == -1) return false;
  return layout == CsLayout::lock_bit ? (words.lock_count & 1) != 0 : words.recursion_count == 0;
}

// The threads waiting for the lock, queued in the system or woken and not yet its owner; the owner
// is not among them. In the counting layout this is LockCount - RecursionCount + 1.
constexpr std::int32_t threads_waiting(CsLayout layout, CsWords words) {
  if (layout == CsLayout::counting) return words.lock_count - words.recursion_count + 1;
  const std::uint32_t complement = ~static_cast<std::uint32_t>(words.lock_count);
  return static_cast<std::int32_t>((complement >> 2) + ((complement >> 1) & 1));
}

}  // namespace cs_words

// The same readings of a live lock, whose words other threads change meanwhile.
inline CsWords cs_words_of(const CRITICAL_SECTION* cs) {
  const volatile CRITICAL_SECTION* live = cs;
  return {live->LockCount, live->RecursionCount};
}
inline bool cs_can_be_taken(const CRITICAL_SECTION* cs) {
  return cs_words::can_be_taken(cs_layout, cs_words_of(cs));
}
inline bool cs_hand_off_in_progress(const CRITICAL_SECTION* cs) {
  return cs_words::hand_off_in_progress(cs_layout, cs_words_of(cs));
}
inline std::int32_t cs_threads_waiting(const CRITICAL_SECTION* cs) {
  const CsWords words = cs_words_of(cs);
  // Nobody waits for an idle lock in either layout: the uncontended case reads no layout.
  if (words.lock_count == -1) return 0;
  return cs_words::threads_waiting(cs_layout, words);
}
inline bool cs_owned_by_calling_thread(const CRITICAL_SECTION* cs) {
  const volatile CRITICAL_SECTION* live = cs;
  return live->OwningThread == reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
}

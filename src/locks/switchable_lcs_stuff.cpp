// Handing out light critical section slots: the table, the slot lock and the publication of a
// lock's tag. The slot lock is a system critical section used through Vorlane's own imports.
#include "locks/switchable_lcs_stuff.h"

#include <windows.h>

#include "config/settings.h"
#include "locks/lock_modes.h"
#include "locks/lock_overrides.h"
#include "log/messages.h"

namespace switchable_LCS_stuff {
namespace {

CRITICAL_SECTION slot_lock;
// Read and written only under slot_lock.
std::uint32_t slots_handed_out = 0;

void enter_slot_lock() {
  EnterCriticalSection(&slot_lock);
}
void leave_slot_lock() {
  LeaveCriticalSection(&slot_lock);
}

}  // namespace

LCSSlot* slots = nullptr;

void allocate() {
  InitializeCriticalSectionAndSpinCount(&slot_lock, 500);
  // Committed zeroed pages: every field of every slot starts 0, and the table never grows.
  slots = static_cast<LCSSlot*>(
      VirtualAlloc(nullptr, sizeof(LCSSlot) * light_cs_slot_count, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (!slots) fatal_error("switchable_LCS_stuff - cannot allocate the slot table");
  slots_handed_out = 0;
}

std::uint32_t new_LCS_detected() {
  const std::uint32_t index = slots_handed_out;
  if (index >= light_cs_slot_count) fatal_error("switchable_LCS_stuff::new_LCS_detected - out of LCS slots");
  slots_handed_out = index + 1;
  return index;
}

namespace {

// Under the slot lock: the index new_LCS_detected just returned, whose tag was never published, is
// handed out again next time, its slot cleared.
void give_back_last(std::uint32_t index) {
  LCSSlot& slot = slots[index];
  slot.object.store(nullptr, std::memory_order_relaxed);
  slot.mode = 0;
  slot.spin = 0;
  slots_handed_out = index;
}

}  // namespace

}  // namespace switchable_LCS_stuff

void initialize_LCS(LightCriticalSection* lcs, std::uint32_t caller) {
  using namespace switchable_LCS_stuff;
  enter_slot_lock();
  if (lcs->owner != 0) {
    leave_slot_lock();
    return;
  }
  const std::uint32_t index = new_LCS_detected();
  std::int32_t mode = lcs_default_mode;
  const std::int32_t default_spin = settings::light_critical_sections.iDefaultSpin;
  std::int32_t spin = default_spin;
  apply_lock_overrides(LockKind::light_critical_section,
                       static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(lcs)), caller, 0,
                       default_spin, mode, spin);
  if (spin < 0) spin = 0;
  if (!lock_mode::is_valid(mode))
    fatal_error("invalid light critical section mode %d in initialize_LCS", mode);
  LCSSlot& slot = slots[index];
  slot.mode = mode;
  slot.spin = spin;
  slot.object.store(lcs, std::memory_order_relaxed);
  // The tag goes in only where the owner word still holds 0: since it was read above, an enter of
  // the game's own left running from before the hooks may have taken the free lock under its
  // thread id. Then the slot is given back, and the caller waits for that thread's release as for
  // any lock held under an id. The compare-exchange is a full barrier: a thread that reads the tag
  // reads the complete slot.
  const LONG tag = static_cast<LONG>(light_cs_tag_base + index);
  if (InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&lcs->owner), tag, 0) != 0) {
    give_back_last(index);
    leave_slot_lock();
    return;
  }
  // Only once the tag is in: a game thread that had counted itself in under its id meanwhile would
  // have left a count set before never to come down to 0.
  if (mode == lock_mode::suppressed) lcs->count = lcs_suppressed_count;
  leave_slot_lock();
}

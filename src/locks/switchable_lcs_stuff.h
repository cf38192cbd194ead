// The slot table of the full light critical section hooks: one slot per light critical section,
// handed out at the lock's first entry and never given back. The slot holds the lock's mode, spin
// allowance and real ownership; the game's record only carries the slot's tag.
#pragma once

#include <atomic>
#include <cstdint>

#include "locks/light_critical_section.h"

// The slot's state word.
//
// Bits 0-29: the PerThread serial of the holder, 0 while free (serials are never 0 and stay below
// 2^30, so every thread has an owner value of its own). Bit 30: the claim bit, set by the one
// waiter that has claimed the next turn. Bit 31: always 0.
// Changed only by compare-exchange (acquire on taking, release on leaving):
//   free, unclaimed -> owned          by any entrant;
//   owned, unclaimed -> owned+claim   by a waiter, which becomes the claimer;
//   owned(+claim) -> free(+claim)     by the holder's release, which keeps the claim bit;
//   free+claim -> owned               only by the claimer, which thereby clears the bit.
// So once the bit is set, the next holder is the claimer, and a holder sees its own serial in
// bits 0-29 until it releases.
constexpr std::uint32_t LCS_CLAIM_BIT = 0x40000000;
constexpr std::uint32_t lcs_owner_bits = LCS_CLAIM_BIT - 1;

struct LCSSlot {
  // object, spin and mode: written once under the slot lock, before the tag is published (a reader
  // that has seen the tag sees them); never changed afterwards. object is atomic because the
  // release check reads it for slots whose tag it has not seen.
  std::atomic<LightCriticalSection*> object;
  std::atomic<std::uint32_t> state;
  std::int32_t spin;
  std::int32_t mode;
};

namespace switchable_LCS_stuff {
// The table, allocated zeroed by allocate(). A slot given to a lock has its object written before
// the lock's tag is published, and never cleared.
extern LCSSlot* slots;
void allocate();
// Under the slot lock: the next index, counted; ends the process when the table is full.
std::uint32_t new_LCS_detected();
}  // namespace switchable_LCS_stuff

// Gives a lock whose owner word is 0 its slot, mode and spin, then publishes the tag by a
// compare-exchange from 0. Returns with no tag published if another thread has tagged the lock, or
// a thread holds it under its id, by the time the slot lock is held or the tag is to go in.
void initialize_LCS(LightCriticalSection* lcs, std::uint32_t caller);

// The slot a tag names, or null when the tag names no slot handed out to a lock.
inline LCSSlot* lcs_slot_named(std::uint32_t tag) {
  if (!is_light_cs_tag(tag)) return nullptr;
  LCSSlot* slot = &switchable_LCS_stuff::slots[tag - light_cs_tag_base];
  // Relaxed: a tag read from an owner word was published after the slot and a full barrier; for a
  // tag from elsewhere only the object itself is compared.
  return slot->object.load(std::memory_order_relaxed) ? slot : nullptr;
}

// The game's light critical section as the lock hooks see it, the stutter decision they share, and
// the two ways of hooking it: partial (a replaced enter, the game's record and release unchanged)
// and full (a slot per lock in a table of ours, the game's release intercepted in its import slot).
#pragma once

#include <cstdint>

#include "patch/site_guard.h"
#include "platform/host.h"

// The game's record (host::LightCriticalSection), as the hooks use its two words.
//
// owner: 0 while free. The game's own enter writes the holder's thread id; the partial hooks write
// the holder's thread id (mode 1) or PerThread serial with bit 31 set (other modes, so that it is
// never a thread id); in every case only by a compare-exchange from 0, and the game's release
// clears it on the holding thread once count is 0. Under full hooks the first entry after
// installation puts a tag (light_cs_tag_base + slot index) in under the slot lock, once the slot
// is complete, by a compare-exchange from 0 (an enter of the game's own may take the free lock
// meanwhile); the tag then never changes and the real owner lives in the slot's state word. A lock
// still held under a thread id when the hooks arrive keeps that id until its holder's release
// clears it: the holder's entries meanwhile are recursion, others wait.
// count: recursion depth, changed only by the holder. 4096 and above marks a suppressed lock.
using LightCriticalSection = host::LightCriticalSection;

// A count from here up means the lock's entries are suppressed; one below the reset limit is
// raised to the suppressed value, so that the game's releases cannot bring it back to 0.
constexpr std::int32_t lcs_suppressed_threshold = 4096;
constexpr std::int32_t lcs_suppressed_reset_limit = 8192;
constexpr std::int32_t lcs_suppressed_count = 0x100000;

// An enter of a lock whose count marks it suppressed: true, the count raised where it is below the
// reset limit, when the enter is done at once.
inline bool enter_suppressed(LightCriticalSection* lcs) {
  const std::int32_t count = lcs->count;
  if (count < lcs_suppressed_threshold) return false;
  if (count < lcs_suppressed_reset_limit) lcs->count = lcs_suppressed_count;
  return true;
}

// Tags name a slot of the full hooks' table.
constexpr std::uint32_t light_cs_tag_base = 0x76421000;
constexpr std::uint32_t light_cs_slot_count = 32768;
constexpr bool is_light_cs_tag(std::uint32_t owner) {
  return owner - light_cs_tag_base < light_cs_slot_count;
}

// The default mode of the light critical section hooks, as corrected at installation.
extern std::int32_t lcs_default_mode;

class PerThread;
// The stutter decision: polite on one entry in (lcs_stutter_mask + 1) of the thread's decisions.
bool lcs_stutter_polite(PerThread* thread);

// Called once by install_lock_hooks, with bFullHooks clear or set.
void install_partial_LCS_hooks();
void install_full_LCS_hooks();

// The one code site of both ways of hooking: the game's enter.
constexpr CodeSite light_cs_enter_site[] = {{"light critical section enter", host::code::light_cs_enter}};

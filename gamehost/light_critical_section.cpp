// The game's light critical section as the game has it: the enter body behind the fixed entry, a
// plain spin lock that spins and then yields, and the calls into the in-image sites and release.
// The x86 of the sites and of the release is in code_entries.cpp.
#include "light_critical_section.h"

#include <windows.h>

#include "code_entries.h"
#include "platform/host.h"
#include "slots.h"

namespace light_cs {
namespace {

using InterlockedCompareExchangeFn = LONG(WINAPI*)(LONG volatile* destination, LONG exchange, LONG comparand);
using SiteFn = void(__attribute__((fastcall)) *)(Record* lock, SectionWork work);

// Rounds of pause before each further round yields the processor.
constexpr unsigned spin_rounds = 1000;

}  // namespace

extern "C" __attribute__((thiscall)) void game_light_cs_enter(Record* lock, std::uint32_t /*argument*/) {
  const std::uint32_t me = GetCurrentThreadId();
  if (lock->owner == me) {
    ++lock->count;
    return;
  }
  for (unsigned round = 0;; ++round) {
    // The game's code reaches InterlockedCompareExchange through its import slot.
    auto compare_exchange = slots::read<InterlockedCompareExchangeFn>(host::slot::InterlockedCompareExchange);
    if (lock->owner == 0 &&
        compare_exchange(reinterpret_cast<LONG volatile*>(&lock->owner), static_cast<LONG>(me), 0) == 0)
      break;
    if (round < spin_rounds)
      asm volatile("pause");
    else
      Sleep(0);
  }
  ++lock->count;
}

void run_site(Site site, Record* lock, SectionWork work) {
  const std::uintptr_t address = site == Site::memory_pool    ? routine::memory_pool_site
                                 : site == Site::memory_pool2 ? routine::memory_pool_site2
                                                              : routine::light_cs_site;
  reinterpret_cast<SiteFn>(address)(lock, work);
}

Record& garbage_collector_lock() {
  return *reinterpret_cast<Record*>(host::known::garbage_collector_lcs);
}

}  // namespace light_cs

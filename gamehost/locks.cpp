// Drives the game's lock call sites. The sites themselves are x86 routines at fixed addresses
// (code_entries.cpp); this file only owns the lock objects and calls the routines by address.
// Nothing here checks lock state yet.
#include "locks.h"

#include <cstdint>

#include "code_entries.h"
#include "game_data.h"
#include "platform/host.h"
#include "results.h"
#include "slots.h"

namespace locks {
namespace {

// The renderer lock's spin count as the game asks for it.
constexpr std::uint32_t renderer_spin_count = 1000;

// The memory pool's light critical section: an object of the double's own, not at a fixed address.
std::uint32_t memory_pool_lock[4];

unsigned site_runs = 0;

using LightSiteFn = void(__attribute__((fastcall)) *)(void* lock);  // the lock in ECX
using LightEnterFn = void(__attribute__((thiscall)) *)(void* lock);

}  // namespace

void start() {
  auto initialize =
      slots::read<InitializeCriticalSectionAndSpinCountFn>(host::slot::InitializeCriticalSectionAndSpinCount);
  // Result ignored on purpose: it is TRUE on every system the game supports.
  initialize(&game_data::renderer().lock, renderer_spin_count);
}

void run_sites() {
  reinterpret_cast<void(__cdecl*)(CRITICAL_SECTION*)>(routine::renderer_lock)(&game_data::renderer().lock);
  reinterpret_cast<LightSiteFn>(routine::memory_pool_site)(memory_pool_lock);
  reinterpret_cast<LightSiteFn>(routine::memory_pool_site2)(memory_pool_lock);
  reinterpret_cast<LightEnterFn>(host::code::light_cs_enter)(
      reinterpret_cast<void*>(host::known::garbage_collector_lcs));
  ++site_runs;
}

void stop() {
  if (site_runs > 0) record("lock_sites %u", site_runs);
  slots::read<DeleteCriticalSectionFn>(host::slot::DeleteCriticalSection)(&game_data::renderer().lock);
}

}  // namespace locks

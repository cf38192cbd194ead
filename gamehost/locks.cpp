// Drives the game's lock call sites. The sites themselves are x86 routines at fixed addresses
// (code_entries.cpp); this file only owns the lock objects and calls the routines by address.
// Nothing here checks lock state yet.
#include "locks.h"

#include <cstdint>

#include "code_entries.h"
#include "game_data.h"
#include "light_critical_section.h"
#include "platform/host.h"
#include "results.h"
#include "slots.h"

namespace locks {
namespace {

// The renderer lock's spin count as the game asks for it.
constexpr std::uint32_t renderer_spin_count = 1000;

// Two of the memory pool's light critical sections, objects of the double's own (not at fixed
// addresses), each first entered from one of the two pool sites.
light_cs::Record memory_pool_locks[2];

unsigned site_runs = 0;

}  // namespace

void start() {
  auto initialize =
      slots::read<InitializeCriticalSectionAndSpinCountFn>(host::slot::InitializeCriticalSectionAndSpinCount);
  // Result ignored on purpose: it is TRUE on every system the game supports.
  initialize(&game_data::renderer().lock, renderer_spin_count);
}

void run_sites() {
  reinterpret_cast<void(__cdecl*)(CRITICAL_SECTION*)>(routine::renderer_lock)(&game_data::renderer().lock);
  light_cs::run_site(light_cs::Site::memory_pool, &memory_pool_locks[0], nullptr);
  light_cs::run_site(light_cs::Site::memory_pool2, &memory_pool_locks[1], nullptr);
  light_cs::run_site(light_cs::Site::other, &light_cs::garbage_collector_lock(), nullptr);
  ++site_runs;
}

void stop() {
  if (site_runs > 0) record("lock_sites %u", site_runs);
  slots::read<DeleteCriticalSectionFn>(host::slot::DeleteCriticalSection)(&game_data::renderer().lock);
}

}  // namespace locks

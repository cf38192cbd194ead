// The game's critical sections and its lock call sites. The sites themselves are x86 routines at
// fixed addresses (code_entries.cpp); this file owns the lock objects and calls the routines by
// address. Light critical sections are still reached through a stub enter.
#include "locks.h"

#include <cstdint>

#include "code_entries.h"
#include "game_data.h"
#include "platform/host.h"
#include "results.h"

namespace locks {
namespace {

// The renderer lock's spin count as the game asks for it.
constexpr DWORD renderer_spin_count = 1000;

struct EarlyLock {
  const char* name;
  std::uintptr_t address;
  DWORD spin;
};
constexpr EarlyLock early_locks[early_lock_count] = {
    {"early_1000", host::model::early_lock_spin_1000, 1000},
    {"early_1500", host::model::early_lock_spin_1500, 1500},
    {"early_4001", host::model::early_lock_spin_4001, 4001},
};

// The memory pool's light critical section: an object of the double's own, not at a fixed address.
std::uint32_t memory_pool_lock[4];

unsigned site_runs = 0;

using LightSiteFn = void(__attribute__((fastcall)) *)(void* lock);  // the lock in ECX
using LightEnterFn = void(__attribute__((thiscall)) *)(void* lock);
using OneArgumentFn = void(WINAPI*)(CRITICAL_SECTION*);
using OneArgumentResultFn = BOOL(WINAPI*)(CRITICAL_SECTION*);
using TwoArgumentResultFn = BOOL(WINAPI*)(CRITICAL_SECTION*, DWORD);

}  // namespace

void record_state(const char* name, const CRITICAL_SECTION& cs) {
  record("lock_state %s %ld %ld %lu", name, static_cast<long>(cs.LockCount),
         static_cast<long>(cs.RecursionCount), static_cast<unsigned long>(cs.SpinCount));
}

void create(CRITICAL_SECTION* cs) {
  reinterpret_cast<OneArgumentFn>(routine::cs_initialize)(cs);
}
BOOL create(CRITICAL_SECTION* cs, DWORD spin) {
  return reinterpret_cast<TwoArgumentResultFn>(routine::cs_initialize_and_spin)(cs, spin);
}
void enter(CRITICAL_SECTION* cs) {
  reinterpret_cast<OneArgumentFn>(routine::cs_enter)(cs);
}
BOOL try_enter(CRITICAL_SECTION* cs) {
  return reinterpret_cast<OneArgumentResultFn>(routine::cs_try_enter)(cs);
}
void leave(CRITICAL_SECTION* cs) {
  reinterpret_cast<OneArgumentFn>(routine::cs_leave)(cs);
}
void destroy(CRITICAL_SECTION* cs) {
  reinterpret_cast<OneArgumentFn>(routine::cs_delete)(cs);
}

CRITICAL_SECTION& early_lock(int index) {
  return *reinterpret_cast<CRITICAL_SECTION*>(early_locks[index].address);
}

void create_early() {
  // Results ignored on purpose: the call is TRUE on every system the game supports.
  for (int i = 0; i < early_lock_count; ++i) create(&early_lock(i), early_locks[i].spin);
}

void start() {
  reinterpret_cast<TwoArgumentResultFn>(routine::renderer_lock_create)(&game_data::renderer().lock,
                                                                       renderer_spin_count);
}

void run_sites() {
  enter(&game_data::renderer().lock);
  leave(&game_data::renderer().lock);
  for (int i = 0; i < early_lock_count; ++i) {
    enter(&early_lock(i));
    leave(&early_lock(i));
  }
  reinterpret_cast<LightSiteFn>(routine::memory_pool_site)(memory_pool_lock);
  reinterpret_cast<LightSiteFn>(routine::memory_pool_site2)(memory_pool_lock);
  reinterpret_cast<LightEnterFn>(host::code::light_cs_enter)(
      reinterpret_cast<void*>(host::known::garbage_collector_lcs));
  ++site_runs;
}

void stop() {
  if (site_runs > 0) record("lock_sites %u", site_runs);
  record_state("renderer", game_data::renderer().lock);
  for (int i = 0; i < early_lock_count; ++i) record_state(early_locks[i].name, early_lock(i));
  destroy(&game_data::renderer().lock);
  for (int i = 0; i < early_lock_count; ++i) destroy(&early_lock(i));
}

}  // namespace locks

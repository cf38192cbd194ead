// The game's light critical section as the game has it: the enter body behind the fixed entry, a
// plain spin lock that spins and then yields, and the calls into the in-image sites and release.
// The x86 of the sites and of the release is in code_entries.cpp.
// windows.h before host.h: it renames InterlockedCompareExchange by a macro, and host.h's slot of
// that name must be declared and read under the same name.
#include <windows.h>

#include "light_critical_section.h"

#include <atomic>
#include <cstring>

#include "code_entries.h"
#include "platform/host.h"
#include "results.h"
#include "slots.h"

namespace light_cs {
namespace {

using InterlockedCompareExchangeFn = LONG(WINAPI*)(LONG volatile* destination, LONG exchange, LONG comparand);
using SiteFn = void(__attribute__((fastcall)) *)(Record* lock, SectionWork work);

// Rounds of pause before each further round yields the processor.
constexpr unsigned spin_rounds = 1000;

std::atomic<FailedTryProbe> failed_try_probe{nullptr};

}  // namespace

void set_failed_try_probe(FailedTryProbe probe) {
  failed_try_probe.store(probe, std::memory_order_release);
}

extern "C" __attribute__((thiscall)) void game_light_cs_enter(Record* lock, std::uint32_t /*argument*/) {
  const std::uint32_t me = GetCurrentThreadId();
  if (lock->owner == me) {
    ++lock->count;
    return;
  }
  for (unsigned round = 0;; ++round) {
    // Every try is the compare-exchange itself, through the import slot as the game's code has it.
    auto compare_exchange = slots::read<InterlockedCompareExchangeFn>(host::slot::InterlockedCompareExchange);
    if (compare_exchange(reinterpret_cast<LONG volatile*>(&lock->owner), static_cast<LONG>(me), 0) == 0)
      break;
    if (const FailedTryProbe probe = failed_try_probe.load(std::memory_order_acquire)) probe(lock);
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

void report_entry() {
  const auto* entry = reinterpret_cast<const std::uint8_t*>(host::code::light_cs_enter);
  std::int32_t displacement = 0;
  std::memcpy(&displacement, entry + 1, 4);
  const std::uintptr_t target = host::code::light_cs_enter + 5 + displacement;
  const bool kept = entry[0] == 0xE9 && target == reinterpret_cast<std::uintptr_t>(&game_light_cs_enter);
  record("code light_cs_enter %s", kept ? "kept" : "replaced");
}

namespace {

using GameCompareExchangeFn = LONG(WINAPI*)(volatile LONG* destination, LONG exchange, LONG comparand);

// A tag value of a lock table of the plug-in's that no lock of this run reaches.
constexpr std::uint32_t unused_tag = 0x76421000 + 32767;

void probe_case(const char* name, std::uint32_t initial, std::uint32_t exchange, std::uint32_t comparand) {
  volatile LONG cell = static_cast<LONG>(initial);
  const auto compare_exchange = reinterpret_cast<GameCompareExchangeFn>(routine::game_compare_exchange);
  const std::uint32_t returned = static_cast<std::uint32_t>(
      compare_exchange(&cell, static_cast<LONG>(exchange), static_cast<LONG>(comparand)));
  const std::uint32_t expected_cell = initial == comparand ? exchange : initial;
  const bool ok = returned == initial && static_cast<std::uint32_t>(cell) == expected_cell;
  record("cmpxchg %s %s %x %x", name, ok ? "ok" : "wrong", returned, static_cast<unsigned>(cell));
}

// A lock that is free while the probe runs; under full hooks it carries a tag of its own.
Record probe_other_lock;

void __cdecl probe_inside(Record* lock) {
  // The lock's own owner word: under the plug-in's full hooks a tag of a slot handed out to it.
  const std::uint32_t own_tag = lock->owner;
  const std::uint32_t other_tag = probe_other_lock.owner ? probe_other_lock.owner : unused_tag - 1;
  probe_case("exchange_not_0", 5, 9, 5);
  probe_case("exchange_not_0_mismatch", 5, 9, 6);
  probe_case("comparand_no_tag", 7, 0, 7);
  // A value like the tag of a lock the calling thread does not hold, in a cell of the game's.
  probe_case("tag_of_another_destination", other_tag, 0, other_tag);
  probe_case("slot_not_handed_out", unused_tag, 0, unused_tag);
  // The held lock's own owner word exchanged for a value that is not 0, then put back: no release.
  const auto compare_exchange = reinterpret_cast<GameCompareExchangeFn>(routine::game_compare_exchange);
  auto* owner = reinterpret_cast<volatile LONG*>(&lock->owner);
  const std::uint32_t exchange = 0x5A5A5A5A;
  const std::uint32_t returned = static_cast<std::uint32_t>(
      compare_exchange(owner, static_cast<LONG>(exchange), static_cast<LONG>(own_tag)));
  const std::uint32_t became = lock->owner;
  compare_exchange(owner, static_cast<LONG>(own_tag), static_cast<LONG>(exchange));
  const bool ok = returned == own_tag && became == exchange && lock->owner == own_tag;
  record("cmpxchg own_tag_exchange_not_0 %s %x %x", ok ? "ok" : "wrong", returned, became);
}

}  // namespace

void run_compare_exchange_probe() {
  run_site(Site::other, &probe_other_lock, nullptr);
  run_site(Site::other, &garbage_collector_lock(), probe_inside);
  record("cmpxchg_lock_after %x %d", static_cast<unsigned>(garbage_collector_lock().owner),
         static_cast<int>(garbage_collector_lock().count));
}

void run_moved_record() {
  using MoveSiteFn = void(__attribute__((fastcall))*)(Record * lock, Record * new_place);
  static Record original, moved;
  reinterpret_cast<MoveSiteFn>(routine::light_cs_move_site)(&original, &moved);
  record_flushed("lcs_moved released %x %d", static_cast<unsigned>(moved.owner),
                 static_cast<int>(moved.count));
  HANDLE other = CreateThread(
      nullptr, 0,
      [](void*) WINAPI -> DWORD {
        run_site(Site::other, &original, [](Record* lock) {
          record("lcs_moved original_entered %d", static_cast<int>(lock->count));
        });
        return 0;
      },
      nullptr, 0, nullptr);
  if (!other) fail("lcs_moved: cannot create a thread (error %lu)", GetLastError());
  WaitForSingleObject(other, INFINITE);
  CloseHandle(other);
  run_site(Site::other, &moved, [](Record* lock) {
    record("lcs_moved moved_entered %x %d", static_cast<unsigned>(lock->owner),
           static_cast<int>(lock->count));
  });
  record("lcs_moved done");
}

void run_many_locks(int count) {
  // Never freed: a plug-in may keep the addresses of the locks it has seen.
  Record* locks = new Record[count]();
  for (int i = 0; i < count; ++i) {
    run_site(Site::other, &locks[i], nullptr);
    if ((i + 1) % 1024 == 0) record_flushed("lcs_many entered %d", i + 1);
  }
  int held_counts_left = 0;
  for (int i = 0; i < count; ++i) held_counts_left += locks[i].count != 0;
  record_flushed("lcs_many done %d held_counts_left %d", count, held_counts_left);
}

Record& garbage_collector_lock() {
  return *reinterpret_cast<Record*>(host::known::garbage_collector_lcs);
}

}  // namespace light_cs

// The lock holder across the load, the thread waiting for it in the game's own loop, and the thread
// whose serial meets the holder's id. Every lock call goes through the game's in-image sites;
// events order the threads, never the clock, except the short grace an intruder gets to show it
// would enter a lock it does not hold.
#include "held_across_load.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "light_critical_section.h"
#include "locks.h"
#include "results.h"

namespace held_across_load {
namespace {

CRITICAL_SECTION held_cs;
light_cs::Record held_lcs;
// A lock of its own per probe thread: its one entry makes the plug-in give the thread a serial.
light_cs::Record probe_lcs;

HANDLE holding = nullptr;  // set by the holder once it is inside both locks
HANDLE loaded = nullptr;   // set by the main thread after the load
HANDLE holder = nullptr;
std::uint32_t holder_id = 0;
std::atomic<bool> holder_inside{false};

bool started = false;

void record_owner(const char* name) {
  record("%s %x %d", name, static_cast<unsigned>(held_lcs.owner), static_cast<int>(held_lcs.count));
}

void __cdecl reentered(light_cs::Record* lock) {
  locks::enter(&held_cs);
  record("held_reentry %x %d %ld", static_cast<unsigned>(lock->owner), static_cast<int>(lock->count),
         static_cast<long>(held_cs.RecursionCount));
  locks::leave(&held_cs);
}

void __cdecl hold(light_cs::Record* lock) {
  holder_inside.store(true, std::memory_order_release);
  SetEvent(holding);
  WaitForSingleObject(loaded, INFINITE);
  record("held_before %x %x %d", static_cast<unsigned>(holder_id), static_cast<unsigned>(lock->owner),
         static_cast<int>(lock->count));
  light_cs::run_site(light_cs::Site::other, lock, reentered);
  // Still inside: the game's release follows.
  holder_inside.store(false, std::memory_order_release);
}

DWORD WINAPI holder_main(void*) {
  locks::enter(&held_cs);
  light_cs::run_site(light_cs::Site::other, &held_lcs, hold);
  locks::leave(&held_cs);
  return 0;
}

DWORD WINAPI probe_main(void*) {
  light_cs::run_site(light_cs::Site::other, &probe_lcs, nullptr);
  return 0;
}

HANDLE intruder_trying = nullptr, intruder_inside = nullptr;
std::atomic<int> inside_while_held{0};

void __cdecl intrude(light_cs::Record*) {
  inside_while_held.store(holder_inside.load(std::memory_order_acquire) ? 1 : 0, std::memory_order_relaxed);
  SetEvent(intruder_inside);
}

DWORD WINAPI intruder_main(void*) {
  light_cs::run_site(light_cs::Site::other, &probe_lcs, nullptr);  // its serial
  SetEvent(intruder_trying);
  light_cs::run_site(light_cs::Site::other, &held_lcs, intrude);
  return 0;
}

// The thread that waits in the game's own enter loop on the held lock while the plug-in loads: it
// fails one try before the load, and makes its next only once the lock has been released, entered
// by the main thread and left again, so that under full hooks the lock carries its tag by then.
std::atomic<std::uint32_t> waiter_id{0};
HANDLE waiter = nullptr, waiter_in_loop = nullptr, waiter_go = nullptr, waiter_result = nullptr;
std::atomic<bool> waiter_let_go{false}, waiter_stuck{false};

void waiter_failed_try(light_cs::Record* lock) {
  if (lock != &held_lcs || GetCurrentThreadId() != waiter_id.load(std::memory_order_acquire)) return;
  if (!waiter_let_go.load(std::memory_order_acquire)) {
    SetEvent(waiter_in_loop);
    WaitForSingleObject(waiter_go, INFINITE);
    return;
  }
  // The lock is free and no other thread tries: a try that fails now fails for ever.
  waiter_stuck.store(true, std::memory_order_release);
  SetEvent(waiter_result);
  Sleep(INFINITE);
}

DWORD WINAPI waiter_main(void*) {
  waiter_id.store(GetCurrentThreadId(), std::memory_order_release);
  light_cs::run_site(light_cs::Site::other, &held_lcs, [](light_cs::Record* lock) {
    record("held_waiter entered %x %d", static_cast<unsigned>(lock->owner), static_cast<int>(lock->count));
  });
  SetEvent(waiter_result);
  return 0;
}

void start_waiter() {
  waiter_in_loop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  waiter_go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  waiter_result = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  light_cs::set_failed_try_probe(waiter_failed_try);
  waiter = CreateThread(nullptr, 0, waiter_main, nullptr, 0, nullptr);
  if (!waiter) fail("held_across_load: cannot create the waiter (error %lu)", GetLastError());
  WaitForSingleObject(waiter_in_loop, INFINITE);
}

void finish_waiter() {
  waiter_let_go.store(true, std::memory_order_release);
  SetEvent(waiter_go);
  WaitForSingleObject(waiter_result, INFINITE);
  if (waiter_stuck.load(std::memory_order_acquire)) {
    record("held_waiter stuck");
  } else {
    WaitForSingleObject(waiter, INFINITE);
    CloseHandle(waiter);
  }
  light_cs::set_failed_try_probe(nullptr);
  light_cs::run_site(light_cs::Site::other, &held_lcs, [](light_cs::Record*) { record_owner("held_last"); });
}

void run_thread(LPTHREAD_START_ROUTINE body) {
  HANDLE thread = CreateThread(nullptr, 64 * 1024, body, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) fail("held_across_load: cannot create a thread (error %lu)", GetLastError());
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

// Serials so far: the main thread's, given at the load. Thread ids are multiples of 4 from a
// small table under Wine, so a few hundred threads reach the holder's.
std::uint32_t serials_given = 1;

// The grace an intruder that would enter a held lock needs to show it; one that waits, as it
// should, waits this long in vain.
constexpr DWORD intruder_grace_ms = 200;

// Beyond this many threads the meeting is not staged (a machine whose thread ids run high).
constexpr std::uint32_t most_probe_threads = 4096;

void run_intruder() {
  if (holder_id <= serials_given || holder_id - serials_given > most_probe_threads) {
    record("held_intruder none");
    return;
  }
  while (serials_given + 1 < holder_id) {
    run_thread(probe_main);
    ++serials_given;
  }
  intruder_trying = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  intruder_inside = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD intruder_id = 0;
  HANDLE intruder = CreateThread(nullptr, 64 * 1024, intruder_main, nullptr,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, &intruder_id);
  if (!intruder) fail("held_across_load: cannot create the intruder (error %lu)", GetLastError());
  WaitForSingleObject(intruder_trying, INFINITE);
  // Result ignored on purpose: either way the holder now lets go and the intruder gets in.
  WaitForSingleObject(intruder_inside, intruder_grace_ms);
  SetEvent(loaded);
  WaitForSingleObject(intruder, INFINITE);
  CloseHandle(intruder);
  record("held_intruder %x %u %d", static_cast<unsigned>(intruder_id),
         static_cast<unsigned>(serials_given + 1), inside_while_held.load(std::memory_order_relaxed));
}

}  // namespace

void start() {
  started = true;
  locks::create(&held_cs);
  holding = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  loaded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  holder = CreateThread(nullptr, 0, holder_main, nullptr, 0, &id);
  if (!holder) fail("held_across_load: cannot create the holder (error %lu)", GetLastError());
  holder_id = id;
  WaitForSingleObject(holding, INFINITE);
  start_waiter();
}

void finish(bool with_plugin) {
  if (!started) return;
  if (with_plugin) run_intruder();
  SetEvent(loaded);
  WaitForSingleObject(holder, INFINITE);
  CloseHandle(holder);
  record("held_released %x %d %ld %ld", static_cast<unsigned>(held_lcs.owner),
         static_cast<int>(held_lcs.count), static_cast<long>(held_cs.LockCount),
         static_cast<long>(held_cs.RecursionCount));
  light_cs::run_site(light_cs::Site::other, &held_lcs, [](light_cs::Record*) { record_owner("held_next"); });
  record_owner("held_after");
  finish_waiter();
  locks::enter(&held_cs);
  locks::leave(&held_cs);
  locks::destroy(&held_cs);
}

}  // namespace held_across_load

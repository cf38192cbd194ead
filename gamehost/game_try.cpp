// The game's try and the threads around it, ordered by events; the plug-in's clock is watched only
// when the plug-in is loaded.
#include "game_try.h"

#include <windows.h>

#include <cstdint>

#include "clock_probe.h"
#include "code_entries.h"
#include "light_critical_section.h"
#include "results.h"
#include "scenario_thread.h"

namespace game_try {
namespace {

constexpr char scenario[] = "lcs_try";

using GameCompareExchangeFn = LONG(WINAPI*)(volatile LONG* destination, LONG exchange, LONG comparand);
using ReleaseFn = void(__attribute__((thiscall)) *)(light_cs::Record* lock);

light_cs::Record tried;
HANDLE holding, answered, try_waits, other_inside;

// The compare-exchange's answer: 0 when the lock was got.
std::uint32_t try_enter(light_cs::Record* lock) {
  const std::uint32_t me = GetCurrentThreadId();
  if (lock->owner == me) {
    ++lock->count;
    return 0;
  }
  const auto compare_exchange = reinterpret_cast<GameCompareExchangeFn>(routine::game_compare_exchange);
  const std::uint32_t found = static_cast<std::uint32_t>(
      compare_exchange(reinterpret_cast<volatile LONG*>(&lock->owner), static_cast<LONG>(me), 0));
  if (found == 0) ++lock->count;
  return found;
}

void release(light_cs::Record* lock) {
  reinterpret_cast<ReleaseFn>(routine::light_cs_release)(lock);
}

DWORD WINAPI holder_main(void*) {
  light_cs::run_site(light_cs::Site::other, &tried, [](light_cs::Record*) {
    SetEvent(holding);
    const HANDLE either[] = {answered, try_waits};
    const DWORD first = WaitForMultipleObjects(2, either, FALSE, INFINITE);
    record_flushed("lcs_try held %s", first == WAIT_OBJECT_0 ? "answered" : "waited");
  });
  return 0;
}

}  // namespace

void run() {
  for (HANDLE* e : {&holding, &answered, &try_waits, &other_inside})
    *e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const bool watched = clock_probe::install("Vorlane.dll");
  // The first entry, under full hooks, gives the lock its tag.
  light_cs::run_site(light_cs::Site::other, &tried, nullptr);

  HANDLE holder = scenario_thread::start(scenario, holder_main);
  WaitForSingleObject(holding, INFINITE);
  if (watched) clock_probe::signal_next_reading(try_waits);
  const std::uint32_t held_answer = try_enter(&tried);
  const std::uint32_t owner_then = tried.owner;  // the holder leaves once it sees the answer
  SetEvent(answered);
  if (watched) clock_probe::signal_next_reading(nullptr);
  record("lcs_try held_result %x %x", static_cast<unsigned>(held_answer), static_cast<unsigned>(owner_then));
  if (held_answer == 0) release(&tried);
  WaitForSingleObject(holder, INFINITE);
  CloseHandle(holder);

  const std::uint32_t free_answer = try_enter(&tried);
  record("lcs_try free %x %d", static_cast<unsigned>(free_answer), static_cast<int>(tried.count));
  const std::uint32_t recursive_answer = free_answer == 0 ? try_enter(&tried) : free_answer;
  record("lcs_try recursive %x %d", static_cast<unsigned>(recursive_answer), static_cast<int>(tried.count));
  if (recursive_answer == 0) release(&tried);
  if (free_answer == 0) release(&tried);
  record("lcs_try released %x %d", static_cast<unsigned>(tried.owner), static_cast<int>(tried.count));

  HANDLE other = scenario_thread::start(scenario, [](void*) WINAPI -> DWORD {
    light_cs::run_site(light_cs::Site::other, &tried, [](light_cs::Record*) { SetEvent(other_inside); });
    return 0;
  });
  // A lock left held by a try would keep the other thread out for ever; the process ends regardless.
  const bool entered = WaitForSingleObject(other_inside, 10000) == WAIT_OBJECT_0;
  record("lcs_try other %s", entered ? "entered" : "stuck");
  if (entered) WaitForSingleObject(other, INFINITE);
  CloseHandle(other);
  record("lcs_try done");
}

}  // namespace game_try

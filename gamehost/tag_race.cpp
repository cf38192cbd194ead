// The tagging race's threads, ordered by events and by the plug-in's calls the probes watch: the
// entrant's clock reading says it waits, its entry into the message lock under the slot lock says
// it is inside the tagging.
#include "tag_race.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "clock_probe.h"
#include "light_critical_section.h"
#include "nested_entry_probe.h"
#include "results.h"
#include "scenario_thread.h"

namespace tag_race {
namespace {

constexpr char scenario[] = "tag_race";
using scenario_thread::join;

light_cs::Record raced;
// The entrant's own lock, whose entry gives it its plug-in serial before anything is watched, and
// a lock first entered at the end, tagged after the raced one.
light_cs::Record entrant_own, next_lock;

HANDLE holding, release_hold, game_thread_in_loop, game_thread_go, game_thread_inside, game_thread_leave;
HANDLE entrant_waits, entrant_held, entrant_resume, entrant_waits_again, entrant_inside;
HANDLE holder, game_thread, entrant;
std::atomic<std::uint32_t> game_thread_id{0}, entrant_id{0};
std::atomic<bool> game_thread_failed{false};
bool started = false;

HANDLE event() {
  return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

void record_lock(const char* name, const light_cs::Record* lock) {
  record("tag_race %s %x %d", name, static_cast<unsigned>(lock->owner), static_cast<int>(lock->count));
}

DWORD WINAPI holder_main(void*) {
  light_cs::run_site(light_cs::Site::other, &raced, [](light_cs::Record*) {
    SetEvent(holding);
    WaitForSingleObject(release_hold, INFINITE);
  });
  return 0;
}

// The game thread's first failed try holds it until it is let go; its tries after that spin and
// yield as the game's loop does.
void game_thread_failed_try(light_cs::Record* lock) {
  if (lock != &raced || GetCurrentThreadId() != game_thread_id.load(std::memory_order_acquire)) return;
  if (game_thread_failed.exchange(true, std::memory_order_acq_rel)) return;
  SetEvent(game_thread_in_loop);
  WaitForSingleObject(game_thread_go, INFINITE);
}

DWORD WINAPI game_thread_main(void*) {
  game_thread_id.store(GetCurrentThreadId(), std::memory_order_release);
  light_cs::run_site(light_cs::Site::other, &raced, [](light_cs::Record* lock) {
    record_lock("game_thread_in", lock);
    SetEvent(game_thread_inside);
    WaitForSingleObject(game_thread_leave, INFINITE);
  });
  return 0;
}

// The entrant's one hold, at its first entry into a lock of the plug-in's made under another once
// it waits for the raced lock; when let go, its next clock reading says it waits again.
void entrant_nested_entry() {
  std::uint32_t expected = GetCurrentThreadId();
  if (!entrant_id.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
  SetEvent(entrant_held);
  WaitForSingleObject(entrant_resume, INFINITE);
  clock_probe::signal_next_reading(entrant_waits_again);
}

DWORD WINAPI entrant_main(void*) {
  light_cs::run_site(light_cs::Site::other, &entrant_own, nullptr);
  clock_probe::signal_next_reading(entrant_waits);
  // Through the site whose caller the override names: the first entry of the raced lock under the
  // hooks logs the override while it holds the slot lock.
  light_cs::run_site(light_cs::Site::memory_pool2, &raced, [](light_cs::Record* lock) {
    record_lock("entrant_in", lock);
    SetEvent(entrant_inside);
  });
  return 0;
}

// Every thread let go, for a run in which the race cannot be staged.
void let_everything_go() {
  SetEvent(release_hold);
  SetEvent(game_thread_go);
  SetEvent(game_thread_leave);
  join(holder);
  join(game_thread);
}

}  // namespace

void start() {
  started = true;
  for (HANDLE* e : {&holding, &release_hold, &game_thread_in_loop, &game_thread_go, &game_thread_inside,
                    &game_thread_leave, &entrant_waits, &entrant_held, &entrant_resume, &entrant_waits_again,
                    &entrant_inside})
    *e = event();
  holder = scenario_thread::start(scenario, holder_main);
  WaitForSingleObject(holding, INFINITE);
  light_cs::set_failed_try_probe(game_thread_failed_try);
  game_thread = scenario_thread::start(scenario, game_thread_main);
  WaitForSingleObject(game_thread_in_loop, INFINITE);
}

void finish() {
  if (!started) return;
  if (!clock_probe::install("Vorlane.dll") || !nested_entry_probe::install("Vorlane.dll")) {
    record("tag_race no_probe");
    let_everything_go();
    return;
  }
  DWORD id = 0;
  entrant = CreateThread(nullptr, 0, entrant_main, nullptr, CREATE_SUSPENDED, &id);
  if (!entrant) fail("tag_race: cannot create the entrant (error %lu)", GetLastError());
  nested_entry_probe::set_probe(entrant_nested_entry);
  ResumeThread(entrant);
  WaitForSingleObject(entrant_waits, INFINITE);
  entrant_id.store(id, std::memory_order_release);
  SetEvent(release_hold);
  WaitForSingleObject(entrant_held, INFINITE);
  SetEvent(game_thread_go);
  WaitForSingleObject(game_thread_inside, INFINITE);
  SetEvent(entrant_resume);
  const HANDLE either[] = {entrant_waits_again, entrant_inside};
  const DWORD first = WaitForMultipleObjects(2, either, FALSE, INFINITE);
  record_flushed("tag_race entrant %s", first == WAIT_OBJECT_0 ? "waited" : "entered_beside");
  SetEvent(game_thread_leave);
  join(game_thread);
  join(entrant);
  join(holder);
  nested_entry_probe::set_probe(nullptr);
  light_cs::set_failed_try_probe(nullptr);
  light_cs::run_site(light_cs::Site::other, &raced,
                     [](light_cs::Record* lock) { record_lock("after", lock); });
  light_cs::run_site(light_cs::Site::other, &next_lock, nullptr);
  record("tag_race tags %x %x", static_cast<unsigned>(raced.owner), static_cast<unsigned>(next_lock.owner));
  record("tag_race done");
}

}  // namespace tag_race

#include "ended_thread_waits.h"

#include <windows.h>

#include <vector>

#include "locks.h"
#include "results.h"
#include "scenario_thread.h"

namespace ended_thread_waits {
namespace {

constexpr char scenario[] = "ended_thread_waits";
using scenario_thread::join;

// More registrations than the shared buffer takes before a fold, whatever it held before.
constexpr int fold_registrations = 1600;
// Longer than the plug-in's ten seconds between summaries.
constexpr DWORD summary_interval_passed_ms = 10500;
// Every wait of the main thread lasts at least this long, so that no lock's share of all waiting
// falls below the summary's cut-off (1/512) unless the others waited more than a second.
constexpr DWORD hold_after_a_waiter_ms = 2;

struct Worker {
  std::vector<CRITICAL_SECTION>* locks;
  HANDLE holding;
};

DWORD WINAPI do_nothing(void*) {
  return 0;
}

// With the system's layout, LockCount is 0 while one thread holds the lock and counts the waiters
// above that.
void wait_for_a_waiter(const CRITICAL_SECTION& cs) {
  while (InterlockedCompareExchange(const_cast<LONG*>(&cs.LockCount), 0, 0) < 1) Sleep(1);
}

DWORD WINAPI make_hold_and_hand_over(void* parameter) {
  Worker& worker = *static_cast<Worker*>(parameter);
  for (CRITICAL_SECTION& cs : *worker.locks) {
    locks::create(&cs);
    locks::enter(&cs);
  }
  SetEvent(worker.holding);
  for (CRITICAL_SECTION& cs : *worker.locks) {
    wait_for_a_waiter(cs);
    Sleep(hold_after_a_waiter_ms);
    locks::leave(&cs);
  }
  return 0;
}

void register_enough_to_fold() {
  std::vector<CRITICAL_SECTION> registered(fold_registrations);
  for (CRITICAL_SECTION& cs : registered) locks::create(&cs);
  for (CRITICAL_SECTION& cs : registered) locks::destroy(&cs);
}

}  // namespace

void run(int lock_count) {
  DWORD idle_id = 0;
  join(scenario_thread::start(scenario, &do_nothing, nullptr, &idle_id));
  record("ended_thread_waits idle_thread %04X", static_cast<unsigned>(idle_id));

  std::vector<CRITICAL_SECTION> made(lock_count);
  Worker worker{&made, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  const HANDLE thread = scenario_thread::start(scenario, &make_hold_and_hand_over, &worker);
  WaitForSingleObject(worker.holding, INFINITE);
  for (CRITICAL_SECTION& cs : made) {
    locks::enter(&cs);
    locks::leave(&cs);
    record("ended_thread_waits lock %08X", static_cast<unsigned>(reinterpret_cast<UINT_PTR>(&cs)));
  }
  join(thread);
  CloseHandle(worker.holding);
  record("ended_thread_waits worker_ended");

  // A long wait of the main thread may have folded (and summarised) early; the fold after the
  // interval writes the summary that holds everything.
  register_enough_to_fold();
  Sleep(summary_interval_passed_ms);
  register_enough_to_fold();
  for (CRITICAL_SECTION& cs : made) locks::destroy(&cs);
  record("ended_thread_waits registrations %d", 2 * fold_registrations);
}

}  // namespace ended_thread_waits

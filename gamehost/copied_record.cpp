// The copied record's threads, ordered by events: the holder keeps the lock until the second thread
// waits, and the second stays inside until the third has either waited or got in.
#include "copied_record.h"

#include <windows.h>

#include "clock_probe.h"
#include "code_entries.h"
#include "light_critical_section.h"
#include "results.h"
#include "scenario_thread.h"

namespace copied_record {
namespace {

constexpr char scenario[] = "lcs_copied";
using scenario_thread::join;

using CopySiteFn = void(__attribute__((fastcall)) *)(light_cs::Record* lock, light_cs::Record* copy,
                                                     light_cs::SectionWork work);

light_cs::Record original, copy;
// A lock of its own per waiting thread: its one entry makes the plug-in's record of the thread
// before the probe watches its clock readings.
light_cs::Record second_own, third_own;

HANDLE copied, release_copy, second_waits, second_inside, third_waits, third_inside, third_decided;

void __cdecl hold_copy(light_cs::Record*) {
  SetEvent(copied);
  WaitForSingleObject(release_copy, INFINITE);
}

DWORD WINAPI holder_main(void*) {
  reinterpret_cast<CopySiteFn>(routine::light_cs_copy_site)(&original, &copy, hold_copy);
  return 0;
}

DWORD WINAPI second_main(void*) {
  light_cs::run_site(light_cs::Site::other, &second_own, nullptr);
  clock_probe::signal_next_reading(second_waits);
  light_cs::run_site(light_cs::Site::other, &copy, [](light_cs::Record*) {
    SetEvent(second_inside);
    WaitForSingleObject(third_decided, INFINITE);
  });
  return 0;
}

DWORD WINAPI third_main(void*) {
  light_cs::run_site(light_cs::Site::other, &third_own, nullptr);
  clock_probe::signal_next_reading(third_waits);
  light_cs::run_site(light_cs::Site::other, &copy, [](light_cs::Record*) { SetEvent(third_inside); });
  return 0;
}

}  // namespace

void run() {
  if (!clock_probe::install("Vorlane.dll")) {
    record("lcs_copied no_probe");
    return;
  }
  for (HANDLE* event :
       {&copied, &release_copy, &second_waits, &second_inside, &third_waits, &third_inside, &third_decided})
    *event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE holder = scenario_thread::start(scenario, holder_main);
  WaitForSingleObject(copied, INFINITE);
  HANDLE second = scenario_thread::start(scenario, second_main);
  WaitForSingleObject(second_waits, INFINITE);
  SetEvent(release_copy);
  WaitForSingleObject(second_inside, INFINITE);
  HANDLE third = scenario_thread::start(scenario, third_main);
  const HANDLE either[] = {third_waits, third_inside};
  const DWORD first = WaitForMultipleObjects(2, either, FALSE, INFINITE);
  record_flushed("lcs_copied third %s", first == WAIT_OBJECT_0 ? "waited" : "entered_beside");
  SetEvent(third_decided);
  join(holder);
  join(second);
  join(third);
  record("lcs_copied copy %x %d", static_cast<unsigned>(copy.owner), static_cast<int>(copy.count));
  record("lcs_copied done");
}

}  // namespace copied_record

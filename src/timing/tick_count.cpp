// The GetTickCount fix: the game's GetTickCount slot gets timeGetTime's 1 ms resolution, offset
// once so that it continues from what GetTickCount itself returned. The game's pointer is not kept.
#include <windows.h>

#include <mmsystem.h>

#include "log/messages.h"
#include "patch/site_guard.h"
#include "platform/host.h"
#include "platform/startup.h"
#include "timing/clocks.h"

std::uint32_t calibrate_tick_offset() {
  // Our own import, not the game's slot. Waiting for the tick to change catches GetTickCount
  // fresh, when it lags timeGetTime least; the wait is at most one system tick.
  const std::uint32_t first = GetTickCount();
  std::uint32_t fresh = first;
  while (fresh == first) fresh = GetTickCount();
  tick_offset = static_cast<std::int32_t>(fresh - timeGetTime());
  return fresh;
}

// Any game thread. tick_offset is written before the slot points here and never again.
std::uint32_t __stdcall FakeGetTickCount() {
  return timeGetTime() + static_cast<std::uint32_t>(tick_offset);
}

void install_tick_count_fix() {
  // The fix replaces the game's clock outright: it has nothing to call through. A slot that another
  // module took already gives the game its clock, so the fix stays off rather than hide that one.
  const std::uint32_t found = read_import_slot("GetTickCount", host::slot::GetTickCount);
  if (is_other_modules_function(found)) {
    log_message("GetTickCount fix stays off: another module has replaced the game's GetTickCount");
    return;
  }
  patch_import_slot("GetTickCount", host::slot::GetTickCount,
                    reinterpret_cast<std::uint32_t>(&FakeGetTickCount));
}

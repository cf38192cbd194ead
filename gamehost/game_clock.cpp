// The game's clocks. The performance counter is called directly (the double's timing is not part
// of what the plug-in changes); GetTickCount only through its slot, as the game calls it.
#include "game_clock.h"

#include <windows.h>

#include <mmsystem.h>

#include <algorithm>
#include <cstdint>

#include "platform/host.h"
#include "results.h"
#include "slots.h"

namespace game_clock {

double now_ms() {
  static const double ms_per_count = [] {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return 1000.0 / static_cast<double>(frequency.QuadPart);
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) * ms_per_count;
}

std::uint32_t tick_count() {
  return slots::read<GetTickCountFn>(host::slot::GetTickCount)();
}

void run_tick_probe(int ms) {
  const double end = now_ms() + ms;
  const std::uint32_t first = tick_count();
  std::uint32_t last = first;
  std::uint32_t distinct = 1, largest_step = 0, smallest_step = 0;
  // Each reading bounds the offset (reading - timeGetTime) between the timeGetTime values read
  // around it; a reading of timeGetTime plus one constant leaves the bounds overlapping.
  std::int32_t offset_low = INT32_MIN, offset_high = INT32_MAX;
  while (now_ms() < end) {
    const std::uint32_t before = timeGetTime();
    const std::uint32_t now = tick_count();
    const std::uint32_t after = timeGetTime();
    offset_low = std::max(offset_low, static_cast<std::int32_t>(now - after));
    offset_high = std::min(offset_high, static_cast<std::int32_t>(now - before));
    if (now == last) continue;
    // Wrapping difference: the clock may pass 2^32 during the probe.
    const std::uint32_t step = now - last;
    if (step > largest_step) largest_step = step;
    if (smallest_step == 0 || step < smallest_step) smallest_step = step;
    ++distinct;
    last = now;
  }
  const std::int32_t offset_gap = offset_low > offset_high ? offset_low - offset_high : 0;
  record("tick_probe %u %u %u %u %d", unsigned(distinct), unsigned(largest_step), unsigned(last - first),
         unsigned(smallest_step), int(offset_gap));
}

}  // namespace game_clock

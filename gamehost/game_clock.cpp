// The game's clocks. The performance counter is called directly (the double's timing is not part
// of what the plug-in changes); GetTickCount only through its slot, as the game calls it.
#include "game_clock.h"

#include <windows.h>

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
  std::uint32_t distinct = 1, largest_step = 0;
  while (now_ms() < end) {
    const std::uint32_t now = tick_count();
    if (now == last) continue;
    // Wrapping difference: the clock may pass 2^32 during the probe.
    const std::uint32_t step = now - last;
    if (step > largest_step) largest_step = step;
    ++distinct;
    last = now;
  }
  record("tick_probe %u %u %u", unsigned(distinct), unsigned(largest_step), unsigned(last - first));
}

}  // namespace game_clock

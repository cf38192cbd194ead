// The cycle-counter clock against the start-up time base. Readers only: nothing here keeps state.
#include "timing/clocks.h"

#include <windows.h>

#include <mmsystem.h>

#include "platform/startup.h"

double seconds_per_cycle_from(std::uint32_t elapsed_ms, std::uint64_t elapsed_cycles) {
  const double ms = static_cast<double>(elapsed_ms);
  const double cycles = static_cast<double>(elapsed_cycles);
  // Too short a measurement is blended with one second at 3 GHz, which also keeps the divisor
  // away from zero right after start-up.
  if (elapsed_ms < 100 || elapsed_cycles < 100000) return (ms * 0.001 + 1.0) / (cycles + 3e9);
  return (ms * 0.001) / cycles;
}

double seconds_per_cycle() {
  const std::uint32_t ms = timeGetTime() - startup_time_ms;
  const std::uint64_t cycles = read_cycle_counter() - startup_cycles;
  return seconds_per_cycle_from(ms, cycles);
}

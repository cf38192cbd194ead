#include "timing/clocks.h"

#include <intrin.h>
std::uint64_t read_cycle_counter() {
  return __rdtsc();
}
double seconds_per_cycle() {
  return 0;
}
double seconds_per_cycle_from(std::uint32_t, std::uint64_t) {
  return 0;
}
bool is_static_address(std::uint32_t) {
  return false;
}
void calibrate_tick_offset() {}
void install_tick_count_fix() {}
void install_fast_exit() {}
void set_scheduling_resolution() {}
std::uint32_t __stdcall FakeGetTickCount() {
  return 0;
}
void fast_exit_hook() {
  for (;;) {
  }
}

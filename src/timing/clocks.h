// Vorlane's clocks and the small timing changes to the game: the cycle counter and its
// conversion to seconds, the image test used by profilers, the GetTickCount fix, the system
// timer resolution and the fast exit.
#pragma once

#include <cstdint>

// The time-stamp counter, unserialised: readings from different processors are compared as they are.
inline std::uint64_t read_cycle_counter() {
  return __builtin_ia32_rdtsc();
}
// Length of one cycle-counter tick in seconds, measured against the start-up time base.
double seconds_per_cycle();
// The same from elapsed milliseconds and cycles since start-up (pure).
double seconds_per_cycle_from(std::uint32_t elapsed_ms, std::uint64_t elapsed_cycles);
// Inside the game executable's loaded image, outside the gaps at the ends of its sections.
bool is_static_address(std::uint32_t address);

// Load steps, in install order.
// Sets tick_offset; returns the fresh GetTickCount value it was measured against.
std::uint32_t calibrate_tick_offset();
void install_tick_count_fix();  // with bFix64Hertz
void install_fast_exit();       // with bFastExit
// Ends the period this plug-in has in effect, then begins iSchedulingResolution ms if positive.
void set_scheduling_resolution();
std::int32_t scheduling_period_in_effect();  // 0 while none

// GetTickCount's replacement in the game's import slot: timeGetTime() + tick_offset.
extern "C" std::uint32_t __stdcall FakeGetTickCount();
// Reached by a jump from the game's exit path, with no arguments; never returns.
[[noreturn]] void fast_exit_hook();

// Vorlane's clocks and the small timing changes to the game: the cycle counter and its
// conversion to seconds, the image test used by profilers, the GetTickCount fix, the system
// timer resolution and the fast exit.
#pragma once

#include <cstdint>

std::uint64_t read_cycle_counter();
// Length of one cycle-counter tick in seconds, measured against the start-up time base.
double seconds_per_cycle();
// The same from elapsed milliseconds and cycles since start-up (pure).
double seconds_per_cycle_from(std::uint32_t elapsed_ms, std::uint64_t elapsed_cycles);
bool is_static_address(std::uint32_t address);

// Load steps, in install order.
void calibrate_tick_offset();
void install_tick_count_fix();  // with bFix64Hertz
void install_fast_exit();       // with bFastExit
void set_scheduling_resolution();

extern "C" std::uint32_t __stdcall FakeGetTickCount();
[[noreturn]] void fast_exit_hook();

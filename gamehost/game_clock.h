// The game's clocks: its millisecond clock, GetTickCount called through the game's import slot,
// and the performance counter the double times its frames with.
#pragma once

#include <cstdint>

namespace game_clock {

// Milliseconds on the performance counter, from an arbitrary start.
double now_ms();
// GetTickCount through host::slot::GetTickCount, read at the call.
std::uint32_t tick_count();
// Calls tick_count() in a loop for `ms` milliseconds of the performance counter:
// "tick_probe <distinct values> <largest step ms> <span ms> <smallest step ms>
// <offset gap ms>".
void run_tick_probe(int ms);

}  // namespace game_clock

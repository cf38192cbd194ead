// The game's console: the console manager that hands out the console object once the console
// exists, and the console's print method. Printed lines become "console" records with the index of
// the frame that printed them.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace console {

// The console exists from frame `first_frame` on (0: from the start).
void configure(int first_frame);
// The frame loop announces each frame before it polls the mouse.
void begin_frame(int index);

// The C++ bodies behind the game's entries at host::code::console_manager and console_print, with
// the game's conventions: cdecl(uint32) -> console or null; thiscall(console, format, va_list).
void* __cdecl manager(std::uint32_t purpose);
__attribute__((thiscall)) void print(void* console, const char* format, va_list args);

}  // namespace console

// Game code in the test program's copy of the game's address range, laid out as the game's
// compiler puts it: routines at 16-byte boundaries with int3 (CC) filling the bytes between them.
// hook_call takes a call for one only behind an earlier routine, so each range opens with one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace game_code {

// The bytes at the start of an opened range that its leading routine takes.
constexpr std::uintptr_t leading_bytes = 32;

// Makes the pages of [first, first + bytes) writable and executable, fills the range with int3 and
// puts a routine (ret) at first + 16; the caller's code goes from first + leading_bytes on.
void open(std::uintptr_t first, std::size_t bytes);
// E8 rel32 to target at address (5 bytes).
void put_call(std::uintptr_t address, std::uintptr_t target);
// The same, then ret (6 bytes).
void put_call_then_ret(std::uintptr_t address, std::uintptr_t target);

}  // namespace game_code

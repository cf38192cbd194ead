// What hook_call checks of a call instruction's bytes beyond its opcode, so that an E8 byte inside
// another instruction is not taken for a call: where the call goes, and whether it starts an
// instruction of the routine it lies in.
#pragma once

#include <cstdint>

namespace CallPerf {

// The most int3 (CC) bytes one instruction holds after its first byte: its SIB byte, a 32-bit
// displacement and a 32-bit immediate, as in C7 84 CC CC CC CC CC CC CC CC CC. A longer run of
// int3 before a routine start leaves no instruction that could reach over it into the start.
constexpr std::uint32_t most_int3_inside_an_instruction = 9;

// True when address lies in the game's code section.
bool in_game_code(std::uint32_t address);

// True only when an instruction is known to start at address: decoding from the routine start
// before it (the int3 padding, CC CC, that the game's compiler puts before a routine at a 16-byte
// boundary, found at most 16 KB back) lands on it without a byte the decoder cannot read, and that
// start is certain: the code section's first byte, one behind more int3 bytes than an instruction
// holds, or one onto which decoding from the next start behind its padding and the code before it
// lands as well. A switch's table of case addresses met on the way is stepped over. False
// otherwise: no start found, a failed decoding, or one that steps over address.
bool starts_instruction(std::uint32_t address);

}  // namespace CallPerf

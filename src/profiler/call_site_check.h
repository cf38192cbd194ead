// What hook_call checks of a call instruction's bytes beyond its opcode, so that an E8 byte inside
// another instruction is not taken for a call: where the call goes, and whether it starts an
// instruction of the routine it lies in.
#pragma once

#include <cstdint>

namespace CallPerf {

// True when address lies in the game's code section.
bool in_game_code(std::uint32_t address);

// False when address is known to lie inside an instruction: the routine around it starts after
// the int3 padding (CC CC) that the game's compiler puts before a routine at a 16-byte boundary,
// found at most 16 KB back, and decoding from that start steps over address. True when decoding
// lands on it, and when that cannot be known (no such padding found, or bytes the decoder cannot
// read on the way).
bool starts_instruction(std::uint32_t address);

}  // namespace CallPerf

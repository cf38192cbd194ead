// What hook_call checks of a call instruction's bytes beyond its opcode, so that an E8 byte inside
// another instruction is not taken for a call: where the call goes, and whether it starts an
// instruction of the routine it lies in.
#pragma once

#include <cstdint>

namespace CallPerf {

// True when address lies in the game's code section.
bool in_game_code(std::uint32_t address);

// True only when an instruction is known to start at address: decoding from the routine start
// before it (the int3 padding, CC CC, that the game's compiler puts before a routine at a 16-byte
// boundary, found at most 16 KB back) lands on it without a byte the decoder cannot read, and so
// does decoding from the next start behind that padding and the code before it; a start at the
// code section's first byte is certain by itself. False otherwise: no start found, a failed
// decoding, or one that steps over address.
bool starts_instruction(std::uint32_t address);

}  // namespace CallPerf

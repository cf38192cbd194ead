// Lengths and branch targets of x86-32 instructions in the game's code, by Zydis's decoder, for
// the trampolines that keep the game's heap routines callable after their first bytes are
// overwritten.
#pragma once

#include <cstddef>
#include <cstdint>

struct DecodedInstruction {
  bool valid;                 // false: not a decodable instruction
  std::size_t length;         // bytes
  bool relative;              // an operand is relative to the instruction's address
  bool rel32_branch;          // E8 or E9 with a 32-bit displacement (can be moved by fixing the displacement)
  bool call;                  // a call of any form
  bool ends_flow;             // ret, an unconditional jump or int3: the next byte is reached only by a branch
  std::uintptr_t target;      // where a relative branch or call leads (modulo 2^32); 0 for the others
  std::uintptr_t jump_table;  // jmp dword [index*4+table] (FF /4, no base register): table; 0 otherwise
};

// code is decoded where it lies, so the targets are addresses in this process.
DecodedInstruction decode_instruction(const std::uint8_t* code, std::size_t available);

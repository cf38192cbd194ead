// The bound behind the call-site check's trust in a long int3 run: no instruction that the decoder
// reads holds more int3 (CC) bytes after its first byte, over every head of one or two bytes and
// every three-byte head that opens with a prefix or an opcode escape, followed by int3 alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "heap/instruction_length.h"
#include "profiler/call_site_check.h"

namespace {

constexpr std::uint8_t int3 = 0xCC;
constexpr std::size_t longest_instruction = 15;

// The longest run of int3 bytes after the first byte of the instruction decoded from code, 0 when
// it does not decode.
std::size_t int3_held(const std::uint8_t* code) {
  const DecodedInstruction instruction = decode_instruction(code, longest_instruction);
  if (!instruction.valid) return 0;
  std::size_t longest = 0, run = 0;
  for (std::size_t i = 1; i < instruction.length; ++i) {
    run = code[i] == int3 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

}  // namespace

TEST(CallSiteCheck, NoInstructionHoldsMoreInt3BytesAfterItsFirstByteThanTheCheckAllows) {
  const std::uint8_t openers[] = {0x0F, 0x26, 0x2E, 0x36, 0x3E, 0x62, 0x64, 0x65,
                                  0x66, 0x67, 0x8F, 0xC4, 0xC5, 0xF0, 0xF2, 0xF3};
  std::uint8_t code[longest_instruction];
  std::size_t most = 0;
  for (std::size_t head = 1; head <= 3; ++head) {
    const std::size_t openings = head == 3 ? sizeof openers : 256;
    const std::size_t heads = openings << (8 * (head - 1));
    for (std::size_t index = 0; index < heads; ++index) {
      std::memset(code, int3, sizeof code);
      const std::size_t opening = index >> (8 * (head - 1));
      code[0] = head == 3 ? openers[opening] : static_cast<std::uint8_t>(opening);
      for (std::size_t i = 1; i < head; ++i)
        code[i] = static_cast<std::uint8_t>(index >> (8 * (head - 1 - i)));
      most = std::max(most, int3_held(code));
    }
  }
  EXPECT_EQ(most, CallPerf::most_int3_inside_an_instruction);
}

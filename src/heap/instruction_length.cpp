// Zydis in 32-bit legacy mode; only the decoder is linked (no formatter, no encoder).
#include "heap/instruction_length.h"

#include <Zydis/Decoder.h>

DecodedInstruction decode_instruction(const std::uint8_t* code, std::size_t available) {
  ZydisDecoder decoder;
  if (!ZYAN_SUCCESS(ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32)))
    return {false, 0, false, false};
  ZydisDecodedInstruction instruction;
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, code, available, &instruction)))
    return {false, 0, false, false};
  const bool relative = (instruction.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0;
  const bool rel32 = instruction.length == 5 && (code[0] == 0xE8 || code[0] == 0xE9);
  return {true, instruction.length, relative, rel32};
}

// Zydis in 32-bit legacy mode; only the decoder is linked (no formatter, no encoder).
#include "heap/instruction_length.h"

#include <Zydis/Decoder.h>

DecodedInstruction decode_instruction(const std::uint8_t* code, std::size_t available) {
  DecodedInstruction decoded{};
  ZydisDecoder decoder;
  if (!ZYAN_SUCCESS(ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32)))
    return decoded;
  ZydisDecodedInstruction instruction;
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, code, available, &instruction)))
    return decoded;
  decoded.valid = true;
  decoded.length = instruction.length;
  decoded.relative = (instruction.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0;
  decoded.rel32_branch = instruction.length == 5 && (code[0] == 0xE8 || code[0] == 0xE9);
  const ZydisInstructionCategory category = instruction.meta.category;
  decoded.call = category == ZYDIS_CATEGORY_CALL;
  decoded.ends_flow = category == ZYDIS_CATEGORY_RET || category == ZYDIS_CATEGORY_UNCOND_BR ||
                      instruction.mnemonic == ZYDIS_MNEMONIC_INT3;
  // A switch's jump: FF /4 through a SIB byte of scale 4 (raw 2) with no base (raw 5) and an index.
  const auto& raw = instruction.raw;
  if (instruction.mnemonic == ZYDIS_MNEMONIC_JMP && (instruction.attributes & ZYDIS_ATTRIB_HAS_SIB) &&
      raw.modrm.mod == 0 && raw.sib.scale == 2 && raw.sib.base == 5 && raw.sib.index != 4)
    decoded.jump_table = static_cast<std::uint32_t>(raw.disp.value);
  // In 32-bit code only branch and call immediates are relative (no EIP-relative memory operands).
  for (const auto& immediate : instruction.raw.imm)
    if (immediate.is_relative)
      decoded.target = reinterpret_cast<std::uintptr_t>(code) + instruction.length +
                       static_cast<std::uint32_t>(immediate.value.s);
  return decoded;
}

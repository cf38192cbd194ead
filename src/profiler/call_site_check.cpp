// The routine start is found from padding, not from symbols: the game ships none. A padding run
// inside an instruction (an immediate of CC CC ending at a 16-byte boundary) would give a wrong
// start; decoding from it usually falls back into step within a few instructions, and when it does
// not, a real call is refused with the game's code unchanged, never the other way round.
#include "profiler/call_site_check.h"

#include "heap/instruction_length.h"
#include "platform/host.h"

namespace CallPerf {

namespace {

constexpr std::uint8_t int3 = 0xCC;
constexpr std::uint32_t routine_alignment = 16;
constexpr std::uint32_t search_bytes = 16 * 1024;
constexpr std::size_t longest_instruction = 15;

std::uint8_t byte_at(std::uint32_t address) {
  return *reinterpret_cast<const std::uint8_t*>(address);
}

// The nearest routine start at or below address, or 0 when none is found.
std::uint32_t routine_start(std::uint32_t address) {
  std::uint32_t start = address & ~(routine_alignment - 1);
  for (; address - start <= search_bytes && start >= host::image_first + 2; start -= routine_alignment)
    if (byte_at(start - 1) == int3 && byte_at(start - 2) == int3) return start;
  return 0;
}

}  // namespace

bool in_game_code(std::uint32_t address) {
  return address >= host::image_first && address <= host::code_last;
}

bool starts_instruction(std::uint32_t address) {
  std::uint32_t at = routine_start(address);
  if (at == 0) return true;
  while (at < address) {
    const std::size_t available = host::code_last + 1 - at;
    const DecodedInstruction instruction =
        decode_instruction(reinterpret_cast<const std::uint8_t*>(at),
                           available < longest_instruction ? available : longest_instruction);
    if (!instruction.valid) return true;
    at += static_cast<std::uint32_t>(instruction.length);
  }
  return at == address;
}

}  // namespace CallPerf

// Routine starts are found from padding, not from symbols: the game ships none. A padding run can
// also sit inside an instruction (a displacement or immediate of CC CC that ends at a 16-byte
// boundary), and decoding from such a false start may well land on an E8 byte that is no call. So
// a start is trusted only when a second start found independently of it, behind the code before
// its padding, decodes onto the same address; the code section's first byte needs none.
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

// The nearest routine start at or below address, at most search_bytes back: a 16-byte boundary
// after two int3 bytes, or the code section's first byte. 0 when none is found.
std::uint32_t start_at_or_below(std::uint32_t address) {
  for (std::uint32_t start = address & ~(routine_alignment - 1); address - start <= search_bytes;
       start -= routine_alignment) {
    if (start <= host::image_first) return host::image_first;
    if (byte_at(start - 1) == int3 && byte_at(start - 2) == int3) return start;
  }
  return 0;
}

// The nearest start below the int3 run that ends at start, so that some code other than padding
// lies between the two.
std::uint32_t start_before_padding(std::uint32_t start) {
  std::uint32_t run = start;
  while (run > host::image_first && byte_at(run - 1) == int3) --run;
  return run == host::image_first ? run : start_at_or_below(run - 1);
}

// True when decoding forward from start reaches address exactly, without a byte it cannot read.
bool decodes_onto(std::uint32_t start, std::uint32_t address) {
  std::uint32_t at = start;
  while (at < address) {
    const std::size_t available = host::code_last + 1 - at;
    const DecodedInstruction instruction =
        decode_instruction(reinterpret_cast<const std::uint8_t*>(at),
                           available < longest_instruction ? available : longest_instruction);
    if (!instruction.valid) return false;
    at += static_cast<std::uint32_t>(instruction.length);
  }
  return at == address;
}

}  // namespace

bool in_game_code(std::uint32_t address) {
  return address >= host::image_first && address <= host::code_last;
}

bool starts_instruction(std::uint32_t address) {
  const std::uint32_t first = start_at_or_below(address);
  if (first == 0 || !decodes_onto(first, address)) return false;
  if (first == host::image_first) return true;
  const std::uint32_t second = start_before_padding(first);
  return second != 0 && decodes_onto(second, address);
}

}  // namespace CallPerf

// Routine starts are found from padding, not from symbols: the game ships none. A padding run can
// also sit inside an instruction (a displacement or immediate of CC CC that ends at a 16-byte
// boundary), and decoding from such a false start may well land on an E8 byte that is no call. So
// a start behind a short run is trusted only when a second start found independently of it,
// behind the code before its padding, decodes onto the same address; the code section's first
// byte and a start behind a run longer than any instruction holds need none.
#include "profiler/call_site_check.h"

#include <cstring>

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

std::uint32_t word_at(std::uint32_t address) {
  std::uint32_t value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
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

// The first byte of the int3 run that ends at start.
std::uint32_t padding_before(std::uint32_t start) {
  std::uint32_t run = start;
  while (run > host::image_first && byte_at(run - 1) == int3) --run;
  return run;
}

// True when decoding forward from start reaches address exactly, without a byte it cannot read.
// A switch's jump may have its table of case addresses right behind it, where the decoding goes on:
// the table's words are stepped over as long as each is an address in the code, and decoding that
// would run into the table's first word instead of reaching it fails.
bool decodes_onto(std::uint32_t start, std::uint32_t address) {
  std::uint32_t at = start, table = 0;
  while (at < address) {
    if (at == table) {
      while (at < address && in_game_code(word_at(at))) at += 4;
      table = 0;
      continue;
    }
    const std::size_t available = host::code_last + 1 - at;
    const DecodedInstruction instruction =
        decode_instruction(reinterpret_cast<const std::uint8_t*>(at),
                           available < longest_instruction ? available : longest_instruction);
    if (!instruction.valid) return false;
    at += static_cast<std::uint32_t>(instruction.length);
    const std::uint32_t jump_table = static_cast<std::uint32_t>(instruction.jump_table);
    if (jump_table >= at && jump_table < address && (table == 0 || jump_table < table)) table = jump_table;
    if (table != 0 && at > table) return false;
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
  const std::uint32_t padding = padding_before(first);
  if (first - padding > most_int3_inside_an_instruction) return true;
  const std::uint32_t second = padding == host::image_first ? padding : start_at_or_below(padding - 1);
  return second != 0 && decodes_onto(second, address);
}

}  // namespace CallPerf

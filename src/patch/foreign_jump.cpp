// The decoding of the few branch forms a hook starts with; anything else is taken as the game's
// own instructions (a jump of the game's into its own module included).
#include "patch/foreign_jump.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t long_form_bytes = 6;  // the longest form read: FF 25 abs32, or 68 imm32 C3

std::string hex_bytes(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  char one[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(one, sizeof one, i ? " %02X" : "%02X", bytes[i]);
    text += one;
  }
  return text;
}

std::uint32_t word_at(const std::uint8_t* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// A long form at address: its length and target, or 0 bytes when the bytes are none of them.
struct LongForm {
  std::size_t length = 0;
  std::uintptr_t target = 0;
};

LongForm decode_long_form(std::uintptr_t address, const std::uint8_t* bytes, std::size_t available,
                          ReadMemory read, void* context) {
  LongForm form;
  if (available >= 5 && (bytes[0] == 0xE9 || bytes[0] == 0xE8)) {
    // E9/E8 rel32: displacement from the end of the 5 bytes, modulo 2^32.
    form.length = 5;
    form.target = static_cast<std::uint32_t>(address + 5 + word_at(bytes + 1));
  } else if (available >= 6 && bytes[0] == 0xFF && bytes[1] == 0x25) {
    // FF 25 abs32: jmp dword ptr [abs32], the target is the cell's content.
    form.length = 6;
    std::uint8_t cell[4];
    form.target = read(word_at(bytes + 2), cell, sizeof cell, context) ? word_at(cell) : 0;
  } else if (available >= 6 && bytes[0] == 0x68 && bytes[5] == 0xC3) {
    // 68 imm32 C3: push the target, return to it.
    form.length = 6;
    form.target = word_at(bytes + 1);
  }
  return form;
}

// Reads up to long_form_bytes at address; a read near the end of readable memory is retried shorter,
// since a 5-byte jump may end a page that nothing follows.
std::size_t read_available(std::uintptr_t address, std::uint8_t* out, ReadMemory read, void* context) {
  for (std::size_t count = long_form_bytes; count >= 2; --count)
    if (read(address, out, count, context)) return count;
  return 0;
}

}  // namespace

ForeignJump find_foreign_jump(std::uintptr_t site, const ModuleRange& module, ReadMemory read,
                              void* context) {
  ForeignJump result;
  std::uint8_t bytes[long_form_bytes];
  const std::size_t available = read_available(site, bytes, read, context);
  if (available == 0) return result;

  if (bytes[0] == 0xEB) {
    // EB rel8: displacement from the end of the 2 bytes, sign-extended.
    const std::uintptr_t hop = static_cast<std::uint32_t>(site + 2 + static_cast<std::int8_t>(bytes[1]));
    std::uint8_t far_bytes[long_form_bytes];
    const std::size_t far_available = read_available(hop, far_bytes, read, context);
    const LongForm form = decode_long_form(hop, far_bytes, far_available, read, context);
    if (form.length == 0 || (form.target && module.contains(form.target))) return result;
    char at[16];
    std::snprintf(at, sizeof at, " at %08X", static_cast<unsigned>(hop));
    result = {true, form.target, hex_bytes(bytes, 2) + " then " + hex_bytes(far_bytes, form.length) + at};
    return result;
  }
  const LongForm form = decode_long_form(site, bytes, available, read, context);
  if (form.length == 0 || (form.target && module.contains(form.target))) return result;
  result = {true, form.target, hex_bytes(bytes, form.length)};
  return result;
}

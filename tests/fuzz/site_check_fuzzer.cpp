// The look before a code site is written, over arbitrary bytes around the site and an arbitrary
// cell for FF 25: never a read outside what the reader offers, the same answer twice, a finding
// only for a hook's first opcode and only outside the module, and a long jump judged by its target.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "patch/foreign_jump.h"

namespace {

constexpr std::uintptr_t site = 0x86b930;
constexpr std::uintptr_t window_first = site - 16;
constexpr std::size_t window_bytes = 48;
constexpr ModuleRange module = {0x400000, 0x1400000};

struct Memory {
  std::uint8_t window[window_bytes] = {};
  bool cell_readable = false;
  std::uintptr_t cell_address = 0;
  std::uint8_t cell[4] = {};
};

bool read(std::uintptr_t address, std::uint8_t* out, std::size_t count, void* context) {
  const Memory& memory = *static_cast<const Memory*>(context);
  if (address >= window_first && address - window_first + count <= window_bytes) {
    std::memcpy(out, memory.window + (address - window_first), count);
    return true;
  }
  if (memory.cell_readable && address == memory.cell_address && count <= 4) {
    std::memcpy(out, memory.cell, count);
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Memory memory;
  std::memcpy(memory.window, data, size < window_bytes ? size : window_bytes);
  if (size > window_bytes) memory.cell_readable = data[window_bytes] & 1;
  if (size > window_bytes + 1)
    std::memcpy(memory.cell, data + window_bytes + 1,
                size - window_bytes - 1 < 4 ? size - window_bytes - 1 : 4);
  const std::uint8_t* at_site = memory.window + (site - window_first);
  std::memcpy(&memory.cell_address, at_site + 2, 4);  // where FF 25 at the site would read

  const ForeignJump first = find_foreign_jump(site, module, read, &memory);
  const ForeignJump again = find_foreign_jump(site, module, read, &memory);
  if (first.found != again.found || first.target != again.target || first.bytes != again.bytes)
    property_broken("two looks at the same bytes differ");
  if (!first.found) {
    if (!first.bytes.empty()) property_broken("bytes reported for a site found to be the game's");
  } else {
    if (first.target && module.contains(first.target))
      property_broken("a target inside the module was refused");
    const std::uint8_t opcode = at_site[0];
    if (opcode != 0xE9 && opcode != 0xE8 && opcode != 0xFF && opcode != 0x68 && opcode != 0xEB)
      property_broken("a site refused that starts with no hook's opcode", first.bytes);
    char head[3];
    std::snprintf(head, sizeof head, "%02X", opcode);
    if (first.bytes.compare(0, 2, head) != 0)
      property_broken("the bytes reported do not start at the site", first.bytes);
  }
  if (at_site[0] == 0xE9 || at_site[0] == 0xE8) {
    std::uint32_t displacement;
    std::memcpy(&displacement, at_site + 1, 4);
    const std::uintptr_t target = static_cast<std::uint32_t>(site + 5 + displacement);
    if (first.found == module.contains(target))
      property_broken("a rel32 jump judged against its target wrongly");
    if (first.found && first.target != target) property_broken("a rel32 jump's target misread");
  }
  return 0;
}

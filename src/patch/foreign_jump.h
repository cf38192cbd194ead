// Whether the first bytes of a code site are a jump or call that another module wrote: the forms
// hooking code writes (E9 rel32, E8 rel32, FF 25 [abs32], 68 imm32 C3, and EB rel8 to one of these,
// as in the hot-patch form) leading outside the game's module. Pure logic over a memory reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Copies count bytes at address into out; false when they cannot be read.
using ReadMemory = bool (*)(std::uintptr_t address, std::uint8_t* out, std::size_t count, void* context);

struct ModuleRange {
  std::uintptr_t first, end;  // [first, end): the game module's whole loaded image
  bool contains(std::uintptr_t address) const { return address >= first && address < end; }
};

struct ForeignJump {
  bool found = false;         // the site leads outside the module
  std::uintptr_t target = 0;  // where it leads; 0 when FF 25 names a cell that cannot be read
  std::string bytes;          // what was read, "EB F9 then E9 3B 12 00 10 at 0086B92B" for a short jump
};

// site is the address of the code to be patched. A jump or call whose target lies inside module is
// the game's own code: nothing is found.
ForeignJump find_foreign_jump(std::uintptr_t site, const ModuleRange& module, ReadMemory read, void* context);

// Writes the ranges and calls of game_code_layout.h.
#include "game_code_layout.h"

#include <windows.h>

#include <cstring>

namespace game_code {

void open(std::uintptr_t first, std::size_t bytes) {
  DWORD previous = 0;
  // Result ignored on purpose: the range lies in the program's own writable section.
  VirtualProtect(reinterpret_cast<void*>(first), bytes, PAGE_EXECUTE_READWRITE, &previous);
  std::memset(reinterpret_cast<void*>(first), 0xCC, bytes);
  *reinterpret_cast<std::uint8_t*>(first + 16) = 0xC3;
}

void put_call(std::uintptr_t address, std::uintptr_t target) {
  auto* code = reinterpret_cast<std::uint8_t*>(address);
  const std::uint32_t displacement = target - (address + 5);
  code[0] = 0xE8;
  std::memcpy(code + 1, &displacement, 4);
  FlushInstructionCache(GetCurrentProcess(), code, 5);
}

void put_call_then_ret(std::uintptr_t address, std::uintptr_t target) {
  *reinterpret_cast<std::uint8_t*>(address + 5) = 0xC3;
  put_call(address, target);
}

}  // namespace game_code

// write_jump and write_word: every store sits inside its own protect-write-restore window of four
// bytes. No locking, no suspension of other threads and no instruction-cache flush: patches are
// made during load, before the game next runs the patched code or reads the patched cell.
#include "patch/patch.h"

#include <windows.h>

#include <cstring>

#include "log/messages.h"

namespace {

constexpr std::uint8_t jmp_rel32 = 0xE9;
constexpr std::uint32_t jump_length = 5;
constexpr std::size_t window_bytes = 4;

// Returns the protection in force before. A store into a page that could not be made writable would
// fault, so a refusal ends the process here, naming the address.
DWORD make_writable(std::uintptr_t address, const char* caller) {
  DWORD previous = 0;
  if (!VirtualProtect(reinterpret_cast<void*>(address), window_bytes, PAGE_EXECUTE_READWRITE, &previous))
    fatal_error("%s: cannot make %08X writable", caller, static_cast<unsigned>(address));
  return previous;
}

void restore_protection(std::uintptr_t address, DWORD previous) {
  DWORD ignored = 0;
  // Result ignored on purpose: the bytes are already written, a failed restore only leaves them writable.
  VirtualProtect(reinterpret_cast<void*>(address), window_bytes, previous, &ignored);
}

// memcpy of four bytes compiles to one 32-bit store and needs no alignment.
void store_word(std::uintptr_t address, std::uint32_t value) {
  std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

}  // namespace

void write_jump(std::uintptr_t address, const void* target) {
  // E9 rel32: jump to target, displacement from the end of the 5 bytes, modulo 2^32. The opcode goes
  // first; the second window reaches the fifth byte, so a jump across a page boundary is covered.
  DWORD previous = make_writable(address, "write_jump");
  *reinterpret_cast<std::uint8_t*>(address) = jmp_rel32;
  restore_protection(address, previous);

  const std::uint32_t displacement = reinterpret_cast<std::uintptr_t>(target) - (address + jump_length);
  previous = make_writable(address + 1, "write_jump");
  store_word(address + 1, displacement);
  restore_protection(address + 1, previous);
}

void write_word(std::uintptr_t address, std::uint32_t value) {
  const DWORD previous = make_writable(address, "write_word");
  store_word(address, value);
  restore_protection(address, previous);
}

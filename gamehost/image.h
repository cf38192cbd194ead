// The game's image inside the double's own: the fixed address range, its page protections and the
// emitter that writes x86 code at fixed addresses. It knows nothing of what the emitted code does;
// code_entries.cpp decides what goes where.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "platform/host.h"

namespace image {

// The range the game executable occupies, whole pages: host::image_first up to the page after
// host::image_last. The import slots share one page; everything below it is code, above it data.
constexpr std::uintptr_t page_bytes = 0x1000;
constexpr std::uintptr_t region_begin = host::image_first;
constexpr std::uintptr_t region_end = (host::image_last + page_bytes) & ~(page_bytes - 1);
constexpr std::uintptr_t slot_page = host::slot::DirectInput8Create & ~(page_bytes - 1);
constexpr std::uintptr_t data_begin = slot_page + page_bytes;

// Checks that the region lies where the game's image would, and makes all of it writable and
// executable, so that code can be emitted and cells filled.
void open_for_writing();
// Sets the protections of a loaded game image (code execute-read, slot page read-only, data
// read-write) and flushes the instruction cache over the code.
void protect_like_game();
// One line per run of pages of equal protection, as VirtualQuery reports them, and the routines
// emitted so far.
void describe(std::FILE* out);

}  // namespace image

// Writes x86 code forward from a fixed address. Each emitter is one named routine; when it goes
// out of scope its byte range is registered, and a routine that overlaps an earlier one, or leaves
// the code pages, ends the double with a failure.
class CodeEmitter {
 public:
  CodeEmitter(const char* name, std::uintptr_t start);
  ~CodeEmitter();
  CodeEmitter(const CodeEmitter&) = delete;
  CodeEmitter& operator=(const CodeEmitter&) = delete;

  std::uintptr_t here() const { return address_; }
  CodeEmitter& bytes(std::initializer_list<std::uint8_t> values);
  CodeEmitter& dword(std::uint32_t value);
  // NOP (90) padding up to address; an address already passed is a layout error.
  CodeEmitter& org(std::uintptr_t address);
  CodeEmitter& call(std::uintptr_t target);     // E8 rel32, 5 bytes
  CodeEmitter& jmp(std::uintptr_t target);      // E9 rel32, 5 bytes
  CodeEmitter& call_slot(std::uintptr_t slot);  // FF 15 abs32: call dword ptr [slot], 6 bytes
  CodeEmitter& mov_ecx(std::uint32_t value);    // B9 imm32, 5 bytes
  CodeEmitter& ret() { return bytes({0xC3}); }  // C3
  CodeEmitter& ret(std::uint16_t stack_bytes);  // C2 imm16: return and pop the arguments

 private:
  CodeEmitter& relative(std::uint8_t opcode, std::uintptr_t target);
  const char* name_;
  std::uintptr_t start_;
  std::uintptr_t address_;
};

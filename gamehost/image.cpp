// The game's address range as an uninitialised section of the double's own image, so that the exe
// file stays small; the linker places the section at the game's first code page. Only layout and
// protection live here: no routine of the game is written by this file.
#include "image.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "results.h"

// Bounds of the reserved section (game_region.cpp).
extern "C" std::uint8_t game_region_begin[];
extern "C" std::uint8_t game_region_end[];

static_assert(image::region_begin == 0x401000 && image::region_end == 0x117e000,
              "the .game section must span the game's image exactly");

namespace image {
namespace {

struct Routine {
  const char* name;
  std::uintptr_t first, end;  // [first, end)
};
std::vector<Routine> routines;
// Code pages that a routine has been written to. The game's compiler fills the bytes between its
// routines with int3 (CC), so a page gets that filling at its first routine byte, before anything
// else is written to it.
std::vector<bool> filled_pages((slot_page - region_begin) / page_bytes);

void fill_page_once(std::uintptr_t address) {
  if (address < region_begin || address >= slot_page) return;  // the emitter reports the layout error
  const std::size_t page = (address - region_begin) / page_bytes;
  if (filled_pages[page]) return;
  filled_pages[page] = true;
  std::memset(reinterpret_cast<void*>(region_begin + page * page_bytes), 0xCC, page_bytes);
}

void prepare(std::uintptr_t first, std::size_t count) {
  fill_page_once(first);
  fill_page_once(first + count - 1);
}

void protect(std::uintptr_t first, std::uintptr_t end, DWORD protection, const char* what) {
  DWORD previous = 0;
  if (!VirtualProtect(reinterpret_cast<void*>(first), end - first, protection, &previous))
    fail("cannot set the protection of the %s pages %08X..%08X (error %lu)", what, unsigned(first),
         unsigned(end), GetLastError());
}

const char* protection_name(DWORD protection) {
  switch (protection & 0xff) {
    case PAGE_NOACCESS:
      return "noaccess";
    case PAGE_READONLY:
      return "read";
    case PAGE_READWRITE:
      return "readwrite";
    case PAGE_WRITECOPY:
      return "writecopy";
    case PAGE_EXECUTE:
      return "execute";
    case PAGE_EXECUTE_READ:
      return "execute_read";
    case PAGE_EXECUTE_READWRITE:
      return "execute_readwrite";
    case PAGE_EXECUTE_WRITECOPY:
      return "execute_writecopy";
    default:
      return "other";
  }
}

}  // namespace

void open_for_writing() {
  const auto begin = reinterpret_cast<std::uintptr_t>(game_region_begin);
  const auto end = reinterpret_cast<std::uintptr_t>(game_region_end);
  if (begin != region_begin || end != region_end)
    fail("the game region lies at %08X..%08X instead of %08X..%08X (link flags)", unsigned(begin),
         unsigned(end), unsigned(region_begin), unsigned(region_end));
  protect(region_begin, region_end, PAGE_EXECUTE_READWRITE, "game");
}

void protect_like_game() {
  protect(region_begin, slot_page, PAGE_EXECUTE_READ, "code");
  protect(slot_page, data_begin, PAGE_READONLY, "import slot");
  protect(data_begin, region_end, PAGE_READWRITE, "data");
  // Result ignored on purpose: x86 keeps instruction fetches coherent with stores; the flush is the
  // documented step after writing code, not a correctness need here.
  FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<void*>(region_begin), slot_page - region_begin);
}

void describe(std::FILE* out) {
  std::fprintf(out, "game image %08X..%08X (slot page %08X, data from %08X)\n", unsigned(region_begin),
               unsigned(region_end), unsigned(slot_page), unsigned(data_begin));
  for (std::uintptr_t at = region_begin; at < region_end;) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) == 0) {
      std::fprintf(out, "  %08X: VirtualQuery failed (error %lu)\n", unsigned(at), GetLastError());
      return;
    }
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    std::fprintf(out, "  %08X..%08X protect %02lX %s\n", unsigned(at),
                 unsigned(end < region_end ? end : region_end), info.Protect, protection_name(info.Protect));
    at = end;
  }
  for (const Routine& routine : routines)
    std::fprintf(out, "  routine %08X..%08X %s\n", unsigned(routine.first), unsigned(routine.end),
                 routine.name);
}

}  // namespace image

CodeEmitter::CodeEmitter(const char* name, std::uintptr_t start)
    : name_(name), start_(start), address_(start) {
  if (start < image::region_begin || start >= image::slot_page)
    fail("routine %s starts at %08X, outside the game's code pages", name, unsigned(start));
}

CodeEmitter::~CodeEmitter() {
  if (address_ > image::slot_page) fail("routine %s runs into the import slot page", name_);
  for (const image::Routine& other : image::routines)
    if (start_ < other.end && other.first < address_)
      fail("routine %s (%08X..%08X) overlaps %s", name_, unsigned(start_), unsigned(address_), other.name);
  image::routines.push_back({name_, start_, address_});
}

CodeEmitter& CodeEmitter::bytes(std::initializer_list<std::uint8_t> values) {
  for (const std::uint8_t value : values) {
    image::prepare(address_, 1);
    *reinterpret_cast<std::uint8_t*>(address_++) = value;
  }
  return *this;
}

CodeEmitter& CodeEmitter::dword(std::uint32_t value) {
  image::prepare(address_, sizeof value);
  std::memcpy(reinterpret_cast<void*>(address_), &value, sizeof value);
  address_ += sizeof value;
  return *this;
}

CodeEmitter& CodeEmitter::org(std::uintptr_t address) {
  if (address_ > address)
    fail("routine %s: code up to %08X passes the fixed address %08X", name_, unsigned(address_),
         unsigned(address));
  while (address_ < address) bytes({0x90});
  return *this;
}

// The displacement counts from the end of the 5-byte instruction; the arithmetic wraps, so any
// 32-bit target is reachable.
CodeEmitter& CodeEmitter::relative(std::uint8_t opcode, std::uintptr_t target) {
  bytes({opcode});
  return dword(static_cast<std::uint32_t>(target - (address_ + 4)));
}

CodeEmitter& CodeEmitter::call(std::uintptr_t target) {
  return relative(0xE8, target);
}

CodeEmitter& CodeEmitter::jmp(std::uintptr_t target) {
  return relative(0xE9, target);
}

CodeEmitter& CodeEmitter::call_slot(std::uintptr_t slot) {
  bytes({0xFF, 0x15});
  return dword(static_cast<std::uint32_t>(slot));
}

CodeEmitter& CodeEmitter::mov_ecx(std::uint32_t value) {
  bytes({0xB9});
  return dword(value);
}

CodeEmitter& CodeEmitter::ret(std::uint16_t stack_bytes) {
  bytes({0xC2, static_cast<std::uint8_t>(stack_bytes & 0xff), static_cast<std::uint8_t>(stack_bytes >> 8)});
  return *this;
}

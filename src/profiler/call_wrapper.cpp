// Wrapper code, one fixed-size piece per slot in one block of pages, all written at the first
// request and execute-read from then on. A wrapper is entered by the game's call, so the return address
// on the stack is the slot's resume address:
//   entry: save EAX ECX EDX and last-error (TEB+0x34); CP_wrapper_entered(slot, &return address);
//          replace the return address by `after`; restore; jump to the target through the slot's
//          target cell (no register is free to hold it).
//   after: the target has returned, the stack as the game's call would leave it. Push a cell for
//          the resume address, save EAX ECX EDX, last-error and, when the x87 stack is not empty,
//          its top; CP_wrapper_returned(slot, stack pointer at `after`) gives the resume address;
//          restore everything and `ret` to it.
#include "profiler/call_wrapper.h"

#include <windows.h>

#include <cstring>

#include "log/messages.h"
#include "profiler/call_nesting.h"
#include "profiler/call_perf.h"

namespace CallPerf {

namespace {

constexpr std::uint32_t wrapper_bytes = 256;
constexpr std::uint32_t pool_bytes = wrapper_bytes * max_slots;
constexpr std::uint32_t last_error_offset = 0x34;  // TEB's LastErrorValue, at fs:0x34

std::uint8_t* pool = nullptr;
std::uint32_t return_points[max_slots];  // each wrapper's `after`

class Emitter {
 public:
  explicit Emitter(std::uint8_t* at) : start_(at), at_(at) {}
  std::uintptr_t here() const { return reinterpret_cast<std::uintptr_t>(at_); }
  std::uint32_t length() const { return static_cast<std::uint32_t>(at_ - start_); }
  Emitter& bytes(std::initializer_list<std::uint8_t> values) {
    for (std::uint8_t value : values) *at_++ = value;
    return *this;
  }
  Emitter& dword(std::uint32_t value) {
    std::memcpy(at_, &value, sizeof value);
    at_ += sizeof value;
    return *this;
  }
  Emitter& call(const void* target) {  // E8 rel32
    bytes({0xE8});
    return dword(reinterpret_cast<std::uintptr_t>(target) - (here() + 4));
  }
  Emitter& push_last_error() { return bytes({0x64, 0xFF, 0x35}).dword(last_error_offset); }  // push fs:[34]
  Emitter& pop_last_error() { return bytes({0x64, 0x8F, 0x05}).dword(last_error_offset); }   // pop fs:[34]

 private:
  std::uint8_t* start_;
  std::uint8_t* at_;
};

// Returns the length written.
std::uint32_t emit_wrapper(std::uint8_t* at, std::int32_t slot) {
  Emitter code(at);
  const std::uint32_t slot_word = static_cast<std::uint32_t>(slot);
  // Entry. Stack: [esp] = return address.
  code.bytes({0x50, 0x51, 0x52}).push_last_error();  // push eax; push ecx; push edx; push last-error
  code.bytes({0x8D, 0x44, 0x24, 0x10, 0x50});        // lea eax,[esp+16] (the return address); push eax
  code.bytes({0x68}).dword(slot_word).call(reinterpret_cast<const void*>(&CP_wrapper_entered));
  code.bytes({0x83, 0xC4, 0x08});  // add esp,8
  std::uint8_t* after_cell = at + code.length() + 4;
  code.bytes({0xC7, 0x44, 0x24, 0x10}).dword(0);    // mov dword [esp+16], after (filled below)
  code.pop_last_error().bytes({0x5A, 0x59, 0x58});  // pop last-error; pop edx; pop ecx; pop eax
  code.bytes({0xFF, 0x25}).dword(reinterpret_cast<std::uintptr_t>(&slots[slot].target));  // jmp [target]

  const std::uint32_t after = static_cast<std::uint32_t>(code.here());
  std::memcpy(after_cell, &after, sizeof after);
  return_points[slot] = after;
  // After. Stack below ours: the resume cell, EAX, ECX, EDX, last-error, then 12 bytes for the x87
  // top (10) and a flag saying whether it was saved (at +10).
  code.bytes({0x50, 0x50, 0x51, 0x52}).push_last_error();  // push eax (the cell); push eax; ecx; edx
  code.bytes({0x83, 0xEC, 0x0C});                          // sub esp,12
  code.bytes({0xC6, 0x44, 0x24, 0x0A, 0x00});              // mov byte [esp+10],0
  code.bytes({0xD9, 0xE5, 0xDF, 0xE0});                    // fxam; fnstsw ax
  code.bytes({0x80, 0xE4, 0x45, 0x80, 0xFC, 0x41});        // and ah,45h; cmp ah,41h (C3 C0: empty)
  code.bytes({0x74, 0x08});                                // je +8
  code.bytes({0xDB, 0x3C, 0x24});                          // fstp tbyte [esp]
  code.bytes({0xC6, 0x44, 0x24, 0x0A, 0x01});              // mov byte [esp+10],1
  code.bytes({0x8D, 0x44, 0x24, 0x20, 0x50});              // lea eax,[esp+32] (the stack at after); push eax
  code.bytes({0x68}).dword(slot_word).call(reinterpret_cast<const void*>(&CP_wrapper_returned));
  code.bytes({0x83, 0xC4, 0x08});                   // add esp,8
  code.bytes({0x89, 0x44, 0x24, 0x1C});             // mov [esp+28],eax (the resume cell)
  code.bytes({0x80, 0x7C, 0x24, 0x0A, 0x00});       // cmp byte [esp+10],0
  code.bytes({0x74, 0x03});                         // je +3
  code.bytes({0xDB, 0x2C, 0x24});                   // fld tbyte [esp]
  code.bytes({0x83, 0xC4, 0x0C});                   // add esp,12
  code.pop_last_error().bytes({0x5A, 0x59, 0x58});  // pop last-error; pop edx; pop ecx; pop eax
  code.bytes({0xC3});                               // ret: to the resume address
  return code.length();
}

// Every wrapper is written when the pool is made, before any call is redirected to one, and the
// pool is execute-read from then on: a game thread may be inside any wrapper whenever a later site
// is hooked, so the pool's protection never changes again. A wrapper depends only on its slot's
// number and its target cell, so it can be written before its slot is taken.
bool make_pool() {
  auto* block =
      static_cast<std::uint8_t*>(VirtualAlloc(nullptr, pool_bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (!block) return false;
  std::memset(block, 0xCC, pool_bytes);  // int3 between wrappers
  for (std::int32_t slot = 0; slot < max_slots; ++slot)
    if (emit_wrapper(block + slot * wrapper_bytes, slot) > wrapper_bytes)
      fatal_error("CallPerf::get_call_wrapper - should be unreachable %d", slot);
  DWORD previous = 0;
  if (!VirtualProtect(block, pool_bytes, PAGE_EXECUTE_READ, &previous))
    fatal_error("CallPerf::get_call_wrapper - should be unreachable %d", 0);
  FlushInstructionCache(GetCurrentProcess(), block, pool_bytes);
  pool = block;
  return true;
}

}  // namespace

const void* get_call_wrapper(std::int32_t slot) {
  if (slot < 0 || slot >= max_slots) fatal_error("CallPerf::get_call_wrapper - bad slot %d", slot);
  if (!pool && !make_pool()) {
    log_message("CallPerf::get_call_wrapper - no memory for wrappers (error %u)",
                static_cast<unsigned>(GetLastError()));
    return nullptr;
  }
  return pool + slot * wrapper_bytes;
}

std::uint32_t wrapper_return_point(std::int32_t slot) {
  return return_points[slot];
}

}  // namespace CallPerf

// Trampolines into the game's heap routines. The copied instructions keep their meaning because
// none may be relative, except E8/E9 rel32 whose displacement is rewritten for the new place, and
// because no branch of the routine leads back into them. The trampolines live in one executable
// page that is never freed.
#include "heap/game_heap.h"

#include <windows.h>

#include <cstring>

#include "heap/instruction_length.h"
#include "log/messages.h"
#include "platform/host.h"

namespace game_heap {
namespace {

constexpr std::uint32_t jump_bytes = 5;  // E9 rel32, what a hook writes
constexpr std::uint32_t slot_bytes = 32;
constexpr std::uint32_t longest_instruction = 15;
// The scan for branches into the copied bytes follows a routine to its end: the first ret, jump or
// int3 that no earlier forward branch leads past. The bound only stops it in code whose end cannot
// be found that way; each of the game's heap routines is a small fraction of it.
constexpr std::uint32_t routine_scan_bytes = 4096;

std::uint8_t* page = nullptr;
std::uint32_t copied_bytes[3] = {};
host::HeapAllocateFn allocate_trampoline = nullptr;
host::HeapFreeFn free_trampoline = nullptr;
host::HeapReallocateFn reallocate_trampoline = nullptr;

void* heap_object() {
  return reinterpret_cast<void*>(host::data::memory_heap);
}

int index_of(std::uintptr_t routine) {
  if (routine == host::code::heap_allocate) return 0;
  if (routine == host::code::heap_free) return 1;
  return 2;
}

std::uint8_t* slot_for(std::uintptr_t routine) {
  return page + index_of(routine) * slot_bytes;
}

void store_rel32(std::uint8_t* at, std::uintptr_t target) {
  // rel32 counted from the end of the 4 displacement bytes.
  const std::uint32_t displacement = target - (reinterpret_cast<std::uintptr_t>(at) + 4);
  std::memcpy(at, &displacement, 4);
}

// Once the hook's jump is written, a branch to the copied bytes would land inside that jump, or at
// its start, in the hook, with the routine's registers and stack half set up. A call of the
// routine's own start is an ordinary call of the hooked routine.
void refuse_branches_into_copied_bytes(std::uintptr_t routine, std::uint32_t copied) {
  const auto* code = reinterpret_cast<const std::uint8_t*>(routine);
  std::uint32_t at = 0;
  std::uint32_t reached = 0;  // the furthest offset a forward branch seen so far leads to
  while (at < routine_scan_bytes) {
    const DecodedInstruction instruction = decode_instruction(code + at, longest_instruction);
    if (!instruction.valid)
      fatal_error("heap hooks: cannot decode the game's code at %08X", unsigned(routine + at));
    if (instruction.target) {
      const std::uint32_t offset = instruction.target - routine;  // below the routine: very large
      if (offset < copied && !(instruction.call && offset == 0))
        fatal_error(
            "heap hooks: the instruction at %08X branches to %08X, into the bytes the hook at %08X "
            "overwrites",
            unsigned(routine + at), unsigned(instruction.target), unsigned(routine));
      if (!instruction.call && offset > reached && offset < routine_scan_bytes) reached = offset;
    }
    at += instruction.length;
    if (instruction.ends_flow && at > reached) return;
  }
}

}  // namespace

std::uint32_t build_trampoline(std::uintptr_t routine, std::uint8_t* out) {
  const auto* code = reinterpret_cast<const std::uint8_t*>(routine);
  std::uint32_t copied = 0;
  while (copied < jump_bytes) {
    const DecodedInstruction instruction = decode_instruction(code + copied, longest_instruction);
    if (!instruction.valid)
      fatal_error("heap hooks: cannot decode the game's code at %08X", unsigned(routine + copied));
    if (instruction.relative && !instruction.rel32_branch)
      fatal_error("heap hooks: cannot move the instruction at %08X", unsigned(routine + copied));
    std::memcpy(out + copied, code + copied, instruction.length);
    if (instruction.rel32_branch) {
      std::int32_t displacement;
      std::memcpy(&displacement, code + copied + 1, 4);
      store_rel32(out + copied + 1, routine + copied + 5 + displacement);
    }
    copied += instruction.length;
  }
  refuse_branches_into_copied_bytes(routine, copied);
  out[copied] = 0xE9;  // jump back behind the copied instructions
  store_rel32(out + copied + 1, routine + copied);
  return copied;
}

void prepare() {
  if (page) return;
  page = static_cast<std::uint8_t*>(
      VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
  if (!page) fatal_error("heap hooks: cannot allocate the trampoline page");
  for (std::uintptr_t routine :
       {host::code::heap_allocate, host::code::heap_free, host::code::heap_reallocate})
    copied_bytes[index_of(routine)] = build_trampoline(routine, slot_for(routine));
  allocate_trampoline = reinterpret_cast<host::HeapAllocateFn>(slot_for(host::code::heap_allocate));
  free_trampoline = reinterpret_cast<host::HeapFreeFn>(slot_for(host::code::heap_free));
  reallocate_trampoline = reinterpret_cast<host::HeapReallocateFn>(slot_for(host::code::heap_reallocate));
  // Result ignored on purpose: x86 keeps instruction fetch coherent with these stores.
  FlushInstructionCache(GetCurrentProcess(), page, 4096);
}

bool prepared() {
  return page != nullptr;
}

Trampoline trampoline_of(std::uintptr_t routine) {
  return {slot_for(routine), copied_bytes[index_of(routine)]};
}

void* __cdecl allocate(std::uint32_t size) {
  return allocate_trampoline(heap_object(), size);
}

void __cdecl free(void* block) {
  if (block) free_trampoline(heap_object(), block);
}

void* __cdecl reallocate(void* block, std::uint32_t size) {
  return reallocate_trampoline(heap_object(), block, size);
}

HeapBackend backend() {
  return {allocate, free, reallocate};
}

}  // namespace game_heap

// Trampolines into routines whose first bytes a hook overwrites: the whole instructions covering
// the 5 bytes are copied and followed by a jump back; relative branches are re-aimed; anything
// else relative ends the process.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <initializer_list>

#include "heap/game_heap.h"
#include "log/messages.h"
#include "patch/patch.h"
#include "support/child_process.h"

namespace {

std::uint8_t* executable_page() {
  return static_cast<std::uint8_t*>(
      VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
}

std::uintptr_t jump_target(const std::uint8_t* jump) {
  std::int32_t displacement;
  std::memcpy(&displacement, jump + 1, 4);
  return reinterpret_cast<std::uintptr_t>(jump) + 5 + displacement;
}

int __cdecl plus_one_elsewhere(int value) {
  return value + 100;
}

}  // namespace

TEST(HeapTrampoline, CopiesTheWholePrologueInstructionsAndJumpsBackBehindThem) {
  std::uint8_t* page = executable_page();
  // cdecl int f(int x): push ebp; mov ebp,esp; mov eax,[ebp+8]; add eax,1; pop ebp; ret
  const std::uint8_t routine[] = {0x55, 0x8B, 0xEC, 0x8B, 0x45, 0x08, 0x83, 0xC0, 0x01, 0x5D, 0xC3};
  std::memcpy(page, routine, sizeof routine);
  std::uint8_t* trampoline = page + 64;
  const std::uint32_t copied =
      game_heap::build_trampoline(reinterpret_cast<std::uintptr_t>(page), trampoline);
  EXPECT_EQ(copied, 6u);  // 1 + 2 + 3 bytes: the 5-byte jump ends inside the third instruction
  EXPECT_EQ(std::memcmp(trampoline, routine, 6), 0);
  EXPECT_EQ(trampoline[6], 0xE9);
  EXPECT_EQ(jump_target(trampoline + 6), reinterpret_cast<std::uintptr_t>(page + 6));

  // Once the routine's entry is a hook's jump, the trampoline still runs the routine itself.
  write_jump(reinterpret_cast<std::uintptr_t>(page), reinterpret_cast<const void*>(&plus_one_elsewhere));
  EXPECT_EQ(reinterpret_cast<int(__cdecl*)(int)>(page)(5), 105);
  EXPECT_EQ(reinterpret_cast<int(__cdecl*)(int)>(trampoline)(5), 6);
}

TEST(HeapTrampoline, ARelativeCallAtTheEntryIsReAimedAtItsOriginalTarget) {
  std::uint8_t* page = executable_page();
  std::uint8_t* routine = page + 256;
  routine[0] = 0xE8;  // call rel32 to page + 16
  const std::uint32_t displacement =
      reinterpret_cast<std::uintptr_t>(page + 16) - reinterpret_cast<std::uintptr_t>(routine + 5);
  std::memcpy(routine + 1, &displacement, 4);
  routine[5] = 0xC3;
  std::uint8_t* trampoline = page + 512;
  EXPECT_EQ(game_heap::build_trampoline(reinterpret_cast<std::uintptr_t>(routine), trampoline), 5u);
  EXPECT_EQ(trampoline[0], 0xE8);
  EXPECT_EQ(jump_target(trampoline), reinterpret_cast<std::uintptr_t>(page + 16));
  EXPECT_EQ(jump_target(trampoline + 5), reinterpret_cast<std::uintptr_t>(routine + 5));
}

TEST(HeapTrampolineFatalChild, DISABLED_ShortConditionalJumpAtTheEntry) {
  std::uint8_t* page = executable_page();
  const std::uint8_t routine[] = {0x85, 0xC9, 0x74, 0x02, 0x33, 0xC0, 0xC3};  // test ecx,ecx; je +2; ...
  std::memcpy(page, routine, sizeof routine);
  game_heap::build_trampoline(reinterpret_cast<std::uintptr_t>(page), page + 64);
}

TEST(HeapTrampoline, ARelativeInstructionItCannotMoveEndsTheProcessNamingItsAddress) {
  const std::string folder = scratch_folder();
  const ChildResult result =
      run_test_in_child("HeapTrampolineFatalChild.DISABLED_ShortConditionalJumpAtTheEntry", folder);
  EXPECT_EQ(result.exit_code, static_cast<unsigned>(fatal_exit_code));
  const std::string last = last_line_of(folder + "\\Vorlane.log");
  EXPECT_EQ(last.rfind("heap hooks: cannot move the instruction at ", 0), 0u) << last;
}

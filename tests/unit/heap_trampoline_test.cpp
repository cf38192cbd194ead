// Trampolines into routines whose first bytes a hook overwrites: the whole instructions covering
// the 5 bytes are copied and followed by a jump back; relative branches are re-aimed; anything
// else relative, code the decoder cannot read, and a branch of the routine back into the copied
// bytes end the process.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "heap/game_heap.h"
#include "log/messages.h"
#include "patch/patch.h"
#include "platform/host.h"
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

int __cdecl plus_one(int value) {
  return value + 1;
}

using Routine = int(__cdecl*)(int);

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

TEST(HeapTrampoline, AJumpAtTheEntryIsReAimedAndStillReachesItsTarget) {
  std::uint8_t* page = executable_page();
  std::uint8_t* routine = page + 128;
  routine[0] = 0xE9;  // jmp rel32 to plus_one: a thunk in front of the routine's body
  const std::uint32_t displacement =
      reinterpret_cast<std::uintptr_t>(&plus_one) - reinterpret_cast<std::uintptr_t>(routine + 5);
  std::memcpy(routine + 1, &displacement, 4);
  std::uint8_t* trampoline = page + 1024;
  ASSERT_EQ(game_heap::build_trampoline(reinterpret_cast<std::uintptr_t>(routine), trampoline), 5u);
  ASSERT_EQ(trampoline[0], 0xE9);
  ASSERT_EQ(jump_target(trampoline), reinterpret_cast<std::uintptr_t>(&plus_one));
  write_jump(reinterpret_cast<std::uintptr_t>(routine), reinterpret_cast<const void*>(&plus_one_elsewhere));
  EXPECT_EQ(reinterpret_cast<Routine>(routine)(5), 105);
  EXPECT_EQ(reinterpret_cast<Routine>(trampoline)(5), 6);
}

namespace {

// cdecl int f(int x), each with branches that stay clear of the first 6 bytes (which the
// trampoline copies; code behind the routine's end is another routine's), run through the
// trampoline once the entry jumps to plus_one_elsewhere.
struct AcceptedRoutine {
  const char* what;
  std::vector<std::uint8_t> code;
  int argument, through_trampoline;
};
const AcceptedRoutine accepted_routines[] = {
    {"a loop whose head follows the copied bytes",
     {0x55,              // push ebp
      0x8B, 0xEC,        // mov ebp,esp
      0x8B, 0x45, 0x08,  // mov eax,[ebp+8]
      0x40,              // L (6): inc eax
      0x83, 0xF8, 0x0A,  // cmp eax,10
      0x7C, 0xFA,        // jl L
      0x5D,              // pop ebp
      0xC3},             // ret
     5,
     10},
    {"a call of its own entry, which reaches the hook",
     {0x55,                          // push ebp
      0x8B, 0xEC,                    // mov ebp,esp
      0x8B, 0x45, 0x08,              // mov eax,[ebp+8]
      0x85, 0xC0,                    // test eax,eax
      0x74, 0x0B,                    // jz done
      0x48,                          // dec eax
      0x50,                          // push eax
      0xE8, 0xEF, 0xFF, 0xFF, 0xFF,  // call the entry (rel32 -17)
      0x83, 0xC4, 0x04,              // add esp,4
      0x40,                          // inc eax
      0x5D,                          // done (21): pop ebp
      0xC3},                         // ret
     3,
     103},
    {"a routine ending in a call that does not return and int3 padding, before a routine that jumps "
     "into the first's copied bytes",
     {0x55,                          // push ebp
      0x8B, 0xEC,                    // mov ebp,esp
      0x8B, 0x45, 0x08,              // mov eax,[ebp+8]
      0x85, 0xC0,                    // test eax,eax
      0x74, 0x03,                    // jz cold
      0x40,                          // inc eax
      0x5D,                          // pop ebp
      0xC3,                          // ret
      0xE8, 0x00, 0x00, 0x00, 0x00,  // cold (13): call of a routine that does not return
      0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,  // padding
      0xEB, 0xE1,  // (32): jmp first + 3
      0xC3},
     5,
     6},
};

}  // namespace

TEST(HeapTrampoline, BranchesThatStayClearOfTheCopiedBytesAreAccepted) {
  for (const AcceptedRoutine& r : accepted_routines) {
    std::uint8_t* page = executable_page();
    std::memcpy(page, r.code.data(), r.code.size());
    std::uint8_t* trampoline = page + 2048;
    EXPECT_EQ(game_heap::build_trampoline(reinterpret_cast<std::uintptr_t>(page), trampoline), 6u) << r.what;
    write_jump(reinterpret_cast<std::uintptr_t>(page), reinterpret_cast<const void*>(&plus_one_elsewhere));
    EXPECT_EQ(reinterpret_cast<Routine>(trampoline)(r.argument), r.through_trampoline) << r.what;
  }
}

namespace {

// The game's three heap routines as the load finds them: two plain ones and the case's own at the
// reallocate entry, whose trampoline is built last.
const std::vector<std::uint8_t> plain_routine = {0x55, 0x8B, 0xEC, 0x5D, 0xC2, 0x04, 0x00};

struct RefusedRoutine {
  const char* what;
  std::vector<std::uint8_t> code;
  std::string last_line;  // with the entry's address
};

std::string at(std::uintptr_t address) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", unsigned(address));
  return text;
}

std::string branch_line(std::uintptr_t entry, std::uint32_t from, std::uint32_t to) {
  return "heap hooks: the instruction at " + at(entry + from) + " branches to " + at(entry + to) +
         ", into the bytes the hook at " + at(entry) + " overwrites";
}

const std::uintptr_t last_entry = host::code::heap_reallocate;

const RefusedRoutine refused_routines[] = {
    {"a loop head inside the copied bytes",
     {0x33, 0xC0,        // xor eax,eax
      0x40,              // L (2): inc eax
      0x83, 0xF8, 0x03,  // cmp eax,3
      0x7C, 0xFA,        // jl L
      0xC3},             // ret
     branch_line(last_entry, 6, 2)},
    {"a branch back from behind an earlier return",
     {0x33, 0xC0,        // xor eax,eax
      0x40,              // L (2): inc eax
      0x85, 0xC9,        // test ecx,ecx
      0x74, 0x01,        // jz M
      0xC3,              // ret
      0x83, 0xF8, 0x03,  // M (8): cmp eax,3
      0x7C, 0xF5,        // jl L
      0xC3},             // ret
     branch_line(last_entry, 11, 2)},
    {"a jump to the entry itself",
     {0x55,        // L (0): push ebp
      0x8B, 0xEC,  // mov ebp,esp
      0x5D,        // pop ebp
      0x49,        // dec ecx
      0x75, 0xF9,  // jnz L
      0xC3},       // ret
     branch_line(last_entry, 5, 0)},
    {"a prologue the decoder cannot read",
     {0x8B, 0xFF,  // mov edi,edi
      0xFF, 0xFF,  // no instruction
      0xC3},
     "heap hooks: cannot decode the game's code at " + at(last_entry + 2)},
    {"code behind the prologue the decoder cannot read",
     {0x55, 0x8B, 0xEC, 0x8B, 0x45, 0x08,  // push ebp; mov ebp,esp; mov eax,[ebp+8]
      0xFF, 0xFF,                          // no instruction
      0xC3},
     "heap hooks: cannot decode the game's code at " + at(last_entry + 6)},
};

void place(std::uintptr_t entry, const std::vector<std::uint8_t>& code) {
  std::memcpy(reinterpret_cast<void*>(entry), code.data(), code.size());
}

class HeapTrampolineFatalChild : public ::testing::TestWithParam<int> {};
class HeapTrampolineRefusal : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(HeapTrampolineFatalChild, DISABLED_TheLoadPreparesTheGamesRoutines) {
  const RefusedRoutine& r = refused_routines[GetParam()];
  for (std::uintptr_t entry : {host::code::heap_allocate, host::code::heap_free, host::code::heap_reallocate})
    place(entry, entry == last_entry ? r.code : plain_routine);
  game_heap::prepare();
  log_message("prepared");
}

TEST_P(HeapTrampolineRefusal, EndsTheLoadNamingTheAddress) {
  const RefusedRoutine& r = refused_routines[GetParam()];
  const std::string folder = scratch_folder();
  const ChildResult result =
      run_test_in_child("Refused/HeapTrampolineFatalChild.DISABLED_TheLoadPreparesTheGamesRoutines/" +
                            std::to_string(GetParam()),
                        folder);
  EXPECT_EQ(result.exit_code, static_cast<unsigned>(fatal_exit_code)) << r.what;
  EXPECT_EQ(last_line_of(folder + "\\Vorlane.log"), r.last_line) << r.what;
}

INSTANTIATE_TEST_SUITE_P(Refused, HeapTrampolineFatalChild,
                         ::testing::Range(0, int(std::size(refused_routines))));
INSTANTIATE_TEST_SUITE_P(Heap, HeapTrampolineRefusal, ::testing::Range(0, int(std::size(refused_routines))));

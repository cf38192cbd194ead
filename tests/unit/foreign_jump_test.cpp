// The look before a code site is written: the game's own prologues at each patched site as the
// double lays them out, and jumps inside the module, are the game's; each form another module's hook
// starts with, leading outside, is found with its target and bytes. Memory is a table of byte runs.
#include "patch/foreign_jump.h"
#include "patch/site_guard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "platform/host.h"

namespace {

// The game module as its header gives it: the image and the double's code after it.
constexpr ModuleRange game_module = {0x400000, 0x1400000};
constexpr std::uintptr_t other_plugin = 0x10001000;  // code of another module
constexpr std::uintptr_t other_cell = 0x10008000;    // a cell of another module holding other_plugin
constexpr std::uintptr_t game_cell = 0xd9b02c;       // a cell in the image holding an in-image address

struct Memory {
  std::map<std::uintptr_t, std::vector<std::uint8_t>> runs;  // start -> bytes
};

bool read_table(std::uintptr_t address, std::uint8_t* out, std::size_t count, void* context) {
  const auto& runs = static_cast<Memory*>(context)->runs;
  for (const auto& [start, bytes] : runs)
    if (address >= start && address + count <= start + bytes.size()) {
      std::memcpy(out, bytes.data() + (address - start), count);
      return true;
    }
  return false;
}

std::vector<std::uint8_t> rel32(std::uint8_t opcode, std::uintptr_t at, std::uintptr_t target) {
  const std::uint32_t d = static_cast<std::uint32_t>(target - (at + 5));
  return {opcode, std::uint8_t(d), std::uint8_t(d >> 8), std::uint8_t(d >> 16), std::uint8_t(d >> 24)};
}

std::vector<std::uint8_t> le(std::uint32_t v) {
  return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

std::vector<std::uint8_t> join(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* what;
  std::uintptr_t site;
  Memory memory;
  bool found;
  std::uintptr_t target;
  const char* bytes;
};

std::vector<Case> cases() {
  const std::uintptr_t alloc = host::code::heap_allocate, fr = host::code::heap_free;
  const std::uintptr_t before_free = fr - 5;
  const std::uintptr_t lcs = host::code::light_cs_enter;
  const std::vector<std::uint8_t> padding = {0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
  return {
      // The game's own code at every site Vorlane patches, as the double lays it out.
      {"heap allocate prologue", alloc, {{{alloc, {0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x08}}}}, false, 0, ""},
      {"heap free prologue after int3 filling",
       fr,
       {{{before_free, join(padding, {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0xFF})}}},
       false,
       0,
       ""},
      {"heap reallocate prologue",
       host::code::heap_reallocate,
       {{{host::code::heap_reallocate, {0x55, 0x8B, 0xEC, 0x53, 0x56, 0x57}}}},
       false,
       0,
       ""},
      {"heap three-word prologue",
       host::code::heap_three_words,
       {{{host::code::heap_three_words, {0x55, 0x8B, 0xEC, 0xFF, 0x75, 0x10}}}},
       false,
       0,
       ""},
      {"integer hashtable index",
       host::code::hashtable_index_int,
       {{{host::code::hashtable_index_int, {0x8B, 0x44, 0x24, 0x04, 0x31, 0xD2}}}},
       false,
       0,
       ""},
      {"string hashtable index",
       host::code::hashtable_index_string,
       {{{host::code::hashtable_index_string, {0x56, 0x8B, 0x74, 0x24, 0x08, 0x31}}}},
       false,
       0,
       ""},
      // E9 into the game's code after the image's sections (the double's bodies): still the module.
      {"light critical section enter, E9 inside the module",
       lcs,
       {{{lcs, join(rel32(0xE9, lcs, 0x1180000), {0xCC})}}},
       false,
       0,
       ""},
      {"exit path call inside the module",
       host::code::exit_path,
       {{{host::code::exit_path, join(rel32(0xE8, host::code::exit_path, 0x1190000), {0x5D})}}},
       false,
       0,
       ""},
      {"short jump to the game's code",
       alloc,
       {{{alloc, {0xEB, 0x10}}, {alloc + 0x12, {0x55, 0x8B, 0xEC, 0x90, 0x90, 0x90}}}},
       false,
       0,
       ""},
      {"short jump to a jump inside the module",
       fr,
       {{{before_free, join(rel32(0xE9, before_free, 0x86c000), {0xEB, 0xF9, 0x55, 0x8B, 0xEC, 0x90})}}},
       false,
       0,
       ""},
      {"FF 25 through a game cell to the game's code",
       alloc,
       {{{alloc, join({0xFF, 0x25}, le(game_cell))}, {game_cell, le(0x86c100)}}},
       false,
       0,
       ""},
      {"push imm32 without ret is the game's",
       alloc,
       {{{alloc, join(join({0x68}, le(other_plugin)), {0x90})}}},
       false,
       0,
       ""},
      // What another module's hook starts with.
      {"E9 out of the module",
       alloc,
       {{{alloc, join(rel32(0xE9, alloc, other_plugin), {0x08})}}},
       true,
       other_plugin,
       "E9 CB 56 79 0F"},
      {"E8 out of the module",
       alloc,
       {{{alloc, join(rel32(0xE8, alloc, other_plugin), {0x08})}}},
       true,
       other_plugin,
       "E8 CB 56 79 0F"},
      // The displacement counts modulo 2^32, whatever the width of an address where this is built.
      {"E9 wrapping past 2^32 to low memory",
       alloc,
       {{{alloc, join(rel32(0xE9, alloc, 0x1000), {0x08})}}},
       true,
       0x1000,
       "E9 CB 56 79 FF"},
      {"E9 ending the readable memory",
       alloc,
       {{{alloc, rel32(0xE9, alloc, other_plugin)}}},
       true,
       other_plugin,
       "E9 CB 56 79 0F"},
      {"FF 25 through another module's cell",
       alloc,
       {{{alloc, join({0xFF, 0x25}, le(other_cell))}, {other_cell, le(other_plugin)}}},
       true,
       other_plugin,
       "FF 25 00 80 00 10"},
      {"FF 25 through an unreadable cell",
       alloc,
       {{{alloc, join({0xFF, 0x25}, le(other_cell))}}},
       true,
       0,
       "FF 25 00 80 00 10"},
      {"push imm32, ret",
       alloc,
       {{{alloc, join(join({0x68}, le(other_plugin)), {0xC3})}}},
       true,
       other_plugin,
       "68 00 10 00 10 C3"},
      {"hot-patch form: EB F9 to E9 in the five bytes before",
       fr,
       {{{before_free, join(rel32(0xE9, before_free, other_plugin), {0xEB, 0xF9, 0x55, 0x8B, 0xEC, 0x90})}}},
       true,
       other_plugin,
       "EB F9 then E9 A0 55 79 0F at 0086BA5B"},
      {"short jump forward to push imm32, ret",
       alloc,
       {{{alloc, {0xEB, 0x04, 0x90, 0x90, 0x90, 0x90, 0x68, 0x00, 0x10, 0x00, 0x10, 0xC3}}}},
       true,
       other_plugin,
       "EB 04 then 68 00 10 00 10 C3 at 0086B936"},
      {"short jump to FF 25 through another module's cell",
       alloc,
       {{{alloc, {0xEB, 0x00, 0xFF, 0x25, 0x00, 0x80, 0x00, 0x10}}, {other_cell, le(other_plugin)}}},
       true,
       other_plugin,
       "EB 00 then FF 25 00 80 00 10 at 0086B932"},
  };
}

}  // namespace

TEST(ForeignJump, GameCodeIsAcceptedAndEachHookFormLeadingOutIsFound) {
  for (Case c : cases()) {
    const ForeignJump jump = find_foreign_jump(c.site, game_module, read_table, &c.memory);
    EXPECT_EQ(jump.found, c.found) << c.what;
    EXPECT_EQ(jump.target, c.target) << c.what;
    EXPECT_EQ(jump.bytes, c.bytes) << c.what;
  }
}

TEST(ForeignJump, AnUnreadableSiteIsNotAnotherModulesJump) {
  Memory nothing;
  EXPECT_FALSE(find_foreign_jump(host::code::heap_allocate, game_module, read_table, &nothing).found);
}

// The look after Vorlane: at the first frame, once more a minute later, and never again; the
// minute counts across a wrap of the millisecond clock.
TEST(PatchCheckSchedule, FirstFrameThenOneMinuteLaterThenNever) {
  for (const std::uint32_t start : {1000u, 0xFFFFF000u}) {
    PatchCheckSchedule schedule;
    EXPECT_STREQ(schedule.due(start), "first frame");
    EXPECT_EQ(schedule.due(start + 16), nullptr);
    EXPECT_EQ(schedule.due(start + 59999), nullptr);
    EXPECT_STREQ(schedule.due(start + 60000), "one minute");
    EXPECT_EQ(schedule.due(start + 60016), nullptr);
    EXPECT_EQ(schedule.due(start + 600000), nullptr);
  }
}

// hook_call on call instructions laid out in this program's copy of the game's address range: a
// hooked call still reaches its target and returns its result, recording both events; addresses
// outside the image or without a call are refused, leaving the bytes as they were; the 257th site
// is refused.
#include "profiler/hook_call.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "locks/per_thread.h"
#include "profiler/call_perf.h"
#include "support/child_process.h"

namespace {

// A page of the reserved range that no other test uses.
constexpr std::uintptr_t sites_page = 0x600000;
constexpr std::uint32_t site_stride = 8;

__attribute__((noipa)) int __cdecl forty_two() {
  return 42;
}

void open_page(std::uintptr_t page, std::size_t bytes) {
  DWORD previous = 0;
  VirtualProtect(reinterpret_cast<void*>(page), bytes, PAGE_EXECUTE_READWRITE, &previous);
}

// The game's function that the sites call, in the game's code: E9 rel32 to forty_two.
constexpr std::uintptr_t game_forty_two = sites_page + 0x2000;

void lay_out_game_forty_two() {
  DWORD previous = 0;
  VirtualProtect(reinterpret_cast<void*>(game_forty_two), 5, PAGE_EXECUTE_READWRITE, &previous);
  auto* code = reinterpret_cast<std::uint8_t*>(game_forty_two);
  const std::uint32_t displacement = reinterpret_cast<std::uintptr_t>(&forty_two) - (game_forty_two + 5);
  code[0] = 0xE9;
  std::memcpy(code + 1, &displacement, 4);
}

// At address: E8 rel32 to the game's forty_two, then ret; called as int(), it returns 42.
void lay_out_site(std::uintptr_t address) {
  lay_out_game_forty_two();
  auto* code = reinterpret_cast<std::uint8_t*>(address);
  const std::uint32_t displacement = game_forty_two - (address + 5);
  code[0] = 0xE8;
  std::memcpy(code + 1, &displacement, 4);
  code[5] = 0xC3;
  FlushInstructionCache(GetCurrentProcess(), code, 6);
}

int call_site(std::uintptr_t address) {
  return reinterpret_cast<int (*)()>(address)();
}

std::vector<std::uint8_t> bytes_at(std::uintptr_t address, std::size_t count) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(address);
  return {first, first + count};
}

}  // namespace

TEST(HookCall, AHookedCallReachesItsTargetThroughItsWrapperAndIsRecorded) {
  CallPerf::initialize();
  const std::uintptr_t site = sites_page;
  open_page(sites_page, 0x1000);
  lay_out_site(site);
  const std::vector<std::uint8_t> before = bytes_at(site, 6);
  ASSERT_TRUE(CallPerf::hook_call(site, "forty two"));
  const std::vector<std::uint8_t> after = bytes_at(site, 6);
  EXPECT_EQ(after[0], 0xE8);
  EXPECT_EQ(after[5], 0xC3);
  EXPECT_NE(after, before);

  const CallPerf::ThreadBlock& block = CallPerf::thread_block(PerThread::get()->serial);
  const std::int32_t buffered = block.event_count;
  EXPECT_EQ(call_site(site), 42);
  ASSERT_EQ(block.event_count, buffered + 2);
  EXPECT_EQ(block.events[buffered].type, CallPerf::entered_event);
  EXPECT_EQ(block.events[buffered + 1].type, CallPerf::returned_event);
  const CallPerf::Slot& slot = CallPerf::slots[block.events[buffered].slot];
  EXPECT_EQ(slot.call_site, site);
  EXPECT_EQ(slot.target, game_forty_two);
  EXPECT_EQ(slot.resume, site + 5);
  EXPECT_STREQ(slot.name, "forty two");
}

TEST(HookCall, RefusedAddressesLeaveTheBytesAsTheyWere) {
  CallPerf::initialize();
  open_page(sites_page + 0x1000, 0x1000);
  const std::uintptr_t no_call = sites_page + 0x1000;
  *reinterpret_cast<std::uint8_t*>(no_call) = 0x90;
  const std::uintptr_t twice = sites_page + 0x1010;
  lay_out_site(twice);
  ASSERT_TRUE(CallPerf::hook_call(twice, nullptr));
  // Routines at 16-byte boundaries after int3 padding, each with an E8 byte inside its first
  // instruction, and a call of a game data address.
  const std::uintptr_t routines = sites_page + 0x1040;
  const std::uint8_t mov_add_ret[] = {0xB8, 0xE8, 0x10, 0x00,
                                      0x00, 0x00, 0xC0, 0xC3};          // mov eax,10E8h; add al,al; ret
  const std::uint8_t mov_ret[] = {0xB8, 0xE8, 0x34, 0x12, 0x7F, 0xC3};  // mov eax,7F1234E8h; ret
  std::memset(reinterpret_cast<void*>(routines - 16), 0xCC, 48);
  std::memcpy(reinterpret_cast<void*>(routines), mov_add_ret, sizeof mov_add_ret);
  std::memcpy(reinterpret_cast<void*>(routines + 16), mov_ret, sizeof mov_ret);
  const std::uintptr_t data_call = routines + 32;
  const std::uint32_t to_data = 0xd9c000 - (data_call + 5);
  *reinterpret_cast<std::uint8_t*>(data_call) = 0xE8;
  std::memcpy(reinterpret_cast<void*>(data_call + 1), &to_data, 4);
  const std::uintptr_t call_in_data = 0x1100000;  // a call's bytes in a data page, calling the code
  open_page(call_in_data, 0x1000);
  const std::uint32_t to_code = routines - (call_in_data + 5);
  *reinterpret_cast<std::uint8_t*>(call_in_data) = 0xE8;
  std::memcpy(reinterpret_cast<void*>(call_in_data + 1), &to_code, 4);
  struct {
    const char* shows;
    std::uintptr_t address;
  } cases[] = {
      {"no call instruction", no_call},
      {"the same site again", twice},
      {"below the image", 0x400000},
      {"in a gap between sections", 0xd9a700},
      {"running past the image's end", 0x117d1fe},
      {"in the game's data", call_in_data},
      {"inside a mov, calling into the code", routines + 1},
      {"inside a mov, calling far outside the image", routines + 0x11},
      {"calling the game's data", data_call},
  };
  for (const auto& c : cases) {
    const bool readable = c.address >= 0x401000;
    const std::vector<std::uint8_t> before = readable ? bytes_at(c.address, 5) : std::vector<std::uint8_t>{};
    EXPECT_FALSE(CallPerf::hook_call(c.address, "refused")) << c.shows;
    if (readable) EXPECT_EQ(bytes_at(c.address, 5), before) << c.shows;
  }
}

// Child body: 257 sites in a fresh process.
TEST(HookCallChild, DISABLED_AllSlotsTaken) {
  PerThread::get();
  CallPerf::initialize();
  open_page(sites_page, 0x1000 * 2);
  for (std::int32_t i = 0; i <= CallPerf::max_slots; ++i) lay_out_site(sites_page + site_stride * i);
  for (std::int32_t i = 0; i < CallPerf::max_slots; ++i)
    ASSERT_TRUE(CallPerf::hook_call(sites_page + site_stride * i, nullptr)) << i;
  const std::uintptr_t last = sites_page + site_stride * CallPerf::max_slots;
  const std::vector<std::uint8_t> before = bytes_at(last, 6);
  ASSERT_FALSE(CallPerf::hook_call(last, nullptr));
  ASSERT_EQ(bytes_at(last, 6), before);
  for (std::int32_t i = 0; i <= CallPerf::max_slots; ++i)
    ASSERT_EQ(call_site(sites_page + site_stride * i), 42);
}

TEST(HookCall, The257thSiteIsRefusedAndEveryHookedOneStillWorks) {
  const std::string folder = scratch_folder();
  const ChildResult child = run_test_in_child("HookCallChild.DISABLED_AllSlotsTaken", folder);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 0u);
  // The calls afterwards fold the main thread's buffer, which may report: the refusal is not last.
  const std::vector<std::string> lines = split_lines(read_file(folder + "\\Vorlane.log"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "CallPerf - maximum slots exceeded"), 1);
}

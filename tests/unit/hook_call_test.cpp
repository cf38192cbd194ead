// hook_call on call instructions laid out in this program's copy of the game's address range: a
// hooked call still reaches its target and returns its result, recording both events; addresses
// outside the image or code, without a call or not known to start an instruction are refused,
// leaving the bytes as they were, and a call ending at the code's last byte is not; the wrappers
// are execute-read in one pool whatever is hooked later; the 257th site is refused.
#include "profiler/hook_call.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "game_code_layout.h"
#include "locks/per_thread.h"
#include "platform/host.h"
#include "profiler/call_perf.h"
#include "profiler/call_wrapper.h"
#include "support/child_process.h"

namespace {

// A page of the reserved range that no other test uses.
constexpr std::uintptr_t sites_page = 0x600000;
constexpr std::uint32_t site_stride = 8;

__attribute__((noipa)) int __cdecl forty_two() {
  return 42;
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
  game_code::put_call_then_ret(address, game_forty_two);
}

int call_site(std::uintptr_t address) {
  return reinterpret_cast<int (*)()>(address)();
}

std::vector<std::uint8_t> bytes_at(std::uintptr_t address, std::size_t count) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(address);
  return {first, first + count};
}

// Where the call at site now goes: its wrapper once it is hooked.
std::uintptr_t call_target(std::uintptr_t site) {
  std::uint32_t displacement;
  std::memcpy(&displacement, reinterpret_cast<const void*>(site + 1), sizeof displacement);
  return site + 5 + displacement;
}

MEMORY_BASIC_INFORMATION memory_at(std::uintptr_t address) {
  MEMORY_BASIC_INFORMATION info{};
  VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info);
  return info;
}

// The first slot whose wrapper lies in a page that is not execute-read, or -1.
std::int32_t first_wrapper_not_execute_read() {
  for (std::int32_t slot = 0; slot < CallPerf::max_slots; ++slot) {
    const auto wrapper = reinterpret_cast<std::uintptr_t>(CallPerf::get_call_wrapper(slot));
    if (memory_at(wrapper).Protect != PAGE_EXECUTE_READ) return slot;
  }
  return -1;
}

}  // namespace

TEST(HookCall, AHookedCallReachesItsTargetThroughItsWrapperAndIsRecorded) {
  CallPerf::initialize();
  game_code::open(sites_page, 0x1000);
  const std::uintptr_t site = sites_page + game_code::leading_bytes;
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
  game_code::open(sites_page + 0x1000, 0x1000);
  const std::uintptr_t no_call = sites_page + 0x1020;
  *reinterpret_cast<std::uint8_t*>(no_call) = 0x90;
  const std::uintptr_t twice = sites_page + 0x1030;
  lay_out_site(twice);
  ASSERT_TRUE(CallPerf::hook_call(twice, nullptr));
  // Routines at 16-byte boundaries after int3 padding, each with an E8 byte inside its first
  // instruction, and a call of a game data address.
  const std::uintptr_t routines = sites_page + 0x1040;
  const std::uint8_t mov_add_ret[] = {0xB8, 0xE8, 0x10, 0x00,
                                      0x00, 0x00, 0xC0, 0xC3};          // mov eax,10E8h; add al,al; ret
  const std::uint8_t mov_ret[] = {0xB8, 0xE8, 0x34, 0x12, 0x7F, 0xC3};  // mov eax,7F1234E8h; ret
  std::memcpy(reinterpret_cast<void*>(routines), mov_add_ret, sizeof mov_add_ret);
  std::memcpy(reinterpret_cast<void*>(routines + 16), mov_ret, sizeof mov_ret);
  const std::uintptr_t data_call = routines + 32;
  const std::uint32_t to_data = 0xd9c000 - (data_call + 5);
  *reinterpret_cast<std::uint8_t*>(data_call) = 0xE8;
  std::memcpy(reinterpret_cast<void*>(data_call + 1), &to_data, 4);
  const std::uintptr_t call_in_data = 0x1100000;  // a call's bytes in a data page, calling the code
  DWORD previous = 0;
  VirtualProtect(reinterpret_cast<void*>(call_in_data), 0x1000, PAGE_READWRITE, &previous);
  const std::uint32_t to_code = routines - (call_in_data + 5);
  *reinterpret_cast<std::uint8_t*>(call_in_data) = 0xE8;
  std::memcpy(reinterpret_cast<void*>(call_in_data + 1), &to_code, 4);
  // Real calls in pages of their own, with nothing but zeros in the 16 KB before them: one without
  // padding before it, one after CC CC with no routine start behind those.
  const std::uintptr_t unpadded = 0x700000, padded_alone = 0x708010;
  for (const std::uintptr_t page : {unpadded, padded_alone & ~std::uintptr_t{0xFFF}})
    VirtualProtect(reinterpret_cast<void*>(page), 0x1000, PAGE_EXECUTE_READWRITE, &previous);
  std::memset(reinterpret_cast<void*>(padded_alone - 2), 0xCC, 2);
  lay_out_site(unpadded);
  lay_out_site(padded_alone);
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
      {"no routine start found before it", unpadded},
      {"no second routine start behind the first", padded_alone},
  };
  for (const auto& c : cases) {
    const bool readable = c.address >= 0x401000;
    const std::vector<std::uint8_t> before = readable ? bytes_at(c.address, 5) : std::vector<std::uint8_t>{};
    EXPECT_FALSE(CallPerf::hook_call(c.address, "refused")) << c.shows;
    if (readable) EXPECT_EQ(bytes_at(c.address, 5), before) << c.shows;
  }
}

// A game thread may be inside any wrapper whenever a later site is hooked, so no wrapper is
// written after the first hook: every wrapper is execute-read from then on, never writable.
TEST(HookCall, EveryWrapperIsExecuteReadFromTheFirstHookOnAndStaysSoWhenLaterSitesAreHooked) {
  CallPerf::initialize();
  const std::uintptr_t page = sites_page + 0x3000;
  game_code::open(page, 0x1000);
  const std::uintptr_t first = page + game_code::leading_bytes, second = first + site_stride;
  lay_out_site(first);
  lay_out_site(second);
  ASSERT_TRUE(CallPerf::hook_call(first, nullptr));
  EXPECT_EQ(memory_at(call_target(first)).Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
  EXPECT_EQ(first_wrapper_not_execute_read(), -1);
  ASSERT_TRUE(CallPerf::hook_call(second, nullptr));
  EXPECT_EQ(first_wrapper_not_execute_read(), -1);
  EXPECT_EQ(call_site(first), 42);
  EXPECT_EQ(call_site(second), 42);
}

// A wrapper has its target return to the wrapper's own return point, and the nesting rule looks
// for that return point in an open call's return cell: a site hooked later must leave the earlier
// sites' wrappers and return points as they were, in the one pool. A recursion of depth 3 through
// the earlier site is then one timed call.
TEST(HookCall, SitesHookedInSeparateCallsShareOnePoolAndRecursionThroughTheEarlierIsTimedOnce) {
  CallPerf::initialize();
  const std::uintptr_t page = sites_page + 0x4000;
  game_code::open(page, 0x1000);
  // fastcall(ECX = depth): test ecx,ecx; jz the ret; dec ecx; call itself (the site); ret
  const std::uintptr_t recursive = page + game_code::leading_bytes, recursive_site = recursive + 5;
  const std::uint8_t head[] = {0x85, 0xC9, 0x74, 0x06, 0x49};
  std::memcpy(reinterpret_cast<void*>(recursive), head, sizeof head);
  game_code::put_call_then_ret(recursive_site, recursive);
  const std::uintptr_t later_site = recursive + 16;
  lay_out_site(later_site);
  ASSERT_TRUE(CallPerf::hook_call(recursive_site, "recursive"));
  ASSERT_TRUE(CallPerf::hook_call(later_site, "later"));
  EXPECT_EQ(memory_at(call_target(recursive_site)).AllocationBase,
            memory_at(call_target(later_site)).AllocationBase);

  const std::int32_t serial = PerThread::get()->serial;
  CallPerf::CP_flush_thread_buffer(serial);
  reinterpret_cast<void(__attribute__((fastcall))*)(std::uint32_t)>(recursive)(3);
  const CallPerf::ThreadBlock& block = CallPerf::thread_block(serial);
  ASSERT_EQ(block.event_count, 2);
  EXPECT_EQ(block.events[0].type, CallPerf::entered_event);
  EXPECT_EQ(block.events[1].type, CallPerf::returned_event);
  EXPECT_EQ(CallPerf::slots[block.events[0].slot].call_site, recursive_site);
  EXPECT_EQ(block.events[1].slot, block.events[0].slot);
}

// The code's last byte may be the last of a call: a routine that ends in a call that never returns.
TEST(HookCall, ACallWhoseLastByteIsTheCodesLastByteIsAccepted) {
  CallPerf::initialize();
  const std::uintptr_t site = host::code_last - 4;
  const std::uintptr_t routine = site & ~std::uintptr_t{0xF};
  game_code::open(routine - game_code::leading_bytes, game_code::leading_bytes + (site + 5 - routine));
  // push ebp; mov ebp,esp; sub esp,8; mov ecx,[ebp+8]; mov eax,ecx; nop
  const std::uint8_t head[] = {0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x08, 0x8B, 0x4D, 0x08, 0x8B, 0xC1, 0x90};
  ASSERT_EQ(routine + sizeof head, site);
  std::memcpy(reinterpret_cast<void*>(routine), head, sizeof head);
  lay_out_game_forty_two();
  game_code::put_call(site, game_forty_two);
  ASSERT_TRUE(CallPerf::hook_call(site, "at the code's end"));
  EXPECT_EQ(*reinterpret_cast<const std::uint8_t*>(site), 0xE8);
  EXPECT_NE(call_target(site), game_forty_two);
}

// Child body: 257 sites in a fresh process.
TEST(HookCallChild, DISABLED_AllSlotsTaken) {
  PerThread::get();
  CallPerf::initialize();
  game_code::open(sites_page, 0x1000 * 2);
  const std::uintptr_t first = sites_page + game_code::leading_bytes;
  for (std::int32_t i = 0; i <= CallPerf::max_slots; ++i) lay_out_site(first + site_stride * i);
  for (std::int32_t i = 0; i < CallPerf::max_slots; ++i)
    ASSERT_TRUE(CallPerf::hook_call(first + site_stride * i, nullptr)) << i;
  const std::uintptr_t last = first + site_stride * CallPerf::max_slots;
  const std::vector<std::uint8_t> before = bytes_at(last, 6);
  ASSERT_FALSE(CallPerf::hook_call(last, nullptr));
  ASSERT_EQ(bytes_at(last, 6), before);
  for (std::int32_t i = 0; i <= CallPerf::max_slots; ++i) ASSERT_EQ(call_site(first + site_stride * i), 42);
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

// Calls beside the layouts that make a false routine start, each taken or refused as an
// instruction starts at its E8 or not: eight int3 bytes inside a mov before a 16-byte boundary
// (the most an instruction holds that still reaches past the boundary), a start behind ten int3
// bytes with nothing but zeros below, and a switch whose table of case addresses, decoded as
// instructions (add eax,imm32; mov byte [ecx+0],0B8h), lands on the E8 inside a case's mov, as it
// does when decoding runs into the table of another jump.
TEST(HookCall, ACallIsTakenWhereAnInstructionStartsAndRefusedInsideAnother) {
  CallPerf::initialize();
  lay_out_game_forty_two();
  const std::uintptr_t page = 0x41c000;
  game_code::open(page, 0x1000);
  const auto put = [](std::uintptr_t address, std::initializer_list<std::uint8_t> code) {
    std::copy(code.begin(), code.end(), reinterpret_cast<std::uint8_t*>(address));
  };
  // push ebp; mov ebp,esp; mov ecx,[ebp+8]; mov dword [esp+ecx*8+CCCCCCCCh],E8CCCCCCh: the E8 at
  // the boundary, with a displacement to forty_two behind it.
  const std::uintptr_t eight_int3 = page + 0x30;
  put(eight_int3 - 16,
      {0x55, 0x8B, 0xEC, 0x8B, 0x4D, 0x08, 0xC7, 0x84, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC});
  game_code::put_call_then_ret(eight_int3, game_forty_two);

  const std::uintptr_t after_zeros = 0x720010;
  DWORD previous = 0;
  VirtualProtect(reinterpret_cast<void*>(after_zeros & ~std::uintptr_t{0xFFF}), 0x1000,
                 PAGE_EXECUTE_READWRITE, &previous);
  std::memset(reinterpret_cast<void*>(after_zeros - 10), 0xCC, 10);
  lay_out_site(after_zeros);

  // mov eax,[esp+4]; cmp eax,1; ja default; jmp [eax*4+table]; table: case zero, case one;
  // default: mov eax,-24 (B8 E8 FF FF FF); call ecx; ret; case zero: call forty_two; ret;
  // case one: xor eax,eax; ret.
  const std::uintptr_t routine = page + 0x5e0, table = routine + 16, case_default = table + 8;
  const std::uintptr_t case_zero = page + 0x605, case_one = page + 0x610;
  put(routine, {0x8B, 0x44, 0x24, 0x04, 0x83, 0xF8, 0x01, 0x77, 0x0F, 0xFF, 0x24, 0x85});
  std::memcpy(reinterpret_cast<void*>(routine + 12), &table, 4);
  std::memcpy(reinterpret_cast<void*>(table), &case_zero, 4);
  std::memcpy(reinterpret_cast<void*>(table + 4), &case_one, 4);
  put(case_default, {0xB8, 0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0xD1, 0xC3, 0x90, 0x90, 0x90, 0x90, 0x90});
  game_code::put_call(case_zero, game_forty_two);
  put(case_zero + 5, {0xC3, 0x90, 0x90, 0x90, 0x90, 0x90, 0x33, 0xC0, 0xC3});
  ASSERT_EQ(case_zero + 11, case_one);
  // A second jump into those cases whose table begins inside the instruction decoded after the
  // jump (B0 05: mov al,5), as when decoding has lost its way: the table is no place to go on from.
  const std::uintptr_t second_jump = page + 0x6e0, second_table = second_jump + 12;
  put(second_jump, {0x8B, 0x44, 0x24, 0x04, 0xFF, 0x24, 0x85});
  std::memcpy(reinterpret_cast<void*>(second_jump + 7), &second_table, 4);
  put(second_jump + 11, {0xB0});
  std::memcpy(reinterpret_cast<void*>(second_table), reinterpret_cast<const void*>(table), 16);

  const struct {
    const char* shows;
    std::uintptr_t address;
    bool taken;
  } cases[] = {
      {"an E8 after eight int3 bytes inside a mov", eight_int3, false},
      {"a call behind ten int3 bytes after zeros", after_zeros, true},
      {"an E8 that decoding a switch's table lands on", case_default + 1, false},
      {"a call in a case after the switch's table", case_zero, true},
      {"an E8 that decoding into a switch's table lands on", second_table + 9, false},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> before = bytes_at(c.address, 5);
    EXPECT_EQ(CallPerf::hook_call(c.address, c.shows), c.taken) << c.shows;
    if (!c.taken) EXPECT_EQ(bytes_at(c.address, 5), before) << c.shows;
  }
  EXPECT_EQ(call_site(after_zeros), 42);
}

// The game binding against the game's own numbers. The game double includes the same header, so a
// wrong address there would go unnoticed by every test that runs the two together: each row pins
// one slot, code entry, data cell, known address or record offset to the literal the game has.
// A new entry of host.h gets its row here.
#include "platform/host.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

// Compares constants compiled from host.h with literals typed in here, one table row per constant,
// and turns each row into a test of its own. Two tables share this row type: bindings is checked
// for equality alone, while model_bindings must also fall between host::image_first and
// host::image_last. The test parameter is a row's index, which picks the row in the test body and
// its name in the name generator, so a new row becomes a new test with no other change. A plain
// test at the end relates some model addresses to each other.
struct Binding {
  // Becomes the last part of the test's name, so it must be unique within its table and use just
  // letters, digits and underscores: googletest aborts at registration on a duplicate or on a
  // character such as ':'.
  const char* name;
  std::uintptr_t in_header;
  // Has to be a literal: an expression built from host.h constants would move with the header and
  // agree with a wrong value.
  std::uintptr_t game;
};

// Row order is free, as nothing refers to a row by position. The gap rows pin both ends of four
// gaps and image_gap_count pins their number, so a fifth gap in the header fails until this table
// is extended. The ends meet by value: code_last is 0xd9a600 and gap 0 starts one byte later, at
// 0xd9a601. The cast on hashtable_resizing makes an all-ones word compare as 0xFFFFFFFF even if
// the constant is signed.
const Binding bindings[] = {
    {"runtime_version", host::runtime_version, 0x01070030},

    {"slot_DirectInput8Create", host::slot::DirectInput8Create, 0xd9b02c},
    {"slot_InterlockedCompareExchange", host::slot::InterlockedCompareExchange, 0xd9b06c},
    {"slot_GetTickCount", host::slot::GetTickCount, 0xd9b090},
    {"slot_InitializeCriticalSection", host::slot::InitializeCriticalSection, 0xd9b094},
    {"slot_DeleteCriticalSection", host::slot::DeleteCriticalSection, 0xd9b098},
    {"slot_EnterCriticalSection", host::slot::EnterCriticalSection, 0xd9b09c},
    {"slot_LeaveCriticalSection", host::slot::LeaveCriticalSection, 0xd9b0a0},
    {"slot_TryEnterCriticalSection", host::slot::TryEnterCriticalSection, 0xd9b108},
    {"slot_InitializeCriticalSectionAndSpinCount", host::slot::InitializeCriticalSectionAndSpinCount,
     0xd9b1ac},

    {"code_light_cs_enter", host::code::light_cs_enter, 0x409a80},
    {"code_hashtable_index_int", host::code::hashtable_index_int, 0x4589e0},
    {"code_hashtable_index_string", host::code::hashtable_index_string, 0x553fa0},
    {"code_exit_path", host::code::exit_path, 0x6eed57},
    {"code_heap_allocate", host::code::heap_allocate, 0x86b930},
    {"code_heap_free", host::code::heap_free, 0x86ba60},
    {"code_heap_reallocate", host::code::heap_reallocate, 0x86bae0},
    {"code_heap_three_words", host::code::heap_three_words, 0x86bf10},
    {"code_console_manager", host::code::console_manager, 0x62b5d0},
    {"code_console_print", host::code::console_print, 0x62b190},

    {"data_frame_time", host::data::frame_time, 0x1090ba4},
    {"data_renderer", host::data::renderer, 0x108f048},
    {"data_memory_heap", host::data::memory_heap, 0x1090a78},

    {"image_first", host::image_first, 0x401000},
    {"image_last", host::image_last, 0x117d200},
    {"image_gap0_first", host::image_gaps[0].first, 0xd9a601},
    {"image_gap0_last", host::image_gaps[0].last, 0xd9afff},
    {"image_gap1_first", host::image_gaps[1].first, 0xf45801},
    {"image_gap1_last", host::image_gaps[1].last, 0xf45fff},
    {"image_gap2_first", host::image_gaps[2].first, 0x117b79d},
    {"image_gap2_last", host::image_gaps[2].last, 0x117bfff},
    {"image_gap3_first", host::image_gaps[3].first, 0x117c401},
    {"image_gap3_last", host::image_gaps[3].last, 0x117cfff},
    {"image_gap_count", std::size(host::image_gaps), 4},
    {"code_last", host::code_last, 0xd9a600},

    // The default override list names these: a call site's return address, or a lock object.
    {"renderer_cs_caller", host::known::renderer_cs_caller, 0x828509},
    {"memory_pool_lcs_caller", host::known::memory_pool_lcs_caller, 0x86d7ea},
    {"memory_pool_lcs_caller2", host::known::memory_pool_lcs_caller2, 0x86d94c},
    {"garbage_collector_lcs", host::known::garbage_collector_lcs, 0x1079fe0},

    {"heap_allocate_removes", host::heap_stack_bytes::allocate, 4},
    {"heap_free_removes", host::heap_stack_bytes::free, 4},
    {"heap_reallocate_removes", host::heap_stack_bytes::reallocate, 8},
    {"heap_three_words_removes", host::heap_stack_bytes::three_words, 12},
    {"renderer_critical_section", host::layout::renderer_critical_section, 0x180},

    {"LightCriticalSection_owner", offsetof(host::LightCriticalSection, owner), 0},
    {"LightCriticalSection_count", offsetof(host::LightCriticalSection, count), 4},
    {"LightCriticalSection_size", sizeof(host::LightCriticalSection), 8},
    {"HashtableObject_first_word", offsetof(host::HashtableObject, first_word), 0},
    {"HashtableObject_bucket_count", offsetof(host::HashtableObject, bucket_count), 4},
    {"HashtableObject_buckets", offsetof(host::HashtableObject, buckets), 8},
    {"HashtableObject_entry_count", offsetof(host::HashtableObject, entry_count), 12},
    {"HashtableEntry_next", offsetof(host::HashtableEntry, next), 0},
    {"HashtableEntry_key", offsetof(host::HashtableEntry, key), 4},
    {"hashtable_resizing", static_cast<std::uint32_t>(host::hashtable_resizing), 0xFFFFFFFF},
    {"hashtable_index_removes", host::hashtable_index_stack_bytes, 4},

    {"FoseInterface_fose_version", offsetof(host::FoseInterface, fose_version), 0},
    {"FoseInterface_runtime_version", offsetof(host::FoseInterface, runtime_version), 4},
    {"FoseInterface_is_editor", offsetof(host::FoseInterface, is_editor), 12},
    {"FoseInterface_query_interface", offsetof(host::FoseInterface, query_interface), 24},
    {"FoseInterface_get_plugin_handle", offsetof(host::FoseInterface, get_plugin_handle), 28},
    {"PluginInfo_info_version", offsetof(host::PluginInfo, info_version), 0},
    {"PluginInfo_name", offsetof(host::PluginInfo, name), 4},
    {"PluginInfo_version", offsetof(host::PluginInfo, version), 8},
    {"PluginInfo_size", sizeof(host::PluginInfo), 12},
    {"console_interface_id", host::console_interface_id, 0},
    {"ConsoleInterface_run_script_line", offsetof(host::ConsoleInterface, run_script_line), 4},
};

// Where the game double lays out game code and data of its own (host::model): the plug-in relies on
// none of them, but tests and overrides name them, so they are pinned too, and each lies in the image.
const Binding model_bindings[] = {
    {"cs_enter_caller", host::model::cs_enter_caller, 0x40b00a},
    {"cs_try_enter_caller", host::model::cs_try_enter_caller, 0x40b02a},
    {"cs_leave_caller", host::model::cs_leave_caller, 0x40b04a},
    {"cs_initialize_caller", host::model::cs_initialize_caller, 0x40b06a},
    {"cs_delete_caller", host::model::cs_delete_caller, 0x40b08a},
    {"cs_initialize_and_spin_caller", host::model::cs_initialize_and_spin_caller, 0x40b0ae},
    {"early_lock_spin_1000", host::model::early_lock_spin_1000, 0x10a0000},
    {"early_lock_spin_1500", host::model::early_lock_spin_1500, 0x10a0020},
    {"early_lock_spin_4001", host::model::early_lock_spin_4001, 0x10a0040},
    {"timed_work_call", host::model::timed_work_call, 0x40c110},
    {"timed_work", host::model::timed_work, 0x40c180},
    {"register_probe_call", host::model::register_probe_call, 0x40c210},
    {"register_probe", host::model::register_probe, 0x40c280},
    {"unwinding_call", host::model::unwinding_call, 0x40c420},
    {"raising_work", host::model::raising_work, 0x40c480},
    {"recursive_work", host::model::recursive_work, 0x40c500},
    {"recursive_call", host::model::recursive_call, 0x40c505},
    {"hashtable_index_int_site", host::model::hashtable_index_int_site, 0x458a40},
    {"hashtable_index_string_site", host::model::hashtable_index_string_site, 0x458a60},
    {"hashtable_int_size", host::model::hashtable_int_size, 0x458a81},
    {"hashtable_string_size", host::model::hashtable_string_size, 0x10a1000},
};

// The values are compared as numbers and never dereferenced, so the suite needs no set-up and no
// memory mapped at these addresses.
class HostBinding : public ::testing::TestWithParam<int> {};

TEST_P(HostBinding, HoldsTheGamesValue) {
  const Binding& binding = bindings[GetParam()];
  // googletest prints both integers in decimal on a mismatch (0x401000 shows as 4198400), so the
  // row's name is what identifies the constant.
  EXPECT_EQ(binding.in_header, binding.game) << binding.name;
}

// Range leaves out its end, so the indexes stop at the last row. The cast to int gives both bounds
// the one type Range expects. The first row runs as
// Game/HostBinding.HoldsTheGamesValue/runtime_version, the form a test filter needs.
INSTANTIATE_TEST_SUITE_P(Game, HostBinding, ::testing::Range(0, int(std::size(bindings))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(bindings[info.param].name);
                         });

// Kept apart from HostBinding because the image check would reject valid rows there:
// heap_allocate_removes is 4, far below image_first at 0x401000.
class HostModel : public ::testing::TestWithParam<int> {};

TEST_P(HostModel, HoldsItsValueInsideTheImage) {
  const Binding& binding = model_bindings[GetParam()];
  EXPECT_EQ(binding.in_header, binding.game) << binding.name;
  EXPECT_GE(binding.in_header, host::image_first) << binding.name;
  // Adding 4 asks that four bytes starting at the address end no later than image_last:
  // hashtable_string_size gives 0x10a1004, below 0x117d200.
  EXPECT_LE(binding.in_header + 4, host::image_last) << binding.name;
}

INSTANTIATE_TEST_SUITE_P(Double, HostModel, ::testing::Range(0, int(std::size(model_bindings))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Must read the same table that sized the range, or tests would carry
                           // the names of other rows.
                           return std::string(model_bindings[info.param].name);
                         });

// Five bytes are an E8 opcode and its 32-bit displacement. A target may start right after them but
// not within them, or writing one would overwrite the other: timed_work_call ends at 0x40c115 and
// timed_work starts at 0x40c180. This plain test can share the name HostModel because the
// parameterized suite is registered as Double/HostModel.
TEST(HostModel, EachProfiledCallLiesBeforeItsTargetWithRoomForItsFiveBytes) {
  EXPECT_LE(host::model::timed_work_call + 5, host::model::timed_work);
  EXPECT_LE(host::model::register_probe_call + 5, host::model::register_probe);
  EXPECT_LE(host::model::unwinding_call + 5, host::model::raising_work);
  EXPECT_LT(host::model::recursive_work, host::model::recursive_call);  // the call is inside the function
}

}  // namespace

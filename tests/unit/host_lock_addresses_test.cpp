// The lock addresses and offsets of the game binding against the values written out here, so that
// an address wrong on both the plug-in's and the game double's side cannot pass unnoticed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/host.h"

namespace {

// Checks a table of lock-related constants from host.h in two passes: the first compares each
// value with its literal, the second bounds the rows whose name starts with "model::". The name
// therefore steers the second pass as well as labelling failures. Both tests only read the table,
// so they can run in either order.
struct Pinned {
  const char* name;
  std::uintptr_t value, expected;
};

const Pinned pinned[] = {
    {"slot::InitializeCriticalSection", host::slot::InitializeCriticalSection, 0xd9b094},
    {"slot::DeleteCriticalSection", host::slot::DeleteCriticalSection, 0xd9b098},
    {"slot::EnterCriticalSection", host::slot::EnterCriticalSection, 0xd9b09c},
    {"slot::LeaveCriticalSection", host::slot::LeaveCriticalSection, 0xd9b0a0},
    {"slot::TryEnterCriticalSection", host::slot::TryEnterCriticalSection, 0xd9b108},
    {"slot::InitializeCriticalSectionAndSpinCount", host::slot::InitializeCriticalSectionAndSpinCount,
     0xd9b1ac},
    {"data::renderer", host::data::renderer, 0x108f048},
    {"layout::renderer_critical_section", host::layout::renderer_critical_section, 0x180},
    {"known::renderer_cs_caller", host::known::renderer_cs_caller, 0x828509},
    {"model::cs_enter_caller", host::model::cs_enter_caller, 0x40b00a},
    {"model::cs_try_enter_caller", host::model::cs_try_enter_caller, 0x40b02a},
    {"model::cs_leave_caller", host::model::cs_leave_caller, 0x40b04a},
    {"model::cs_initialize_caller", host::model::cs_initialize_caller, 0x40b06a},
    {"model::cs_delete_caller", host::model::cs_delete_caller, 0x40b08a},
    {"model::cs_initialize_and_spin_caller", host::model::cs_initialize_and_spin_caller, 0x40b0ae},
    {"model::early_lock_spin_1000", host::model::early_lock_spin_1000, 0x10a0000},
    {"model::early_lock_spin_1500", host::model::early_lock_spin_1500, 0x10a0020},
    {"model::early_lock_spin_4001", host::model::early_lock_spin_4001, 0x10a0040},
};

}  // namespace

TEST(HostLockAddresses, EachHasItsWrittenValue) {
  // A mismatch doesn't stop the loop, so one run reports every wrong row.
  for (const Pinned& p : pinned) EXPECT_EQ(p.value, p.expected) << p.name;
}

TEST(HostLockAddresses, TheGameDoublesLockCallersAndLocksLieInsideTheImage) {
  for (const Pinned& p : pinned) {
    // With a start position of 0, rfind can match only at the beginning of the name, which makes
    // this a prefix test. Rows it skips may hold values that are not addresses:
    // layout::renderer_critical_section is the offset 0x180 and would fail the lower bound of
    // 0x401000. A new model row needs the prefix to be bounded here.
    if (std::string(p.name).rfind("model::", 0) != 0) continue;
    EXPECT_GE(p.value, host::image_first) << p.name;
    EXPECT_LE(p.value, host::image_last) << p.name;
  }
}

// The game double's profiled call sites in the game binding against the values written out here,
// and the layout they rely on: each call is an E8 instruction inside the image, before its target.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/host.h"
#include "timing/clocks.h"

namespace {

struct Pinned {
  const char* name;
  std::uintptr_t value, expected;
};

const Pinned pinned[] = {
    {"model::timed_work_call", host::model::timed_work_call, 0x40c110},
    {"model::timed_work", host::model::timed_work, 0x40c180},
    {"model::register_probe_call", host::model::register_probe_call, 0x40c210},
    {"model::register_probe", host::model::register_probe, 0x40c280},
};

}  // namespace

TEST(HostProfilerAddresses, EachHasItsWrittenValueInsideTheImage) {
  for (const Pinned& p : pinned) {
    EXPECT_EQ(p.value, p.expected) << p.name;
    EXPECT_TRUE(is_static_address(static_cast<std::uint32_t>(p.value))) << p.name;
  }
}

TEST(HostProfilerAddresses, EachCallLiesBeforeItsTargetWithRoomForItsFiveBytes) {
  EXPECT_LE(host::model::timed_work_call + 5, host::model::timed_work);
  EXPECT_LE(host::model::register_probe_call + 5, host::model::register_probe);
}

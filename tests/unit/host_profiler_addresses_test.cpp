// The game double's profiled call sites in the game binding against the values written out here,
// and the layout they rely on: each call lies inside the image with room for its five bytes.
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
    {"model::unwinding_call", host::model::unwinding_call, 0x40c420},
    {"model::raising_work", host::model::raising_work, 0x40c480},
    {"model::recursive_work", host::model::recursive_work, 0x40c500},
    {"model::recursive_call", host::model::recursive_call, 0x40c505},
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
  EXPECT_LE(host::model::unwinding_call + 5, host::model::raising_work);
  EXPECT_LT(host::model::recursive_work, host::model::recursive_call);  // the call is inside the function
}

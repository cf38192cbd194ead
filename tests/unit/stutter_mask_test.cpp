// The stutter masks' rule over every level a settings file can give, in both test programs: the
// native one runs it under the undefined-behaviour sanitizer, which stops at a mask computed with
// a signed shift or subtraction that overflows (level 31, or a level whose low five bits are 31).
#include "locks/stutter_mask.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(StutterMasks, EveryLevelGivesTheMaskOfItsLowFiveBitsWithoutOverflow) {
  const struct {
    std::int32_t level;
    std::uint32_t mask;
  } cases[] = {{0, 0},
               {4, 15},
               {30, 0x3FFFFFFFu},
               {31, 0x7FFFFFFFu},
               {32, 0},
               {63, 0x7FFFFFFFu},
               {-1, 0x7FFFFFFFu},
               {std::numeric_limits<std::int32_t>::min(), 0},
               {std::numeric_limits<std::int32_t>::max(), 0x7FFFFFFFu}};
  for (const auto& c : cases) {
    // volatile: the level reaches the function at run time, as a setting does.
    volatile std::int32_t level = c.level;
    EXPECT_EQ(stutter_mask_for(level), c.mask) << c.level;
  }
}

}  // namespace

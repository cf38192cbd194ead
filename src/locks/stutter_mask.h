// The stutter masks' rule: from an iStutterLevel to the mask a thread's stutter counter is tested
// against. Pure arithmetic with no Windows, so that it is also built natively under the
// undefined-behaviour sanitizer.
#pragma once

#include <cstdint>

// (1 << (level & 31)) - 1, computed unsigned: level 31 gives 0x7FFFFFFF with no signed overflow,
// and 32 behaves as 0.
constexpr std::uint32_t stutter_mask_for(std::int32_t level) {
  return (1u << (static_cast<std::uint32_t>(level) & 31u)) - 1u;
}

// The length of a wait in cycle-counter ticks. Two readings taken on different processors can
// differ the wrong way round; such a "negative" difference counts as no wait at all.
#pragma once

#include <cstdint>

constexpr std::uint64_t cycles_between(std::uint64_t start, std::uint64_t end) {
  const std::uint64_t difference = end - start;
  return difference >= (std::uint64_t{1} << 63) ? 0 : difference;
}

// The size of an allocator's region from Heap iHeapSize, in 64-bit arithmetic: 0 or less means no
// region; a region that does not fit the 32-bit address space is reported as not fitting, and the
// allocator ends the process with its allocation-failure message.
#pragma once

#include <cstdint>

struct RegionSize {
  std::int32_t blocks;  // whole blocks in iHeapSize megabytes
  std::uint32_t bytes;  // blocks * block_bytes + slack, when it fits
  bool fits;
};

inline RegionSize region_size(std::int32_t megabytes, std::uint32_t block_bytes, std::uint32_t slack) {
  if (megabytes <= 0) return {0, 0, true};
  const std::uint64_t blocks = (static_cast<std::uint64_t>(megabytes) << 20) / block_bytes;
  const std::uint64_t bytes = blocks * block_bytes + slack;
  if (blocks == 0) return {0, 0, true};
  if (bytes > 0x7FFFFFFFull) return {static_cast<std::int32_t>(blocks), 0, false};
  return {static_cast<std::int32_t>(blocks), static_cast<std::uint32_t>(bytes), true};
}

// The hash of the string-keyed tables, shared by the bucket index and the rehash. Pure.
#pragma once

#include <cstdint>

// h = h * 33 + c over the bytes before the terminating zero, each byte taken as signed, wrapping
// at 32 bits.
inline std::uint32_t string_key_hash(const char* key) {
  std::uint32_t h = 0;
  for (; *key; ++key)
    h = h * 33u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(*key)));
  return h;
}

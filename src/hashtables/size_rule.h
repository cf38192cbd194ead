// The size rule for grown hashtables: odd sizes without small factors up to 393216, odd sizes
// above. Pure, apart from the fatal stop on a value no size computation should produce.
#pragma once

#include <cstdint>

// Only ever asked about odd values: 2 is not tested as a factor above 31, and from 1681 up any
// value without a factor of 53 or less passes, prime or not.
bool is_prime(std::int32_t n);
// a made odd; up to 393216 the first value from there, in steps of 2, that is_prime accepts.
std::int32_t next_table_size(std::int32_t a);

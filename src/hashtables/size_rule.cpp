// is_prime tests trial factors in bands, stopping at the square of the band's next factor.
#include "hashtables/size_rule.h"

#include <initializer_list>

#include "log/messages.h"

namespace {

// Turns a requested bucket count into an odd one that passes trial division, leaving requests
// above the limit merely odd.
constexpr std::int32_t search_limit = 393216;  // 0x60000

bool divisible_by_any(std::int32_t n, std::initializer_list<std::int32_t> factors) {
  for (const std::int32_t factor : factors)
    if (n % factor == 0) return true;
  return false;
}

}  // namespace

bool is_prime(std::int32_t n) {
  if (n < 1) fatal_error("invalid parameter to is_prime (%08X)", static_cast<unsigned>(n));
  if (n < 32) {
    for (const std::int32_t prime : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31})
      if (n == prime) return true;
    return false;
  }
  if (divisible_by_any(n, {3, 5, 7, 11, 13})) return false;
  // An odd composite without a factor up to 13 is at least 289, so everything smaller that got
  // here is prime.
  if (n < 289) return true;  // 17 * 17
  if (divisible_by_any(n, {17, 19, 23})) return false;
  if (n < 841) return true;  // 29 * 29
  if (divisible_by_any(n, {29, 31, 37})) return false;
  if (n < 1681) return true;  // 41 * 41
  return !divisible_by_any(n, {41, 43, 47, 53});
}

std::int32_t next_table_size(std::int32_t a) {
  // Rounds up, 100 to 101, so the steps of 2 stay odd; 0 becomes 1, is rejected and yields 3.
  a |= 1;
  if (a > search_limit) return a;
  while (!is_prime(a)) a += 2;
  return a;
}

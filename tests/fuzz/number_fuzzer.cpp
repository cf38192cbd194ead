// The number conversions of value texts: integers against a conversion of the fuzzer's own
// (base from the text, saturation at the 32-bit ends), override addresses the same way at 32 bits
// unsigned, and every result written as the plug-in writes numbers and read again is unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "config/settings.h"
#include "fuzz_support.h"
#include "locks/lock_overrides.h"

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

struct Reading {
  bool negative = false;
  bool any_digit = false;
  bool overflow = false;  // beyond 2^64 - 1
  unsigned long long magnitude = 0;
};

// strtol's grammar with base 0, read up to its first NUL as the C functions do.
Reading read_base_zero(const std::string& text) {
  const char* p = text.c_str();
  Reading r;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '+' || *p == '-') r.negative = *p++ == '-';
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  for (; digit_value(*p) < base; ++p) {
    r.any_digit = true;
    const unsigned long long d = digit_value(*p);
    if (r.overflow || r.magnitude > (~0ull - d) / base) {
      r.overflow = true;
      r.magnitude = ~0ull;
    } else {
      r.magnitude = r.magnitude * base + d;
    }
  }
  return r;
}

std::int32_t expected_integer(const std::string& text) {
  const Reading r = read_base_zero(text);
  if (r.negative) return r.magnitude >= 0x80000000ull ? INT32_MIN : -static_cast<std::int32_t>(r.magnitude);
  return r.magnitude > 0x7FFFFFFFull ? INT32_MAX : static_cast<std::int32_t>(r.magnitude);
}

// strtoull's reading: a minus sign negates modulo 2^64, and a result beyond 32 bits saturates.
std::uint32_t expected_address(const std::string& text) {
  const Reading r = read_base_zero(text);
  const unsigned long long value = r.overflow ? ~0ull : (r.negative ? 0 - r.magnitude : r.magnitude);
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::int32_t integer = setting_integer(text);
  if (integer != expected_integer(text))
    property_broken("an integer reads differently from strtol's rules", text);
  char written[16];
  std::snprintf(written, sizeof written, " %d", static_cast<int>(integer));
  if (setting_integer(written) != integer) property_broken("a written integer reads back differently", text);

  const std::uint32_t address = parse_override_address(text);
  if (address != expected_address(text))
    property_broken("an address reads differently from strtoul's rules", text);
  std::snprintf(written, sizeof written, " 0x%X", static_cast<unsigned>(address));
  if (parse_override_address(written) != address)
    property_broken("a written address reads back differently", text);

  const float real = setting_real(text);
  if (std::isnan(real)) property_broken("a real reads as NaN", text);
  if (std::isfinite(real) && setting_real(formatted(" %.9g", real)) != real)
    property_broken("a written real reads back differently", text);
  // The frame-time limits are defined for every real.
  const std::int32_t cap = min_frame_time_for(real), ceiling = max_frame_time_for(real);
  if (cap < 0 || cap > 1000 || ceiling < 0 || ceiling > 1000)
    property_broken("a frame-time limit out of range", text);
  return 0;
}

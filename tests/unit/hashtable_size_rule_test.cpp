// The pure parts of the hashtable hooks: the string hash, the primality bands, the size rule, the
// size a resize asks for, and the wait derived from the resize delay.
#include <gtest/gtest.h>

#include <string>

#include "hashtables/key_hash.h"
#include "hashtables/resize.h"
#include "hashtables/size_rule.h"
#include "log/messages.h"
#include "support/child_process.h"

// The hash starts at 0, so an empty key stays 0. For "a\xFF" the last byte counts as -1: 97 * 33 -
// 1 = 3200. Reading bytes as unsigned would put such keys in other buckets.
TEST(StringKeyHash, MultipliesBy33AndAddsEachByteWithItsSign) {
  const struct {
    const char* key;
    std::uint32_t hash, bucket_of_59;
  } cases[] = {
      {"", 0, 0},
      {"ab", 3299, 54},
      {"\xE9", 0xFFFFFFE9u, 28},  // the byte counts as -23
      {"a\xFF", 97u * 33u - 1u, (97u * 33u - 1u) % 59u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(string_key_hash(c.key), c.hash) << c.key;
    EXPECT_EQ(string_key_hash(c.key) % 59u, c.bucket_of_59) << c.key;
  }
}

// Divisors above 53 are not looked for, so true does not prove a number prime: 3481 passes
// although it is 59 * 59, while 2809 = 53 * 53 is refused.
TEST(IsPrime, AnswersEachBandAsItsFactorsSay) {
  const struct {
    std::int32_t n;
    bool prime;
  } cases[] = {
      {1, false},         {2, true},     {9, false},  {31, true},   {33, false}, {37, true},    {57, false},
      {59, true},         {289, false},  {293, true}, {841, false}, {601, true}, {1369, false},  // 37 * 37
      {1681, false},                                                                             // 41 * 41
      {1693, true},       {2809, false},                                                         // 53 * 53
      {3481, true},     // 59 * 59 has no factor of 53 or less
      {400001, false},  // 7 * 57143
      {0x7FFFFFFF, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_prime(c.n), c.prime) << c.n;
}

// 56 becomes 57 = 3 * 19, which is refused, and the search ends at 59. Above the limit no factor
// is tested: 393216 gives 393217 although that is 11 * 35747.
TEST(NextTableSize, MakesOddThenSearchesUpTo393216AndOnlyMakesOddAbove) {
  const struct {
    std::int32_t a, size;
  } cases[] = {
      {57, 59}, {89, 89},         {601, 601},       {56, 59},         {1, 3},
      {2, 3},   {393216, 393217}, {393217, 393217}, {400000, 400001}, {0x7FFFFFFE, 0x7FFFFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(next_table_size(c.a), c.size) << c.a;
}

TEST(GrownSizeRequest, IsNTimes2PowScale2PlusHalfOfThatPlusOneWithoutWrapping) {
  const struct {
    std::int32_t n, scale2;
    // 64 bits wide, so that a caller can see a request too large for a 32-bit count or byte size.
    std::int64_t request;
  } cases[] = {
      {3, 4, 57},
      {5, 4, 89},
      {37, 4, 601},
      {59, 0, 60},                                 // scale 0: no middle term
      {59, 32, 60},                                // shift counts are taken modulo 32
      {37, 25, 37ll * (1 << 25) + (1 << 24) + 1},  // past 32 bits of bytes
      {0x7FFFFFFF, 31, (0x7FFFFFFFll << 31) + (1ll << 30) + 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(grown_size_request(c.n, c.scale2), c.request) << c.n << " " << c.scale2;
}

// Whole-number division gives 3 / 4 + 1 = 1 and 20 / 4 + 1 = 6. A negative delay needs the fixed
// answer: -10 / 4 + 1 is -1, which as an unsigned wait would be enormous.
TEST(ResizeWait, IsOneMillisecondUpToADelayOfOneElseAQuarterPlusOne) {
  const struct {
    std::int32_t delay;
    std::uint32_t wait;
  } cases[] = {{-10, 1}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {20, 6}, {1000, 251}};
  for (const auto& c : cases) EXPECT_EQ(resize_wait_ms_for(c.delay), c.wait) << c.delay;
}

// Ends its process, so it is disabled in a normal run and started by name from the test below.
TEST(IsPrimeFatalChild, DISABLED_Zero) {
  is_prime(0);
}

TEST(IsPrime, ZeroEndsTheProcessWithItsMessage) {
  const std::string folder = scratch_folder();
  // The name must match the disabled test exactly. The child's log is read back from the same
  // folder.
  const ChildResult result = run_test_in_child("IsPrimeFatalChild.DISABLED_Zero", folder);
  EXPECT_EQ(result.exit_code, static_cast<unsigned>(fatal_exit_code));
  EXPECT_EQ(last_line_of(folder + "\\Vorlane.log"), "invalid parameter to is_prime (00000000)");
}

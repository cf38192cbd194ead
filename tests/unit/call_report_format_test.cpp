// The call profiler's report text: every form of the count column, the rounded-up shares, and
// whole slot lines with and without time, top thread and name.
#include "profiler/report_format.h"

#include <gtest/gtest.h>

namespace {

// One value of the count column with its exact text. The blanks in column count too, because the
// text is compared whole, and shows is printed when a case fails.
struct CountCase {
  const char* shows;
  std::uint64_t count;
  const char* column;
};

// From a thousand up, each further factor of a thousand moves the unit letter one place to the
// left: K stands in the ninth character, M in the eighth, down to Q in the fifth. Below ten units
// there is one truncated decimal, so 9999 gives 9.9K and not 10.0K; from ten units on, the number
// is whole with a blank before the letter.
const CountCase count_cases[] = {
    {"below a thousand as it is", 999, "      999"},
    {"zero", 0, "        0"},
    {"thousands with one truncated decimal", 1234, "     1.2K"},
    {"the decimal is truncated, not rounded", 9999, "     9.9K"},
    {"ten thousands whole", 123456, "    123 K"},
    {"millions with one decimal", 1234567, "    1.2M "},
    {"tens of millions whole", 12345678, "    12 M "},
    {"billions with one decimal", 9876543210ull, "   9.8B  "},
    {"hundreds of billions whole", 987654321098ull, "  987 B  "},
    {"trillions with one decimal", 1234567890123ull, "  1.2T   "},
    {"hundreds of trillions whole", 123456789012345ull, " 123 T   "},
    {"quadrillions with one decimal", 5555555555555555ull, " 5.5Q    "},
    {"beyond ten quadrillions whole", 12345678901234567ull, " 12 Q    "},
};

}  // namespace

TEST(CallCountColumn, EachRangeHasItsNineCharacterForm) {
  for (const CountCase& c : count_cases) {
    const std::string column = CallPerf::format_call_count(c.count);
    EXPECT_EQ(column, c.column) << c.shows;
    EXPECT_EQ(column.size(), 9u) << c.shows;
  }
}

// A share is part * 99 / total rounded up, so it fits two digits, and a nonzero part never shows
// as 0.
TEST(CallShares, OneThreadWithAllTheTimeHas99AndTheSmallestPartHas1) {
  EXPECT_EQ(CallPerf::share_of(1000, 1000), 99u);
  EXPECT_EQ(CallPerf::share_of(1, 1000000), 1u);
  EXPECT_EQ(CallPerf::share_of(0, 1000), 0u);
  EXPECT_EQ(CallPerf::share_of(500, 1000), 50u);  // 49.5 rounded up
}

// Totals where x * 99 no longer fits in 64 bits: the shares stay the rounded-up parts.
TEST(CallShares, HoldForTotalsWhoseHundredfoldDoesNotFitIn64Bits) {
  constexpr std::uint64_t most = ~0ull;
  EXPECT_EQ(CallPerf::share_of(most, most), 99u);
  EXPECT_EQ(CallPerf::share_of(1, most), 1u);
  EXPECT_EQ(CallPerf::share_of(0, most), 0u);
  EXPECT_EQ(CallPerf::share_of(most / 2, most), 50u);            // 49.5 less a little, rounded up
  EXPECT_EQ(CallPerf::share_of(most / 99, most / 99 * 2), 50u);  // exactly 49.5, rounded up
  // With x = most / 3, this is 99 - 99 / (x + 1), just under 99, which rounds up to 99.
  EXPECT_EQ(CallPerf::share_of(most / 3, most / 3 + 1), 99u);
}

// The shares come from 74.25, 19.8 and 24.75, each rounded up. They add up to more than 99 because
// the top thread's time is also part of the last share, all but main.
TEST(CallReportLine, HoldsIndexSiteTargetCountTimeSharesTopThreadAndName) {
  // 2e6 cycles at 0.0005 ms each: 1000 ms; main 1.5e6 (75%), top thread 4 with 4e5 (20%).
  const CallPerf::SlotLine line{3, 0x40c110, 0x40c180, 1234, 2000000, 1500000, 400000, 4, "timed work"};
  EXPECT_EQ(CallPerf::format_slot_line(line, 0.0005, 20000),
            "    3 0040C110->0040C180      1.2K  1000.00ms   75%/20%/25%  4 timed work");
}

TEST(CallReportLine, WithoutTimeTheSharesAreZeroAndWithoutTopThreadOrNameBlanksStay) {
  // A total of 0 must not be divided by. The four blanks ending the expected line fill the place
  // of the top thread and its separators.
  const CallPerf::SlotLine line{0, 0x401000, 0x402000, 0, 0, 0, 0, 0, nullptr};
  EXPECT_EQ(CallPerf::format_slot_line(line, 0.001, 0),
            "    0 00401000->00402000         0     0.00ms    0%/ 0%/ 0%    ");
}

TEST(CallReportLine, TheTimeLosesDecimalsAsTheRunGetsLonger) {
  // 1234567 cycles at 0.001 ms are 1234.567 ms, so each dropped decimal shows as rounding:
  // 1234.57, 1234.6, 1235.
  const CallPerf::SlotLine line{1, 0x401000, 0x402000, 7, 1234567, 1234567, 0, 0, nullptr};
  struct {
    std::uint32_t elapsed_ms;
    const char* time;
  } cases[] = {
      {98999, "  1234.57ms "}, {99000, "   1234.6ms "}, {998999, "   1234.6ms "}, {999000, "     1235ms "}};
  for (const auto& c : cases) {
    const std::string text = CallPerf::format_slot_line(line, 0.001, c.elapsed_ms);
    // Searching with the count 7 in front also pins the width of the time column, which stays the
    // same as decimals go.
    EXPECT_NE(text.find(std::string("      7") + c.time), std::string::npos) << c.elapsed_ms << ": " << text;
  }
}

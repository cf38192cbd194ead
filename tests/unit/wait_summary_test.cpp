// The wait summary's text and choice of locks: the three count formats, the labels, the callers
// text, the threshold of 1/512 of all scores, the limit of 50 locks and the order of equal scores.
#include "locks/wait_summary.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "failing_allocation.h"

namespace {

// Fills the fields directly instead of going through add, so a test can choose totals and maxima
// that no real sequence of waits has to produce. Only caller_order gets an entry; the callers set
// stays empty.
LockWaitStats stats_of(std::uint32_t lock, std::uint64_t count, std::uint64_t total, std::uint64_t longest,
                       std::int32_t contention = 3) {
  LockWaitStats stats;
  stats.lock = lock;
  stats.wait_count = count;
  stats.total_cycles = total;
  stats.max_cycles = longest;
  stats.max_contention = contention;
  stats.caller_order = {0x40b00a};
  return stats;
}

// Passed to summary_lines as the test for static locks; it answers no for every address.
bool never_static(std::uint32_t) {
  return false;
}

// One tick a microsecond keeps the figures readable.
constexpr double one_us = 1e-6;

}  // namespace

TEST(WaitSummary, CountsBelow10000PrintAsTheyAreThenInThousandsThenInMillions) {
  struct Case {
    std::uint64_t count;
    const char* line;
  } cases[] = {
      {9999,
       "  dynamic CS  00001000      2000ms   9999      200us    1ms   3   40B00A   40B02A   40B04A   40B06A "
       "..."},
      {10000,
       "  dynamic CS  00001000      2000ms     10k     200us    1ms   3   40B00A   40B02A   40B04A   40B06A "
       "..."},
      {9999999,
       "  dynamic CS  00001000      2000ms   9999k       0us    1ms   3   40B00A   40B02A   40B04A   40B06A "
       "..."},
      {10000000,
       "  dynamic CS  00001000      2000ms     10M       0us    1ms   3   40B00A   40B02A   40B04A   40B06A "
       "..."},
  };
  // Counts are cut, not rounded: 9999999 prints as 9999k. The average shrinks with the count, from
  // 2000000 / 10000 = 200us to a fifth of a microsecond, which prints as 0us.
  for (const Case& c : cases) {
    LockWaitStats stats = stats_of(0x1000, c.count, 2000000, 1000);
    stats.caller_order = {0x40b00a, 0x40b02a, 0x40b04a, 0x40b06a};
    EXPECT_EQ(summary_line(stats, one_us, false), c.line) << c.count;
  }
}

// The average is not the plain quotient: 3000 ticks over 5 waits would be 600us, but the line
// shows 588us, the figure a divisor of 5.1 gives.
TEST(WaitSummary, ALineNamesStaticOrDynamicAndCriticalOrLightCriticalSection) {
  const LockWaitStats critical = stats_of(0x10a0000, 5, 3000, 2000, 0);
  EXPECT_EQ(summary_line(critical, one_us, true),
            "   static CS  010A0000         3ms      5      588us    2ms   0   40B00A ");
  // The contention of -99 is what turns CS into LCS, and it is still printed in its column.
  const LockWaitStats light = stats_of(0x22000, 5, 3000, 2000, -99);
  EXPECT_EQ(summary_line(light, one_us, false),
            "  dynamic LCS 00022000         3ms      5      588us    2ms -99   40B00A ");
}

// Each caller takes 9 characters, so three make 27 and a fourth makes 36, which passes 30. The
// dots follow from the length alone: a list of exactly four gets them although nothing was left
// out.
TEST(WaitSummary, TheCallersTextStopsWithDotsOnceItHasReached30Characters) {
  const std::vector<std::uint32_t> five = {0x401000, 0x402000, 0x403000, 0x404000, 0x405000};
  EXPECT_EQ(callers_text(five), "  401000   402000   403000   404000 ...");
  const std::vector<std::uint32_t> four(five.begin(), five.begin() + 4);
  EXPECT_EQ(callers_text(four), "  401000   402000   403000   404000 ...");
  const std::vector<std::uint32_t> three(five.begin(), five.begin() + 3);
  EXPECT_EQ(callers_text(three), "  401000   402000   403000 ");
}

TEST(WaitSummary, TheHeaderCountsInThousandsBelowAMillionAndInMillionsFromIt) {
  EXPECT_EQ(summary_header(12, 1.25, 999999),
            "Critical Sections summary(PD3): time   12   tt:  1.2s   tc:1000k");
  EXPECT_EQ(summary_header(12, 1.25, 1000000),
            "Critical Sections summary(PD3): time   12   tt:  1.2s   tc:1M");
}

// With count and longest wait at zero, each score equals the total passed in.
TEST(WaitSummary, OnlyLocksAboveOneFiveHundredTwelfthOfAllScoresArePrinted) {
  LockWaitStatsMap all;
  // Scores sum to 514003, whose 512th part (rounded down) is 1003.
  all[0x1000] = stats_of(0x1000, 0, 511488, 0);
  all[0x2000] = stats_of(0x2000, 0, 1003, 0);  // at the threshold: not above it
  all[0x3000] = stats_of(0x3000, 0, 1512, 0);
  const std::vector<std::string> lines = summary_lines(all, 1, one_us, &never_static);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("00001000"), std::string::npos);
  EXPECT_NE(lines[2].find("00003000"), std::string::npos);
}

TEST(WaitSummary, AtMostFiftyLocksInDescendingScoreWithEqualScoresInAddressOrder) {
  LockWaitStatsMap all;
  // The scores are 100 for the first thirty locks and 130 to 159 for the rest. They sum to 7335,
  // whose 512th part is 14, so every lock passes the threshold and only the limit of 50 removes
  // any.
  for (std::uint32_t i = 0; i < 60; ++i)
    all[0x1000 + i * 16] = stats_of(0x1000 + i * 16, 0, i < 30 ? 100 : 100 + i, 0);
  const std::vector<const LockWaitStats*> chosen = choose_summary_locks(all);
  ASSERT_EQ(chosen.size(), 50u);
  EXPECT_EQ(chosen[0]->lock, 0x1000u + 59 * 16);  // the highest score
  EXPECT_EQ(chosen[29]->lock, 0x1000u + 30 * 16);
  // Twenty of the thirty equal scores remain, the lowest addresses first.
  for (int i = 30; i < 50; ++i) EXPECT_EQ(chosen[i]->lock, 0x1000u + (i - 30) * 16) << i;
}

// The quarter is an integer division: 7 / 4 gives 1, so the score is 141 and the remainder is
// lost.
TEST(WaitSummary, TheScoreIsAQuarterOfTheCountPlusLongestAndTotalWait) {
  EXPECT_EQ(wait_score(stats_of(1, 7, 100, 40)), 7u / 4 + 40 + 100);
}

TEST(WaitSummary, StatisticsKeepEveryCallerOnceInTheOrderFirstSeen) {
  LockWaitStats stats;
  stats.add(0x402000, 10, 1);
  stats.add(0x401000, 30, 4);
  // A known caller adds to the count and the total but not to the order list, and its -99 does not
  // lower the maximum contention of 4.
  stats.add(0x402000, 5, -99);
  EXPECT_EQ(stats.caller_order, (std::vector<std::uint32_t>{0x402000, 0x401000}));
  EXPECT_EQ(stats.wait_count, 3u);
  EXPECT_EQ(stats.total_cycles, 45u);
  EXPECT_EQ(stats.max_cycles, 30u);
  EXPECT_EQ(stats.max_contention, 4);
}

// If the set kept the caller after the order list failed to grow, a later add would take it for
// known and never list it. The second add below succeeds only if the first left no trace.
TEST(WaitSummary, ACallerThatFindsNoMemoryLeavesBothCallerListsAsTheyWere) {
  LockWaitStats stats;
  // A new caller's allocations: its node in the set, then the order list's array.
  failing_allocation::start_counting(2);
  EXPECT_THROW(stats.add(0x401000, 10, 1), std::bad_alloc);
  // Failing must end before the retry, which needs both allocations to succeed.
  failing_allocation::stop_counting();
  EXPECT_TRUE(stats.callers.empty());
  EXPECT_EQ(stats.wait_count, 0u);
  stats.add(0x401000, 10, 1);
  EXPECT_EQ(stats.caller_order, std::vector<std::uint32_t>{0x401000});
  EXPECT_EQ(stats.wait_count, 1u);
}

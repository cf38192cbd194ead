// The report lines of the call profiler and of the lock wait summary, made from hostile names and
// counts: every field where the format puts it, shares and the choice of locks worked out afresh
// with wider arithmetic, and the wait statistics of a lock consistent with what was added.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "locks/wait_summary.h"
#include "log/formatted.h"
#include "profiler/report_format.h"
#include "timing/clocks.h"

namespace {

using wide = unsigned __int128;

// Counts near the edges of the formats' ranges, or anything.
std::uint64_t hostile_count(FuzzedDataProvider& in) {
  // Either any 64-bit value, or a power of ten up to 10^19, which still fits, shifted by at most
  // 3. Three digits and offset -1 give 999; power 1 with offset -3 wraps to 2^64 - 2.
  if (in.ConsumeBool()) return in.ConsumeIntegral<std::uint64_t>();
  std::uint64_t power = 1;
  for (int digits = in.ConsumeIntegralInRange(0, 19); digits > 0; --digits) power *= 10;
  const std::int64_t offset = in.ConsumeIntegralInRange<std::int64_t>(-3, 3);
  return power + static_cast<std::uint64_t>(offset);
}

// --- The call count column -----------------------------------------------------------------------

std::string right3(const std::string& text) {
  return text.size() >= 3 ? text : std::string(3 - text.size(), ' ') + text;
}

// The column with integer arithmetic only: a one-decimal form shows the truncated tenths.
std::string count_column(std::uint64_t n) {
  // One row of the column: it serves counts less than below, divides by unit, and surrounds a
  // value three characters wide with enough padding to make nine in all.
  struct Form {
    std::uint64_t below, unit;
    bool tenths;
    const char *before, *after;
  };
  constexpr std::uint64_t k = 1000, m = k * k, b = m * k, t = b * k, q = t * k;
  // Bounds must rise, since the first row that fits is taken. From K up, each unit has a
  // one-decimal row for a single leading digit, then a whole-number row. The ~0 marks the last row
  // as open-ended.
  const Form forms[] = {
      {k, 1, false, "      ", ""},     {10 * k, k, true, "     ", "K"}, {m, k, false, "    ", " K"},
      {10 * m, m, true, "    ", "M "}, {b, m, false, "   ", " M "},     {10 * b, b, true, "   ", "B  "},
      {t, b, false, "  ", " B  "},     {10 * t, t, true, "  ", "T   "}, {q, t, false, " ", " T   "},
      {10 * q, q, true, " ", "Q    "}, {~0ull, q, false, "", " Q    "}};
  for (const Form& form : forms) {
    // The second condition lets the last row take n = 2^64 - 1 as well, which is not below its own
    // bound.
    if (n >= form.below && form.below != ~0ull) continue;
    std::string value;
    if (form.tenths) {
      // Dividing by a tenth of the unit drops the rest instead of rounding: 1999 with unit 1000
      // gives 19 tenths, shown as 1.9K, and 9999 gives 9.9K, so the value does not widen to 10.0.
      const std::uint64_t tenths = n / (form.unit / 10);
      value = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
    } else {
      value = std::to_string(n / form.unit);
    }
    return form.before + right3(value) + form.after;
  }
  return {};
}

void check_count_column(std::uint64_t n) {
  const std::string text = CallPerf::format_call_count(n);
  if (text != count_column(n))
    property_broken("a call count is written otherwise",
                    formatted("%llu: [%s]", (unsigned long long)n, text.c_str()));
  // Nine characters wide up to 999 Q; beyond, the count of Q itself takes more places.
  if (n < 1000000000000000000ull && text.size() != 9)
    property_broken("a call count column is not nine characters wide", text);
}

// --- Shares and the slot line --------------------------------------------------------------------

std::uint32_t wide_share(std::uint64_t x, std::uint64_t total) {
  // Rounds up: 1 of 1000 gives (99 + 999) / 1000 = 1, while 0 stays 0 and x = total gives exactly
  // 99. The product needs 128 bits, as x * 99 can pass 2^64. total must not be 0.
  return static_cast<std::uint32_t>((wide(x) * 99 + total - 1) / total);
}

void check_share(std::uint64_t x, std::uint64_t total) {
  const std::uint32_t share = CallPerf::share_of(x, total);
  if (share != wide_share(x, total) || share > 99)
    property_broken("a share is not the rounded-up part of 99",
                    formatted("%llu of %llu: %u", (unsigned long long)x, (unsigned long long)total, share));
}

void check_slot_line(FuzzedDataProvider& in) {
  CallPerf::SlotLine slot{};
  slot.index = in.ConsumeIntegral<std::int32_t>();
  slot.call_site = in.ConsumeIntegral<std::uint32_t>();
  slot.target = in.ConsumeIntegral<std::uint32_t>();
  slot.calls = hostile_count(in);
  slot.total_cycles = hostile_count(in);
  // As the report sums them: serial 1 and the busiest other thread are parts of the total.
  slot.main_cycles = slot.total_cycles ? in.ConsumeIntegralInRange<std::uint64_t>(0, slot.total_cycles) : 0;
  // Cannot wrap, as main_cycles is at most the total. Any time left over means at least 1 top
  // cycle and a thread from 2 to 31; none means 0 for both.
  const std::uint64_t others = slot.total_cycles - slot.main_cycles;
  slot.top_cycles = others ? in.ConsumeIntegralInRange<std::uint64_t>(1, others) : 0;
  slot.top_thread = slot.top_cycles ? in.ConsumeIntegralInRange(2, 31) : 0;
  const double ms_per_cycle_choices[] = {1e-6 / 3, 1e-6, 1e-3, 1.0, 0.0};
  const double ms_per_cycle = in.PickValueInArray(ms_per_cycle_choices);
  const std::uint32_t elapsed_ms = in.ConsumeIntegral<std::uint32_t>();
  const bool named = in.ConsumeBool();
  const std::string name = in.ConsumeRandomLengthString(6000);
  // Points into name, which has to outlive the comparison. A zero byte among the random ones ends
  // the expected name early.
  slot.name = named ? name.c_str() : nullptr;

  const std::string text = CallPerf::format_slot_line(slot, ms_per_cycle, elapsed_ms);
  std::string want =
      formatted("  %3d %08X->%08X ", slot.index, slot.call_site, slot.target) + count_column(slot.calls);
  if (text.compare(0, want.size(), want) != 0)
    property_broken("a slot line does not begin as it should", text);
  // The search starts behind the checked prefix, so the first hit is the time column and not an
  // "ms " inside the name. The time's value is not compared.
  const std::size_t ms = text.find("ms ", want.size());
  if (ms == std::string::npos) property_broken("a slot line has no time column", text);
  // The second share is the busiest other thread, the third all others together: parts 30, 40 and
  // 70 of 100 read 30%/40%/70%. A zero total takes fixed text, as wide_share would divide by zero.
  std::string rest =
      slot.total_cycles
          ? formatted("  %2u%%/%2u%%/%2u%% ", wide_share(slot.main_cycles, slot.total_cycles),
                      wide_share(slot.top_cycles, slot.total_cycles), wide_share(others, slot.total_cycles))
          : std::string("   0%/ 0%/ 0% ");
  rest += slot.top_thread ? formatted("%2d ", slot.top_thread) : std::string("   ");
  if (slot.name) rest += std::string(slot.name);
  if (text.compare(ms + 3, std::string::npos, rest) != 0)
    property_broken("a slot line's shares, thread or name are not where they belong", text);
}

// --- The lock wait summary -----------------------------------------------------------------------

struct Added {
  std::vector<std::uint32_t> callers;
  std::uint64_t total = 0, max = 0;
  // Lies below the range of int8, so the first record always replaces it.
  std::int32_t max_contention = -999;
  std::uint64_t count = 0;
};

// Each caller as "%8X ", and "..." once the text has reached 30 characters.
std::string callers_column(const std::vector<std::uint32_t>& callers) {
  std::string text;
  for (const std::uint32_t caller : callers) {
    text += formatted("%8X ", caller);
    // An entry is nine characters for a caller of up to eight digits, so three make 27 and the
    // fourth makes 36 and ends the text, even when no caller follows it.
    if (text.size() >= 30) return text + "...";
  }
  return text;
}

void check_summary(FuzzedDataProvider& in) {
  LockWaitStatsMap all;
  std::map<std::uint32_t, Added> added;
  const int locks = in.ConsumeIntegralInRange(0, 120);
  // Ends early once the input is used up. A lock number drawn twice adds to the same statistics
  // and the same tally, so both sides stay in step.
  for (int i = 0; i < locks && in.remaining_bytes() > 0; ++i) {
    const std::uint32_t lock = in.ConsumeIntegral<std::uint32_t>();
    LockWaitStats& stats = all[lock];
    stats.lock = lock;
    Added& a = added[lock];
    for (int records = in.ConsumeIntegralInRange(1, 8); records > 0; --records) {
      // Just thirteen possible callers, 0 to CCCCCCC, so repeats within a lock are likely and show
      // whether a caller is listed once.
      const std::uint32_t caller = in.ConsumeIntegralInRange<std::uint32_t>(0, 12) * 0x1111111u;
      const std::uint64_t cycles = hostile_count(in);
      const std::int8_t contention = in.ConsumeIntegral<std::int8_t>();
      stats.add(caller, cycles, contention);
      if (std::find(a.callers.begin(), a.callers.end(), caller) == a.callers.end())
        a.callers.push_back(caller);
      a.total += cycles;
      a.max = std::max(a.max, cycles);
      a.max_contention = std::max<std::int32_t>(a.max_contention, contention);
      ++a.count;
    }
  }
  for (const auto& [lock, stats] : all) {
    const Added& a = added[lock];
    if (stats.caller_order != a.callers || stats.callers.size() != a.callers.size() ||
        stats.total_cycles != a.total || stats.max_cycles != a.max ||
        stats.max_contention != a.max_contention || stats.wait_count != a.count)
      property_broken("a lock's wait statistics are not what was added to it", formatted("%08X", lock));
  }

  // The 50 highest scores, equal scores in address order.
  std::vector<const LockWaitStats*> ranked;
  for (const auto& entry : all) ranked.push_back(&entry.second);
  // The stable sort is what leaves equal scores in map order. The pointers refer to entries of all
  // and are compared as pointers below, so all must not change from here on.
  std::stable_sort(ranked.begin(), ranked.end(), [](const LockWaitStats* a, const LockWaitStats* b) {
    return wait_score(*a) > wait_score(*b);
  });
  if (ranked.size() > summary_max_locks) ranked.resize(summary_max_locks);
  if (choose_summary_locks(all) != ranked)
    property_broken("the summary chose other locks than the highest scores");

  const double seconds_per_cycle_choices[] = {1.0 / 3e9, 1e-9, 1e-6, 1.0};
  const double seconds_per_cycle = in.PickValueInArray(seconds_per_cycle_choices);
  const std::uint32_t seconds = in.ConsumeIntegral<std::uint32_t>();
  const std::vector<std::string> lines = summary_lines(all, seconds, seconds_per_cycle, &is_static_address);
  if (lines.empty() || lines[0].rfind("Critical Sections summary(PD3): time", 0) != 0)
    property_broken("the summary does not begin with its header");
  wide score_sum = 0;
  // The sum covers all locks, not just the ranked ones. Shifting by 9 divides by 512: a sum of
  // 5120 gives 10, so a score of 10 is left out and 11 is shown.
  for (const auto& entry : all) score_sum += wait_score(entry.second);
  // The scores are summed in 64 bits, as they are scored: past 2^64 the threshold wraps with them.
  const std::uint64_t threshold = static_cast<std::uint64_t>(score_sum) >> 9;
  std::vector<const LockWaitStats*> shown;
  for (const LockWaitStats* stats : ranked)
    if (wait_score(*stats) > threshold) shown.push_back(stats);
  if (lines.size() != shown.size() + 1)
    property_broken("the summary shows other locks than those above 1/512 of the scores");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const LockWaitStats& stats = *shown[i - 1];
    const std::string& text = lines[i];
    // A maximum contention below -10 marks LCS; -10 itself is still CS. Both words of each pair
    // are padded to one width so the address stays in its column.
    const std::string want = formatted("  %s %s %08X ", is_static_address(stats.lock) ? " static" : "dynamic",
                                       stats.max_contention < -10 ? "LCS" : "CS ", stats.lock);
    if (text.compare(0, want.size(), want) != 0)
      property_broken("a summary line does not begin as it should", text);
    const std::string callers = callers_column(stats.caller_order);
    if (text.size() < callers.size() ||
        text.compare(text.size() - callers.size(), callers.size(), callers) != 0)
      property_broken("a summary line does not end with its callers", text);
    double total_ms = 0, count = 0;
    char unit = 0;
    // %c skips no blanks, so unit is the character right behind the count, a space for small
    // counts. The time is read just to get past it.
    if (std::sscanf(text.c_str() + want.size(), "%lfms %lf%c", &total_ms, &count, &unit) != 3)
      property_broken("a summary line's count is not where it belongs", text);
    const std::uint64_t n = stats.wait_count;
    const char want_unit = n < 10000 ? ' ' : n < 10000000 ? 'k' : 'M';
    // Truncated, not rounded: 9999 keeps its digits and a space, 10000 becomes 10k, 9999999 is
    // 9999k and 10000000 is 10M.
    const std::uint64_t want_count = n < 10000 ? n : n < 10000000 ? n / 1000 : n / 1000000;
    if (unit != want_unit || count != static_cast<double>(want_count))
      property_broken("a summary line's count is written otherwise", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The first draw picks one group of checks per input. An exhausted provider returns a range's
  // lowest value, so an empty input checks the count column.
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      check_count_column(hostile_count(in));
      break;
    case 1: {
      // At least 1, since a share divides by the total. The next draw picks either x = total, the
      // edge that must give 99, or a value from 0 to total.
      const std::uint64_t total = std::max<std::uint64_t>(1, hostile_count(in));
      check_share(in.ConsumeBool() ? total : in.ConsumeIntegralInRange<std::uint64_t>(0, total), total);
      break;
    }
    case 2:
      check_slot_line(in);
      break;
    default:
      check_summary(in);
  }
  return 0;
}

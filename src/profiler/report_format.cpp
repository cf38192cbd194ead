// Formatting of the call profiler's report lines.
#include "profiler/report_format.h"

#include "log/formatted.h"

namespace CallPerf {

namespace {

// The quotient is truncated before it is scaled to one decimal.
double tenths(std::uint64_t count, std::uint64_t divisor) {
  return static_cast<double>(count / divisor) * 0.1;
}

int whole(std::uint64_t count, std::uint64_t divisor) {
  return static_cast<int>(count / divisor);
}

}  // namespace

// The thresholds rise, so the first match is the largest unit that fits. The unit letter moves
// left as units grow, which makes big counts stand out in the column.
std::string format_call_count(std::uint64_t n) {
  constexpr std::uint64_t k = 1000, m = k * k, b = m * k, t = b * k, q = t * k;
  if (n < k) return formatted("      %3d", static_cast<int>(n));
  // 9999 gives 99 tenths and prints 9.9K; rounding instead would print 10.0K and widen the column.
  if (n < 10 * k) return formatted("     %3.1fK", tenths(n, 100));
  if (n < m) return formatted("    %3d K", whole(n, k));
  if (n < 10 * m) return formatted("    %3.1fM ", tenths(n, m / 10));
  if (n < b) return formatted("   %3d M ", whole(n, m));
  if (n < 10 * b) return formatted("   %3.1fB  ", tenths(n, b / 10));
  if (n < t) return formatted("  %3d B  ", whole(n, b));
  if (n < 10 * t) return formatted("  %3.1fT   ", tenths(n, t / 10));
  if (n < q) return formatted(" %3d T   ", whole(n, t));
  if (n < 10 * q) return formatted(" %3.1fQ    ", tenths(n, q / 10));
  return formatted("%3d Q    ", whole(n, q));
}

// Scales by 99 and rounds up, so a nonzero x shows at least 1: 1 of 1000 gives (99 + 999) / 1000 =
// 1. The limit of 99 needs x <= total.
std::uint32_t share_of(std::uint64_t x, std::uint64_t total) {
  constexpr std::uint64_t most = ~0ull;
  if (x <= (most - (total - 1)) / 99) return static_cast<std::uint32_t>((x * 99 + total - 1) / total);
  // Where x * 99 + total - 1 would wrap: x = whole * total + part, and part * 99 is counted out in
  // steps of part modulo total, so that nothing exceeds total.
  const std::uint64_t whole = x / total, part = x % total;
  std::uint64_t wholes = 0, rest = 0;
  for (int step = 0; step < 99; ++step) {
    // Tests rest + part >= total without forming the sum, which could wrap; rest stays below
    // total. With part 3 and total 10, the 99 steps leave wholes 29 and rest 7, giving 30.
    if (rest >= total - part) {
      rest -= total - part;
      ++wholes;
    } else {
      rest += part;
    }
  }
  return static_cast<std::uint32_t>(whole * 99 + wholes + (rest != 0));
}

std::string format_slot_line(const SlotLine& line, double ms_per_cycle, std::uint32_t elapsed_ms) {
  std::string text = formatted("  %3d %08X->%08X ", line.index, static_cast<unsigned>(line.call_site),
                               static_cast<unsigned>(line.target));
  text += format_call_count(line.calls);
  const double ms = static_cast<double>(line.total_cycles) * ms_per_cycle;
  // Chosen by the run's length, not this slot's time, so all lines of one report show the same
  // decimals.
  if (elapsed_ms < 99000)
    text += formatted("%9.2fms ", ms);
  else if (elapsed_ms < 999000)
    text += formatted("%9.1fms ", ms);
  else
    text += formatted("%9.0fms ", ms);
  const std::uint64_t total = line.total_cycles;
  // Guards share_of's division; both branches write 14 characters. The shares are main thread,
  // busiest other thread and all other threads; rounding up can make the first and last add up to
  // 100.
  if (total != 0)
    text += formatted("  %2u%%/%2u%%/%2u%% ", share_of(line.main_cycles, total),
                      share_of(line.top_cycles, total), share_of(total - line.main_cycles, total));
  else
    text += "   0%/ 0%/ 0% ";
  // Three blanks match the width of a two-digit serial and its space, keeping names aligned.
  text += line.top_thread ? formatted("%2d ", line.top_thread) : std::string("   ");
  if (line.name) text += line.name;
  return text;
}

}  // namespace CallPerf

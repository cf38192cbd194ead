// The summary's arithmetic and formats. The choice of locks is a bounded insertion: a list of at
// most 50 kept in descending score, walked in ascending address order.
#include "locks/wait_summary.h"

#include "log/formatted.h"

void LockWaitStats::add(std::uint32_t caller, std::uint64_t cycles, std::int8_t contention) {
  // Without memory for a new caller the record is not counted, and both lists stay as they were.
  if (callers.insert(caller).second) {
    try {
      // The caller is already in the set here. If it stayed there after a failed push_back, its
      // later waits would count as known and it would never reach caller_order.
      caller_order.push_back(caller);
    } catch (...) {
      callers.erase(caller);
      throw;
    }
  }
  // The totals change only after both inserts have succeeded, so a throw leaves them untouched.
  // max_contention starts at -999, so even a first record of -99 replaces it.
  if (cycles > max_cycles) max_cycles = cycles;
  if (contention > max_contention) max_contention = contention;
  total_cycles += cycles;
  ++wait_count;
}

std::uint64_t wait_score(const LockWaitStats& stats) {
  // The division is in integers: three waits of 0 cycles score 0, four score 1.
  return stats.wait_count / 4 + stats.max_cycles + stats.total_cycles;
}

// The result points into the map's own entries, so it is usable only while those entries exist.
std::vector<const LockWaitStats*> choose_summary_locks(const LockWaitStatsMap& all) {
  std::vector<const LockWaitStats*> chosen;
  for (const auto& entry : all) {
    const LockWaitStats* stats = &entry.second;
    const std::uint64_t score = wait_score(*stats);
    if (chosen.size() < summary_max_locks) {
      chosen.push_back(stats);
    } else if (score > wait_score(*chosen.back())) {
      // A full list gives up its lowest entry only to a strictly higher score; on a tie the lock
      // with the lower address stays.
      chosen.back() = stats;
    } else {
      continue;
    }
    // Moves the newcomer up from the end past strictly lower scores. Scores 50, 80, 80 in address
    // order give 50, then 80 50, then 80 80 50, with the second 80 stopping behind the first.
    for (std::size_t i = chosen.size() - 1; i > 0 && score > wait_score(*chosen[i - 1]); --i)
      std::swap(chosen[i], chosen[i - 1]);
  }
  return chosen;
}

std::string callers_text(const std::vector<std::uint32_t>& callers) {
  std::string text;
  for (const std::uint32_t caller : callers) {
    text += formatted("%8X ", static_cast<unsigned>(caller));
    // Each caller adds 9 characters, so the fourth brings the text to 36 and ends the list.
    if (text.size() >= 30) {
      text += "...";
      break;
    }
  }
  return text;
}

std::string summary_header(std::uint32_t seconds_since_startup, double total_seconds,
                           std::uint64_t total_count) {
  const double count = static_cast<double>(total_count);
  if (total_count >= 1000000)
    return formatted("Critical Sections summary(PD3): time%5d   tt:%5.1fs   tc:%.0fM",
                     static_cast<int>(seconds_since_startup), total_seconds, count * 0.000001);
  return formatted("Critical Sections summary(PD3): time%5d   tt:%5.1fs   tc:%.0fk",
                   static_cast<int>(seconds_since_startup), total_seconds, count * 0.001);
}

std::string summary_line(const LockWaitStats& stats, double seconds_per_cycle, bool is_static) {
  const char* where = is_static ? " static" : "dynamic";
  // Light critical sections record a contention of -99, so a maximum below -10 means no wait with
  // an ordinary count was added.
  const char* kind = stats.max_contention < -10 ? "LCS" : "CS ";
  const double total_ms = static_cast<double>(stats.total_cycles) * seconds_per_cycle * 1000.0;
  const double average_us = static_cast<double>(stats.total_cycles) * seconds_per_cycle * 1000000.0 /
                            (static_cast<double>(stats.wait_count) + 0.1);
  const double longest_ms = static_cast<double>(stats.max_cycles) * seconds_per_cycle * 1000.0;
  const std::string callers = callers_text(stats.caller_order);
  const unsigned lock = stats.lock;
  const std::uint64_t count = stats.wait_count;
  // The k or M takes the place of the space after the count, so the columns stay aligned. The
  // integer division cuts rather than rounds: 12999 shows as 12k.
  if (count < 10000)
    return formatted("  %s %s %08X %9.0fms %6.0f %8.0fus%5.0fms %3d %s", where, kind, lock, total_ms,
                     static_cast<double>(count), average_us, longest_ms, stats.max_contention,
                     callers.c_str());
  if (count < 10000000)
    return formatted("  %s %s %08X %9.0fms %6.0fk%8.0fus%5.0fms %3d %s", where, kind, lock, total_ms,
                     static_cast<double>(count / 1000), average_us, longest_ms, stats.max_contention,
                     callers.c_str());
  return formatted("  %s %s %08X %9.0fms %6.0fM%8.0fus%5.0fms %3d %s", where, kind, lock, total_ms,
                   static_cast<double>(count / 1000000), average_us, longest_ms, stats.max_contention,
                   callers.c_str());
}

std::vector<std::string> summary_lines(const LockWaitStatsMap& all, std::uint32_t seconds_since_startup,
                                       double seconds_per_cycle, bool (*is_static)(std::uint32_t)) {
  std::uint64_t total_count = 0, total_cycles = 0, total_score = 0;
  for (const auto& entry : all) {
    total_count += entry.second.wait_count;
    total_cycles += entry.second.total_cycles;
    total_score += wait_score(entry.second);
  }
  std::vector<std::string> lines;
  lines.push_back(summary_header(seconds_since_startup, static_cast<double>(total_cycles) * seconds_per_cycle,
                                 total_count));
  // The total covers every lock, including those beyond the 50 chosen. A total of 5120 gives a
  // threshold of 10, so a score of 10 is left out and 11 is shown; a score of 0 never passes.
  const std::uint64_t threshold = total_score >> 9;
  for (const LockWaitStats* stats : choose_summary_locks(all))
    if (wait_score(*stats) > threshold)
      lines.push_back(summary_line(*stats, seconds_per_cycle, is_static(stats->lock)));
  return lines;
}

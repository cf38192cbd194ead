// Per-lock wait statistics and the text of the wait summary: scores, the choice of the locks that
// cost most, and the lines themselves. Pure: no clock and no lock; the caller supplies both.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct LockWaitStats {
  std::uint32_t lock = 0;
  std::set<std::uint32_t> callers;
  std::vector<std::uint32_t> caller_order;  // the same callers, in the order first seen
  std::uint64_t total_cycles = 0;
  std::uint64_t wait_count = 0;
  std::uint64_t max_cycles = 0;
  std::int32_t max_contention = -999;

  // Throws std::bad_alloc with nothing changed when a new caller finds no memory.
  void add(std::uint32_t caller, std::uint64_t cycles, std::int8_t contention);
};

using LockWaitStatsMap = std::map<std::uint32_t, LockWaitStats>;

// wait_count / 4 + max_cycles + total_cycles, wrapping as 64-bit unsigned.
std::uint64_t wait_score(const LockWaitStats& stats);
constexpr std::size_t summary_max_locks = 50;
// Up to 50 locks in descending score; equal scores keep ascending address order.
std::vector<const LockWaitStats*> choose_summary_locks(const LockWaitStatsMap& all);

// Each caller as "%8X ", and "..." once the text has reached 30 characters.
std::string callers_text(const std::vector<std::uint32_t>& callers);
std::string summary_header(std::uint32_t seconds_since_startup, double total_seconds,
                           std::uint64_t total_count);
std::string summary_line(const LockWaitStats& stats, double seconds_per_cycle, bool is_static);

// Every line of one summary: the header, then the chosen locks whose score is above 1/512 of the total.
std::vector<std::string> summary_lines(const LockWaitStatsMap& all, std::uint32_t seconds_since_startup,
                                       double seconds_per_cycle, bool (*is_static)(std::uint32_t));

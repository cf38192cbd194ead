// The report's text: the nine-character call count column, the rounded-up shares and one slot's
// line. Pure: no clock, no lock, no state.
#pragma once

#include <cstdint>
#include <string>

namespace CallPerf {

// Every form is nine characters wide; the one-decimal forms truncate.
std::string format_call_count(std::uint64_t count);
// x's part of total in hundredths, rounded up and at most 99; total must not be 0.
std::uint32_t share_of(std::uint64_t x, std::uint64_t total);

struct SlotLine {
  std::int32_t index;
  std::uint32_t call_site, target;
  std::uint64_t calls;
  std::uint64_t total_cycles;  // over every thread
  std::uint64_t main_cycles;   // serial 1
  std::uint64_t top_cycles;    // the busiest other thread, 0 when none
  std::int32_t top_thread;     // its serial, 0 when none
  const char* name;            // or null
};

// elapsed_ms picks the precision of the time column.
std::string format_slot_line(const SlotLine& line, double ms_per_cycle, std::uint32_t elapsed_ms);

}  // namespace CallPerf

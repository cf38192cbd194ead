// The lock modes shared by critical sections and light critical sections. A mode lives in the low
// three bits of a critical section's spin count; 0 and 4 there mean "no mode yet" (mode 10 takes
// one more bit, see critical_sections.h).
#pragma once

#include <cstdint>

namespace lock_mode {
constexpr std::int32_t vanilla = 1;
constexpr std::int32_t fair = 2;
constexpr std::int32_t stuttering = 3;
constexpr std::int32_t suppressed = 5;
constexpr std::int32_t prioritize_main = 6;
constexpr std::int32_t deprioritize_main = 7;
// Opt-in only (never a default): while the main thread waits for a lock, other threads keep off it.
constexpr std::int32_t main_thread_first = 10;

constexpr bool is_valid(std::int32_t mode) {
  return mode == vanilla || mode == fair || mode == stuttering || mode == suppressed ||
         mode == prioritize_main || mode == deprioritize_main || mode == main_thread_first;
}

// The log line for a valid default mode, or null; the full light critical section hooks use the
// critical sections' lines.
inline const char* default_mode_line(std::int32_t mode) {
  switch (mode) {
    case vanilla:
      return "Critical Sections mode %d (emulate vanilla): ";
    case fair:
      return "Critical Sections mode %d (improve fairness): ";
    case stuttering:
      return "Critical Sections mode %d (add stuttering): ";
    case suppressed:
      return "Critical Sections mode %d (suppress): a very bad idea";
    case prioritize_main:
      return "Critical Sections mode %d (priority): ";
    case deprioritize_main:
      return "Critical Sections mode %d (unpriority): ";
    case main_thread_first:
      return "Critical Sections mode %d (main thread first): ";
    default:
      return nullptr;
  }
}
}  // namespace lock_mode

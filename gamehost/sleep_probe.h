// The time a thread spends in the plug-in's Sleep(0) and Sleep(1) calls (any other length counts
// as Sleep(1)), measured by pointing the plug-in's own import of Sleep at a timing wrapper.
#pragma once

#include <cstdint>

namespace sleep_probe {

struct Totals {
  std::uint64_t sleep0_cycles = 0, sleep1_cycles = 0;
  std::uint32_t sleep0_calls = 0, sleep1_calls = 0;
  std::uint64_t requested_ms = 0;  // what the calls asked for, added up
};

// False when the module is not loaded or imports no Sleep of kernel32.
bool install(const char* module_name);
// The calling thread's totals so far.
Totals current();

}  // namespace sleep_probe

// The call sites a player names in the settings file: ProfiledCall entries of the OverrideList,
// each with the CallAddress of a call instruction and an optional Name for the report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TextSection;

struct ProfiledCall {
  std::uint32_t call_address = 0;
  std::string name;
};

// In file order; an entry without a CallAddress is skipped with a log line.
std::vector<ProfiledCall> read_profiled_calls_from(const TextSection* root);

// Install steps of the call profiler: its lock, then every named site of settings_root hooked.
void install_call_profiler();

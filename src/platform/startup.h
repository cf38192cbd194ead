// Start-up state: written once by the two entries, read afterwards by every subsystem.
#pragma once

#include <cstdint>

#include "platform/host.h"

class TextSection;

extern std::uint32_t startup_time_ms;  // timeGetTime() when the query entry ran
extern std::uint64_t startup_cycles;   // cycle counter read right after startup_time_ms
extern bool multiple_processors;
extern std::uint32_t plugin_handle;                      // 0xFFFFFFFF until the load entry
extern const host::ConsoleInterface* console_interface;  // null when the loader has none
extern TextSection* settings_root;                       // the settings file as loaded; never freed
extern std::int32_t tick_offset;                         // GetTickCount() - timeGetTime(), measured at load

constexpr std::uint32_t least_fose_version = 1;
constexpr std::uint32_t plugin_version = 0x4007;  // 4.0.7.0

// Definitions of the start-up state shared by every subsystem.
#include "platform/startup.h"

std::uint32_t startup_time_ms = 0;
std::uint64_t startup_cycles = 0;
bool multiple_processors = false;
std::uint32_t plugin_handle = 0xFFFFFFFF;
const host::ConsoleInterface* console_interface = nullptr;
TextSection* settings_root = nullptr;
std::int32_t tick_offset = 0;

// Registering a call site: the game's call instruction (E8 rel32) at an address is redirected
// through its slot's wrapper. Only the rel32 changes; the instruction stays a call.
#pragma once

#include <cstdint>

namespace CallPerf {

// During the load only. False, with a log line naming the address, and the game's code left as it
// was, when the address is outside the game's image or code, holds no E8 call, is already
// profiled, calls a target outside the game's code, is not known to start an instruction
// (call_site_check.h), or no slot or wrapper is left. name (may be null) is copied and printed in
// the report.
bool hook_call(std::uint32_t address, const char* name);

}  // namespace CallPerf

// What the wrappers record: only the outermost call of a slot on a thread is timed, and a call
// that never returned (left by an exception) is closed when the thread is seen to be past it.
#pragma once

#include <cstdint>

namespace CallPerf {

// Called by a slot's wrapper, cdecl. call_stack is the stack address of the call's return address
// as the target sees it; return_stack the stack pointer after the target returned. They return the
// slot's target and resume address.
extern "C" std::uint32_t __cdecl CP_wrapper_entered(std::int32_t slot, std::uint32_t call_stack);
extern "C" std::uint32_t __cdecl CP_wrapper_returned(std::int32_t slot, std::uint32_t return_stack);

}  // namespace CallPerf

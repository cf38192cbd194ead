// The per-slot wrappers: x86 code made at run time that a profiled call instruction is redirected
// to. A wrapper is invisible to the game: the target gets ECX and EDX as the caller set them, the
// caller gets EAX, EDX and the x87 top of stack as the target returned them, and the thread's
// last-error value is the same on both sides of the profiler's own work.
#pragma once

#include <cstdint>

namespace CallPerf {

// The slot's wrapper; the first request writes every slot's, which never change afterwards. Null
// (with a log line) when no memory for wrappers can be had. A slot outside the table ends the
// process.
const void* get_call_wrapper(std::int32_t slot);
// Where the slot's wrapper has the target return to (its `after`): while a wrapped call runs, its
// return address cell holds this. 0 before the first get_call_wrapper.
std::uint32_t wrapper_return_point(std::int32_t slot);

}  // namespace CallPerf

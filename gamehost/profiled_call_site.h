// The game's call sites that a player can name for the call profiler: a call of a game function
// that is busy for a known time, made from the main thread and worker threads, and a call of a
// function that reads the registers it is given and returns in EAX, EDX and ST0. The double
// reports where each call goes after the plug-in loaded, and which bytes of them changed.
#pragma once

#include <cstdint>

#include "options.h"

namespace profiled_call_site {

// Lays out the callers and the called functions; the image must be open for writing.
void emit();
// Before the plug-in loads: keeps a copy of the code the sites occupy.
void snapshot();
// After: "call_site <name> <opcode> <target>" for each site (timed_work, register_probe,
// unwinding, recursive), and
// "profiled_code_changed <count> [<address>...]" for the bytes that differ from the copy.
void report();
// With --profiled-calls MS: the main thread calls the timed site for MS ms, pausing 20 ms after
// each call, while three workers make 64 calls each, back to back, and one more worker runs the
// nested call sites (nested_call_sites.h). Each timed call is timed with the
// performance counter around the game's call. Records:
//   profiled_calls <threads> <cost_us>
//   profiled_thread <index> <main|worker> <calls> <ms>
//   profiled_prefix <index> <calls> <ms>        (the first <calls> calls, every 32 calls)
// With --register-probe: one call through each site, then
//   register_probe <ecx seen> <edx seen> <last-error seen> <eax> <edx> <st0> <last-error after>
//   x87_top <before> <after a call that returns no float>
// With --call-overhead CALLS: 7 rounds of CALLS calls through the recursive site (depth 1), then
//   call_overhead <calls> <ns per call, median round>
void run(const Options& options);
// One call of the timed work through the timed site, from any thread.
void call_timed_work(std::uint32_t microseconds);

}  // namespace profiled_call_site

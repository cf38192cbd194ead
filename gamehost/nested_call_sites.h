// Profiled call sites that the game leaves or re-enters before a call returns: a call inside a
// frame with an SEH handler whose target may raise an exception, caught above the call, and a
// function that calls itself through one call instruction.
#pragma once

#include <windows.h>

namespace nested_call_sites {

void emit();
// One game worker thread: 64 calls of the recursive function (depth 3), then 32 pairs of an
// unwinding call that raises and one that returns after 500 us of work, the latter made from the
// same depth in the first pair, the third and so on, and from a frame 128 bytes deeper
// (host::model::deeper_unwinding_caller) in the others.
HANDLE start();
// Waits for the worker and records:
//   recursive_calls <calls> <depth>
//   unwinding_calls <raised> <caught> <returned>
//   unwinding_prefix <returned calls> <ms>   (every 16 returned calls, timed around the game's call)
void finish(HANDLE worker);

}  // namespace nested_call_sites

// The game's exit path: a small routine whose 5-byte instruction at host::code::exit_path calls the
// game's normal shutdown. A jump written over that instruction (the plug-in's fast exit) leaves the
// normal shutdown out.
#pragma once

namespace exit_path {

// "exit_path started" (written through), then the routine, entered at its start address.
void run();
// The normal shutdown the instruction at host::code::exit_path calls: "exit_path completed".
void __cdecl normal_shutdown();

}  // namespace exit_path

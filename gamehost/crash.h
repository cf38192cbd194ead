// A game that crashes: an access violation the game does not handle, after its frames, while the
// plug-in's log is open. What follows is up to the system (under Wine: the prefix's debugger
// settings).
#pragma once

namespace crash {

// "crash" (written through), then a write through a null pointer on the main thread.
[[noreturn]] void write_through_null();

}  // namespace crash

// Many call sites a player can name, and a game thread that calls through one of them while the
// plug-in loads: the game's threads do not stop for the load, so a site hooked early is already
// run through while the later ones are hooked.
#pragma once

#include <windows.h>

namespace live_call_sites {

// host::model::many_calls call sites, each calling host::model::many_calls_target, which returns.
void emit();
// With --live-call-site, before the load: a game thread calls the first of them back to back;
// returns once it has made its first call.
HANDLE start();
// After the load: the thread makes one more call, stops and is waited for; records
//   live_calls <calls>
void finish(HANDLE thread);

}  // namespace live_call_sites

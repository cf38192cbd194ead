// The game's main loop on the main thread: per frame the game's own frame time is stored, the
// mouse is polled (the plug-in paces and may overwrite the frame time inside), the game time is
// read back, and the frame's work is done. Frame records are kept in memory and written at the end.
#pragma once

#include "options.h"

namespace frame_loop {

void run(const Options& options);

}  // namespace frame_loop

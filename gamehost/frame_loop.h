// The game's main loop on the main thread: per frame the game's own frame time is stored, the
// mouse is polled (the plug-in paces and may overwrite the frame time inside), the game time is
// read back, and the frame's work is done. Frame records are kept in memory and written at the end.
#pragma once

#include <functional>

#include "options.h"

namespace frame_loop {

// More game work of a frame, run on the main thread after the lock sites and before the busy
// wait. With it the loop runs until it returns false, cycling through the work schedule.
using FrameWork = std::function<bool(int index)>;

// Without keep_records no frame record is kept or written.
void run(const Options& options, const FrameWork& more_work = {}, bool keep_records = true);

// The latest poll's time inside the system mouse's own poll, ms; -1 when it is not timed.
double last_device_ms();

}  // namespace frame_loop

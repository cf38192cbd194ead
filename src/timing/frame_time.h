// The frame-time manager: caps the frame rate, adds the extra sleep, clamps the game's frame
// time for slow motion and optionally smooths it. Main thread only.
#pragma once

#include <cstdint>

// Blocks for this frame's wait; returns the frame time in milliseconds for the game.
std::int32_t manage_frame_time();

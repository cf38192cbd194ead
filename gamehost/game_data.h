// The game's data cells at their fixed addresses, and the game objects they point at. The frame
// loop writes the frame time; the plug-in may overwrite it and reads the renderer pointer.
#pragma once

#include <windows.h>

#include <cstdint>

// The game's renderer, as far as the plug-in sees it: an object whose address sits in the renderer
// cell, with a critical section the game enters from a known call site.
struct Renderer {
  std::uint32_t frames_drawn;
  CRITICAL_SECTION lock;
};

namespace game_data {

// Zeroes the cells and points the renderer cell at the renderer.
void fill();
// The game's frame time cell: float milliseconds of game time for this frame.
volatile float& frame_time();
Renderer& renderer();

}  // namespace game_data

// The game's data cells at their fixed addresses, and the game objects they point at. The frame
// loop writes the frame time; the plug-in may overwrite it and reads the renderer pointer.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "platform/host.h"

// The game's renderer, as far as the plug-in sees it: an object whose address sits in the renderer
// cell, with its critical section at Renderer+0x180, made after the plug-in has loaded.
struct Renderer {
  std::uint32_t frames_drawn;
  std::uint8_t state[host::layout::renderer_critical_section - sizeof(std::uint32_t)];
  CRITICAL_SECTION lock;
};
static_assert(offsetof(Renderer, lock) == host::layout::renderer_critical_section, "Renderer+0x180");

namespace game_data {

// Zeroes the cells and points the renderer cell at the renderer.
void fill();
// The game's frame time cell: float milliseconds of game time for this frame.
volatile float& frame_time();
Renderer& renderer();

}  // namespace game_data

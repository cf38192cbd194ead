// The data cells of the game image: frame time, renderer pointer and the heap object's place (the
// heap facility, memory_heap.cpp, owns that object).
#include "game_data.h"

#include <cstring>

#include "platform/host.h"

namespace game_data {
namespace {

Renderer the_renderer;

}  // namespace

void fill() {
  frame_time() = 0.0f;
  *reinterpret_cast<std::uint32_t*>(host::data::renderer) = reinterpret_cast<std::uintptr_t>(&the_renderer);
  // The MemoryHeap object's cell starts zero; memory_heap::start() fills it.
  std::memset(reinterpret_cast<void*>(host::data::memory_heap), 0, sizeof(std::uint32_t));
}

volatile float& frame_time() {
  return *reinterpret_cast<volatile float*>(host::data::frame_time);
}

Renderer& renderer() {
  return the_renderer;
}

}  // namespace game_data

// The test of an address against the game executable's image, from the layout of host.h alone.
// Pure: the native build of the override logic uses it too.
#include "platform/host.h"
#include "timing/clocks.h"

bool is_static_address(std::uint32_t address) {
  if (address < host::image_first || address > host::image_last) return false;
  for (const host::AddressRange& gap : host::image_gaps)
    if (address >= gap.first && address <= gap.last) return false;
  return true;
}

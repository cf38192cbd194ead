// Initial table sizes written into the game's code or data at load, from the Hashtable entries
// of the override list.
#pragma once

#include <cstdint>
#include <functional>

class TextSection;

// Sizes outside 1 to this bound are refused: the game multiplies a size by 4 for its array.
constexpr std::int32_t max_override_size = 1 << 24;

struct HashtableSizeOverride {
  std::uint32_t address;  // a 32-bit cell wholly inside the game's image
  std::int32_t size;      // from 1 to max_override_size
};

// Hands each entry to write to apply, in file order; a refused one is logged in its place and left
// out. Pure but for what apply does.
void for_each_hashtable_override(const TextSection* root,
                                 const std::function<void(const HashtableSizeOverride&)>& apply);

void apply_hashtable_overrides();  // from settings_root
void apply_hashtable_overrides_from(const TextSection* root);

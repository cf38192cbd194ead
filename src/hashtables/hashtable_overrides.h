// Initial table sizes written into the game's code or data at load, from the Hashtable entries
// of the override list.
#pragma once

#include <cstdint>

class TextSection;

// Sizes outside 1 to this bound are refused: the game multiplies a size by 4 for its array.
constexpr std::int32_t max_override_size = 1 << 24;

void apply_hashtable_overrides();  // from settings_root
void apply_hashtable_overrides_from(const TextSection* root);

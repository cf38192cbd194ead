// The hashtable install step: chooses the bucket index replacements from the Hashtables settings,
// writes them over the game's two routines and applies the size overrides.
#pragma once

// Runs at most once per process; later calls do nothing.
void install_hashtable_hooks();

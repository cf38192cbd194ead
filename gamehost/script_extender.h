// The script extender as the plug-in meets it: the interface record, the console interface and
// the loading of the one plug-in from the game's plug-in folder, on the main thread at start-up.
#pragma once

#include <string>

#include "options.h"

namespace script_extender {

// The folder of the double's executable, with a trailing backslash.
std::string game_folder();

// Loads <game folder>\Data\fose\plugins\Vorlane.dll and calls its entries as the script extender
// does, recording each step. A missing library or entry is recorded and the game runs without it.
void load_plugins(const Options& options);

}  // namespace script_extender

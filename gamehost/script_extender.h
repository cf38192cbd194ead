// The script extender as the plug-in meets it: the interface record, the console interface and
// the loading of the one plug-in from the game's plug-in folder, on the main thread at start-up.
#pragma once

#include <string>

#include "options.h"

namespace script_extender {

// The folder of the double's executable, with a trailing backslash.
std::string game_folder();

// Loads every library of <game folder>\Data\fose\plugins (or --plugin-from) in the order of its
// name and calls its entries as the script extender does, recording each step of Vorlane.dll and
// one line per other plug-in. A missing library or entry is recorded and the game runs without it.
void load_plugins(const Options& options);
// What each other plug-in counted, through the model plug-in's own export (one record each).
void report_other_plugins();

}  // namespace script_extender

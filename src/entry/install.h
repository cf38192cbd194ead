// The two entries' work: early initialisation and version checks for the query entry, the
// install sequence for the load entry. Feature logic lives in the subsystems called from here.
#pragma once

#include "platform/host.h"

bool query_plugin(const host::FoseInterface* fose, host::PluginInfo* info);
bool load_plugin(const host::FoseInterface* fose);

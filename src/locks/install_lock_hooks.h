// The one installation step of lock management, run once by the load sequence after the settings
// have been read: stutter masks, override tables, then the hooks that the settings ask for.
#pragma once

void install_lock_hooks();

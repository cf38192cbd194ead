// The first bytes of every game code entry a plug-in may patch, as they stand after the plug-ins
// have loaded: tests compare them between runs to see which plug-in wrote which site.
#pragma once

namespace code_sites {

// One record per site: "code_site NAME XX XX XX XX XX XX XX XX".
void report();

}  // namespace code_sites

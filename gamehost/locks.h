// The game's locks as far as the double has them: the renderer's critical section, made and
// entered through the import slots, and the call sites whose return addresses the plug-in's lock
// overrides name. The light critical sections themselves are light_critical_section.h's.
#pragma once

namespace locks {

// The renderer's critical section, initialised through the game's slot (after the plug-in is
// loaded, so that a replaced initialiser sees it).
void start();
// Each call site once: the renderer's EnterCriticalSection site and the two memory pool light
// critical section sites, then the garbage collector's light critical section from another site.
void run_sites();
// "lock_sites <runs>" when the sites ran; the renderer's critical section is deleted through the game's slot.
void stop();

}  // namespace locks

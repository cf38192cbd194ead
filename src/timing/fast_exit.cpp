// FastExit: the game's exit path jumps here; the game's ini settings are saved through the console
// and the process ends at once. Neither the game's shutdown nor Vorlane's own unload runs after it.
#include <windows.h>

#include "log/debug_log.h"
#include "patch/site_guard.h"
#include "platform/host.h"
#include "platform/startup.h"
#include "timing/clocks.h"

void install_fast_exit() {
  constexpr CodeSite exit_site[] = {{"exit path", host::code::exit_path}};
  if (code_sites_free("FastExit", exit_site))
    patch_code_site(exit_site[0], reinterpret_cast<const void*>(&fast_exit_hook));
}

void fast_exit_hook() {
  if (console_interface) console_interface->run_script_line("con_SaveINI");
  DebugLog::set_auto_flush(true);
  // Without message_lock, as fatal_error: the process ends here whoever holds it.
  DebugLog::write_line("exiting via FastExit");
  // Exit code 0: this is the game's normal exit, only shortened.
  TerminateProcess(GetCurrentProcess(), 0);
  for (;;) Sleep(INFINITE);  // TerminateProcess of the own process does not return
}

// Start-up: the query entry's early initialisation and checks, and the fixed order in which
// the load entry installs every feature. Each step is one call into its subsystem.
#include "entry/install.h"

#include <windows.h>

#include <mmsystem.h>
#include <shlwapi.h>

#include <cstring>

#include "config/settings.h"
#include "hashtables/install_hashtable_hooks.h"
#include "heap/heap_hooks.h"
#include "locks/install_lock_hooks.h"
#include "locks/per_thread.h"
#include "log/debug_log.h"
#include "log/messages.h"
#include "patch/main_hook.h"
#include "platform/startup.h"
#include "profiler/profiled_calls.h"
#include "timing/clocks.h"
#include "timing/main_thread_core.h"

namespace {

void early_initialize() {
  DebugLog::set_auto_flush(true);
  startup_time_ms = timeGetTime();
  startup_cycles = read_cycle_counter();
  initialize_message_lock();
  PerThread::initialize();
  SYSTEM_INFO system_info;
  GetSystemInfo(&system_info);
  multiple_processors = static_cast<std::int32_t>(system_info.dwNumberOfProcessors) > 1;
}

// Data\fose\plugins\Vorlane.ini beside the game's executable, or as far as it could be built.
void find_settings_path(char (&path)[8128]) {
  path[0] = '\0';
  const std::uint32_t length = GetModuleFileNameA(GetModuleHandleA(nullptr), path, sizeof path);
  if (length == 0 || length >= sizeof path) path[0] = '\0';
  char* last_backslash = std::strrchr(path, '\\');
  const char folder[] = "Data\\fose\\plugins\\";
  const char file[] = "Vorlane.ini";
  bool found = false;
  if (last_backslash &&
      static_cast<std::size_t>(last_backslash + 1 - path) + sizeof folder + sizeof file <= sizeof path) {
    std::strcpy(last_backslash + 1, folder);
    found = PathFileExistsA(path);
    if (found) std::strcat(path, file);
  }
  if (!found) log_message("Vorlane: failed to find ini path");
}

bool install_features() {
  static char ini_path[8128];
  find_settings_path(ini_path);
  load_settings(ini_path);
  calibrate_tick_offset();
  if (settings::master.bFix64Hertz) install_tick_count_fix();
  if (settings::master.bFastExit) install_fast_exit();
  main_thread_core::install();  // before the lock hooks, so every record made later is seen
  install_lock_hooks();
  if (settings::master.bReplaceHeap && !install_heap_replacement()) fatal_error("Failed to optimize heap");
  if (settings::master.bHookHashtables) install_hashtable_hooks();
  install_main_hook();
  const std::int32_t resolution = settings::master.iSchedulingResolution;
  if (resolution >= 1 && resolution <= 20) set_scheduling_resolution();
  install_call_profiler();
  log_message("CallPerf stuff done");
  return true;
}

}  // namespace

bool query_plugin(const host::FoseInterface* fose, host::PluginInfo* info) {
  early_initialize();
  info->info_version = 1;
  info->name = "Vorlane";
  info->version = plugin_version;
  if (fose->is_editor) return false;
  if (fose->fose_version < least_fose_version) {
    DebugLog::write_levelled(1, "FOSE version too old (got %08X expected at least %08X)",
                             static_cast<unsigned>(fose->fose_version),
                             static_cast<unsigned>(least_fose_version));
    return false;
  }
  if (fose->runtime_version != host::runtime_version) {
    DebugLog::write_levelled(1, "incorrect Fallout version (got %08X need %08X)",
                             static_cast<unsigned>(fose->runtime_version),
                             static_cast<unsigned>(host::runtime_version));
    return false;
  }
  return true;
}

bool load_plugin(const host::FoseInterface* fose) {
  // A second run of the install sequence would hook the hooks: the saved "system" functions would
  // be Vorlane's own, and the first lock or heap call would recurse until the stack overflows.
  static bool loaded = false;
  if (loaded) {
    log_message("FOSEPlugin_Load called again: Vorlane is already loaded, and nothing was installed twice");
    return true;
  }
  loaded = true;
  // The loading thread is the game's main thread. Its record is made before any hook exists, so
  // it is the first and gets serial 1 (the query entry stays silent in the log when it refuses).
  PerThread::get();
  plugin_handle = fose->get_plugin_handle();
  console_interface =
      static_cast<const host::ConsoleInterface*>(fose->query_interface(host::console_interface_id));
  if (!console_interface) log_message("console interface not found");
  return install_features();
}

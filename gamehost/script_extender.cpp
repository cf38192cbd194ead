// The loader side of the plug-in interface: the records of host.h filled as the script extender
// fills them, Query then Load (only after Query accepted), and the console interface whose
// run_script_line records each command. Every library in the plug-in folder is loaded in the
// order of its name, as the script extender finds them on the game's disk; Vorlane.dll is recorded
// step by step, every other plug-in by its name.
#include "script_extender.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/host.h"
#include "results.h"

namespace script_extender {
namespace {

constexpr std::uint32_t plugin_handle = 7;
constexpr std::uint32_t console_interface_version = 1;

bool offer_console_interface = true;

// Written through: the plug-in's fast exit terminates the process right after running its command.
void __cdecl run_script_line(const char* line) {
  record_flushed("console_command %s", line ? line : "");
}

host::ConsoleInterface console_interface = {console_interface_version, &run_script_line};

void* __cdecl query_interface(std::uint32_t id) {
  if (id == host::console_interface_id && offer_console_interface) return &console_interface;
  return nullptr;
}

std::uint32_t __cdecl get_plugin_handle() {
  return plugin_handle;
}

host::FoseInterface fose_interface;

using QueryFn = bool(__cdecl*)(const host::FoseInterface*, host::PluginInfo*);
using LoadFn = bool(__cdecl*)(const host::FoseInterface*);

struct OtherPlugin {
  std::string name;
  HMODULE library;
};
std::vector<OtherPlugin> other_plugins;

bool is_vorlane(const std::string& name) {
  return _stricmp(name.c_str(), "Vorlane.dll") == 0;
}

// The *.dll files of the folder, ordered by name without regard to case, as NTFS lists a folder
// (FindFirstFile's own order is the file system's; Wine's is not sorted).
std::vector<std::string> plugin_files(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((folder + "\\*.dll").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return _stricmp(a.c_str(), b.c_str()) < 0; });
  return names;
}

// Another plug-in: Query, then Load when it accepted; one record with both answers.
void load_other(const std::string& folder, const std::string& name) {
  HMODULE library = LoadLibraryA((folder + "\\" + name).c_str());
  if (!library) {
    record("other_plugin %s missing", as_word(name.c_str()).c_str());
    return;
  }
  other_plugins.push_back({name, library});
  const auto query = reinterpret_cast<QueryFn>(GetProcAddress(library, "FOSEPlugin_Query"));
  const auto load = reinterpret_cast<LoadFn>(GetProcAddress(library, "FOSEPlugin_Load"));
  host::PluginInfo info = {};
  const bool accepted = query && load && query(&fose_interface, &info);
  record_flushed("other_plugin %s query %d load %d", as_word(name.c_str()).c_str(), accepted ? 1 : 0,
                 accepted && load(&fose_interface) ? 1 : 0);
}

void load_vorlane(const std::string& path, const Options& options) {
  HMODULE library = LoadLibraryA(path.c_str());
  if (!library) {
    record("plugin missing");
    return;
  }
  record("plugin loaded");
  const auto query = reinterpret_cast<QueryFn>(GetProcAddress(library, "FOSEPlugin_Query"));
  const auto load = reinterpret_cast<LoadFn>(GetProcAddress(library, "FOSEPlugin_Load"));
  if (!query || !load) {
    record("query missing_entry");
    record("load not_called");
    return;
  }
  host::PluginInfo info = {};
  const bool accepted = query(&fose_interface, &info);
  record("query %d", accepted ? 1 : 0);
  record("info %u %s %X", unsigned(info.info_version), as_word(info.name).c_str(), unsigned(info.version));
  if (!accepted) {
    record("load not_called");
    return;
  }
  record_flushed("load %d", load(&fose_interface) ? 1 : 0);
  // A loader that lists the plug-in twice, or another loader beside the script extender, reaches
  // the same library again: LoadLibraryA gives the module already loaded, and Load runs once more.
  if (options.load_twice) record_flushed("load_again %d", load(&fose_interface) ? 1 : 0);
}

}  // namespace

std::string game_folder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) fail("cannot get the double's own path");
  std::string folder(path, length);
  return folder.substr(0, folder.rfind('\\') + 1);
}

void load_plugins(const Options& options) {
  offer_console_interface = options.console_interface;
  fose_interface = {};
  fose_interface.fose_version = options.fose_version;
  fose_interface.runtime_version = options.runtime_version;
  fose_interface.is_editor = options.editor ? 1 : 0;
  fose_interface.query_interface = &query_interface;
  fose_interface.get_plugin_handle = &get_plugin_handle;

  if (!options.plugin) {
    record("plugin skipped");
    return;
  }
  // A loader may keep its plug-ins elsewhere (a mod manager's folder): then the game's plug-in
  // folder need not exist.
  const std::string folder =
      options.plugin_from.empty() ? game_folder() + "Data\\fose\\plugins" : options.plugin_from;
  const std::vector<std::string> names = plugin_files(folder);
  if (std::none_of(names.begin(), names.end(), is_vorlane)) record("plugin missing");
  for (const std::string& name : names) {
    if (is_vorlane(name))
      load_vorlane(folder + "\\" + name, options);
    else
      load_other(folder, name);
  }
}

void report_other_plugins() {
  using CountsFn = void(__cdecl*)(char*, std::size_t);
  for (const OtherPlugin& plugin : other_plugins) {
    const auto counts = reinterpret_cast<CountsFn>(GetProcAddress(plugin.library, "other_plugin_counts"));
    if (!counts) continue;
    char text[512];
    counts(text, sizeof text);
    record("other_plugin_counts %s %s", as_word(plugin.name.c_str()).c_str(), text);
  }
}

}  // namespace script_extender

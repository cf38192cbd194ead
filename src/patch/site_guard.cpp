// The look before every write and the look after: the game module's range from its own header, the
// module an address lies in, and the list of sites Vorlane wrote. Runs on the main thread only: the
// writes during load, the checks from the frame hook.
#include "patch/site_guard.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "log/messages.h"
#include "patch/foreign_jump.h"
#include "patch/patch.h"

namespace {

struct PatchedSite {
  const char* name;
  std::uintptr_t address;
  std::uint8_t written[5];
  std::uint32_t length;  // 5 for a jump, 4 for a slot
};
std::vector<PatchedSite> patched_sites;

// The executable's whole image as its optional header gives it, not only the code the hooks patch.
ModuleRange game_module() {
  const auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return {base, base + nt->OptionalHeader.SizeOfImage};
}

bool read_process_memory(std::uintptr_t address, std::uint8_t* out, std::size_t count, void*) {
  SIZE_T done = 0;
  return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address), out, count, &done) &&
         done == count;
}

HMODULE module_of(std::uintptr_t address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<const char*>(address), &module))
    return nullptr;
  return module;
}

std::string module_path(HMODULE module) {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  return length && length < sizeof path ? std::string(path, length) : std::string();
}

// "in other.dll", or "in no loaded module".
std::string where(std::uintptr_t address) {
  const HMODULE module = address ? module_of(address) : nullptr;
  const std::string path = module ? module_path(module) : std::string();
  if (path.empty()) return "in no loaded module";
  return "in " + path.substr(path.find_last_of("\\/") + 1);
}

void remember(const char* name, std::uintptr_t address, std::uint32_t length) {
  PatchedSite site{name, address, {}, length};
  std::memcpy(site.written, reinterpret_cast<const void*>(address), length);
  patched_sites.push_back(site);
}

}  // namespace

bool code_sites_free(const char* feature, const CodeSite* sites, std::size_t count) {
  const ModuleRange module = game_module();
  int taken = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const CodeSite& site = sites[i];
    const ForeignJump jump = find_foreign_jump(site.address, module, read_process_memory, nullptr);
    if (!jump.found) continue;
    ++taken;
    if (jump.target)
      log_message("%s at %08X is patched by another module (%s, to %08X %s): Vorlane leaves it alone",
                  site.name, static_cast<unsigned>(site.address), jump.bytes.c_str(),
                  static_cast<unsigned>(jump.target), where(jump.target).c_str());
    else
      log_message(
          "%s at %08X is patched by another module (%s, through an unreadable cell): Vorlane leaves it alone",
          site.name, static_cast<unsigned>(site.address), jump.bytes.c_str());
  }
  if (taken == 0) return true;
  log_message("%s stays off: another module has patched %d of its %d sites", feature, taken,
              static_cast<int>(count));
  return false;
}

void patch_code_site(const CodeSite& site, const void* target) {
  write_jump(site.address, target);
  remember(site.name, site.address, 5);
}

bool in_system_folder(const std::string& path) {
  // On 64-bit Windows the game's system DLLs come from the WOW64 folder (SysWOW64), which
  // GetSystemDirectory does not name; on 32-bit Windows and under Wine there is none (0). The
  // compatibility shims Windows applies to old games (AcLayers.dll and its kin) hook import slots
  // from the Windows folder's AppPatch: they are the system's too.
  char folder[MAX_PATH];
  const auto starts_with_folder = [&path, &folder](UINT length) {
    return length && length < sizeof folder && path.size() > length &&
           _strnicmp(path.c_str(), folder, length) == 0 && (path[length] == '\\' || path[length] == '/');
  };
  for (const auto folder_of : {&GetSystemDirectoryA, &GetSystemWow64DirectoryA})
    if (starts_with_folder(folder_of(folder, sizeof folder))) return true;
  const UINT windows = GetSystemWindowsDirectoryA(folder, sizeof folder);
  if (windows == 0 || windows >= sizeof folder) return false;
  const char shims[] = "\\AppPatch";
  const UINT length = folder[windows - 1] == '\\' ? windows - 1 : windows;
  if (length + sizeof shims > sizeof folder) return false;
  std::memcpy(folder + length, shims, sizeof shims);
  return starts_with_folder(static_cast<UINT>(length + sizeof shims - 1));
}

bool in_system_module(std::uintptr_t address) {
  const HMODULE module = module_of(address);
  return module && in_system_folder(module_path(module));
}

bool in_vorlane(std::uintptr_t address) {
  const HMODULE module = module_of(address);
  return module && module == module_of(reinterpret_cast<std::uintptr_t>(&in_vorlane));
}

bool is_other_modules_function(std::uint32_t found) {
  return found && !in_system_module(found) && !in_vorlane(found);
}

std::uint32_t read_import_slot(const char* name, std::uintptr_t slot) {
  std::uint32_t found;
  std::memcpy(&found, reinterpret_cast<const void*>(slot), sizeof found);
  if (is_other_modules_function(found))
    log_message("import slot %s at %08X holds %08X %s, not the system's function", name,
                static_cast<unsigned>(slot), static_cast<unsigned>(found), where(found).c_str());
  return found;
}

void patch_import_slot(const char* name, std::uintptr_t slot, std::uint32_t value) {
  write_word(slot, value);
  remember(name, slot, 4);
}

void check_patched_sites(const char* when) {
  const ModuleRange module = game_module();
  int kept = 0;
  for (const PatchedSite& site : patched_sites) {
    std::uint8_t now[5] = {};
    if (read_process_memory(site.address, now, site.length, nullptr) &&
        std::memcmp(now, site.written, site.length) == 0) {
      ++kept;
      continue;
    }
    std::uintptr_t leads_to = 0;
    if (site.length == 4) {
      std::uint32_t cell;
      std::memcpy(&cell, now, sizeof cell);
      leads_to = cell;
    } else {
      leads_to = find_foreign_jump(site.address, module, read_process_memory, nullptr).target;
    }
    if (leads_to)
      log_message("%s at %08X no longer holds Vorlane's patch: it leads to %08X %s", site.name,
                  static_cast<unsigned>(site.address), static_cast<unsigned>(leads_to),
                  where(leads_to).c_str());
    else
      log_message("%s at %08X no longer holds Vorlane's patch", site.name,
                  static_cast<unsigned>(site.address));
  }
  if (kept == static_cast<int>(patched_sites.size())) return;
  log_message("patch check at the %s: %d of Vorlane's %d sites hold its patches", when, kept,
              static_cast<int>(patched_sites.size()));
}

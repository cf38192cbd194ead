// Patching beside other plug-ins: a code site that another module has already redirected is
// refused, with its feature, and an import slot is written only after noting what it holds. Every
// site written here is remembered, so that a later look can tell whether it still holds Vorlane's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct CodeSite {
  const char* name;  // as the log names it
  std::uintptr_t address;
};

// Reads every site of a feature before any is written. Each that another module has taken gets one
// line; when any is taken the feature's line follows and the result is false: install none of them.
bool code_sites_free(const char* feature, const CodeSite* sites, std::size_t count);
template <std::size_t count>
bool code_sites_free(const char* feature, const CodeSite (&sites)[count]) {
  return code_sites_free(feature, sites, count);
}
// write_jump, remembered for check_patched_sites.
void patch_code_site(const CodeSite& site, const void* target);
// What an import slot holds, noted before it is written: a line when it is another module's function.
// The replacement calls through the value returned, so set it up before the slot is written.
std::uint32_t read_import_slot(const char* name, std::uintptr_t slot);
// Whether what a slot held is another module's function (another plug-in's hook, a proxy DLL's):
// neither the system's nor Vorlane's own from an earlier install, which is never called through.
bool is_other_modules_function(std::uint32_t found);
// write_word, remembered for check_patched_sites.
void patch_import_slot(const char* name, std::uintptr_t slot, std::uint32_t value);
// Whether an address lies in a module loaded from the system's folders (in_system_folder).
bool in_system_module(std::uintptr_t address);
// Whether an address lies in Vorlane's own module: a slot that holds it was written by an earlier
// install, and a replacement never calls through itself.
bool in_vorlane(std::uintptr_t address);
// Whether a module's path lies in the system folder, the WOW64 system folder or the Windows
// folder's AppPatch (the compatibility shims), without regard to case.
bool in_system_folder(const std::string& path);

// One line per remembered site that no longer holds what Vorlane wrote, naming where its bytes lead
// now when that is known, then a line with the count; nothing while every site holds. when names
// the moment ("first frame").
void check_patched_sites(const char* when);
// When the checks are due. due() is asked once per frame with the time: the moment to pass to
// check_patched_sites ("first frame", then "one minute" from 60 s after it), else null.
struct PatchCheckSchedule {
  int checks_done = 0;
  std::uint32_t first_frame_ms = 0;
  const char* due(std::uint32_t now_ms) {
    constexpr std::uint32_t second_check_ms = 60000;
    if (checks_done == 0) {
      checks_done = 1;
      first_frame_ms = now_ms;
      return "first frame";
    }
    // Wrapping difference of millisecond readings.
    if (checks_done == 1 && now_ms - first_frame_ms >= second_check_ms) {
      checks_done = 2;
      return "one minute";
    }
    return nullptr;
  }
};

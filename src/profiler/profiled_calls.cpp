// Reading ProfiledCall entries and hooking them at load.
#include "profiler/profiled_calls.h"

#include "config/text_section.h"
#include "locks/lock_overrides.h"
#include "log/messages.h"
#include "platform/startup.h"
#include "profiler/call_perf.h"
#include "profiler/hook_call.h"

// Turns the ProfiledCall entries under the settings' OverrideList into address and name pairs,
// then hooks each pair in file order; without that list nothing is hooked.
std::vector<ProfiledCall> read_profiled_calls_from(const TextSection* root) {
  std::vector<ProfiledCall> calls;
  const TextSection* list = TextSection::get_child(root, "OverrideList");
  if (!list) return calls;
  for (const TextSection* entry = list->first_child(); entry; entry = entry->next_sibling()) {
    if (entry->get_name() != "ProfiledCall") continue;
    const TextSection* address = entry->get_child("CallAddress");
    if (!address) {
      log_message("CallPerf - a ProfiledCall entry without CallAddress is ignored");
      continue;
    }
    const TextSection* name = entry->get_child("Name");
    // A missing Name becomes an empty string, which hook_call keeps as a null slot name.
    calls.push_back(
        ProfiledCall{parse_override_address(address->get_value()), name ? name->get_value() : ""});
  }
  return calls;
}

void install_call_profiler() {
  // The lock must exist before the first site is redirected, because a wrapped call that finds its
  // thread's buffer full folds it under that lock.
  CallPerf::initialize();
  // A refused site is only logged, so later entries are still tried; a repeated address keeps its
  // first slot.
  for (const ProfiledCall& call : read_profiled_calls_from(settings_root))
    CallPerf::hook_call(call.call_address, call.name.c_str());
}

// install_lock_hooks: everything it decides comes from the settings; every table it fills is
// complete before the first slot is written or the first jump placed.
#include "locks/install_lock_hooks.h"

#include <type_traits>

#include "config/settings.h"
#include "locks/critical_sections.h"
#include "locks/cs_words.h"
#include "locks/light_critical_section.h"
#include "locks/lock_modes.h"
#include "locks/lock_overrides.h"
#include "locks/main_thread_first.h"
#include "log/messages.h"
#include "patch/site_guard.h"
#include "platform/host.h"

namespace {

// Looks at the mode of each entry and ignores its key, so the same scan serves the by-object and
// the by-caller table. It stops at the first match, and an empty table gives false.
bool names_main_thread_first(const LockOverrideTable& table) {
  for (const auto& entry : table)
    if (entry.second.mode == lock_mode::main_thread_first) return true;
  return false;
}

// A family's locks can be in mode 10: its default mode or one of its overrides names it.
bool main_thread_first_in_use(std::int32_t default_mode, const LockOverrideTable& by_object,
                              const LockOverrideTable& by_caller) {
  return default_mode == lock_mode::main_thread_first || names_main_thread_first(by_object) ||
         names_main_thread_first(by_caller);
}

// Reads a slot, makes its replacement call what it holds when that is not the system's function,
// and returns the slot's name.
const char* chain_slot(std::uintptr_t slot) {
  const struct {
    std::uintptr_t slot;
    const char* name;
  } names[] = {{host::slot::EnterCriticalSection, "EnterCriticalSection"},
               {host::slot::TryEnterCriticalSection, "TryEnterCriticalSection"},
               {host::slot::LeaveCriticalSection, "LeaveCriticalSection"},
               {host::slot::InitializeCriticalSection, "InitializeCriticalSection"},
               {host::slot::DeleteCriticalSection, "DeleteCriticalSection"},
               {host::slot::InitializeCriticalSectionAndSpinCount, "InitializeCriticalSectionAndSpinCount"}};
  const char* name = "";
  for (const auto& entry : names)
    if (entry.slot == slot) name = entry.name;
  // The slot must be read while it still holds its earlier content, because the caller overwrites
  // it right after this function returns.
  const std::uint32_t found = read_import_slot(name, slot);
  // Returning here leaves the call pointers as they were; only a function from another module
  // replaces them.
  if (!is_other_modules_function(found)) return name;
  log_message("Critical Sections: %s calls through it", name);
  // The pointers assigned below can have different function types, so the lambda takes its cast
  // target from its argument. With auto&, decltype(call) is a reference type, and the reference
  // has to be stripped to get the plain pointer type for the cast.
  const auto as = [found](auto& call) {
    call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(found);
  };
  if (slot == host::slot::EnterCriticalSection) as(cs_calls.enter);
  if (slot == host::slot::TryEnterCriticalSection) as(cs_calls.try_enter);
  if (slot == host::slot::LeaveCriticalSection) as(cs_calls.leave);
  if (slot == host::slot::DeleteCriticalSection) as(cs_calls.delete_lock);
  if (slot == host::slot::InitializeCriticalSectionAndSpinCount) as(system_initialize_and_spin);
  if (slot == host::slot::InitializeCriticalSection) {
    as(cs_calls.initialize);
    // Set only when another module's function was found in the InitializeCriticalSection slot,
    // together with the pointer to it.
    cs_initialize_chained = true;
  }
  return name;
}

// Settles the default mode and calls detect_cs_layout before the first slot is written, since a
// replacement can be called as soon as its slot leads to it.
void install_critical_section_hooks() {
  const settings::CriticalSections& section = settings::critical_sections;
  if (section.bEnableProfiling) log_message("Critical Sections profiling enabled");
  cs_default_mode = section.iDefaultMode;
  // The lookup doubles as the validity check: a mode without a line, such as 0, 4 or 9, gives null
  // and takes the else branch, while 10 has a line and is kept.
  if (const char* line = lock_mode::default_mode_line(cs_default_mode)) {
    log_message(line, cs_default_mode);
  } else {
    // Logged before the fallback is assigned, so that the message shows the rejected number: a
    // setting of 9 is reported as 9, then becomes 1.
    log_message("invalid default mode %d for Critical Sections; using mode %d instead", cs_default_mode,
                lock_mode::vanilla);
    cs_default_mode = lock_mode::vanilla;
  }
  detect_cs_layout();
  // The loop below runs to the same count for either table, so both need
  // critical_section_hook_count entries, profiling or not.
  const CriticalSectionHook* hooks =
      section.bEnableProfiling ? profiling_critical_section_hooks : plain_critical_section_hooks;
  // Each slot chains: what it held is what its replacement calls, set before the slot leads there.
  for (int i = 0; i < critical_section_hook_count; ++i) {
    // Has to come before the patch: in the opposite order it would read back the replacement's own
    // address and lose what the slot held before.
    const char* name = chain_slot(hooks[i].slot);
    // The address is narrowed to 32 bits to fit the slot, which loses nothing only where pointers
    // are 32 bits wide.
    patch_import_slot(name, hooks[i].slot,
                      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(hooks[i].replacement)));
  }
}

void install_light_critical_section_hooks() {
  if (settings::light_critical_sections.bFullHooks)
    install_full_LCS_hooks();
  else
    install_partial_LCS_hooks();
}

}  // namespace

// Fills the shared masks, tables and spin limits first and installs hooks last, so a replacement
// that runs at once finds them set.
void install_lock_hooks() {
  cs_stutter_mask = stutter_mask_for(settings::critical_sections.iStutterLevel);
  lcs_stutter_mask = stutter_mask_for(settings::light_critical_sections.iStutterLevel);
  // Must precede both main_thread_first_in_use calls, which search the override tables for mode
  // 10.
  read_lock_overrides();
  // Takes the default mode from the settings because cs_default_mode is assigned only later,
  // during hook installation. The later correction cannot change the answer: it replaces invalid
  // modes with 1, and 10 is valid.
  cs_main_first_in_use = main_thread_first_in_use(settings::critical_sections.iDefaultMode,
                                                  cs_overrides_by_object, cs_overrides_by_caller);
  main_thread_first::main_spin_microseconds = settings::critical_sections.iMainThreadSpinMicroseconds;
  // Zero counts as a configured limit and is logged; a negative value is stored all the same but
  // not announced.
  if (cs_main_first_in_use && main_thread_first::main_spin_microseconds >= 0)
    log_message("Critical sections mode 10: the main thread spins %d us, then blocks until the lock is left",
                main_thread_first::main_spin_microseconds);
  main_thread_first::cs_main_yield_microseconds = settings::critical_sections.iMainThreadYieldMicroseconds;
  if (cs_main_first_in_use && main_thread_first::cs_main_yield_microseconds >= 0)
    log_message("Critical sections mode 10: the main thread spins %d us, then yields between its tries",
                main_thread_first::cs_main_yield_microseconds);
  main_thread_first::lcs_main_yield_microseconds =
      settings::light_critical_sections.iMainThreadYieldMicroseconds;
  // Kept local because here it only decides whether the line below is logged.
  const bool lcs_main_first_in_use = main_thread_first_in_use(
      settings::light_critical_sections.iDefaultMode, lcs_overrides_by_object, lcs_overrides_by_caller);
  if (settings::master.bHookLightCriticalSections && lcs_main_first_in_use &&
      main_thread_first::lcs_main_yield_microseconds >= 0)
    log_message("Light critical sections mode 10: the main thread spins %d us, then yields between its tries",
                main_thread_first::lcs_main_yield_microseconds);
  // The two families are switched independently, so either can be hooked without the other.
  if (settings::master.bHookCriticalSections) install_critical_section_hooks();
  if (settings::master.bHookLightCriticalSections) install_light_critical_section_hooks();
}

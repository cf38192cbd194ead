// install_lock_hooks: everything it decides comes from the settings; every table it fills is
// complete before the first slot is written or the first jump placed.
#include "locks/install_lock_hooks.h"

#include "config/settings.h"
#include "locks/critical_sections.h"
#include "locks/cs_words.h"
#include "locks/light_critical_section.h"
#include "locks/lock_modes.h"
#include "locks/lock_overrides.h"
#include "locks/main_thread_first.h"
#include "log/messages.h"
#include "patch/patch.h"

namespace {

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

void install_critical_section_hooks() {
  const settings::CriticalSections& section = settings::critical_sections;
  if (section.bEnableProfiling) log_message("Critical Sections profiling enabled");
  cs_default_mode = section.iDefaultMode;
  if (const char* line = lock_mode::default_mode_line(cs_default_mode)) {
    log_message(line, cs_default_mode);
  } else {
    log_message("invalid default mode %d for Critical Sections; using mode %d instead", cs_default_mode,
                lock_mode::vanilla);
    cs_default_mode = lock_mode::vanilla;
  }
  detect_cs_layout();
  const CriticalSectionHook* hooks =
      section.bEnableProfiling ? profiling_critical_section_hooks : plain_critical_section_hooks;
  for (int i = 0; i < critical_section_hook_count; ++i)
    write_word(hooks[i].slot,
               static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(hooks[i].replacement)));
}

void install_light_critical_section_hooks() {
  if (settings::light_critical_sections.bFullHooks)
    install_full_LCS_hooks();
  else
    install_partial_LCS_hooks();
}

}  // namespace

void install_lock_hooks() {
  cs_stutter_mask = stutter_mask_for(settings::critical_sections.iStutterLevel);
  lcs_stutter_mask = stutter_mask_for(settings::light_critical_sections.iStutterLevel);
  read_lock_overrides();
  cs_main_first_in_use = main_thread_first_in_use(settings::critical_sections.iDefaultMode,
                                                  cs_overrides_by_object, cs_overrides_by_caller);
  main_thread_first::main_spin_microseconds = settings::critical_sections.iMainThreadSpinMicroseconds;
  if (cs_main_first_in_use && main_thread_first::main_spin_microseconds >= 0)
    log_message("Critical sections mode 10: the main thread spins %d us, then blocks until the lock is left",
                main_thread_first::main_spin_microseconds);
  main_thread_first::cs_main_yield_microseconds = settings::critical_sections.iMainThreadYieldMicroseconds;
  if (cs_main_first_in_use && main_thread_first::cs_main_yield_microseconds >= 0)
    log_message("Critical sections mode 10: the main thread spins %d us, then yields between its tries",
                main_thread_first::cs_main_yield_microseconds);
  main_thread_first::lcs_main_yield_microseconds =
      settings::light_critical_sections.iMainThreadYieldMicroseconds;
  const bool lcs_main_first_in_use = main_thread_first_in_use(
      settings::light_critical_sections.iDefaultMode, lcs_overrides_by_object, lcs_overrides_by_caller);
  if (settings::master.bHookLightCriticalSections && lcs_main_first_in_use &&
      main_thread_first::lcs_main_yield_microseconds >= 0)
    log_message("Light critical sections mode 10: the main thread spins %d us, then yields between its tries",
                main_thread_first::lcs_main_yield_microseconds);
  if (settings::master.bHookCriticalSections) install_critical_section_hooks();
  if (settings::master.bHookLightCriticalSections) install_light_critical_section_hooks();
}

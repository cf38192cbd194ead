// Reading the override list into the four tables and merging a lock's entries into its defaults,
// with the messages that say what was applied.
#include "locks/lock_overrides.h"

#include <cstdlib>
#include <limits>

#include "config/settings.h"
#include "config/text_section.h"
#include "log/messages.h"
#include "platform/startup.h"

// Keeps the per-lock overrides and applies them to a lock's default mode and spin. Reading walks
// one list of entries and files each under its object address, its caller address or both, in the
// pair of tables for its kind of lock. apply_lock_overrides later looks a lock up in both tables
// of its kind and merges what it finds over the caller's defaults. The lookups take no lock, so
// the tables must not be refilled while hooks may be using them.
LockOverrideTable cs_overrides_by_object;
LockOverrideTable cs_overrides_by_caller;
LockOverrideTable lcs_overrides_by_object;
LockOverrideTable lcs_overrides_by_caller;

namespace {

// Both kinds of lock share one list, so entries with another name are passed over here and picked
// up, if wanted, by the call for their own kind.
void read_entries(const TextSection* list, const char* entry_name, LockOverrideTable& by_object,
                  LockOverrideTable& by_caller) {
  for (const TextSection* entry = list->first_child(); entry; entry = entry->next_sibling()) {
    if (entry->get_name() != entry_name) continue;
    const TextSection* object = entry->get_child("ObjectAddress");
    const TextSection* caller = entry->get_child("CallerAddress");
    const TextSection* mode = entry->get_child("Mode");
    const TextSection* spin = entry->get_child("Spin");
    if (!mode && !spin) continue;
    LockOverride found;
    if (mode) found.mode = setting_integer(mode->get_value());
    if (spin) found.spin = setting_integer(spin->get_value());
    // Address 0 means none: a missing element and text that does not parse as a number both give
    // 0, and the entry is then not filed under that address.
    const std::uint32_t object_address = object ? parse_override_address(object->get_value()) : 0;
    const std::uint32_t caller_address = caller ? parse_override_address(caller->get_value()) : 0;
    // emplace never replaces: the first entry in the file for an address wins.
    if (object_address)
      by_object.emplace(object_address, LockOverride{object_address, 0, found.mode, found.spin});
    // An entry with both addresses lands in both tables as two separate copies, so matching either
    // address is enough to apply it; the two are not a combined condition.
    if (caller_address)
      by_caller.emplace(caller_address, LockOverride{0, caller_address, found.mode, found.spin});
  }
}

// The pointer leads into the map itself and stays good until the tables are cleared.
const LockOverride* find(const LockOverrideTable& table, std::uint32_t address) {
  const auto found = table.find(address);
  return found == table.end() ? nullptr : &found->second;
}

// Mode and spin are merged independently, and -1 leaves the value as it was: over defaults 1 and
// 100, an entry with mode 2 and spin -1 gives 2 and 100.
void merge(const LockOverride* entry, std::int32_t& mode, std::int32_t& spin) {
  if (!entry) return;
  if (entry->mode != -1) mode = entry->mode;
  if (entry->spin != -1) spin = entry->spin;
}

// Reports what this one entry asks for, one message per value given, which need not be the final
// result when the other entry overrides it.
void log_cs_entry(const LockOverride* entry, const char* how, std::uint32_t object, std::uint32_t caller,
                  std::int32_t path, std::int32_t requested_spin) {
  if (!entry) return;
  const unsigned lock = object, from = caller;
  if (entry->mode != -1)
    log_message("CS 0x%08X (caller 0x%X, path %d, spin%d), %s, set to mode %d", lock, from, path,
                requested_spin, how, entry->mode);
  if (entry->spin != -1)
    log_message("CS 0x%08X (caller 0x%X, path %d, spin%d), %s, set to spin %d", lock, from, path,
                requested_spin, how, entry->spin);
}

void log_lcs_entry(const LockOverride* entry, const char* how, std::uint32_t object, std::uint32_t caller) {
  if (!entry) return;
  log_message("LCS 0x%08X (caller 0x%X, spin%d), %s, set to mode %d / spin %d", static_cast<unsigned>(object),
              static_cast<unsigned>(caller), settings::light_critical_sections.iDefaultSpin, how, entry->mode,
              entry->spin);
}

}  // namespace

// Base 0 lets the prefix choose: "0x10" is 16, "10" is 10 and "010" is 8.
std::uint32_t parse_override_address(const std::string& text) {
  const unsigned long long number = std::strtoull(text.c_str(), nullptr, 0);
  return number > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(number);
}

void read_lock_overrides_from(const TextSection* root) {
  // Cleared before the early return below, so a tree without an override list leaves no entries
  // from an earlier read.
  cs_overrides_by_object.clear();
  cs_overrides_by_caller.clear();
  lcs_overrides_by_object.clear();
  lcs_overrides_by_caller.clear();
  const TextSection* list = TextSection::get_child(root, "OverrideList");
  if (!list || list->child_count() == 0) return;
  const bool critical_sections =
      settings::master.bHookCriticalSections && settings::critical_sections.bUseOverrides;
  // The partial hooks never look at overrides, so without full hooks these tables stay empty.
  const bool light_critical_sections = settings::master.bHookLightCriticalSections &&
                                       settings::light_critical_sections.bFullHooks &&
                                       settings::light_critical_sections.bUseOverrides;
  if (critical_sections)
    read_entries(list, "CriticalSection", cs_overrides_by_object, cs_overrides_by_caller);
  if (light_critical_sections)
    read_entries(list, "LightCriticalSection", lcs_overrides_by_object, lcs_overrides_by_caller);
}

void read_lock_overrides() {
  read_lock_overrides_from(settings_root);
}

void apply_lock_overrides(LockKind kind, std::uint32_t object, std::uint32_t caller, std::int32_t path,
                          std::int32_t requested_spin, std::int32_t& mode, std::int32_t& spin) {
  const bool is_cs = kind == LockKind::critical_section;
  const LockOverride* by_object = find(is_cs ? cs_overrides_by_object : lcs_overrides_by_object, object);
  const LockOverride* by_caller = find(is_cs ? cs_overrides_by_caller : lcs_overrides_by_caller, caller);
  if (!by_object && !by_caller) return;
  merge(by_object, mode, spin);
  // Merged after the object's entry, so the caller's values win where both give one: modes 2 by
  // object and 3 by caller end as 3.
  merge(by_caller, mode, spin);
  const bool messages =
      is_cs ? settings::critical_sections.bEnableMessages : settings::light_critical_sections.bEnableMessages;
  if (!messages) return;
  if (is_cs) {
    log_cs_entry(by_object, "by-object", object, caller, path, requested_spin);
    log_cs_entry(by_caller, "by-caller", object, caller, path, requested_spin);
  } else {
    log_lcs_entry(by_object, "by-object", object, caller);
    log_lcs_entry(by_caller, "by-caller", object, caller);
  }
  if (by_object && by_caller && (by_object->mode != by_caller->mode || by_object->spin != by_caller->spin))
    log_message("  WARNING - overrides disagree");
}

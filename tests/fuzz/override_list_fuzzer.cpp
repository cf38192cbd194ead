// The override list of whole settings files: the tables read from a file's tree and from the tree
// saved and read again are the same, and every entry sits under its own non-zero address.
#include <cstddef>
#include <cstdint>

#include "config/settings.h"
#include "fuzz_support.h"
#include "locks/lock_overrides.h"

namespace {

// Both kinds are read whatever the file says, so every entry of the list is looked at.
void read_both_kinds(const TextSection* root) {
  read_settings_from(root);
  settings::master.bHookCriticalSections = true;
  settings::master.bHookLightCriticalSections = true;
  settings::critical_sections.bUseOverrides = true;
  settings::light_critical_sections.bFullHooks = true;
  settings::light_critical_sections.bUseOverrides = true;
  read_lock_overrides_from(root);
}

void check_keys(const LockOverrideTable& table, bool by_object) {
  for (const auto& [address, entry] : table) {
    const std::uint32_t own = by_object ? entry.object_address : entry.caller_address;
    if (address == 0 || own != address) property_broken("an override sits under another address");
    // An entry whose mode and spin are both -1 is allowed: a file may write Mode = -1 itself,
    // which reads as "not given" and keeps the default.
  }
}

bool same_table(const LockOverrideTable& a, const LockOverrideTable& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || x->second.object_address != y->second.object_address ||
        x->second.caller_address != y->second.caller_address || x->second.mode != y->second.mode ||
        x->second.spin != y->second.spin)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto first = parse_or_stop(bytes);
  take_native_log();
  if (!first) return 0;
  read_both_kinds(first.get());
  check_keys(cs_overrides_by_object, true);
  check_keys(cs_overrides_by_caller, false);
  check_keys(lcs_overrides_by_object, true);
  check_keys(lcs_overrides_by_caller, false);
  const LockOverrideTable tables[] = {cs_overrides_by_object, cs_overrides_by_caller, lcs_overrides_by_object,
                                      lcs_overrides_by_caller};
  const auto second = reparse_saved(first.get());
  read_both_kinds(second.get());
  if (!same_table(tables[0], cs_overrides_by_object) || !same_table(tables[1], cs_overrides_by_caller) ||
      !same_table(tables[2], lcs_overrides_by_object) || !same_table(tables[3], lcs_overrides_by_caller))
    property_broken("the saved tree reads as other overrides");
  take_native_log();
  return 0;
}

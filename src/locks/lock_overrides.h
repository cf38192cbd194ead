// Per-lock overrides of the default mode and spin count, named in the settings file by the lock's
// address or by the return address of the game's call that creates (or first enters) it. The
// tables are filled once at installation and only read afterwards, without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class TextSection;

enum class LockKind { critical_section, light_critical_section };

struct LockOverride {
  std::uint32_t object_address = 0;
  std::uint32_t caller_address = 0;
  std::int32_t mode = -1;  // -1: not given
  std::int32_t spin = -1;  // -1: not given
};

using LockOverrideTable = std::map<std::uint32_t, LockOverride>;
extern LockOverrideTable cs_overrides_by_object;
extern LockOverrideTable cs_overrides_by_caller;
extern LockOverrideTable lcs_overrides_by_object;
extern LockOverrideTable lcs_overrides_by_caller;

// Fills the tables of each kind whose hooks and overrides are switched on, from the OverrideList
// section of settings_root.
void read_lock_overrides();
// The same from another tree; the tables are emptied first.
void read_lock_overrides_from(const TextSection* root);

// mode and spin come in holding the defaults and go out holding the values to use; path and
// requested_spin only feed the messages.
void apply_lock_overrides(LockKind kind, std::uint32_t object, std::uint32_t caller, std::int32_t path,
                          std::int32_t requested_spin, std::int32_t& mode, std::int32_t& spin);

// An address: strtoul-style with the base from the text, as an unsigned 32-bit value (values beyond
// 32 bits read as 0xFFFFFFFF). Pure.
std::uint32_t parse_override_address(const std::string& text);

// The override list's entries as the plug-in applies them: each lock given its mode and spin from
// the entries that name it, with the lines that say so; each table size that is written, or the
// line that says why not; each call site handed to the call profiler with its name. The outcomes
// are checked against the rules worked out afresh from the tree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/settings.h"
#include "fuzz_support.h"
#include "hashtables/hashtable_overrides.h"
#include "locks/lock_overrides.h"
#include "log/formatted.h"
#include "platform/host.h"
#include "platform/startup.h"
#include "profiler/call_perf.h"
#include "profiler/hook_call.h"
#include "profiler/profiled_calls.h"

// The call profiler's side of install_call_profiler: what it was handed, in order.
namespace {
// has_name keeps a null name pointer apart from an empty name, since both leave name as "".
struct HandedCall {
  std::uint32_t address;
  bool has_name;
  std::string name;
};
// Filled by hook_call and emptied at the start of check_call_sites; without that, call sites of an
// earlier input in the same process would count against the current one.
std::vector<HandedCall> handed_calls;
}  // namespace

namespace CallPerf {
void initialize() {}
bool hook_call(std::uint32_t address, const char* name) {
  handed_calls.push_back(HandedCall{address, name != nullptr, name ? name : ""});
  return true;
}
}  // namespace CallPerf

namespace {

// Text, number and order of the lines must all match, so an empty expected list asserts that
// nothing was logged.
void expect_log(const std::vector<std::string>& expected, const char* what) {
  const std::vector<std::string> logged = take_native_log();
  if (logged == expected) return;
  std::string detail = "expected:\n";
  for (const std::string& text : expected) detail += "  " + text + "\n";
  detail += "logged:\n";
  for (const std::string& text : logged) detail += "  " + text + "\n";
  property_broken(what, detail);
}

// --- Locks ---------------------------------------------------------------------------------------

struct Entry {
  // -1 in either field means not given, so the default or the other entry's value stands.
  std::int32_t mode, spin;
};
struct KindEntries {
  std::map<std::uint32_t, Entry> by_object, by_caller;
};

// First entry in the file for an address wins; an entry without Mode and Spin names nothing.
KindEntries entries_of(const TextSection* list, const char* kind) {
  KindEntries found;
  if (!list) return found;
  for (const TextSection* entry = list->first_child(); entry; entry = entry->next_sibling()) {
    if (entry->get_name() != kind) continue;
    const TextSection* mode = entry->get_child("Mode");
    const TextSection* spin = entry->get_child("Spin");
    // This test comes before any address is claimed, so an entry with neither node does not shadow
    // a later one. A written Mode = -1 passes it: such an entry changes nothing, yet still keeps
    // later entries for its address out.
    if (!mode && !spin) continue;
    const Entry e{mode ? setting_integer(mode->get_value()) : -1,
                  spin ? setting_integer(spin->get_value()) : -1};
    // The two address nodes are handled independently, so one entry can land in both maps. An
    // address that parses to 0 is dropped. emplace leaves an existing key untouched, which is what
    // makes the first entry win.
    if (const TextSection* object = entry->get_child("ObjectAddress"))
      if (const std::uint32_t address = parse_override_address(object->get_value()))
        found.by_object.emplace(address, e);
    if (const TextSection* caller = entry->get_child("CallerAddress"))
      if (const std::uint32_t address = parse_override_address(caller->get_value()))
        found.by_caller.emplace(address, e);
  }
  return found;
}

// Picks 0, 1 and the highest address, then named addresses from the lowest up, each with its
// neighbour to catch a match that is too loose. The size is tested before each pair, so at most
// nine values come out (3, 5, 7, 9). FFFFFFFF plus one wraps to 0, already in the set.
std::vector<std::uint32_t> probes(const std::map<std::uint32_t, Entry>& named) {
  std::set<std::uint32_t> chosen{0, 1, 0xFFFFFFFFu};
  for (const auto& [address, entry] : named) {
    if (chosen.size() >= 8) break;
    chosen.insert(address);
    chosen.insert(address + 1);
  }
  return {chosen.begin(), chosen.end()};
}

void check_lock(LockKind kind, const KindEntries& entries, std::uint32_t object, std::uint32_t caller) {
  const bool is_cs = kind == LockKind::critical_section;
  constexpr std::int32_t default_mode = 2, default_spin = 1000, path = 3, requested_spin = 4000;
  std::int32_t mode = default_mode, spin = default_spin;
  apply_lock_overrides(kind, object, caller, path, requested_spin, mode, spin);

  const auto o = entries.by_object.find(object);
  const auto c = entries.by_caller.find(caller);
  const Entry* by_object = o == entries.by_object.end() ? nullptr : &o->second;
  const Entry* by_caller = c == entries.by_caller.end() ? nullptr : &c->second;
  std::int32_t want_mode = default_mode, want_spin = default_spin;
  // Each field is settled by itself, and the caller's entry comes second so that it wins. Object
  // {3, -1} with caller {1, 500} gives mode 1, spin 500; with caller {-1, 500} the mode stays 3.
  for (const Entry* e : {by_object, by_caller}) {
    if (e && e->mode != -1) want_mode = e->mode;
    if (e && e->spin != -1) want_spin = e->spin;
  }
  if (mode != want_mode || spin != want_spin)
    property_broken("a lock was given another mode or spin than its entries say",
                    formatted("object %08X caller %08X: mode %d spin %d, want %d %d", object, caller, mode,
                              spin, want_mode, want_spin));

  std::vector<std::string> expected;
  const bool messages =
      is_cs ? settings::critical_sections.bEnableMessages : settings::light_critical_sections.bEnableMessages;
  if (messages && (by_object || by_caller)) {
    const std::pair<const Entry*, const char*> found[] = {{by_object, "by-object"}, {by_caller, "by-caller"}};
    for (const auto& [e, how] : found) {
      if (!e) continue;
      // A light critical section gets one line per matching entry, with both values even where one
      // is -1, and shows the configured default spin. A critical section gets a line for each
      // value given and shows the requested spin, so {-1, -1} yields none.
      if (!is_cs) {
        expected.push_back(formatted("LCS 0x%08X (caller 0x%X, spin%d), %s, set to mode %d / spin %d", object,
                                     caller, settings::light_critical_sections.iDefaultSpin, how, e->mode,
                                     e->spin));
        continue;
      }
      if (e->mode != -1)
        expected.push_back(formatted("CS 0x%08X (caller 0x%X, path %d, spin%d), %s, set to mode %d", object,
                                     caller, path, requested_spin, how, e->mode));
      if (e->spin != -1)
        expected.push_back(formatted("CS 0x%08X (caller 0x%X, path %d, spin%d), %s, set to spin %d", object,
                                     caller, path, requested_spin, how, e->spin));
    }
    // The raw fields are compared, so a value given on one side only counts as a disagreement: {3,
    // -1} and {3, 500} draw the warning although no field has two competing values.
    if (by_object && by_caller && (by_object->mode != by_caller->mode || by_object->spin != by_caller->spin))
      expected.push_back("  WARNING - overrides disagree");
  }
  expect_log(expected, "a lock's override lines are not the ones its entries give");
}

void check_locks(const TextSection* root) {
  // These switches are forced on after the file's own settings are read and before the overrides
  // are, so a file that turns them off still has its entries checked. The message switches keep
  // the file's values.
  settings::master.bHookCriticalSections = true;
  settings::master.bHookLightCriticalSections = true;
  settings::critical_sections.bUseOverrides = true;
  settings::light_critical_sections.bFullHooks = true;
  settings::light_critical_sections.bUseOverrides = true;
  read_lock_overrides_from(root);
  expect_log({}, "reading the lock overrides logged a line");
  const TextSection* list = TextSection::get_child(root, "OverrideList");
  const std::pair<LockKind, const char*> kinds[] = {
      {LockKind::critical_section, "CriticalSection"},
      {LockKind::light_critical_section, "LightCriticalSection"}};
  for (const auto& [kind, name] : kinds) {
    const KindEntries entries = entries_of(list, name);
    // Every chosen object meets every chosen caller, which also pairs addresses from different
    // entries. Without a list, the nine pairs of 0, 1 and FFFFFFFF must keep the defaults.
    for (const std::uint32_t object : probes(entries.by_object))
      for (const std::uint32_t caller : probes(entries.by_caller)) check_lock(kind, entries, object, caller);
  }
}

// --- Hashtable sizes -----------------------------------------------------------------------------

bool cell_in_image(std::uint32_t address) {
  // The cell covers four bytes. The sum is done in 64 bits because in 32 bits FFFFFFFF + 3 would
  // wrap to 2 and pass the upper bound.
  const std::uint64_t first = address, last = first + 3;
  if (first < host::image_first || last > host::image_last) return false;
  // Both ranges include their ends, so one shared byte is enough to refuse: with a gap starting at
  // hex 2000, a cell at 1FFD ends on 2000 and fails, one at 1FFC ends on 1FFF and clears it.
  for (const host::AddressRange& gap : host::image_gaps)
    if (last >= gap.first && first <= gap.last) return false;
  return true;
}

void check_hashtable_sizes(const TextSection* root) {
  std::vector<HashtableSizeOverride> written;
  for_each_hashtable_override(root, [&](const HashtableSizeOverride& entry) { written.push_back(entry); });
  const std::vector<std::string> logged = take_native_log();

  std::vector<std::string> expected_lines;
  std::vector<HashtableSizeOverride> expected;
  if (const TextSection* list = TextSection::get_child(root, "OverrideList")) {
    for (const TextSection* entry = list->first_child(); entry; entry = entry->next_sibling()) {
      if (entry->get_name() != "Hashtable") continue;
      const TextSection* address_node = entry->get_child("SizeAddress");
      const TextSection* size_node = entry->get_child("Size");
      if (!address_node || !size_node) continue;
      const std::uint32_t address = parse_override_address(address_node->get_value());
      const std::int32_t size = setting_integer(size_node->get_value());
      // Zero for either value is passed over without a line, so this must come before the range
      // test, which would otherwise report size 0. Size -5 does get a line.
      if (address == 0 || size == 0) continue;
      // The address is judged first, so an entry with both values bad gives just the address line.
      // Repeated addresses are all kept, in file order.
      if (!cell_in_image(address))
        expected_lines.push_back(
            formatted("Hashtable size override: %08X is not inside the game's image, skipped", address));
      else if (size < 1 || size > max_override_size)
        expected_lines.push_back(
            formatted("Hashtable size override: %08X : size %s is not from 1 to %d, skipped", address,
                      size_node->get_value().c_str(), max_override_size));
      else
        expected.push_back(HashtableSizeOverride{address, size});
    }
  }
  bool same = written.size() == expected.size();
  for (std::size_t i = 0; same && i < written.size(); ++i)
    same = written[i].address == expected[i].address && written[i].size == expected[i].size;
  if (!same) property_broken("the table sizes written are not the ones the entries allow");
  if (logged != expected_lines) {
    std::string detail;
    for (const std::string& text : logged) detail += "logged: " + text + "\n";
    for (const std::string& text : expected_lines) detail += "expected: " + text + "\n";
    property_broken("the lines of refused table sizes are not the expected ones", detail);
  }
}

// --- Call sites ----------------------------------------------------------------------------------

void check_call_sites(TextSection* root) {
  handed_calls.clear();
  // install_call_profiler takes no argument and gets the tree through this global. It is reset
  // afterwards because the tree belongs to the caller and is gone once the input is finished.
  settings_root = root;
  install_call_profiler();
  settings_root = nullptr;
  std::vector<std::string> expected_lines;
  std::vector<HandedCall> expected;
  if (const TextSection* list = TextSection::get_child(root, "OverrideList")) {
    for (const TextSection* entry = list->first_child(); entry; entry = entry->next_sibling()) {
      if (entry->get_name() != "ProfiledCall") continue;
      const TextSection* address = entry->get_child("CallAddress");
      if (!address) {
        expected_lines.push_back("CallPerf - a ProfiledCall entry without CallAddress is ignored");
        continue;
      }
      // An entry without Name is expected to arrive as an empty string, not as a null pointer. An
      // address that parses to 0 is handed on too, unlike in the lock tables.
      const TextSection* name = entry->get_child("Name");
      // The name goes on as a C string: it ends at its first zero byte.
      expected.push_back(HandedCall{parse_override_address(address->get_value()), true,
                                    name ? std::string(name->get_value().c_str()) : ""});
    }
  }
  bool same = handed_calls.size() == expected.size();
  for (std::size_t i = 0; same && i < expected.size(); ++i)
    same = handed_calls[i].address == expected[i].address && handed_calls[i].has_name &&
           handed_calls[i].name == expected[i].name;
  if (!same) property_broken("the call sites handed to the call profiler are not the file's");
  expect_log(expected_lines, "the lines of skipped call sites are not the expected ones");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto root = parse_or_stop(bytes);
  take_native_log();
  if (!root) return 0;
  // Settings are read before check_locks forces some of them, and the log is emptied before the
  // checks so that lines from this step are not blamed on them.
  read_settings_from(root.get());
  take_native_log();
  check_locks(root.get());
  check_hashtable_sizes(root.get());
  check_call_sites(root.get());
  return 0;
}

// Each entry names a 32-bit cell by its address and the size to store there. The cell is checked
// to lie wholly inside the game's image before it is read or written; an address outside it or a
// size outside 1 to max_override_size skips the entry with a line naming it.
#include "hashtables/hashtable_overrides.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "config/text_section.h"
#include "locks/lock_overrides.h"
#include "log/messages.h"
#include "patch/patch.h"
#include "platform/startup.h"
#include "timing/clocks.h"

namespace {

bool cell_inside_image(std::uint32_t address) {
  for (std::uint32_t byte = 0; byte < 4; ++byte)
    if (address + byte < address || !is_static_address(address + byte)) return false;
  return true;
}

void apply_entry(const TextSection* entry) {
  const TextSection* address_node = entry->get_child("SizeAddress");
  const TextSection* size_node = entry->get_child("Size");
  if (!address_node || !size_node) return;
  const std::uint32_t address = parse_override_address(address_node->get_value());
  const long long size = std::strtoll(size_node->get_value().c_str(), nullptr, 0);
  if (address == 0 || size == 0) return;
  if (!cell_inside_image(address)) {
    log_message("Hashtable size override: %08X is not inside the game's image, skipped",
                static_cast<unsigned>(address));
    return;
  }
  if (size < 1 || size > max_override_size) {
    log_message("Hashtable size override: %08X : size %s is not from 1 to %d, skipped",
                static_cast<unsigned>(address), size_node->get_value().c_str(), max_override_size);
    return;
  }
  if (settings::hashtables.bEnableMessages) {
    std::int32_t now = 0;
    std::memcpy(&now, reinterpret_cast<const void*>(address), sizeof now);
    log_message("Hashtable size override: %08X : %d -> %d", static_cast<unsigned>(address), now,
                static_cast<int>(size));
  }
  write_word(address, static_cast<std::uint32_t>(size));
}

}  // namespace

void apply_hashtable_overrides_from(const TextSection* root) {
  const TextSection* list = TextSection::get_child(root, "OverrideList");
  if (!list || list->child_count() == 0) return;
  for (const TextSection* entry = list->first_child(); entry; entry = entry->next_sibling())
    if (entry->get_name() == "Hashtable") apply_entry(entry);
}

void apply_hashtable_overrides() {
  apply_hashtable_overrides_from(settings_root);
}

// Reading the Hashtable entries of the override list. Each names a 32-bit cell by its address and
// the size to store there; an address whose cell is not wholly inside the game's image or a size
// outside 1 to max_override_size skips the entry with a line naming it.
#include "hashtables/hashtable_overrides.h"

#include <cstdlib>

#include "config/text_section.h"
#include "locks/lock_overrides.h"
#include "log/messages.h"
#include "timing/clocks.h"

namespace {

bool cell_inside_image(std::uint32_t address) {
  for (std::uint32_t byte = 0; byte < 4; ++byte)
    if (address + byte < address || !is_static_address(address + byte)) return false;
  return true;
}

}  // namespace

void for_each_hashtable_override(const TextSection* root,
                                 const std::function<void(const HashtableSizeOverride&)>& apply) {
  const TextSection* list = TextSection::get_child(root, "OverrideList");
  if (!list) return;
  for (const TextSection* entry = list->first_child(); entry; entry = entry->next_sibling()) {
    if (entry->get_name() != "Hashtable") continue;
    const TextSection* address_node = entry->get_child("SizeAddress");
    const TextSection* size_node = entry->get_child("Size");
    if (!address_node || !size_node) continue;
    const std::uint32_t address = parse_override_address(address_node->get_value());
    const long long size = std::strtoll(size_node->get_value().c_str(), nullptr, 0);
    if (address == 0 || size == 0) continue;
    if (!cell_inside_image(address)) {
      log_message("Hashtable size override: %08X is not inside the game's image, skipped",
                  static_cast<unsigned>(address));
    } else if (size < 1 || size > max_override_size) {
      log_message("Hashtable size override: %08X : size %s is not from 1 to %d, skipped",
                  static_cast<unsigned>(address), size_node->get_value().c_str(), max_override_size);
    } else {
      apply(HashtableSizeOverride{address, static_cast<std::int32_t>(size)});
    }
  }
}

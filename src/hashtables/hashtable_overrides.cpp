// Writing the sizes of the override list into the game's cells, with a line for each when asked.
#include "hashtables/hashtable_overrides.h"

#include <cstring>

#include "config/settings.h"
#include "log/messages.h"
#include "patch/patch.h"
#include "platform/startup.h"

void apply_hashtable_overrides_from(const TextSection* root) {
  for_each_hashtable_override(root, [](const HashtableSizeOverride& entry) {
    if (settings::hashtables.bEnableMessages) {
      std::int32_t now = 0;
      std::memcpy(&now, reinterpret_cast<const void*>(entry.address), sizeof now);
      log_message("Hashtable size override: %08X : %d -> %d", static_cast<unsigned>(entry.address), now,
                  entry.size);
    }
    write_word(entry.address, static_cast<std::uint32_t>(entry.size));
  });
}

void apply_hashtable_overrides() {
  apply_hashtable_overrides_from(settings_root);
}

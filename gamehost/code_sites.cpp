// Reads the entries through their fixed addresses; writes nothing.
#include "code_sites.h"

#include <cstdint>
#include <string>

#include "platform/host.h"
#include "results.h"

namespace code_sites {

void report() {
  // light_cs_enter is laid out as an E9 jump already, so another E9 jump over it shows only in the
  // four offset bytes.
  const struct {
    const char* name;
    std::uintptr_t address;
  } sites[] = {{"heap_allocate", host::code::heap_allocate},
               {"heap_free", host::code::heap_free},
               {"heap_reallocate", host::code::heap_reallocate},
               {"heap_three_words", host::code::heap_three_words},
               {"hashtable_index_int", host::code::hashtable_index_int},
               {"hashtable_index_string", host::code::hashtable_index_string},
               {"light_cs_enter", host::code::light_cs_enter},
               {"exit_path", host::code::exit_path}};
  for (const auto& site : sites) {
    std::string text;
    char one[4];
    // Eight bytes span a 5-byte jump and three bytes after it; heap_allocate as laid out gives 55
    // 8B EC 83 EC 08 FF 75.
    for (int i = 0; i < 8; ++i) {
      std::snprintf(one, sizeof one, "%02X", reinterpret_cast<const std::uint8_t*>(site.address)[i]);
      // The space precedes each byte but the first, so none trails.
      text += (i ? " " : "") + std::string(one);
    }
    record("code_site %s %s", site.name, text.c_str());
  }
}

}  // namespace code_sites

// Whole settings files: the parser either stops with one of its messages or gives a tree, and a
// tree saved and read again is the same tree with the same settings. Also the start-up decision
// (kept or replaced) for the file, which must not depend on the round trip.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "config/settings.h"
#include "fuzz_support.h"

namespace {

std::string settings_snapshot() {
  std::string out;
  auto add = [&out](const void* data, std::size_t size) { out.append(static_cast<const char*>(data), size); };
  add(&settings::master, sizeof settings::master);
  add(&settings::fps_management, sizeof settings::fps_management);
  add(&settings::critical_sections, sizeof settings::critical_sections);
  add(&settings::light_critical_sections, sizeof settings::light_critical_sections);
  add(&settings::heap, sizeof settings::heap);
  add(&settings::hashtables, sizeof settings::hashtables);
  add(&settings::min_frame_time_ms, sizeof settings::min_frame_time_ms);
  add(&settings::max_frame_time_ms, sizeof settings::max_frame_time_ms);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto first = parse_or_stop(bytes);
  take_native_log();
  if (!first) return 0;
  const auto second = reparse_saved(first.get());
  if ((first->get_child("Master") == nullptr) != (second->get_child("Master") == nullptr))
    property_broken("the saved tree changes whether the file is kept");
  read_settings_from(first.get());
  // Padding bytes of the records are the same each time: the records are assigned from defaults.
  const std::string before = settings_snapshot();
  read_settings_from(second.get());
  if (settings_snapshot() != before) property_broken("the saved tree reads as other settings");
  take_native_log();
  return 0;
}

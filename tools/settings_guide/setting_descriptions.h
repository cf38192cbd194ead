// The players' words for each setting of the catalogue: what values it takes and what it does.
// The keys, sections, types and defaults come from the catalogue itself; the guide generator
// refuses to run when a row has no description here or a description names no row.
#pragma once

#include <vector>

struct SectionDescription {
  const char* section;
  const char* title;
  const char* note;  // a paragraph under the table, or null
};

struct SettingDescription {
  const char* section;
  const char* key;
  const char* values;  // accepted values; switches need none
  const char* effect;
};

const std::vector<SectionDescription>& section_descriptions();
const std::vector<SettingDescription>& setting_descriptions();

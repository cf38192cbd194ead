// The settings catalogue as one table in file order, comments included: read_settings_from walks
// it over the live variables, write_default_settings walks it over default-constructed ones, so
// each key, its section and its default are named once. No value is range-checked here.
#include "config/settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "config/text_section.h"
#include "log/messages.h"
#include "platform/host.h"
#include "platform/startup.h"

namespace settings {
// Rows built over the live variables point straight into these objects, so read_settings_from
// fills them in place.
Master master;
FPS_Management fps_management;
CriticalSections critical_sections;
LightCriticalSections light_critical_sections;
Heap heap;
Hashtables hashtables;
// Both limits start out in step with the default settings: floor(1000 / 30) = 33 ms and ceil(1000
// / 10) = 100 ms. read_settings_from derives them again once the two FPS values have been read.
std::int32_t min_frame_time_ms = min_frame_time_for(FPS_Management{}.MaximumFPS);
std::int32_t max_frame_time_ms = max_frame_time_for(FPS_Management{}.MinimumFPS);
}  // namespace settings

namespace {

// One entry of a section: a setting (exactly one of the three variables) or a comment.
struct Row {
  const char* key;
  // The three pointers lead into a settings struct the row does not own, so a row must not be used
  // after that struct is gone.
  bool* boolean;
  std::int32_t* integer;
  float* real;
  const char* comment;  // raw value of a "_comment" entry, written as is
  // False only in rows from unwritten_row. write_default_settings skips those, while read_row and
  // catalogue_rows treat them like the others.
  bool in_default_file = true;
};

// The type of the variable picks the overload, and with it the one pointer that is set; read_row
// and write_row choose their conversion by that pointer. The non-const references allow no
// conversion, so a field of another type fails to compile instead of being read the wrong way.
Row row(const char* key, bool& variable) {
  return {key, &variable, nullptr, nullptr, nullptr};
}
Row row(const char* key, std::int32_t& variable) {
  return {key, nullptr, &variable, nullptr, nullptr};
}
Row row(const char* key, float& variable) {
  return {key, nullptr, nullptr, &variable, nullptr};
}
// Only the pointer is kept, so the text has to outlive the row; the catalogue passes string
// literals.
Row note(const char* text) {
  return {"_comment", nullptr, nullptr, nullptr, text};
}
// A setting read when present but left out of the default file, which stays as it always was.
Row unwritten_row(const char* key, std::int32_t& variable) {
  return {key, nullptr, &variable, nullptr, nullptr, false};
}

struct Section {
  const char* name;
  std::vector<Row> rows;
};

// References to one set of structs, either the live ones or a function's own defaults. Rows take
// the address of the fields behind these references, not of this object, so a temporary Variables
// may end while its rows are still in use.
struct Variables {
  settings::Master& master;
  settings::FPS_Management& fps;
  settings::CriticalSections& cs;
  settings::LightCriticalSections& lcs;
  settings::Heap& heap;
  settings::Hashtables& hashtables;
};

// Builds a new table on each call, bound to the structs in v. The order of sections and rows here
// is the order in the default file; reading looks entries up by name and does not depend on it.
std::vector<Section> catalogue(const Variables& v) {
  return {
      {"Master",
       {
           note(" You can turn on or off each distinct feature from here."),
           row("bManageFPS", v.master.bManageFPS),
           row("bHookCriticalSections", v.master.bHookCriticalSections),
           row("bHookLightCriticalSections", v.master.bHookLightCriticalSections),
           row("bHookHashtables", v.master.bHookHashtables),
           row("bReplaceHeap", v.master.bReplaceHeap),
           row("bLogToConsole", v.master.bLogToConsole),
           row("bFix64Hertz", v.master.bFix64Hertz),
           row("bFastExit", v.master.bFastExit),
           row("bFlushLog", v.master.bFlushLog),
           row("iSchedulingResolution", v.master.iSchedulingResolution),
           row("iMainHookPoint", v.master.iMainHookPoint),
       }},
      {"FPS_Management",
       {
           note(" Basic FPS stuff, switches to slow-motion on low FPS; in the past this has occaisonally "
                "produced bugs like the NPCs-dropping-dead issue; the issues are believed to be fixed but "
                "if you suspect you are having related problems you can try disabling bAllowSlowMotion "
                "which is the main suspect for any problems relating to FPS management"),
           row("bAllowSlowMotion", v.fps.bAllowSlowMotion),
           row("MaximumFPS", v.fps.MaximumFPS),
           row("MinimumFPS", v.fps.MinimumFPS),
           row("iSmoothFrames", v.fps.iSmoothFrames),
           row("iSmoothMode", v.fps.iSmoothMode),
           row("iSleepExtra", v.fps.iSleepExtra),
           row("bFPSConsoleSPAM", v.fps.bFPSConsoleSPAM),
           row("iSchedulingParanoia", v.fps.iSchedulingParanoia),
           row("iHardMaxFrametime", v.fps.iHardMaxFrametime),
           unwritten_row("iMainThreadCore", v.fps.iMainThreadCore),
           unwritten_row("iMainThreadPriority", v.fps.iMainThreadPriority),
       }},
      {"CriticalSections",
       {
           note(" CS stuff helps both Oblivion and Fallout significantly"),
           note(" most of the benefit comes from the Renderer+0x180 suppression (see overrides below)"),
           note(" modes: 1=vanilla, 2=fair, 3=stuttering, 5=suppressed, 6=prioritize-main-thread, "
                "7=deprioritize-main-thread"),
           row("bEnableProfiling", v.cs.bEnableProfiling),
           row("bEnableMessages", v.cs.bEnableMessages),
           row("bUseOverrides", v.cs.bUseOverrides),
           row("iDefaultMode", v.cs.iDefaultMode),
           row("iDefaultSpin", v.cs.iDefaultSpin),
           row("iStutterLevel", v.cs.iStutterLevel),
           unwritten_row("iMainThreadSpinMicroseconds", v.cs.iMainThreadSpinMicroseconds),
           unwritten_row("iMainThreadYieldMicroseconds", v.cs.iMainThreadYieldMicroseconds),
       }},
      {"LightCriticalSections",
       {
           // The one comment written without a leading blank.
           note("LCS stuff is for Fallout only, no effect on Oblivion; most settings are similar to "
                "Critical Section settings"),
           row("bFullHooks", v.lcs.bFullHooks),
           row("bEnableProfiling", v.lcs.bEnableProfiling),
           row("bEnableMessages", v.lcs.bEnableMessages),
           row("bUseOverrides", v.lcs.bUseOverrides),
           row("iDefaultMode", v.lcs.iDefaultMode),
           row("iDefaultSpin", v.lcs.iDefaultSpin),
           row("iStutterLevel", v.lcs.iStutterLevel),
           unwritten_row("iMainThreadYieldMicroseconds", v.lcs.iMainThreadYieldMicroseconds),
       }},
      {"Heap",
       {
           note(" Heap replacement can produce MAJOR improvements in performance on Oblivion, only "
                "moderate improvements on Fallout"),
           note(" It crashes instantly on Fallout, is moderately buggy on Oblivion"),
           note(" Algorithms: 1=FastMM4 (requires external dll), 2=Microsoft (slow on XP), 3=SimpleHeap1, "
                "5=ThreadHeap2"),
           row("iHeapAlgorithm", v.heap.iHeapAlgorithm),
           row("bEnableProfiling", v.heap.bEnableProfiling),
           row("iHeapSize", v.heap.iHeapSize),
           row("bEnableMessages", v.heap.bEnableMessages),
           unwritten_row("iThreadHeap2LargestBlock", v.heap.iThreadHeap2LargestBlock),
       }},
      {"Hashtables",
       {
           note(" This stuff is still new."),
           note(" The dynamic resizing option may still be buggy.  "),  // the two trailing blanks are kept
           row("bAllowDynamicResizing", v.hashtables.bAllowDynamicResizing),
           row("bUseOverrides", v.hashtables.bUseOverrides),
           row("bEnableProfiling", v.hashtables.bEnableProfiling),
           row("bEnableMessages", v.hashtables.bEnableMessages),
           row("iHashtableResizeScale1", v.hashtables.iHashtableResizeScale1),
           row("iHashtableResizeScale2", v.hashtables.iHashtableResizeScale2),
           row("iHashtableResizeDelay", v.hashtables.iHashtableResizeDelay),
       }},
  };
}

// The entries of the default OverrideList, in file order.
struct DefaultOverride {
  const char* kind;
  const char* address_key;
  std::uintptr_t address;
  const char* comment;
  std::int32_t mode;
};

constexpr DefaultOverride default_overrides[] = {
    {"CriticalSection", "CallerAddress", host::known::renderer_cs_caller,
     " Renderer+0x180, recommendation=suppress (mode 5)", 5},
    {"LightCriticalSection", "CallerAddress", host::known::memory_pool_lcs_caller,
     " MemoryPool (multiple LCSes), recommendation=stagger (mode 3)", 3},
    {"LightCriticalSection", "CallerAddress", host::known::memory_pool_lcs_caller2,
     " MemoryPool alternate caller (multiple LCSes), recommendation=stagger (mode 3)", 3},
    {"LightCriticalSection", "ObjectAddress", host::known::garbage_collector_lcs,
     " GarbageCollector, recommendation=fair (mode 2)", 2},
};

// A null section, meaning one absent from the file, finds no entry and so leaves the variable
// alone. When a key stands twice in a section, the lookup gives its first entry.
void read_row(const TextSection* section, const Row& row) {
  // A comment row has no variable; without this return it would fall through to the last branch
  // and write through a null pointer.
  if (row.comment) return;
  const TextSection* entry = TextSection::get_child(section, row.key);
  if (!entry) return;  // the variable keeps its default
  // A present entry always wins, also when its text holds no number.
  const std::string& text = entry->get_value();
  // Switches go through the integer reader, so "2" and "0x10" turn one on, while a word such as
  // "true" holds no digits, reads as 0 and turns it off.
  if (row.boolean) {
    *row.boolean = setting_integer(text) != 0;
  } else if (row.integer) {
    *row.integer = setting_integer(text);
  } else {
    *row.real = setting_real(text);
  }
}

// Appends an entry even when the key is already there, which is what lets one section hold several
// "_comment" entries.
void write_row(TextSection* section, const Row& row) {
  TextSection* entry = section->add_child(row.key);
  if (row.comment) {
    entry->set_raw_value(row.comment);
  } else if (row.boolean) {
    // set_value puts the blank after "=" itself; the raw texts in the other branches have to bring
    // their own.
    entry->set_value(*row.boolean ? 1 : 0);
  } else if (row.integer) {
    entry->set_value(*row.integer);
  } else {
    // %g drops trailing zeros, so 30 is written as " 30", and keeps six significant digits; a
    // default needing more would not read back exactly.
    char text[32];
    std::snprintf(text, sizeof text, " %g", static_cast<double>(*row.real));
    entry->set_raw_value(text);
  }
}

}  // namespace

std::int32_t setting_integer(const std::string& text) {
  // long is 32 bits in the plug-in and 64 natively; both saturate the same way here.
  const long number = std::strtol(text.c_str(), nullptr, 0);
  // For "3000000000" a 32-bit long already comes back from strtol as 2147483647, while a 64-bit
  // long holds the full number and is cut to the same value here.
  if (number > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (number < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(number);
}

float setting_real(const std::string& text) {
  // The decimal number at the start, as atof reads one (leading white space, sign, digits with an
  // optional point, an exponent only when digits follow it), handed to strtod alone.
  const char* const start = text.c_str();
  const char* p = start;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  // The number runs from here, sign included, to wherever p stops. Cutting it out keeps strtod
  // from reading more than was scanned: in "0x10" the scan stops at the x, so strtod sees "0" and
  // not hexadecimal 16.
  const char* const number = p;
  if (*p == '+' || *p == '-') ++p;
  const char* const digits = p;
  while (*p >= '0' && *p <= '9') ++p;
  // Digits on either side of the point are enough: "5." and ".5" are numbers, while "-." and "inf"
  // have none and give 0.
  bool any_digit = p != digits;
  if (*p == '.') {
    const char* const fraction = ++p;
    while (*p >= '0' && *p <= '9') ++p;
    any_digit = any_digit || p != fraction;
  }
  if (!any_digit) return 0;
  if (*p == 'e' || *p == 'E') {
    // Looks ahead without moving p, so an exponent without digits is left out: "2e+" is read as 2,
    // "2e+1" as 20.
    const char* exponent = p + 1;
    if (*exponent == '+' || *exponent == '-') ++exponent;
    if (*exponent >= '0' && *exponent <= '9') {
      p = exponent;
      while (*p >= '0' && *p <= '9') ++p;
    }
  }
  const double value = std::strtod(std::string(number, p).c_str(), nullptr);
  // Converting a double outside the float range is undefined, so such values are settled before
  // the cast; 1e39 becomes infinity here.
  if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (value < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// Divisions in double on the single-precision setting; a NaN fails every comparison and reads 0.
std::int32_t min_frame_time_for(float maximum_fps) {
  // Zero, negative numbers and fractions below 1 end here too, which keeps the quotient below at
  // 1000 or less and the cast in range.
  if (!(maximum_fps >= 1)) return 0;
  // Without this, 2000 would give floor(0.5) = 0, which means no cap at all.
  if (maximum_fps >= 1000) return 1;
  // Rounded down, so the frame time is never longer than the setting asks for: 60 gives 16.67,
  // kept as 16 ms.
  return static_cast<std::int32_t>(std::floor(1000.0 / maximum_fps));
}

std::int32_t max_frame_time_for(float minimum_fps) {
  if (!(minimum_fps >= 1)) return 0;
  // Matters for infinity, which setting_real can return: 1000 / infinity is 0, and 0 would mean no
  // ceiling.
  if (minimum_fps >= 1000) return 1;
  // Rounded up, the opposite of the minimum, so a frame just at the limit still fits: 12 gives
  // 83.33, kept as 84 ms.
  return static_cast<std::int32_t>(std::ceil(1000.0 / minimum_fps));
}

// A null root is allowed: no section is found and every setting takes its default.
void read_settings_from(const TextSection* root) {
  // read_row leaves a variable alone when its key is missing, so the structs are reset first;
  // otherwise a second call would keep values from the earlier tree.
  settings::master = {};
  settings::fps_management = {};
  settings::critical_sections = {};
  settings::light_critical_sections = {};
  settings::heap = {};
  settings::hashtables = {};
  const Variables live{settings::master,
                       settings::fps_management,
                       settings::critical_sections,
                       settings::light_critical_sections,
                       settings::heap,
                       settings::hashtables};
  for (const Section& section : catalogue(live)) {
    // The first section of a name is the one read; later ones of that name are ignored.
    const TextSection* node = TextSection::get_child(root, section.name);
    for (const Row& row : section.rows) read_row(node, row);
  }
  // Opt-in settings: read like the catalogue's rows, never written to the default file.
  read_row(TextSection::get_child(root, "FPS_Management"),
           row("iPacingMode", settings::fps_management.iPacingMode));
  // Has to follow the rows, since both limits come from the FPS values just read.
  settings::min_frame_time_ms = min_frame_time_for(settings::fps_management.MaximumFPS);
  settings::max_frame_time_ms = max_frame_time_for(settings::fps_management.MinimumFPS);
}

// load_settings sets settings_root before it calls this.
void read_settings() {
  read_settings_from(settings_root);
}

// False comes back only with only_if_absent, when a file already exists at path; load_settings
// then goes round again and reads that file. Other failures to save end the process.
bool write_default_settings(const char* path, bool only_if_absent) {
  log_message("Creating new .ini file at path %s", path);
  // Fresh structs rather than the live ones, so the file gets the defaults whatever has been read
  // so far.
  settings::Master master;
  settings::FPS_Management fps;
  settings::CriticalSections cs;
  settings::LightCriticalSections lcs;
  settings::Heap heap;
  settings::Hashtables hashtables;
  TextSection root;
  for (const Section& section : catalogue({master, fps, cs, lcs, heap, hashtables})) {
    // The first written row of a section creates it and the later ones find it again, so a section
    // made up only of unwritten rows would not appear in the file.
    for (const Row& row : section.rows)
      if (row.in_default_file) write_row(root.get_or_add_child(section.name), row);
  }
  TextSection* overrides = root.add_child("OverrideList");
  for (const DefaultOverride& entry : default_overrides) {
    // add_child and not get_or_add_child: several entries share the kind "LightCriticalSection",
    // and each needs a node of its own to keep its address and mode together.
    TextSection* node = overrides->add_child(entry.kind);
    char address[16];
    // The cast matches %X, as uintptr_t may be wider than unsigned. With 32 bits the text takes at
    // most 11 characters and the closing NUL.
    std::snprintf(address, sizeof address, " 0x%X", static_cast<unsigned>(entry.address));
    // Written as raw text to stay hexadecimal; set_value would write a signed decimal number.
    node->add_child(entry.address_key)->set_raw_value(address);
    node->add_child("comment")->set_raw_value(entry.comment);
    node->add_child("Mode")->set_value(entry.mode);
  }
  if (only_if_absent) return TextSection::save_new_file(&root, path);
  if (!TextSection::save_file(&root, path)) fatal_error("failed to create new configuration file");
  return true;
}

// Lists the rows of the catalogue table, unwritten ones included. iPacingMode, which
// read_settings_from reads by a row of its own, is not among them.
std::vector<CatalogueRow> catalogue_rows() {
  settings::Master master;
  settings::FPS_Management fps;
  settings::CriticalSections cs;
  settings::LightCriticalSections lcs;
  settings::Heap heap;
  settings::Hashtables hashtables;
  std::vector<CatalogueRow> rows;
  for (const Section& section : catalogue({master, fps, cs, lcs, heap, hashtables})) {
    for (const Row& row : section.rows) {
      if (row.comment) continue;
      // The text the default file holds, without the blank after "=".
      TextSection written;
      // Going through write_row gives exactly the formatting of the default file, and get_value
      // then trims the blank: " 30" becomes "30". The tree is new for each row, so its first child
      // is this row's entry.
      write_row(&written, row);
      // Tests the pointers in the same order as read_row and write_row; a new kind of value needs
      // a branch in all three places.
      const char type = row.boolean ? 'b' : row.integer ? 'i' : 'r';
      // The strings are copied into the result, so nothing in it refers to the local structs or
      // the scratch tree.
      rows.push_back({section.name, row.key, type, written.first_child()->get_value(), row.in_default_file});
    }
  }
  return rows;
}

std::vector<DefaultOverrideEntry> default_override_entries() {
  std::vector<DefaultOverrideEntry> entries;
  // The fields are matched by position, and the two structs hold mode and comment in opposite
  // order. The address stays a number here and the comment keeps its leading blank.
  for (const DefaultOverride& entry : default_overrides)
    entries.push_back({entry.kind, entry.address_key, entry.address, entry.mode, entry.comment});
  return entries;
}

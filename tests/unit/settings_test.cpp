// The settings catalogue: every row read from its own key, defaults for what is missing, number
// conversion, the derived frame-time limits, the default file byte for byte, and load_settings
// (its log lines and files checked in a child process, whose folder and log are its own).
#include "config/settings.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "config/text_section.h"
#include "log/messages.h"
#include "platform/startup.h"
#include "support/child_process.h"

namespace {

// A copy of all the setting groups in one object. A value-initialized Values holds the defaults
// and live() returns the current state, so the same Field getter can read both sides of a
// comparison.
struct Values {
  settings::Master master;
  settings::FPS_Management fps_management;
  settings::CriticalSections critical_sections;
  settings::LightCriticalSections light_critical_sections;
  settings::Heap heap;
  settings::Hashtables hashtables;
};

Values live() {
  // Aggregate initialization goes by position, so this order must match the members of Values.
  return {settings::master,
          settings::fps_management,
          settings::critical_sections,
          settings::light_critical_sections,
          settings::heap,
          settings::hashtables};
}

// Every catalogue row, in file order, with the variable it must land in.
struct Field {
  const char* section;
  const char* key;
  // A double holds a bool, a 32-bit integer and a float exactly, so one getter type serves all
  // rows and results can be compared with EXPECT_EQ.
  double (*get)(const Values&);
  // The kind of a row is told from the first letter of its key, so a boolean setting whose key
  // does not start with b would be given and compared with the wrong values.
  bool is_boolean() const { return key[0] == 'b'; }
};

// The key serves both as the text looked up in the file and as the member name. FIELD(Heap, heap,
// iHeapSize) gives "Heap", "iHeapSize" and a getter for v.heap.iHeapSize. The lambda captures
// nothing, which lets it convert to the plain function pointer in Field.
#define FIELD(section, member, key)                                        \
  Field {                                                                  \
#section, #key, [](const Values& v) -> double { return v.member.key; } \
  }

const Field fields[] = {
    FIELD(Master, master, bManageFPS),
    FIELD(Master, master, bHookCriticalSections),
    FIELD(Master, master, bHookLightCriticalSections),
    FIELD(Master, master, bHookHashtables),
    FIELD(Master, master, bReplaceHeap),
    FIELD(Master, master, bLogToConsole),
    FIELD(Master, master, bFix64Hertz),
    FIELD(Master, master, bFastExit),
    FIELD(Master, master, bFlushLog),
    FIELD(Master, master, iSchedulingResolution),
    FIELD(Master, master, iMainHookPoint),
    FIELD(FPS_Management, fps_management, bAllowSlowMotion),
    FIELD(FPS_Management, fps_management, MaximumFPS),
    FIELD(FPS_Management, fps_management, MinimumFPS),
    FIELD(FPS_Management, fps_management, iSmoothFrames),
    FIELD(FPS_Management, fps_management, iSmoothMode),
    FIELD(FPS_Management, fps_management, iSleepExtra),
    FIELD(FPS_Management, fps_management, bFPSConsoleSPAM),
    FIELD(FPS_Management, fps_management, iSchedulingParanoia),
    FIELD(FPS_Management, fps_management, iHardMaxFrametime),
    FIELD(CriticalSections, critical_sections, bEnableProfiling),
    FIELD(CriticalSections, critical_sections, bEnableMessages),
    FIELD(CriticalSections, critical_sections, bUseOverrides),
    FIELD(CriticalSections, critical_sections, iDefaultMode),
    FIELD(CriticalSections, critical_sections, iDefaultSpin),
    FIELD(CriticalSections, critical_sections, iStutterLevel),
    FIELD(LightCriticalSections, light_critical_sections, bFullHooks),
    FIELD(LightCriticalSections, light_critical_sections, bEnableProfiling),
    FIELD(LightCriticalSections, light_critical_sections, bEnableMessages),
    FIELD(LightCriticalSections, light_critical_sections, bUseOverrides),
    FIELD(LightCriticalSections, light_critical_sections, iDefaultMode),
    FIELD(LightCriticalSections, light_critical_sections, iDefaultSpin),
    FIELD(LightCriticalSections, light_critical_sections, iStutterLevel),
    FIELD(Heap, heap, iHeapAlgorithm),
    FIELD(Heap, heap, bEnableProfiling),
    FIELD(Heap, heap, iHeapSize),
    FIELD(Heap, heap, bEnableMessages),
    FIELD(Heap, heap, iThreadHeap2LargestBlock),
    FIELD(Hashtables, hashtables, bAllowDynamicResizing),
    FIELD(Hashtables, hashtables, bUseOverrides),
    FIELD(Hashtables, hashtables, bEnableProfiling),
    FIELD(Hashtables, hashtables, bEnableMessages),
    FIELD(Hashtables, hashtables, iHashtableResizeScale1),
    FIELD(Hashtables, hashtables, iHashtableResizeScale2),
    FIELD(Hashtables, hashtables, iHashtableResizeDelay),
};

// A settings text with every row present, each given value_of(its field).
template <typename ValueOf>
std::string file_with(ValueOf value_of) {
  std::string text;
  std::string open_section;
  for (const Field& field : fields) {
    // A change of section closes the block before it, except at the first row, where none is open
    // yet. The last block is closed by the return statement.
    if (open_section != field.section) {
      if (!open_section.empty()) text += "}\n";
      open_section = field.section;
      text += open_section + " = {\n";
    }
    text += std::string("\t") + field.key + " = " + value_of(field) + "\n";
  }
  return text + "}\n";
}

void read_text(const std::string& text) {
  // The tree is released when this function returns, so the values have to be copied into the
  // settings during the read.
  const auto root = TextSection::parse_text(text);
  read_settings_from(root.get());
}

// Moves every setting away from its default, so that a read that leaves a row alone shows.
void poison_settings() {
  // Booleans become true and other rows 7. A boolean that already defaults to true, as bManageFPS
  // does, would not move that way, so the two assignments below turn such rows off by hand.
  read_text(file_with([](const Field& field) { return field.is_boolean() ? "0x1" : "7"; }));
  settings::master.bManageFPS = false;
  settings::fps_management.bAllowSlowMotion = false;
}

// The exception is matched by key without its section. A key found in several sections, such as
// bUseOverrides, would therefore be excepted in all of them; the keys passed by the tests here
// occur once.
void expect_defaults_except(const char* key = nullptr, double value = 0) {
  const Values defaults{};
  const Values now = live();
  for (const Field& field : fields) {
    SCOPED_TRACE(std::string(field.section) + "." + field.key);
    const bool is_exception = key && std::string(field.key) == key;
    EXPECT_EQ(field.get(now), is_exception ? value : field.get(defaults));
  }
}

// The lock is set up once per process, while the tests that need it may run alone or in any order,
// so each of them calls this first.
void ensure_message_lock() {
  static bool initialized = false;
  if (!initialized) initialize_message_lock();
  initialized = true;
}

std::string fixture() {
  return read_file(source_dir() + "\\tests\\unit\\fixtures\\Vorlane.ini");
}

// Lets the expected log texts be written with plain \n line ends.
std::string without_carriage_returns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// One row at a time is given 7 and the rest 0. If a row were read from another row's key, the 7
// would be missing where it is expected or turn up where 0 is.
TEST(SettingsRead, EveryRowReadsItsOwnKey) {
  for (const Field& target : fields) {
    SCOPED_TRACE(std::string(target.section) + "." + target.key);
    // Rows are compared by address, not by key, because keys such as bEnableProfiling appear in
    // several sections.
    read_text(file_with([&](const Field& field) { return &field == &target ? "7" : "0"; }));
    const Values now = live();
    for (const Field& field : fields) {
      // A boolean turns the text 7 into true, which its getter returns as 1.
      const double expected = &field != &target ? 0 : field.is_boolean() ? 1 : 7;
      EXPECT_EQ(field.get(now), expected) << field.section << "." << field.key;
    }
  }
}

TEST(SettingsRead, MissingRowsTakeTheirDefaults) {
  const struct {
    const char* title;
    const char* text;  // none: no tree at all
    const char* changed_key;
    double changed_value;
  } cases[] = {
      {"no tree", nullptr, nullptr, 0},
      {"an empty file", "", nullptr, 0},
      {"only Master with bLogToConsole = 1", "Master = {\n\tbLogToConsole = 1\n}\n", "bLogToConsole", 1},
      {"a second Master section is never read",
       "Master = {\n\tbReplaceHeap = 0\n}\nMaster = {\n\tbReplaceHeap = 1\n\tbFastExit = 1\n}\n", nullptr, 0},
      {"keys are looked up in their own section only", "Heap = {\n\tbFastExit = 1\n\tiDefaultSpin = 9\n}\n",
       nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Without this, values left over from the previous case could pass as defaults.
    poison_settings();
    if (c.text) {
      read_text(c.text);
    } else {
      // A null root is valid input and must give the defaults, just like an empty file.
      read_settings_from(nullptr);
    }
    expect_defaults_except(c.changed_key, c.changed_value);
    // The limits are computed from the frame rates and are not rows of the fields table, so
    // expect_defaults_except does not cover them.
    EXPECT_EQ(settings::min_frame_time_ms, 33);
    EXPECT_EQ(settings::max_frame_time_ms, 100);
  }
}

TEST(SettingsRead, IntegersConvertWithTheirBaseFromTheText) {
  constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t min = std::numeric_limits<std::int32_t>::min();
  // The prefix picks the base: 0x is hexadecimal and a leading 0 octal, so 0100 is 64 and 08 stops
  // after the 0. Reading ends at the first character that does not fit, and text without digits
  // gives 0. Values outside the 32-bit range clamp to its ends, so 0xFFFFFFFF becomes the maximum
  // and not -1.
  const struct {
    const char* text;
    std::int32_t number;
  } cases[] = {
      {"0x200", 512},       {"0X1f", 31},
      {"0100", 64},         {"08", 0},
      {"-12", -12},         {"+7", 7},
      {"12abc", 12},        {"2147483647", max},
      {"2147483648", max},  {"99999999999", max},
      {"-2147483649", min}, {"0xFFFFFFFF", max},
      {"-0x80000000", min}, {"", 0},
      {"true", 0},          {"0x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // bManageFPS defaults to true, iDefaultSpin to 500: a present entry wins even without digits.
    read_text(std::string("Master = {\n\tbManageFPS = ") + c.text +
              "\n}\nCriticalSections = {\n\tiDefaultSpin = " + c.text + "\n}\n");
    EXPECT_EQ(settings::critical_sections.iDefaultSpin, c.number);
    // The boolean goes through the same conversion and is true for any nonzero number, negative
    // ones included; the word true has no digits and so reads as false.
    EXPECT_EQ(settings::master.bManageFPS, c.number != 0);
  }
}

TEST(SettingsRead, FrameRatesConvertAsDecimalNumbers) {
  const struct {
    const char* text;
    float value;
  } cases[] = {{"60", 60},       {"60.", 60}, {"14.5", 14.5f}, {"1e2", 100},
               {"2.5fps", 2.5f}, {"", 0},     {"fast", 0},     {"-3", -3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    read_text(std::string("FPS_Management = {\n\tMaximumFPS = ") + c.text + "\n\tMinimumFPS = " + c.text +
              "\n}\n");
    EXPECT_EQ(settings::fps_management.MaximumFPS, c.value);
    EXPECT_EQ(settings::fps_management.MinimumFPS, c.value);
  }
  read_text("FPS_Management = {\n\tMaximumFPS = 60\n\tMinimumFPS = 15\n}\n");
  EXPECT_EQ(settings::min_frame_time_ms, 16);
  EXPECT_EQ(settings::max_frame_time_ms, 67);
}

TEST(FrameTimeLimits, FollowFromTheFrameRates) {
  // The time is 1000 / fps in milliseconds, rounded down for the minimum and up for the maximum,
  // so 30 gives 33 and 34 while 8 gives 125 for both. Very high rates are held at 1: 5000 would be
  // 0.2 ms. Zero, negative and NaN rates, and 0.5, give 0 for both.
  const struct {
    float fps;
    std::int32_t min_frame_time;  // from MaximumFPS = fps
    std::int32_t max_frame_time;  // from MinimumFPS = fps
  } cases[] = {
      {60, 16, 17},
      {0.5f, 0, 0},
      {1000, 1, 1},
      {5000, 1, 1},
      {15, 66, 67},
      {0, 0, 0},
      {30, 33, 34},
      {144, 6, 7},
      {1, 1000, 1000},
      {8, 125, 125},
      {999.5f, 1, 2},
      {-5, 0, 0},
      {std::numeric_limits<float>::infinity(), 1, 1},
      {std::numeric_limits<float>::quiet_NaN(), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    EXPECT_EQ(min_frame_time_for(c.fps), c.min_frame_time);
    EXPECT_EQ(max_frame_time_for(c.fps), c.max_frame_time);
  }
}

TEST(DefaultSettings, FileEqualsTheReferenceByteForByte) {
  ensure_message_lock();
  poison_settings();  // the file holds the defaults, whatever was read before
  const std::string path = scratch_folder() + "\\Vorlane.ini";
  write_default_settings(path.c_str());
  const std::string expected = fixture();
  // If the reference could not be read, an empty output file would otherwise compare equal to it.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(read_file(path), expected);
}

TEST(DefaultSettings, FileReadsBackAsEveryDefault) {
  ensure_message_lock();
  const std::string path = scratch_folder() + "\\Vorlane.ini";
  write_default_settings(path.c_str());
  // Poisoning comes after the write and before the read, so the values checked below must come
  // from reading the file. A row absent from the file would also read as its default; the byte
  // comparison in the test above covers that.
  poison_settings();
  const auto root = TextSection::load_file(path.c_str());
  ASSERT_TRUE(root);
  read_settings_from(root.get());
  expect_defaults_except();
  EXPECT_EQ(settings::min_frame_time_ms, 33);
  EXPECT_EQ(settings::max_frame_time_ms, 100);
  // The override list: kinds in order, each with its address, comment and mode.
  std::string overrides;
  for (const TextSection* entry = root->get_child("OverrideList")->first_child(); entry;
       entry = entry->next_sibling()) {
    // The address must be the first child of an override, since its key, CallerAddress or
    // ObjectAddress, varies and is itself part of the check. Mode is looked up by name and may
    // stand anywhere in the entry.
    const TextSection* address = entry->first_child();
    overrides += entry->get_name() + " " + address->get_name() + "=" + address->get_value() + " " +
                 entry->get_child("Mode")->get_value() + ";";
  }
  // Joining the entries into one text makes a missing, extra or reordered override fail this
  // single comparison.
  EXPECT_EQ(overrides,
            "CriticalSection CallerAddress=0x828509 5;LightCriticalSection CallerAddress=0x86D7EA 3;"
            "LightCriticalSection CallerAddress=0x86D94C 3;LightCriticalSection ObjectAddress=0x1079FE0 2;");
}

TEST(LoadSettings, KeepsAValidFileAsTheSettingsTree) {
  ensure_message_lock();
  const std::string folder = scratch_folder();
  const std::string path = folder + "\\Vorlane.ini";
  const std::string content = "Master = {\n\tbFastExit = 1\n}\n";
  ASSERT_TRUE(write_file(path, content));
  load_settings(path.c_str());
  EXPECT_EQ(read_file(path), content);
  // A backup belongs to replacing a file, so a valid one must leave none behind.
  EXPECT_FALSE(file_exists(path + ".bak"));
  ASSERT_NE(settings_root, nullptr);
  EXPECT_NE(settings_root->get_child("Master"), nullptr);
  expect_defaults_except("bFastExit", 1);
  // Later reads use the kept tree, not the file.
  ASSERT_TRUE(write_file(path, "Master = {\n\tbFastExit = 0\n}\n"));
  // read_settings takes no path and works from settings_root, so the 0 just written to disk must
  // not show and bFastExit stays true.
  read_settings();
  EXPECT_TRUE(settings::master.bFastExit);
}

// Run in a child whose working folder is prepared by the test that starts it.
TEST(SettingsInChild, DISABLED_LoadSettingsHere) {
  initialize_message_lock();
  // The relative name resolves in the child's working folder and appears unchanged in the log,
  // which is why the expected log lines carry no folder.
  load_settings("Vorlane.ini");
}
TEST(SettingsInChild, DISABLED_LoadSettingsInMissingFolder) {
  initialize_message_lock();
  load_settings("no such folder\\Vorlane.ini");
}

TEST(LoadSettings, WritesTheDefaultFileWhenNeededAndKeepsTheOldOne) {
  const struct {
    const char* title;
    // Null and an empty string are different cases: with no file there is nothing to back up,
    // while an empty file is still saved as .bak before it is replaced.
    const char* old_file;  // none: no settings file
    bool replaced;
    // The whole expected log, not a part of it; an empty text means that loading a valid file must
    // log nothing.
    const char* log;
  } cases[] = {
      {"a missing file is created", nullptr, true, "Creating new .ini file at path Vorlane.ini\n"},
      {"a file without Master is replaced after a backup", "master = {\n\tbFastExit = 1\n}\nHeap = {\n}\n",
       true,
       "Saved the previous settings file as Vorlane.ini.bak\nCreating new .ini file at path Vorlane.ini\n"},
      {"an empty file is replaced after a backup", "", true,
       "Saved the previous settings file as Vorlane.ini.bak\nCreating new .ini file at path Vorlane.ini\n"},
      {"a file with Master is kept", "Master = {\n\tbFastExit = 1\n}\n", false, ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The running number gives each case a folder of its own, so files left by one case cannot
    // affect the next.
    const std::string folder = scratch_folder("." + std::to_string(index++));
    const std::string ini = folder + "\\Vorlane.ini";
    // A backup is already present in each case: it must be overwritten when the old settings are
    // saved and left alone when they are not.
    ASSERT_TRUE(write_file(ini + ".bak", "an older backup"));
    if (c.old_file) {
      ASSERT_TRUE(write_file(ini, c.old_file));
    }
    const ChildResult child = run_test_in_child("SettingsInChild.DISABLED_LoadSettingsHere", folder);
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.exit_code, 0u);
    EXPECT_EQ(without_carriage_returns(read_file(folder + "\\Vorlane.log")), c.log);
    // A row that is not replaced must have an old_file, because the text is built from that
    // pointer.
    EXPECT_EQ(read_file(ini), c.replaced ? fixture() : c.old_file);
    // The new backup is expected only where a file existed and was replaced. For the missing file
    // and the valid one the older backup must survive.
    EXPECT_EQ(read_file(ini + ".bak"), c.old_file && c.replaced ? c.old_file : "an older backup");
  }
}

TEST(LoadSettings, AMissingFolderEndsTheProcessWithTheSaveError) {
  // The child's working folder itself exists, so the log can still be written there while the
  // settings path below it cannot be opened.
  const std::string folder = scratch_folder();
  const ChildResult child = run_test_in_child("SettingsInChild.DISABLED_LoadSettingsInMissingFolder", folder);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 1u);
  // The creation line is logged before the save is tried, so it precedes the error. No line about
  // a saved backup appears, since there was no old file.
  EXPECT_EQ(without_carriage_returns(read_file(folder + "\\Vorlane.log")),
            "Creating new .ini file at path no such folder\\Vorlane.ini\n"
            "TextSection::save_file: error opening file \"no such folder\\Vorlane.ini\"\n\n");
}

}  // namespace

// The settings catalogue: one process-wide value per row, grouped by section, written once by
// read_settings at load and only read afterwards. Defaults are the values a missing key takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TextSection;

namespace settings {

struct Master {
  bool bManageFPS = true;
  bool bHookCriticalSections = true;
  bool bHookLightCriticalSections = true;
  bool bHookHashtables = true;
  bool bReplaceHeap = false;
  bool bLogToConsole = false;
  bool bFix64Hertz = true;
  bool bFastExit = false;
  bool bFlushLog = true;
  std::int32_t iSchedulingResolution = 1;
  std::int32_t iMainHookPoint = 1;
};

struct FPS_Management {
  bool bAllowSlowMotion = true;
  float MaximumFPS = 30;
  float MinimumFPS = 10;
  std::int32_t iSmoothFrames = 0;
  std::int32_t iSmoothMode = 0;
  std::int32_t iSleepExtra = 2;
  bool bFPSConsoleSPAM = false;
  std::int32_t iSchedulingParanoia = 1;
  std::int32_t iHardMaxFrametime = 200;
  // Opt-in, never written to the default file. 1: the cap is timed on the performance counter
  // from the previous frame's end, so the millisecond clock's truncation adds nothing to it
  // (docs/frame_pacing.md).
  std::int32_t iPacingMode = 0;
  // Opt-in, never written to the default file: the other known threads are kept off one core,
  // 1 always, 2 while the main thread works, 3 as 2 but taken back before the pacing's sleep ends;
  // the main thread above normal priority, 1 while it works, 2 always (docs/frame_pacing.md).
  std::int32_t iMainThreadCore = 0;
  std::int32_t iMainThreadPriority = 0;
};

struct CriticalSections {
  bool bEnableProfiling = false;
  bool bEnableMessages = true;
  bool bUseOverrides = true;
  std::int32_t iDefaultMode = 2;
  std::int32_t iDefaultSpin = 500;
  std::int32_t iStutterLevel = 4;
  // Opt-in, never written to the default file: in mode 10 the main thread spins this many
  // microseconds, then blocks until the lock is left; negative: it spins throughout.
  std::int32_t iMainThreadSpinMicroseconds = -1;
  // Opt-in, never written to the default file: in mode 10 the main thread spins this many
  // microseconds, then yields the processor between its tries; negative: it spins throughout.
  std::int32_t iMainThreadYieldMicroseconds = -1;
};

struct LightCriticalSections {
  bool bFullHooks = false;
  bool bEnableProfiling = false;
  bool bEnableMessages = true;
  bool bUseOverrides = true;
  std::int32_t iDefaultMode = 2;
  std::int32_t iDefaultSpin = 500;
  std::int32_t iStutterLevel = 4;
  // Opt-in, never written to the default file: as CriticalSections' iMainThreadYieldMicroseconds.
  std::int32_t iMainThreadYieldMicroseconds = -1;
};

struct Heap {
  std::int32_t iHeapAlgorithm = 5;
  bool bEnableProfiling = false;
  std::int32_t iHeapSize = 250;
  bool bEnableMessages = false;
  std::int32_t iThreadHeap2LargestBlock = 2048;  // not in the default file
};

struct Hashtables {
  bool bAllowDynamicResizing = false;
  bool bUseOverrides = false;
  bool bEnableProfiling = false;
  bool bEnableMessages = true;
  std::int32_t iHashtableResizeScale1 = 2;
  std::int32_t iHashtableResizeScale2 = 4;
  std::int32_t iHashtableResizeDelay = 20;
};

extern Master master;
extern FPS_Management fps_management;
extern CriticalSections critical_sections;
extern LightCriticalSections light_critical_sections;
extern Heap heap;
extern Hashtables hashtables;

// Derived from MaximumFPS and MinimumFPS by read_settings; 0 means no cap / no ceiling.
extern std::int32_t min_frame_time_ms;
extern std::int32_t max_frame_time_ms;

}  // namespace settings

// A value text as an integer: strtol with base 0 (0x hexadecimal, leading 0 octal), saturated at
// the signed 32-bit ends; no digits read as 0.
std::int32_t setting_integer(const std::string& text);
// A value text as a real: a decimal number with an optional exponent at its start (no hexadecimal,
// infinity or NaN words, which runtimes disagree on); no number reads as 0; beyond the float range
// an infinity of that sign.
float setting_real(const std::string& text);

std::int32_t min_frame_time_for(float maximum_fps);
std::int32_t max_frame_time_for(float minimum_fps);

// Reads every row from root (missing rows take their defaults) and derives the frame-time limits.
void read_settings_from(const TextSection* root);
// The same from settings_root.
void read_settings();
// Builds the default settings tree and saves it at path. With only_if_absent, a file that exists
// at path is left alone and false returned.
bool write_default_settings(const char* path, bool only_if_absent = false);
// Install steps 2 and 3: load the file at ini_path (writing the default file when it is missing or
// has no Master section, keeping a backup of a file that existed), keep it as settings_root, read it.
void load_settings(const char* ini_path);

// The catalogue as data, for the players' guide: every row in file order with its default as the
// default file writes it, and the entries of the default override list.
struct CatalogueRow {
  std::string section;
  std::string key;
  char type;  // 'b' switch, 'i' integer, 'r' decimal number
  std::string default_text;
  bool in_default_file;  // false: read when present, never written
};
std::vector<CatalogueRow> catalogue_rows();

struct DefaultOverrideEntry {
  std::string kind;
  std::string address_key;
  std::uintptr_t address;
  std::int32_t mode;
  std::string comment;
};
std::vector<DefaultOverrideEntry> default_override_entries();

// The log file: one process-wide text file, one line per message, optional flush after every
// write. Holds no lock: callers serialise (see messages.h). Never ends the process itself.
#pragma once

#include <cstdarg>

class DebugLog {
 public:
  static constexpr int file_level = 5;
  static constexpr int echo_level = 3;

  // Truncates the file; falls back to name0..name4 when it cannot be opened; stays closed otherwise.
  static void open(const char* name);
  static void close();
  static void set_auto_flush(bool on);
  static void write_line(const char* text);
  // printf-style: to the file at level <= file_level, echoed to stdout at level <= echo_level.
  static void write_levelled(int level, const char* format, va_list args);
  static void write_levelled(int level, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
};

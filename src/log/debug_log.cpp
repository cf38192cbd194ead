// The log file writer. Opened by static initialisation, closed by static destruction; a process
// ended through TerminateProcess keeps only what was flushed, so those paths flush first.
#include "log/debug_log.h"

#include <share.h>

#include <cstdio>

namespace {

std::FILE* stream = nullptr;
bool auto_flush = true;
char format_buffer[8192];

void flush_if_asked() {
  if (auto_flush) std::fflush(stream);
}

struct LogFileLifetime {
  LogFileLifetime() { DebugLog::open("Vorlane.log"); }
  ~LogFileLifetime() { DebugLog::close(); }
} log_file_lifetime;

}  // namespace

void DebugLog::open(const char* name) {
  // Others may read the log while the game runs, but not write it.
  stream = _fsopen(name, "w", _SH_DENYWR);
  char alternative[1024];
  for (int counter = 0; !stream && counter < 5; ++counter) {
    std::snprintf(alternative, sizeof alternative, "%s%d", name, counter);
    stream = _fsopen(alternative, "w", _SH_DENYWR);
  }
}

void DebugLog::close() {
  if (!stream) return;
  std::fclose(stream);
  stream = nullptr;
}

void DebugLog::set_auto_flush(bool on) {
  auto_flush = on;
}

void DebugLog::write_line(const char* text) {
  if (!stream) return;
  // Write errors are ignored: there is nowhere left to report them.
  std::fputs(text, stream);
  flush_if_asked();
  // Not fputc: Wine's C runtime flushes the stream after each line feed written by fputc (or by
  // fputs of "\n"), which would put every line on disk whatever the flush switch says.
  std::fwrite("\n", 1, 1, stream);
  flush_if_asked();
}

void DebugLog::write_levelled(int level, const char* format, va_list args) {
  if (level > file_level && level > echo_level) return;
  std::vsnprintf(format_buffer, sizeof format_buffer, format, args);
  if (level <= file_level) write_line(format_buffer);
  if (level <= echo_level) std::printf("%s\n", format_buffer);
}

void DebugLog::write_levelled(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_levelled(level, format, args);
  va_end(args);
}

// The results file writer: C stdio in append order, with fflush for the records that must survive
// a TerminateProcess right after them. Formatting of the records is left to their callers.
#include "results.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

std::FILE* results_file = nullptr;

void write_record(const char* format, va_list args) {
  if (!results_file) return;
  std::vfprintf(results_file, format, args);
  std::fputc('\n', results_file);
}

}  // namespace

bool open_results(const std::string& path) {
  results_file = std::fopen(path.c_str(), "w");
  return results_file != nullptr;
}

void record(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_record(format, args);
  va_end(args);
}

void record_flushed(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_record(format, args);
  va_end(args);
  // Result ignored on purpose: a full disk shows as missing records, which is all a reader could learn.
  if (results_file) std::fflush(results_file);
}

void close_results() {
  if (!results_file) return;
  std::fclose(results_file);
  results_file = nullptr;
}

void fail(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "gamehost: %s\n", text);
  if (results_file) {
    std::fprintf(results_file, "failure %s\n", text);
    close_results();
  }
  std::exit(1);
}

std::string as_word(const char* text) {
  if (!text || !*text) return "-";
  std::string word(text);
  for (char& c : word)
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') c = '_';
  return word;
}

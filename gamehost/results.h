// The results file: one record per line, the record name first, words separated by single
// spaces. Records are appended as they happen; the ones that may precede a sudden end of the
// process are written through at once. It holds no knowledge of what a record means.
#pragma once

#include <string>

bool open_results(const std::string& path);
// A record, buffered by the C runtime; it reaches the file with the next flushed record or at close.
void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A record written through to the file before returning, with everything recorded before it.
void record_flushed(const char* format, ...) __attribute__((format(printf, 1, 2)));
void close_results();

// The double cannot go on (a layout error, a broken option file): "failure <text>" goes to the
// results file when it is open and the text to stderr; the process ends with exit code 1.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A word for a record: spaces, tabs and line ends become '_', an empty or null text becomes '-'.
std::string as_word(const char* text);

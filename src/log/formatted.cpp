/*
 * Renders printf arguments into a local stack buffer, then copies the text out as a string.
 */
#include "log/formatted.h"

#include <cstdarg>
#include <cstdio>

std::string formatted(const char* format, ...) {
  char text[message_max_chars + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

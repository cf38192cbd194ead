// The console the plug-in prints on. It models presence (null until the console exists) and
// printing, nothing of the console's commands; the script extender's run_script_line records the
// commands it is given.
#include "console.h"

#include <cstdio>
#include <string>

#include "results.h"

namespace console {
namespace {

struct Console {
  std::uint32_t lines_printed;
};

Console the_console;
int first_frame_with_console = 0;
int frame_index = -1;  // -1: before the first frame
bool exists = true;

}  // namespace

void configure(int first_frame) {
  first_frame_with_console = first_frame;
  exists = first_frame <= 0;
}

void begin_frame(int index) {
  frame_index = index;
  exists = index >= first_frame_with_console;
}

// purpose 0 only asks whether the console exists, 1 asks for it to print: both get the same answer.
void* __cdecl manager(std::uint32_t /*purpose*/) {
  return exists ? &the_console : nullptr;
}

void print(void* target, const char* format, va_list args) {
  char text[8192];
  std::vsnprintf(text, sizeof text, format, args);
  std::string line(text);
  // One record per line: a line end inside the text is kept as a space, a trailing one dropped.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  if (target != &the_console) {
    record("console_wrong_object %d %s", frame_index, line.c_str());
    return;
  }
  ++the_console.lines_printed;
  record("console %d %s", frame_index, line.c_str());
}

}  // namespace console

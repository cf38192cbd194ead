// log_message, console_message and fatal_error for the native build, with the start-up state the
// pure logic reads. Lines reach the console queue as in the plug-in: when bLogToConsole is set.
#include "native_messages.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "config/settings.h"
#include "log/messages.h"
#include "platform/startup.h"

// Formats each message into a bounded text, then keeps it in in-memory lists that one mutex
// guards. A log line goes to the log list and, by setting, to the console queue as well; a console
// message goes to the queue alone. Tests drain either list through its take function. A fatal
// message enters neither list and travels in the exception.
TextSection* settings_root = nullptr;

namespace {

// Recursive, so a thread that holds it through enter_message_lock can still log or take lines
// without blocking itself.
std::recursive_mutex message_mutex;
std::vector<std::string> log_lines;
std::vector<std::string> console_queue;

std::string format_text(const char* format, std::va_list arguments) {
  // The extra char is for the terminator; vsnprintf cuts longer text at message_max_chars.
  char text[message_max_chars + 1];
  std::vsnprintf(text, sizeof text, format, arguments);
  return text;
}

}  // namespace

std::vector<std::string> take_native_log() {
  std::lock_guard<std::recursive_mutex> hold(message_mutex);
  std::vector<std::string> taken;
  taken.swap(log_lines);
  return taken;
}

void initialize_message_lock() {}

void log_message(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  const std::string text = format_text(format, arguments);
  va_end(arguments);
  std::lock_guard<std::recursive_mutex> hold(message_mutex);
  log_lines.push_back(text);
  // A full queue drops the line from the console only; the log list already has it.
  if (settings::master.bLogToConsole && console_queue.size() < console_queue_limit)
    console_queue.push_back(text);
}

void console_message(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  const std::string text = format_text(format, arguments);
  va_end(arguments);
  std::lock_guard<std::recursive_mutex> hold(message_mutex);
  if (console_queue.size() < console_queue_limit) console_queue.push_back(text);
}

void fatal_error(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  const std::string text = format_text(format, arguments);
  va_end(arguments);
  throw FatalStop{text};
}

std::vector<std::string> take_console_queue() {
  std::lock_guard<std::recursive_mutex> hold(message_mutex);
  std::vector<std::string> taken;
  taken.swap(console_queue);
  return taken;
}

void flush_console_queue() {}
void enter_message_lock() {
  message_mutex.lock();
}
void leave_message_lock() {
  message_mutex.unlock();
}

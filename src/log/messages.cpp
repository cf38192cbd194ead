// Message routing: log file writes and the console queue, both under message_lock, a plain
// Win32 critical section reached through Vorlane's own imports (never the game's slots).
#include "log/messages.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <new>

#include "config/settings.h"
#include "log/debug_log.h"
#include "platform/host.h"

namespace {

CRITICAL_SECTION message_lock;
std::vector<std::string> console_queue;  // guarded by message_lock; never more than console_queue_limit
std::atomic<bool> queue_drop_noted{false};

struct FormattedMessage {
  char text[4096];
  FormattedMessage(const char* format, va_list args) {
    std::vsnprintf(text, message_max_chars + 1, format, args);
  }
};

// A line that finds no memory stays in the log file only; the file says so once (not the queue:
// it has just run out).
void queue_locked(const char* text) {
  if (console_queue.size() >= console_queue_limit) return;
  try {
    console_queue.emplace_back(text);
  } catch (const std::bad_alloc&) {
    if (first_time(queue_drop_noted))
      DebugLog::write_line("console queue: out of memory, lines left off the console");
  }
}

void print_on_console(void* console, const char* format, ...) {
  va_list args;
  va_start(args, format);
  reinterpret_cast<host::ConsolePrintFn>(host::code::console_print)(console, format, args);
  va_end(args);
}

}  // namespace

void initialize_message_lock() {
  InitializeCriticalSectionAndSpinCount(&message_lock, 1500);
}
void enter_message_lock() {
  EnterCriticalSection(&message_lock);
}
void leave_message_lock() {
  LeaveCriticalSection(&message_lock);
}

void log_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormattedMessage message(format, args);
  va_end(args);
  enter_message_lock();
  DebugLog::write_line(message.text);
  if (settings::master.bLogToConsole) queue_locked(message.text);
  leave_message_lock();
}

void console_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormattedMessage message(format, args);
  va_end(args);
  enter_message_lock();
  queue_locked(message.text);
  leave_message_lock();
}

void fatal_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormattedMessage message(format, args);
  va_end(args);
  DebugLog::set_auto_flush(true);
  // Without message_lock: the thread that holds it may be the one that cannot go on.
  DebugLog::write_line(message.text);
  TerminateProcess(GetCurrentProcess(), fatal_exit_code);
  for (;;) Sleep(INFINITE);  // TerminateProcess of the own process does not return
}

std::vector<std::string> take_console_queue() {
  std::vector<std::string> taken;
  enter_message_lock();
  taken.swap(console_queue);
  leave_message_lock();
  return taken;
}

void flush_console_queue() {
  const std::vector<std::string> taken = take_console_queue();
  if (taken.empty() || !settings::master.bLogToConsole) return;
  const auto console_manager = reinterpret_cast<host::ConsoleManagerFn>(host::code::console_manager);
  if (!console_manager(0)) return;
  for (const std::string& line : taken) {
    if (void* console = console_manager(1)) print_on_console(console, "%s", line.c_str());
  }
}

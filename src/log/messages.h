// The three ways any part of Vorlane reports: log_message (log file, and the console queue when
// bLogToConsole is set), console_message (console queue only) and fatal_error (log, then the
// process ends). Console lines are queued here and shown on the main thread by flush_console_queue.
#pragma once

#include <atomic>
#include <string>
#include <vector>

// printf checking with the runtime's formats: gnu_printf under mingw, printf in the native build.
#ifdef __MINGW32__
#define VORLANE_PRINTF(format_index, first_argument) \
  __attribute__((format(gnu_printf, format_index, first_argument)))
#else
#define VORLANE_PRINTF(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))
#endif

constexpr int fatal_exit_code = 1;  // every designed fatal stop; a crash under Wine shows as 3
constexpr int console_queue_limit = 100;
constexpr int message_max_chars = 4000;

void initialize_message_lock();  // once, from the query entry, before the first message

void log_message(const char* format, ...) VORLANE_PRINTF(1, 2);
void console_message(const char* format, ...) VORLANE_PRINTF(1, 2);
[[noreturn]] void fatal_error(const char* format, ...) VORLANE_PRINTF(1, 2);

// True only for the first call with this flag: a condition that may come back at every operation
// (an allocation that failed) is logged once. relaxed: nothing is published through the flag.
inline bool first_time(std::atomic<bool>& noted) {
  return !noted.exchange(true, std::memory_order_relaxed);
}

// Empties the queue and returns what it held, in arrival order.
std::vector<std::string> take_console_queue();
// Main thread only, once per frame after initialize2: prints the queue on the game console.
void flush_console_queue();

// Entering and leaving the lock that serialises log writes and the queue (recursive).
void enter_message_lock();
void leave_message_lock();

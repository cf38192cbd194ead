// The message operations: the 4000-character cut, the console queue bound and order, and
// fatal_error's last line and exit code, observed in child processes where the process ends.
#include "log/messages.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "config/settings.h"
#include "support/child_process.h"

namespace {

struct LogToConsole {
  bool saved = settings::master.bLogToConsole;
  explicit LogToConsole(bool on) { settings::master.bLogToConsole = on; }
  ~LogToConsole() { settings::master.bLogToConsole = saved; }
};

}  // namespace

TEST(ConsoleQueue, KeepsTheFirstHundredOfHundredAndFiftyInArrivalOrder) {
  LogToConsole on(true);
  take_console_queue();
  for (int i = 0; i < 150; ++i) log_message("message %d", i);
  const std::vector<std::string> queued = take_console_queue();
  ASSERT_EQ(queued.size(), 100u);
  EXPECT_EQ(queued.front(), "message 0");
  EXPECT_EQ(queued.back(), "message 99");
  EXPECT_TRUE(take_console_queue().empty());
}

TEST(ConsoleQueue, LogMessageQueuesOnlyWithLogToConsoleButConsoleMessageAlways) {
  LogToConsole off(false);
  take_console_queue();
  log_message("to the log only");
  console_message("report %d", 1);
  EXPECT_EQ(take_console_queue(), std::vector<std::string>{"report 1"});
}

// Child bodies: run only by the tests below, in a folder of their own.
TEST(MessagesChild, DISABLED_LongAndMultiLineMessages) {
  log_message("%s", std::string(5000, 'x').c_str());
  log_message("first\nsecond");
  log_message("literal %s", "%s and %d");
}

TEST(MessagesChild, DISABLED_FatalFromWorkerWhileMainHoldsTheLock) {
  enter_message_lock();
  HANDLE worker = CreateThread(
      nullptr, 0, [](void*) WINAPI -> DWORD { fatal_error("worker gave up at %d", 42); }, nullptr, 0,
      nullptr);
  WaitForSingleObject(worker, 20000);
  leave_message_lock();  // not reached when the worker ended the process
}

TEST(Messages, LongMessageIsCutTo4000AndLineFeedsBecomeLineEnds) {
  const std::string folder = scratch_folder();
  const ChildResult child = run_test_in_child("MessagesChild.DISABLED_LongAndMultiLineMessages", folder);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 0u);
  const std::string log = read_file(folder + "\\Vorlane.log");
  EXPECT_EQ(log, std::string(4000, 'x') + "\r\nfirst\r\nsecond\r\nliteral %s and %d\r\n");
}

TEST(Messages, FatalErrorFromAWorkerStillWritesItsLineAndEndsWithCode1) {
  const std::string folder = scratch_folder();
  const ChildResult child =
      run_test_in_child("MessagesChild.DISABLED_FatalFromWorkerWhileMainHoldsTheLock", folder);
  ASSERT_TRUE(child.started);
  EXPECT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_code, static_cast<unsigned>(fatal_exit_code));
  EXPECT_EQ(last_line_of(folder + "\\Vorlane.log"), "worker gave up at 42");
}

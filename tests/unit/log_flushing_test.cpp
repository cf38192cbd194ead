// Flushing of the log: initialize2 switches it to bFlushLog, and with it off fatal_error still gets
// its line into the file. Each case ends its child process with TerminateProcess, as the game's
// own end without unload does, so the file holds only what was flushed.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "config/settings.h"
#include "log/debug_log.h"
#include "log/messages.h"
#include "patch/main_hook.h"
#include "support/child_process.h"

namespace {

void end_without_unload() {
  TerminateProcess(GetCurrentProcess(), 0);
  for (;;) Sleep(INFINITE);
}

void initialize2_then_log(bool flush_log) {
  settings::master.bFlushLog = flush_log;
  log_message("before initialize2");
  initialize2();
  log_message("after initialize2");
  end_without_unload();
}

// Child bodies: run only by the tests below, each in a folder of its own.
TEST(LogFlushingChild, DISABLED_Initialize2WithFlushLog) {
  initialize2_then_log(true);
}

TEST(LogFlushingChild, DISABLED_Initialize2WithoutFlushLog) {
  initialize2_then_log(false);
}

TEST(LogFlushingChild, DISABLED_FatalErrorWithFlushingOff) {
  DebugLog::set_auto_flush(false);
  log_message("written while flushing is off");
  fatal_error("cannot go on (%d)", 7);
}

std::string child_log(const std::string& test, unsigned expected_exit_code) {
  const std::string folder = scratch_folder();
  const ChildResult child = run_test_in_child("LogFlushingChild.DISABLED_" + test, folder);
  EXPECT_TRUE(child.started);
  EXPECT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_code, expected_exit_code);
  return read_file(folder + "\\Vorlane.log");
}

}  // namespace

TEST(LogFlushing, Initialize2WithFlushLogKeepsEveryLineOnDisk) {
  const std::string log = child_log("Initialize2WithFlushLog", 0);
  EXPECT_NE(log.find("before initialize2\r\ninitialize2() running in thread "), std::string::npos) << log;
  EXPECT_NE(log.find("\r\nafter initialize2\r\n"), std::string::npos) << log;
}

TEST(LogFlushing, Initialize2WithoutFlushLogLeavesLaterLinesInTheBuffer) {
  EXPECT_EQ(child_log("Initialize2WithoutFlushLog", 0), "before initialize2\r\n");
}

TEST(LogFlushing, FatalErrorGetsItsLineAndTheBufferedOnesIntoTheFileWithFlushingOff) {
  EXPECT_EQ(child_log("FatalErrorWithFlushingOff", static_cast<unsigned>(fatal_exit_code)),
            "written while flushing is off\r\ncannot go on (7)\r\n");
}

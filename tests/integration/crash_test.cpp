// A game that crashes ends there: its exit code is the fault's, no debugger outlives it holding its
// files, and the next game in the same folder logs to Vorlane.log as if nothing had happened.
#include <gtest/gtest.h>
#include <windows.h>
// windows.h first: the tool help header needs its types.
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "support/game_folder.h"

namespace {

std::vector<std::string> running_programs() {
  std::vector<std::string> names;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return names;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
    names.push_back(entry.szExeFile);
  CloseHandle(snapshot);
  return names;
}

bool nobody_holds(const std::string& path) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

std::string aedebug_value(const char* name) {
  char value[512] = "(missing)";
  DWORD size = sizeof value;
  RegGetValueA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug", name,
               RRF_RT_REG_SZ, nullptr, value, &size);
  return value;
}

}  // namespace

// Wine's default starts "winedbg --auto" for a crashed process, and the debugger inherits the
// process's handles: while it stays, the game's log is held and the next game logs elsewhere.
TEST(Crash, TheWinePrefixStartsNoDebuggerForACrashedProcess) {
  EXPECT_EQ(aedebug_value("Debugger"), "");
  EXPECT_EQ(aedebug_value("Auto"), "1");  // no dialog that asks whether to debug
}

TEST(Crash, ACrashedGameEndsWithItsFaultAndLeavesNothingBehindForTheNextRun) {
  GameFolder game("crash_then_again");
  const GameRun crashed = game.run({"--frames", "5", "--crash"});
  EXPECT_EQ(crashed.process.exit_code, static_cast<unsigned>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_FALSE(crashed.process.timed_out);
  EXPECT_TRUE(crashed.results.has("crash"));
  EXPECT_TRUE(crashed.log_has("CallPerf stuff done"));
  for (const std::string& program : running_programs()) EXPECT_NE(program, "winedbg.exe");
  EXPECT_TRUE(nobody_holds(game.path() + "\\Vorlane.log"));

  const GameRun next = game.run({"--frames", "5"});
  EXPECT_EQ(next.process.exit_code, 0u);
  EXPECT_TRUE(next.load_ended_with_callperf());
  EXPECT_FALSE(file_exists(game.path() + "\\Vorlane.log0"));
}

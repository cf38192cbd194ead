/*
 * Starts child programs for the tests and handles the files around them. A run quotes the
 * arguments into one command line, waits up to a deadline, kills a child that overstays and hands
 * back its exit code. Re-running a single test takes the same path with this program's own exe.
 * The directory helpers cut paths at backslashes, so they need Windows paths.
 */
#include "support/child_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::string quote(const std::string& argument) {
  // An empty argument needs quotes too, or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// A test whose time grows with the machine's load is given a longer deadline by ctest, and its
// children a deadline just below that one in the environment.
unsigned child_timeout_ms(unsigned asked_ms) {
  char text[16];
  const DWORD length = GetEnvironmentVariableA("VORLANE_CHILD_TIMEOUT_MS", text, sizeof text);
  // Zero means unset or empty; a length of the buffer size or more means the value did not fit.
  // Either way the caller's deadline stands.
  if (length == 0 || length >= sizeof text) return asked_ms;
  const unsigned long given = std::strtoul(text, nullptr, 10);
  // The environment can only lengthen a deadline: 90000 given for 60000 asked yields 90000, while
  // 30000 or text that is no number leaves 60000.
  return given > asked_ms ? static_cast<unsigned>(given) : asked_ms;
}

}  // namespace

ChildResult run_child(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& folder, unsigned timeout_ms) {
  std::string command_line = quote(program);
  for (const std::string& argument : arguments) command_line += " " + quote(argument);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ChildResult result;
  if (!CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.c_str(), &startup, &process))
    return result;
  result.started = true;
  if (WaitForSingleObject(process.hProcess, child_timeout_ms(timeout_ms)) == WAIT_TIMEOUT) {
    result.timed_out = true;
    TerminateProcess(process.hProcess, 99);
    // Termination completes asynchronously, so without this wait the exit code could still read as
    // running and the child could still hold its files open.
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  result.exit_code = code;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}

std::string to_windows_path(const std::string& unix_path) {
  std::string path = unix_path;
  for (char& c : path)
    if (c == '/') c = '\\';
  // Only a path that starts at the root gets a drive: /a/b becomes Z:\a\b, while C:/a becomes
  // C:\a.
  return path.rfind("\\", 0) == 0 ? "Z:" + path : path;
}

std::string build_dir() {
  return to_windows_path(VORLANE_BUILD_DIR);
}
std::string source_dir() {
  return to_windows_path(VORLANE_SOURCE_DIR);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool file_exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void make_directories(const std::string& path) {
  // The search starts at 3 to pass the drive's root: for Z:\a\b the loop creates Z:\a, and the
  // line after it creates the whole path. A level that already exists just makes its call fail,
  // which is ignored.
  for (std::size_t at = path.find('\\', 3); at != std::string::npos; at = path.find('\\', at + 1))
    CreateDirectoryA(path.substr(0, at).c_str(), nullptr);
  CreateDirectoryA(path.c_str(), nullptr);
}

void remove_tree(const std::string& path) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      // Without this skip the recursion would enter the folder itself and its parent.
      if (name == "." || name == "..") continue;
      const std::string child = path + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        remove_tree(child);
      } else {
        // DeleteFileA refuses a read-only file, so the attribute is cleared first.
        SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(child.c_str());
      }
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  // Only an empty folder can be removed, so this comes after the loop and after the search handle
  // is closed.
  RemoveDirectoryA(path.c_str());
}

std::string own_program() {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, sizeof path);
  return path;
}

ChildResult run_test_in_child(const std::string& test_full_name, const std::string& folder) {
  make_directories(folder);
  return run_child(own_program(), {"--gtest_filter=" + test_full_name, "--gtest_also_run_disabled_tests"},
                   folder);
}

std::string last_line_of(const std::string& path) {
  const std::vector<std::string> lines = split_lines(read_file(path));
  for (auto line = lines.rbegin(); line != lines.rend(); ++line)
    if (!line->empty()) return *line;
  return {};
}

std::string scratch_folder(const std::string& suffix) {
  // This is null while no test runs, so the function can be called only from inside a test.
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  char cwd[MAX_PATH];
  GetCurrentDirectoryA(sizeof cwd, cwd);
  std::string name = std::string(test->test_suite_name()) + "." + test->name() + suffix;
  for (char& c : name)
    if (c == '/') c = '_';  // parameterised tests: "Table/Suite.Test/3"
  const std::string folder = std::string(cwd) + "\\" + name;
  remove_tree(folder);
  make_directories(folder);
  return folder;
}

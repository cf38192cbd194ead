// Runs a Windows program as a child process in a chosen folder and waits for it, for tests that
// observe a whole process: its exit code, and the files it leaves behind.
#pragma once

#include <string>
#include <vector>

struct ChildResult {
  bool started = false;
  bool timed_out = false;
  unsigned exit_code = 0;
};

// program and folder are Windows paths; arguments are quoted as needed.
ChildResult run_child(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& folder, unsigned timeout_ms = 60000);

// The build folder and the source folder as Windows paths (Wine maps / to drive Z:).
std::string build_dir();
std::string source_dir();
std::string to_windows_path(const std::string& unix_path);

std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& content);
std::vector<std::string> split_lines(const std::string& text);  // drops the \r of \r\n
bool file_exists(const std::string& path);
void make_directories(const std::string& path);
void remove_tree(const std::string& path);
// An empty folder of its own under the working directory, named after the running test.
std::string scratch_folder(const std::string& suffix = "");
// This test program's own path, for tests that re-run it as a child.
std::string own_program();

// Runs one test of this program (usually a DISABLED_ one that does the fatal work) in a child
// process whose current folder is folder, so that its Vorlane.log lands there.
ChildResult run_test_in_child(const std::string& test_full_name, const std::string& folder);
// The last non-empty line of a text file, without its line end; empty when there is none.
std::string last_line_of(const std::string& path);

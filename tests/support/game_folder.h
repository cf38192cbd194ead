// A fresh game folder for one integration test: the game double's exe, the plug-in under
// Data\fose\plugins\, optionally a settings file; runs the double there and reads what it left.
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"

// The double's results file: one record per line, the record name first.
struct Results {
  std::vector<std::vector<std::string>> records;

  std::vector<std::vector<std::string>> all(const std::string& name) const;
  // The words after the name of the first record with that name; empty when there is none.
  std::vector<std::string> first(const std::string& name) const;
  bool has(const std::string& name) const { return !all(name).empty(); }
  // A record with that name whose first word is word.
  bool has(const std::string& name, const std::string& word) const;
  // "slot GetTickCount replaced" -> value("slot", "GetTickCount") == "replaced"
  std::string value(const std::string& name, const std::string& key) const;
  // The text after "console <frame> " of each console record, with the frame index.
  struct ConsoleLine {
    int frame;
    std::string text;
  };
  std::vector<ConsoleLine> console_lines() const;
  bool console_has(const std::string& text) const;
  std::string raw;
};

struct Frame {
  int index;
  double interval_ms, game_ms, own_ms, work_ms;
  double polled_at_ms;  // the counter at the poll's return
  double device_ms;     // of the poll, the system mouse's own; -1 unless the run has --time-device
};

struct GameRun {
  ChildResult process;
  Results results;
  std::vector<std::string> log;  // Vorlane.log, one entry per line
  std::vector<Frame> frames() const;
  // The frames after the first two, which settle the loop and the plug-in's first measurement.
  std::vector<Frame> paced_frames() const;
  bool log_has(const std::string& line) const;
  bool log_has_line_starting(const std::string& start) const;
  // The lines after the first one equal to line; empty also when there is none.
  std::vector<std::string> log_after(const std::string& line) const;
  // The load entry's last line is "CallPerf stuff done"; what follows may only come from the game's
  // own locks made after the load (the renderer's, whose default override is logged).
  bool load_ended_with_callperf() const;
};

double median_interval(const std::vector<Frame>& frames);

class GameFolder {
 public:
  explicit GameFolder(const std::string& name, bool with_plugin = true);
  const std::string& path() const { return path_; }
  std::string plugin_folder() const { return path_ + "\\Data\\fose\\plugins"; }
  std::string ini_path() const { return plugin_folder() + "\\Vorlane.ini"; }
  // Writes the settings file byte for byte as given.
  void write_ini(const std::string& content) const;
  std::string read_ini() const { return read_file(ini_path()); }
  GameRun run(const std::vector<std::string>& options = {}, unsigned timeout_ms = 60000) const;
  std::vector<std::string> lines_of(const std::string& file_name) const;

 private:
  std::string path_;
};

// The settings file a player would write: lines joined with CRLF.
std::string ini_text(const std::vector<std::string>& lines);

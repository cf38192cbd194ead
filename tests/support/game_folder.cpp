/*
 * Builds a folder for the game double, runs the double there and turns the files it leaves into
 * data that tests can query. The constructor empties and refills the folder, so settings have to
 * be written after it and before run(). run() starts the child, then loads results.txt and
 * Vorlane.log into a GameRun. The queries keep no state: they scan the stored text or records
 * again on each call, and numbers stay text until a query converts them.
 */
#include "support/game_folder.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

std::vector<std::vector<std::string>> Results::all(const std::string& name) const {
  std::vector<std::vector<std::string>> found;
  // A record holding only its name yields an empty word list, so has(name) is true for it while
  // first(name) is empty.
  for (const auto& record : records)
    if (!record.empty() && record[0] == name) found.emplace_back(record.begin() + 1, record.end());
  return found;
}

std::vector<std::string> Results::first(const std::string& name) const {
  const auto found = all(name);
  return found.empty() ? std::vector<std::string>{} : found.front();
}

bool Results::has(const std::string& name, const std::string& word) const {
  for (const auto& words : all(name))
    if (!words.empty() && words[0] == word) return true;
  return false;
}

std::string Results::value(const std::string& name, const std::string& key) const {
  for (const auto& words : all(name))
    if (words.size() >= 2 && words[0] == key) return words[1];
  return {};
}

std::vector<Results::ConsoleLine> Results::console_lines() const {
  std::vector<ConsoleLine> lines;
  // Works from the raw text because splitting into records loses the spacing inside a message.
  for (const std::string& line : split_lines(raw)) {
    if (line.rfind("console ", 0) != 0) continue;
    // The prefix is 8 characters long, so "console 12 a b" has its next space at 10, giving frame
    // 12 and text "a b".
    const std::size_t space = line.find(' ', 8);
    if (space == std::string::npos) continue;
    lines.push_back({std::atoi(line.substr(8, space - 8).c_str()), line.substr(space + 1)});
  }
  return lines;
}

bool Results::console_has(const std::string& text) const {
  const std::vector<ConsoleLine> lines = console_lines();
  return std::any_of(lines.begin(), lines.end(), [&](const ConsoleLine& line) { return line.text == text; });
}

std::vector<Frame> GameRun::frames() const {
  std::vector<Frame> frames;
  for (const auto& words : results.all("frame")) {
    // Index 10 is the highest one read below, and the record name is already stripped.
    if (words.size() < 11) continue;
    const double device_ms = words[10] == "-" ? -1 : std::atof(words[10].c_str());
    frames.push_back({std::atoi(words[0].c_str()), std::atof(words[1].c_str()), std::atof(words[2].c_str()),
                      std::atof(words[3].c_str()), std::atof(words[4].c_str()), std::atof(words[8].c_str()),
                      device_ms});
  }
  return frames;
}

std::vector<Frame> GameRun::paced_frames() const {
  std::vector<Frame> paced = frames();
  // The min keeps the erase in range: a run with one frame gives an empty list.
  paced.erase(paced.begin(), paced.begin() + std::min<std::size_t>(2, paced.size()));
  return paced;
}

bool GameRun::log_has(const std::string& line) const {
  return std::find(log.begin(), log.end(), line) != log.end();
}

bool GameRun::log_has_line_starting(const std::string& start) const {
  return std::any_of(log.begin(), log.end(),
                     [&](const std::string& line) { return line.rfind(start, 0) == 0; });
}

std::vector<std::string> GameRun::log_after(const std::string& line) const {
  const auto found = std::find(log.begin(), log.end(), line);
  return found == log.end() ? std::vector<std::string>{} : std::vector<std::string>(found + 1, log.end());
}

bool GameRun::load_ended_with_callperf() const {
  // Needed because log_after() is empty for a missing line too, and all_of over nothing is true.
  if (!log_has("CallPerf stuff done")) return false;
  const std::vector<std::string> after = log_after("CallPerf stuff done");
  return std::all_of(after.begin(), after.end(), [](const std::string& line) {
    return line.rfind("CS 0x", 0) == 0 || line.rfind("initialize2() running in thread ", 0) == 0;
  });
}

double median_interval(const std::vector<Frame>& frames) {
  std::vector<double> intervals;
  for (const Frame& frame : frames) intervals.push_back(frame.interval_ms);
  std::sort(intervals.begin(), intervals.end());
  // With an even count this takes the upper middle: 10, 20, 30, 40 gives 30, not 25.
  return intervals.empty() ? 0 : intervals[intervals.size() / 2];
}

GameFolder::GameFolder(const std::string& name, bool with_plugin)
    : path_(build_dir() + "\\tests\\games\\" + name) {
  // Clears what an earlier folder of the same name left, so old results or logs can't be read as
  // new.
  remove_tree(path_);
  make_directories(plugin_folder());
  CopyFileA((build_dir() + "\\gamehost.exe").c_str(), (path_ + "\\gamehost.exe").c_str(), FALSE);
  if (with_plugin)
    CopyFileA((build_dir() + "\\Vorlane.dll").c_str(), (plugin_folder() + "\\Vorlane.dll").c_str(), FALSE);
}

void GameFolder::write_ini(const std::string& content) const {
  write_file(ini_path(), content);
}

std::vector<std::string> GameFolder::lines_of(const std::string& file_name) const {
  return split_lines(read_file(path_ + "\\" + file_name));
}

GameRun GameFolder::run(const std::vector<std::string>& options, unsigned timeout_ms) const {
  GameRun run;
  run.process = run_child(path_ + "\\gamehost.exe", options, path_, timeout_ms);
  run.results.raw = read_file(path_ + "\\results.txt");
  for (const std::string& line : split_lines(run.results.raw)) {
    std::istringstream words(line);
    std::vector<std::string> record;
    // Extraction splits on any run of whitespace, so a blank line gives no words and is not
    // stored.
    for (std::string word; words >> word;) record.push_back(word);
    if (!record.empty()) run.results.records.push_back(record);
  }
  run.log = lines_of("Vorlane.log");
  return run;
}

std::string ini_text(const std::vector<std::string>& lines) {
  std::string text;
  // The last line gets its CRLF too, and an empty list gives empty text.
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The settings file as a player meets it: created when missing, read when partial, replaced
// (with a backup) when it has no Master section, and fatal but untouched when it cannot be parsed.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/game_folder.h"

namespace {

std::string default_ini() {
  return read_file(source_dir() + "\\tests\\unit\\fixtures\\Vorlane.ini");
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string nested_sections(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "S" + std::to_string(i) + " = {\r\n";
  for (int i = 0; i < depth; ++i) text += "}\r\n";
  return "Master = {\r\n}\r\n" + text;
}

struct BadFile {
  const char* name;
  std::string content;
  std::string log_tail;  // how the log ends, line ends as on disk
};

const BadFile bad_files[] = {
    {"empty_name", "Master = {\r\n= 1\r\n}\r\n", "TextSection::_parse_line: not a valid line\r\n"},
    {"too_deep", nested_sections(31), "TextSection::_parse_value: max_level exceeded\r\n"},
    {"unclosed", "Master = {\r\n\tbManageFPS = 1\r\n",
     "TextSection: parse failed\r\n({Master = {\r\n\tbManageFPS = 1\r\n}\r\n)\r\n\r\n"},
};

class UnparsableSettings : public ::testing::TestWithParam<int> {};

}  // namespace

TEST(SettingsFile, AMissingFileIsCreatedWithEveryDefault) {
  GameFolder game("ini_missing");
  const GameRun run = game.run({"--frames", "0"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_TRUE(run.log_has("Creating new .ini file at path " + game.ini_path()));
  EXPECT_EQ(game.read_ini(), default_ini());
  EXPECT_FALSE(file_exists(game.ini_path() + ".bak"));
  EXPECT_EQ(run.log.back(), "CallPerf stuff done");
}

TEST(SettingsFile, APartialFileKeepsItsContentAndTheRestTakesDefaults) {
  GameFolder game("ini_partial");
  const std::string ini = ini_text({"Master = {", "\tbLogToConsole = 1", "}"});
  game.write_ini(ini);
  const GameRun run = game.run({"--frames", "40"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(game.read_ini(), ini);
  // Messages reach the console, and the other rows are at their defaults: the main hook is the
  // mouse, and frames are capped at 30 per second (the game's time is Vorlane's own measure).
  EXPECT_TRUE(run.results.console_has("CallPerf stuff done"));
  EXPECT_TRUE(run.log_has("hook point 1: using DX8 mouse code"));
  for (const Frame& frame : run.paced_frames()) EXPECT_GE(frame.game_ms, 33.0) << "frame " << frame.index;
}

TEST(SettingsFile, AFileWithoutMasterIsReplacedAndBackedUp) {
  GameFolder game("ini_without_master");
  const std::string old_ini = ini_text({"FPS_Management = {", "\tMaximumFPS = 60", "}"});
  game.write_ini(old_ini);
  const GameRun run = game.run({"--frames", "0"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(game.read_ini(), default_ini());
  EXPECT_EQ(read_file(game.ini_path() + ".bak"), old_ini);
  EXPECT_TRUE(std::any_of(run.log.begin(), run.log.end(), [&](const std::string& line) {
    return line.find(game.ini_path() + ".bak") != std::string::npos;
  }));
}

TEST(SettingsFile, AFileThatCannotBeBackedUpIsNeverReplaced) {
  GameFolder game("ini_backup_blocked");
  const std::string old_ini = ini_text({"Sections = {", "}"});
  game.write_ini(old_ini);
  make_directories(game.ini_path() + ".bak");  // a folder where the backup file would go
  const GameRun run = game.run({"--frames", "5"});
  EXPECT_EQ(run.process.exit_code, 1u);
  EXPECT_EQ(game.read_ini(), old_ini);
  ASSERT_FALSE(run.log.empty());
  EXPECT_EQ(run.log.back(), "could not save the previous settings file as " + game.ini_path() +
                                ".bak; it was left unchanged");
}

TEST_P(UnparsableSettings, EndTheGameWithTheParserMessageAndLeaveTheFileAsItWas) {
  const BadFile& bad = bad_files[GetParam()];
  GameFolder game(std::string("ini_bad_") + bad.name);
  game.write_ini(bad.content);
  const GameRun run = game.run({"--frames", "5"});
  EXPECT_EQ(run.process.exit_code, 1u);
  EXPECT_TRUE(ends_with(read_file(game.path() + "\\Vorlane.log"), bad.log_tail))
      << read_file(game.path() + "\\Vorlane.log");
  EXPECT_EQ(game.read_ini(), bad.content);
  EXPECT_FALSE(file_exists(game.ini_path() + ".bak"));
  EXPECT_FALSE(run.results.has("frame"));
}

INSTANTIATE_TEST_SUITE_P(Parser, UnparsableSettings, ::testing::Range(0, int(std::size(bad_files))));

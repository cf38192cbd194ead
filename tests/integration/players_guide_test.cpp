// The traps of the settings file that the players' guide describes, run through the plug-in: each
// keeps the game running, reads what the guide says it reads, and logs the very line the guide
// quotes (with the game's folder shown as "...").
#include <gtest/gtest.h>

#include <algorithm>

#include "support/game_folder.h"

namespace {

const std::string master_to_console = ini_text({"Master = {", "\tbLogToConsole = 1", "}"});
// A section after the trap: read, the default lock mode is 1; not read, it stays 2.
const std::string vanilla_locks = ini_text({"CriticalSections = {", "\tiDefaultMode = 1", "}"});

struct Trap {
  const char* name;
  std::string content;
  bool later_section_read;
};

const Trap traps[] = {
    {"byte_order_mark", "\xEF\xBB\xBF" + master_to_console + vanilla_locks, true},
    {"brace_on_the_next_line",
     master_to_console + ini_text({"FPS_Management =", "{", "\tMaximumFPS = 60", "}"}) + vanilla_locks,
     false},
    {"ctrl_z_glued_to_a_name", master_to_console + "\x1A" + vanilla_locks, false},
};

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

class PlayersGuide : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(PlayersGuide, TrapsInTheSettingsFileLogWhatTheGuideQuotes) {
  const Trap& trap = traps[GetParam()];
  GameFolder game(std::string("guide_") + trap.name);
  game.write_ini(trap.content);
  const GameRun run = game.run({"--frames", "3"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(game.read_ini(), trap.content);
  EXPECT_FALSE(file_exists(game.ini_path() + ".bak"));
  EXPECT_TRUE(run.results.console_has("CallPerf stuff done"));  // Master was read
  EXPECT_EQ(run.log_has_line_starting("Critical Sections mode 1 (emulate vanilla)"), trap.later_section_read);

  const auto reader_lines = std::count_if(run.log.begin(), run.log.end(), [](const std::string& line) {
    return line.rfind("TextSection::load_file: ", 0) == 0;
  });
  EXPECT_EQ(reader_lines, 1);
  const auto line = std::find_if(run.log.begin(), run.log.end(), [](const std::string& line) {
    return line.rfind("TextSection::load_file: ", 0) == 0;
  });
  ASSERT_NE(line, run.log.end());
  const std::string quoted = "    " + replaced_all(*line, game.path(), "...") + "\n";
  const std::string guide = read_file(source_dir() + "\\docs\\settings.md");
  EXPECT_NE(guide.find(quoted), std::string::npos) << "docs/settings.md does not quote:\n" << quoted;
}

INSTANTIATE_TEST_SUITE_P(Traps, PlayersGuide, ::testing::Range(0, int(std::size(traps))),
                         [](const ::testing::TestParamInfo<int>& info) { return traps[info.param].name; });

// Where the log goes when Vorlane.log is taken: the numbered fallbacks, and no log at all.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>

#include "support/game_folder.h"

namespace {

// Holds a file open for writing, as another program would, until destroyed.
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& path)
      : handle_(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldOpen() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// The names the log tries, in order.
std::string log_name(int attempt) {
  return attempt == 0 ? "Vorlane.log" : "Vorlane.log" + std::to_string(attempt - 1);
}

}  // namespace

TEST(LogFile, GoesToTheFirstFreeNumberedNameWhileTheNamesBeforeItAreHeld) {
  // Held: Vorlane.log (the log lands in Vorlane.log0, the first fallback); Vorlane.log and
  // Vorlane.log0 (in Vorlane.log1); Vorlane.log to Vorlane.log3 (in the last name there is,
  // Vorlane.log4).
  for (const int held_count : {1, 2, 5}) {
    SCOPED_TRACE(held_count);
    GameFolder game("log_fallback_" + std::to_string(held_count));
    std::vector<std::unique_ptr<HeldOpen>> held;
    for (int attempt = 0; attempt < held_count; ++attempt) {
      held.push_back(std::make_unique<HeldOpen>(game.path() + "\\" + log_name(attempt)));
      ASSERT_TRUE(held.back()->ok());
    }
    const GameRun run = game.run({"--frames", "0"});
    EXPECT_EQ(run.process.exit_code, 0u);
    GameRun fallback;
    fallback.log = game.lines_of(log_name(held_count));
    // The whole log, from the query entry's first line to the load's last.
    ASSERT_FALSE(fallback.log.empty());
    EXPECT_EQ(fallback.log.front().rfind("thead ", 0), 0u) << fallback.log.front();
    EXPECT_TRUE(fallback.log_has("Creating new .ini file at path " + game.ini_path()));
    EXPECT_TRUE(fallback.load_ended_with_callperf());
    held.clear();
    for (int attempt = 0; attempt < held_count; ++attempt)
      EXPECT_TRUE(game.lines_of(log_name(attempt)).empty());
    for (int attempt = held_count + 1; attempt <= 5; ++attempt)
      EXPECT_FALSE(file_exists(game.path() + "\\" + log_name(attempt)));
  }
}

TEST(LogFile, WithEveryNameHeldTheGameStillRuns) {
  GameFolder game("log_unavailable");
  std::vector<std::unique_ptr<HeldOpen>> held;
  held.push_back(std::make_unique<HeldOpen>(game.path() + "\\Vorlane.log"));
  for (int i = 0; i < 5; ++i)
    held.push_back(std::make_unique<HeldOpen>(game.path() + "\\Vorlane.log" + std::to_string(i)));
  const GameRun run = game.run({"--frames", "20"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(run.results.first("load"), std::vector<std::string>{"1"});
  EXPECT_EQ(run.frames().size(), 20u);
  EXPECT_TRUE(run.results.has("end", "0"));
  EXPECT_TRUE(run.log.empty());
  // The settings work as with a log: the default file was made.
  EXPECT_EQ(game.read_ini(), read_file(source_dir() + "\\tests\\unit\\fixtures\\Vorlane.ini"));
}

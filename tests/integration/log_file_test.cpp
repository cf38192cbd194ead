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

}  // namespace

TEST(LogFile, GoesToTheFirstFreeNumberedNameWhileVorlaneLogIsHeld) {
  GameFolder game("log_fallback");
  HeldOpen log(game.path() + "\\Vorlane.log");
  HeldOpen log0(game.path() + "\\Vorlane.log0");
  ASSERT_TRUE(log.ok() && log0.ok());
  const GameRun run = game.run({"--frames", "0"});
  EXPECT_EQ(run.process.exit_code, 0u);
  GameRun fallback;
  fallback.log = game.lines_of("Vorlane.log1");
  EXPECT_TRUE(fallback.load_ended_with_callperf());
  EXPECT_TRUE(game.lines_of("Vorlane.log0").empty());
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
  EXPECT_TRUE(run.log.empty());
}

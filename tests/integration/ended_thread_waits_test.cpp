// Lock wait profiling keeps a thread's records in its own buffer until 32 of them are there (or a
// long wait moves them): a thread that ends with fewer must still have them counted.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/game_folder.h"

namespace {

// The words of lock's line (eight upper-case hex digits) in the last summary; empty when there is none.
std::vector<std::string> summary_words(const GameRun& run, const std::string& lock) {
  std::size_t last = 0;
  for (std::size_t i = 0; i < run.log.size(); ++i)
    if (run.log[i].rfind("Critical Sections summary(PD3): time", 0) == 0) last = i;
  for (std::size_t i = last; i < run.log.size(); ++i) {
    std::istringstream in(run.log[i]);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.size() > 4 && words[1] == "CS" && words[2] == lock) return words;
  }
  return {};
}

}  // namespace

TEST(LockProfiling, TheWaitsOfAThreadThatEndedBeforeItsBufferFilledReachTheSummary) {
  GameFolder game("ended_thread_waits");
  game.write_ini(ini_text({"Master = {", "}", "CriticalSections = {", "\tbEnableProfiling = 1", "}"}));
  const GameRun run = game.run({"--frames", "0", "--ended-thread-waits", "5"});
  ASSERT_EQ(run.process.exit_code, 0u);
  ASSERT_TRUE(run.results.has("ended_thread_waits", "worker_ended"));
  ASSERT_TRUE(run.log_has_line_starting("Critical Sections summary(PD3): time"));
  int locks = 0;
  for (const auto& words : run.results.all("ended_thread_waits")) {
    if (words.at(0) != "lock") continue;
    ++locks;
    const std::vector<std::string> line = summary_words(run, words.at(1));
    ASSERT_FALSE(line.empty()) << "no summary line for lock " << words.at(1);
    EXPECT_EQ(line[0], "dynamic");
    EXPECT_EQ(line[4], "2") << "the ended worker's registration and the main thread's wait, lock "
                            << words.at(1);
  }
  EXPECT_EQ(locks, 5);
  // A thread that never asked for a record is not given one when it ends.
  const std::string idle = run.results.value("ended_thread_waits", "idle_thread");
  ASSERT_FALSE(idle.empty());
  EXPECT_FALSE(run.log_has_line_starting("thead " + idle + " assigned"));
}

// Every feature at once: the soak's settings (tools/soak.ini) in the game double, with game worker
// threads mixing critical sections, light critical sections, heap operations, hashtable lookups and
// timed calls beside the capped frame loop for a short, fixed time, while critical sections, light
// critical sections and threads come and go and the blocks from before the load are freed. Nothing
// may be lost, and the log holds each summary that is due after that time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/game_folder.h"

namespace {

constexpr int soak_seconds = 20;

// The word after key in a record's words; empty when the key is not there.
std::string field(const std::vector<std::string>& words, const std::string& key) {
  const auto at = std::find(words.begin(), words.end(), key);
  return at != words.end() && at + 1 != words.end() ? *(at + 1) : std::string();
}

unsigned long long number(const std::vector<std::string>& words, const std::string& key) {
  const std::string text = field(words, key);
  return text.empty() ? 0 : std::stoull(text);
}

std::size_t lines_starting(const GameRun& run, const std::string& start) {
  return std::count_if(run.log.begin(), run.log.end(),
                       [&](const std::string& line) { return line.rfind(start, 0) == 0; });
}

void expect_every_feature_on(const GameRun& run) {
  EXPECT_TRUE(run.results.has("end", "0"));
  for (const char* line :
       {"Critical Sections profiling enabled", "Critical Sections mode 2 (improve fairness): ",
        "Light Critical Sections: full hooks enabled (profiling enabled)",
        "MemoryHeap Optimization Mode 5: attempting to completely replace the Oblivion heap "
        "manager with my ThreadHeap2",
        "MemoryHeap profiling enabled", "dynamic-size hashtables with profiling",
        "CallPerf::hook_call(0040C110) - slot 0, target 0040C180, soak timed work"})
    EXPECT_TRUE(run.log_has(line)) << line;
  const std::vector<std::string> soak = run.results.first("soak");
  EXPECT_EQ(field(soak, "threads"), "9");
  for (const char* kind : {"cs", "lcs", "heap", "lookups", "calls"})
    EXPECT_GT(number(soak, kind), 0u) << kind;
  // The cap holds the frames to 30 a second however busy the workers keep the machine.
  EXPECT_GE(std::stod(field(run.results.first("soak_frames"), "p50")), 32.0);
  EXPECT_EQ(run.results.first("soak_result"), std::vector<std::string>{"pass"});
}

void expect_every_count_exact(const GameRun& run) {
  const auto locks = run.results.all("soak_lock");
  ASSERT_EQ(locks.size(), 6u);
  for (const auto& lock : locks) {
    ASSERT_EQ(lock.size(), 4u);  // name, expected, actual, verdict
    EXPECT_GT(std::stoull(lock[1]), 0u) << lock[0];
    EXPECT_EQ(lock[1], lock[2]) << lock[0];
    EXPECT_EQ(lock[3], "exact") << lock[0];
  }
}

void expect_every_payload_intact(const GameRun& run) {
  const std::vector<std::string> heap = run.results.first("soak_heap");
  EXPECT_GT(number(heap, "operations"), 0u);
  EXPECT_EQ(field(heap, "corrupt"), "0");
  EXPECT_EQ(field(heap, "misaligned"), "0");
  EXPECT_EQ(field(heap, "failed"), "0");
}

void expect_every_block_from_before_the_load_freed(const GameRun& run) {
  const std::vector<std::string> held = run.results.first("soak_preload");
  EXPECT_GT(number(held, "freed"), 0u);
  EXPECT_GT(number(held, "reallocated"), 0u);
  EXPECT_EQ(number(held, "freed") + number(held, "reallocated"), number(held, "blocks"));
  EXPECT_EQ(field(held, "corrupt"), "0");
}

// Sections made through both creation sites and deleted, light critical sections new to the
// plug-in, and threads past serial 256 (the plug-in numbers threads in the order they first reach
// it), every count exact.
void expect_the_churn_exact(const GameRun& run) {
  const std::vector<std::string> churn = run.results.first("soak_churn");
  EXPECT_GT(number(churn, "cs_spin"), 0u);
  EXPECT_GT(number(churn, "cs_made"), number(churn, "cs_spin")) << "some made without a spin count";
  EXPECT_EQ(field(churn, "cs_wrong"), "0");
  EXPECT_EQ(field(churn, "touched_after_delete"), "0");
  EXPECT_GT(number(churn, "lcs_made"), 0u);
  EXPECT_GT(number(churn, "lcs_ops"), 0u);
  EXPECT_EQ(field(churn, "lcs_wrong"), "0");
  EXPECT_EQ(number(run.results.first("soak_threads"), "started"), 400u);
  int highest_serial = 0;
  const std::string mark = ", serial# ";
  for (const std::string& line : run.log)
    if (line.rfind("thead ", 0) == 0 && line.find(mark) != std::string::npos)
      highest_serial = std::max(highest_serial, std::stoi(line.substr(line.find(mark) + mark.size())));
  EXPECT_GT(highest_serial, 400);
  // The call profiler has blocks for the first 31 threads; the later ones are told of once.
  EXPECT_EQ(lines_starting(run, "CallPerf - only the first 31 threads are profiled; thread serial# "), 1u);
}

void expect_every_entry_in_its_bucket(const GameRun& run) {
  const std::vector<std::string> tables = run.results.first("soak_tables");
  const unsigned long long entries = number(tables, "entries");
  EXPECT_GE(number(tables, "tables"), 2u);
  EXPECT_GT(entries, 37u * 4) << "the tables grew past their initial sizes";
  EXPECT_EQ(number(tables, "found"), entries);
  EXPECT_EQ(number(tables, "reached"), entries);
  EXPECT_EQ(field(tables, "wrong_bucket"), "0");
  EXPECT_EQ(field(tables, "missing"), "0");
  EXPECT_TRUE(run.log_has_line_starting("  actually resizing HT "));
}

// The lock summary and the hashtable summary come with the first fold and the first registration;
// the heap line once 2^28 cycles were spent in timed heap operations, the call profiler's report
// once the main thread folds its calls 15 s after start-up. The double tells when the last two
// were due (the heap's with a wide margin).
void expect_every_summary_due(const GameRun& run) {
  EXPECT_GE(lines_starting(run, "Critical Sections summary(PD3): time"), 1u);
  EXPECT_TRUE(run.log_has("hashtables summary"));
  if (number(run.results.first("soak_heap"), "cycles") >= (1ull << 31))
    EXPECT_GE(lines_starting(run, "Memory Performance: "), 1u);
  if (number(run.results.first("soak_calls"), "main_after_15s") >= 33) {
    EXPECT_GE(lines_starting(run, "beginning of CallPerf data @ time "), 1u);
    const auto named = std::find_if(run.log.begin(), run.log.end(), [](const std::string& line) {
      return line.rfind("    0 0040C110->0040C180 ", 0) == 0 &&
             line.find("soak timed work") != std::string::npos;
    });
    EXPECT_NE(named, run.log.end());
  }
}

}  // namespace

// One run for every check: a soak keeps the machine's cores busy for its whole time.
TEST(Soak, EveryFeatureAtOnceLosesNothingAndLogsItsSummaries) {
  GameFolder game("soak");
  game.write_ini(read_file(source_dir() + "\\tools\\soak.ini"));
  const GameRun run = game.run({"--soak", std::to_string(soak_seconds)}, 100000);
  ASSERT_EQ(run.process.exit_code, 0u);
  ASSERT_TRUE(run.results.has("soak"));
  expect_every_feature_on(run);
  expect_every_count_exact(run);
  expect_every_payload_intact(run);
  expect_every_block_from_before_the_load_freed(run);
  expect_the_churn_exact(run);
  expect_every_entry_in_its_bucket(run);
  expect_every_summary_due(run);
}

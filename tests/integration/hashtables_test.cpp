// The hashtable hooks through the game double: which routines each setting writes, the game's
// tables filled far past their size by the main thread while other threads look them up and walk
// them (freed memory poisoned), the resize scales at their edges, size overrides at addresses in
// the game's code and data, and the profiling summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/game_folder.h"

namespace {

std::string hashtable_ini(const std::vector<std::string>& hashtables,
                          const std::vector<std::string>& master = {},
                          const std::vector<std::string>& more = {}) {
  std::vector<std::string> lines = {"Master = {"};
  for (const std::string& line : master) lines.push_back("\t" + line);
  lines.push_back("}");
  lines.push_back("Hashtables = {");
  for (const std::string& line : hashtables) lines.push_back("\t" + line);
  lines.push_back("}");
  lines.insert(lines.end(), more.begin(), more.end());
  return ini_text(lines);
}

// "name k1 v1 k2 v2 ..." of the record whose words start with first -> the value after key.
std::string field(const Results& results, const std::string& name, const std::string& first,
                  const std::string& key) {
  for (const auto& words : results.all(name)) {
    if (words.size() < 2 || words[1] != first) continue;
    for (std::size_t i = 2; i + 1 < words.size(); i += 2)
      if (words[i] == key) return words[i + 1];
  }
  return "";
}

long long number(const Results& results, const char* kind, const char* key) {
  const std::string text = field(results, "hashtable_stress", kind, key);
  return text.empty() ? -1 : std::stoll(text);
}

struct VariantCase {
  const char* name;
  std::vector<std::string> master, hashtables;
  const char* message;  // or null
  const char* entries;
};

const VariantCase variant_cases[] = {
    {"dynamic_profiling",
     {},
     {"bAllowDynamicResizing = 1", "bEnableProfiling = 1"},
     "dynamic-size hashtables with profiling",
     "replaced"},
    {"dynamic", {}, {"bAllowDynamicResizing = 1"}, "dynamic-size hashtables", "replaced"},
    {"static_profiling", {}, {"bEnableProfiling = 1"}, "static-size hashtables with profiling", "replaced"},
    {"neither", {}, {}, nullptr, "kept"},
    {"hooks_off",
     {"bHookHashtables = 0"},
     {"bAllowDynamicResizing = 1", "bEnableProfiling = 1"},
     nullptr,
     "kept"},
};

class HashtableVariant : public ::testing::TestWithParam<int> {};

const char* const variant_messages[] = {"dynamic-size hashtables with profiling", "dynamic-size hashtables",
                                        "static-size hashtables with profiling"};

}  // namespace

TEST_P(HashtableVariant, WritesBothRoutinesOrNeitherAndSaysWhich) {
  const VariantCase& c = variant_cases[GetParam()];
  GameFolder game(std::string("hashtable_variant_") + c.name);
  game.write_ini(hashtable_ini(c.hashtables, c.master));
  const GameRun run = game.run({"--frames", "0"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(run.results.value("hashtable_entry", "int"), c.entries);
  EXPECT_EQ(run.results.value("hashtable_entry", "string"), c.entries);
  for (const char* message : variant_messages)
    EXPECT_EQ(run.log_has(message), c.message && std::string(c.message) == message) << message;
  EXPECT_TRUE(run.load_ended_with_callperf());
}

INSTANTIATE_TEST_SUITE_P(Hashtables, HashtableVariant, ::testing::Range(0, int(std::size(variant_cases))));

namespace {

struct ScenarioCase {
  const char* name;
  bool plugin;
  std::vector<std::string> master;
  long long final_buckets;  // of both kinds
  const char* small_after;
};

const ScenarioCase scenario_cases[] = {
    {"game_alone", false, {}, 37, "3"},
    {"dynamic_resizing", true, {}, 9629, "59"},
    {"dynamic_resizing_on_the_replaced_heap", true, {"bReplaceHeap = 1"}, 9629, "59"},
};

class HashtableScenario : public ::testing::TestWithParam<int> {};

}  // namespace

// The main thread fills both tables to 30000 entries, pausing now and then, while one worker walks
// them over and over (each walk long enough to overlap a resize) and two look up published keys.
// Freed heap blocks are poisoned and kept, so a reader of a freed bucket array would count it.
TEST_P(HashtableScenario, NoEntryIsMissingOrMisplacedAndNoReaderTouchesFreedMemory) {
  const ScenarioCase& c = scenario_cases[GetParam()];
  GameFolder game(std::string("hashtable_scenario_") + c.name, c.plugin);
  if (c.plugin) game.write_ini(hashtable_ini({"bAllowDynamicResizing = 1", "bEnableMessages = 0"}, c.master));
  std::vector<std::string> options = {"--frames", "0",     "--poison-frees", "--hashtable-stress",
                                      "3",        "30000", "20000",          "--hashtable-pace",
                                      "64"};
  if (!c.plugin) options.push_back("--no-plugin");
  const GameRun run = game.run(options, 110000);
  ASSERT_EQ(run.process.exit_code, 0u) << run.results.raw;
  for (const char* kind : {"int", "string"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(number(run.results, kind, "final_buckets"), c.final_buckets);
    EXPECT_EQ(number(run.results, kind, "reachable"), 30000);
    EXPECT_EQ(number(run.results, kind, "missing"), 0);
    EXPECT_EQ(number(run.results, kind, "missing_after_resize"), 0);
    EXPECT_EQ(number(run.results, kind, "wrong_bucket"), 0);
    EXPECT_EQ(number(run.results, kind, "freed_reads"), 0);
    EXPECT_EQ(number(run.results, kind, "main_found"), 20000);
    EXPECT_GT(number(run.results, kind, "walks"), 0);
    EXPECT_GT(number(run.results, kind, "worker_lookups"), 0);
  }
  EXPECT_EQ(run.results.first("hashtable_small"),
            (std::vector<std::string>{"buckets_after", c.small_after, "found", "13", "wrong_bucket", "0"}));
  EXPECT_EQ(run.results.first("hashtable_stack"),
            (std::vector<std::string>{"main", "buckets_after", "3", "found", "13", "worker", "buckets_after",
                                      "3", "found", "13"}));
}

INSTANTIATE_TEST_SUITE_P(Hashtables, HashtableScenario, ::testing::Range(0, int(std::size(scenario_cases))));

namespace {

struct ScaleCase {
  const char* name;
  int scale2;
  const char* entries;
  long long final_buckets;  // -1: only bounded by the entries
  const char* logged;       // a line the log starts, or null
};

const ScaleCase scale_cases[] = {
    {"scale0", 0, "3000", -1, nullptr},
    {"scale1", 1, "3000", -1, nullptr},
    {"scale20", 20, "200", 39321601, nullptr},
    {"scale25", 25, "200", 37, "  is iHashtableScaleBits2 misconfigured? aborting (1258291201, 37)"},
};

class HashtableScale : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(HashtableScale, EveryEntryStaysFoundAndTheTableGrowsOrSaysWhyNot) {
  const ScaleCase& c = scale_cases[GetParam()];
  GameFolder game(std::string("hashtable_") + c.name);
  game.write_ini(hashtable_ini({"bAllowDynamicResizing = 1", "iHashtableResizeDelay = 0",
                                "iHashtableResizeScale2 = " + std::to_string(c.scale2)}));
  const GameRun run = game.run({"--frames", "0", "--hashtable-stress", "2", c.entries, "1000"}, 110000);
  ASSERT_EQ(run.process.exit_code, 0u) << run.results.raw;
  const long long entries = std::stoll(c.entries);
  for (const char* kind : {"int", "string"}) {
    SCOPED_TRACE(kind);
    const long long buckets = number(run.results, kind, "final_buckets");
    if (c.final_buckets >= 0) {
      EXPECT_EQ(buckets, c.final_buckets);
    } else {
      EXPECT_GE(buckets * 4, entries);
      EXPECT_LT(buckets, entries);
    }
    EXPECT_EQ(number(run.results, kind, "missing"), 0);
    EXPECT_EQ(number(run.results, kind, "wrong_bucket"), 0);
    EXPECT_EQ(number(run.results, kind, "main_found"), 1000);
  }
  if (c.logged) EXPECT_TRUE(run.log_has(c.logged));
}

INSTANTIATE_TEST_SUITE_P(Hashtables, HashtableScale, ::testing::Range(0, int(std::size(scale_cases))));

// At scale2 0 a table grows by about two buckets a time and every old array is kept: once the kept
// arrays of all tables reach their bound, tables stop growing, it is said once, and nothing is lost.
// The main thread alone fills the tables, so the resizes do not sleep at all: a sleep of 0 in each
// of the thousands of resizes gives the processor away, which on a busy machine took a minute.
TEST(HashtableRetired, AtScaleZeroTheKeptArraysAreBoundedAndTheTableStaysWhole) {
  GameFolder game("hashtable_retired_bound");
  game.write_ini(hashtable_ini({"bAllowDynamicResizing = 1", "bEnableMessages = 0",
                                "iHashtableResizeDelay = -10", "iHashtableResizeScale2 = 0"}));
  const GameRun run = game.run({"--frames", "0", "--hashtable-stress", "0", "80000", "1000"}, 110000);
  ASSERT_EQ(run.process.exit_code, 0u) << run.results.raw;
  EXPECT_TRUE(run.log_has_line_starting("hashtables: retired bucket arrays reached "));
  for (const char* kind : {"int", "string"}) {
    SCOPED_TRACE(kind);
    EXPECT_LT(number(run.results, kind, "final_buckets"), 80000 / 4);  // stopped short of the entries
    EXPECT_EQ(number(run.results, kind, "missing"), 0);
    EXPECT_EQ(number(run.results, kind, "wrong_bucket"), 0);
  }
}

namespace {

struct OverrideCase {
  const char* name;
  std::vector<std::string> entries;
  const char* int_size;
  const char* string_size;
  const char* logged;  // or null
};

const std::string int_size_cell = "0x458a81";      // the immediate of the game's code
const std::string string_size_cell = "0x10a1000";  // a data cell

const OverrideCase override_cases[] = {
    {"code_and_data",
     {"Hashtable = {", "\tSizeAddress = " + int_size_cell, "\tSize = 1021", "}", "Hashtable = {",
      "\tSizeAddress = " + string_size_cell, "\tSize = 2053", "}"},
     "1021",
     "2053",
     "Hashtable size override: 00458A81 : 37 -> 1021"},
    {"size_minus_one",
     {"Hashtable = {", "\tSizeAddress = " + int_size_cell, "\tSize = -1", "}"},
     "37",
     "37",
     "Hashtable size override: 00458A81 : size -1 is not from 1 to 16777216, skipped"},
    {"size_zero",
     {"Hashtable = {", "\tSizeAddress = " + string_size_cell, "\tSize = 0", "}"},
     "37",
     "37",
     nullptr},
    {"outside_the_image",
     {"Hashtable = {", "\tSizeAddress = 0x400000", "\tSize = 1021", "}"},
     "37",
     "37",
     "Hashtable size override: 00400000 is not inside the game's image, skipped"},
};

class HashtableOverride : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(HashtableOverride, TheGamesTablesStartAtTheSizeThatWasValid) {
  const OverrideCase& c = override_cases[GetParam()];
  GameFolder game(std::string("hashtable_override_") + c.name);
  std::vector<std::string> more = {"OverrideList = {"};
  more.insert(more.end(), c.entries.begin(), c.entries.end());
  more.push_back("}");
  game.write_ini(hashtable_ini({"bUseOverrides = 1"}, {}, more));
  const GameRun run = game.run({"--frames", "0", "--hashtable-stress", "0", "100", "100"});
  ASSERT_EQ(run.process.exit_code, 0u) << run.results.raw;
  EXPECT_EQ(run.results.first("hashtable_sizes"),
            (std::vector<std::string>{"int", c.int_size, "string", c.string_size}));
  EXPECT_EQ(number(run.results, "int", "missing"), 0);
  if (c.logged) EXPECT_TRUE(run.log_has(c.logged));
  if (!c.logged) EXPECT_FALSE(run.log_has_line_starting("Hashtable size override"));
  EXPECT_TRUE(run.load_ended_with_callperf());
}

INSTANTIATE_TEST_SUITE_P(Hashtables, HashtableOverride, ::testing::Range(0, int(std::size(override_cases))));

TEST(HashtableProfiling, TheFirstSummaryComesWithTheFirstLookupAndListsNoTable) {
  GameFolder game("hashtable_profiling");
  game.write_ini(hashtable_ini({"bEnableProfiling = 1"}));
  const GameRun run = game.run({"--frames", "0", "--hashtable-stress", "1", "1000", "1000"});
  ASSERT_EQ(run.process.exit_code, 0u) << run.results.raw;
  const std::vector<std::string> after = run.log_after("hashtables summary");
  ASSERT_TRUE(run.log_has("hashtables summary"));
  for (const std::string& line : after) EXPECT_NE(line.rfind("  i:", 0), 0u) << line;
  for (const char* kind : {"int", "string"})
    EXPECT_EQ(number(run.results, kind, "final_buckets"), 37) << kind;
}

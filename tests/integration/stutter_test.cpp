// The stutter scenario runs: the main thread's frames beside the game's lock and heap workers, with
// and without the plug-in. What it prints must hang together (orders of percentiles, the split
// adding up to the wait, counts exact), and the kept core's masks must be what the system reports;
// how fast anything is belongs to ./dev bench stutter.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/game_folder.h"

namespace {

// The record's key value pairs after `skip` leading words.
std::map<std::string, double> pairs(const std::vector<std::string>& words, std::size_t skip = 0) {
  std::map<std::string, double> values;
  for (std::size_t i = skip; i + 1 < words.size(); i += 2) values[words[i]] = std::stod(words[i + 1]);
  return values;
}

struct Case {
  const char* name;
  bool plugin;
  std::vector<std::string> ini;  // with the plug-in only
  std::vector<std::string> options;
  double shortest_interval_ms;  // what the cap guarantees every interval, whatever the load
  std::vector<std::string> log_lines;
  bool waiting = false;  // workers that mostly wait instead of computing
};

void expect_sane_records(const GameRun& run, const Case& c) {
  ASSERT_EQ(run.process.exit_code, 0u);
  EXPECT_TRUE(run.results.has("end", "0"));
  const std::vector<std::string> head = run.results.first("stutter");
  ASSERT_GE(head.size(), 10u);
  const auto summary = pairs({head.begin(), head.end() - 2});
  EXPECT_GT(summary.at("frames"), 5);
  EXPECT_EQ(summary.at("workers"), 3);
  EXPECT_GE(summary.at("cores"), 1);
  // The Sleep probe finds the plug-in's import of Sleep, and only when the plug-in is there.
  EXPECT_EQ(head.back(), c.plugin ? "on" : "off");

  const auto frames = pairs(run.results.first("stutter_frames"));
  EXPECT_GT(frames.at("p50"), 0);
  EXPECT_GE(frames.at("p50"), c.shortest_interval_ms);
  EXPECT_LE(frames.at("p50"), frames.at("p99"));
  EXPECT_LE(frames.at("p99"), frames.at("p999"));
  EXPECT_LE(frames.at("p999"), frames.at("max"));
  EXPECT_LT(frames.at("hitches"), summary.at("frames"));

  // A frame's total is at least each of its parts, so the same holds for their 99th percentiles.
  const auto main = pairs(run.results.first("stutter_main"));
  for (const char* part : {"cs_p99", "lcs_p99", "heap_p99"}) {
    EXPECT_GE(main.at(part), 0) << part;
    EXPECT_GE(main.at("all_p99"), main.at(part)) << part;
  }
  EXPECT_LE(main.at("all_p50"), main.at("all_p99"));

  const auto workers = pairs(run.results.first("stutter_workers"));
  EXPECT_GT(workers.at("ops"), 0);
  EXPECT_GE(workers.at("longest_wait_ms"), 0);

  const auto splits = run.results.all("stutter_split");
  ASSERT_EQ(splits.size(), 2u);
  for (const auto& words : splits) {
    const auto s = pairs(words, 1);
    EXPECT_GT(s.at("waits"), 0) << words[0];
    // Printed to 4 decimals each: the parts add up to the wait within their rounding.
    EXPECT_NEAR(s.at("hold") + s.at("queue") + s.at("free"), s.at("wait"), 0.0003) << words[0];
    EXPECT_NEAR(s.at("sleep0") + s.at("sleep1") + s.at("other"), s.at("wait"), 0.0003) << words[0];
    EXPECT_EQ(s.at("complete"), 1) << words[0];
    if (!c.plugin) EXPECT_EQ(s.at("sleep0_calls") + s.at("sleep1_calls"), 0) << words[0];
  }

  // Waits per frame split at the holders' release, and where the longest frames went: every part is
  // a share of the interval, and together they are never more than it.
  const auto waits = pairs(run.results.first("stutter_waits"));
  EXPECT_GE(waits.at("floor_p99"), 0);
  EXPECT_GE(waits.at("excess_p99"), 0);
  const auto long_frames = pairs(run.results.first("stutter_long"));
  EXPECT_GE(long_frames.at("frames"), 1);
  EXPECT_GE(long_frames.at("interval"), frames.at("p99"));
  double parts = 0;
  for (const char* part : {"work", "floor", "excess", "heap", "locks", "spin", "poll"}) {
    EXPECT_GE(long_frames.at(part), 0) << part;
    parts += long_frames.at(part);
  }
  // The sleep is the plan and its overrun (negative when a sleep returned early).
  EXPECT_GE(long_frames.at("plan"), 0);
  parts += long_frames.at("plan") + long_frames.at("oversleep");
  EXPECT_NEAR(parts + long_frames.at("other"), long_frames.at("interval"), 0.01);
  EXPECT_GE(long_frames.at("other"), -0.01);
  EXPECT_GE(long_frames.at("runnable"), 0);
  EXPECT_LE(long_frames.at("runnable"), long_frames.at("offcore"));
  EXPECT_LE(long_frames.at("offcore"), long_frames.at("interval"));
  if (!c.plugin && c.shortest_interval_ms == 0) EXPECT_EQ(long_frames.at("plan"), 0);

  const auto locks = run.results.all("stutter_lock");
  ASSERT_EQ(locks.size(), 6u);
  for (const auto& lock : locks) {
    ASSERT_EQ(lock.size(), 4u);
    EXPECT_GT(std::stoull(lock[1]), 0u) << lock[0];
    EXPECT_EQ(lock[1], lock[2]) << lock[0];
    EXPECT_EQ(lock[3], "exact") << lock[0];
  }
  EXPECT_EQ(run.results.first("stutter_heap"),
            (std::vector<std::string>{"corrupt", "0", "misaligned", "0", "failed", "0"}));
  EXPECT_EQ(run.results.first("stutter_result"), std::vector<std::string>{"pass"});
}

}  // namespace

// The players' guide's main-thread-first profile (partial light critical section hooks), and mode
// 10 under full hooks with both lock families profiled.
// hand_off: the critical sections' main thread blocks at once and is woken by the leave; yielding:
// both families' main thread yields between its tries from the start.
std::vector<std::string> main_first_profile(bool full, bool profiled, bool precise = false,
                                            bool hand_off = false, bool yielding = false) {
  const std::string yield = yielding ? "\tiMainThreadYieldMicroseconds = 0" : "";
  const std::string profiling = profiled ? "\tbEnableProfiling = 1" : "";
  std::vector<std::string> lines = {"Master = {",
                                    "\tbReplaceHeap = 1",
                                    "}",
                                    "FPS_Management = {",
                                    "\tMaximumFPS = 60",
                                    precise ? "\tiPacingMode = 1" : "",
                                    "}",
                                    "CriticalSections = {",
                                    "\tiDefaultMode = 10",
                                    profiling,
                                    hand_off ? "\tiMainThreadSpinMicroseconds = 0" : "",
                                    yield,
                                    "}",
                                    "LightCriticalSections = {",
                                    "\tiDefaultMode = 10",
                                    profiling,
                                    std::string("\tbFullHooks = ") + (full ? "1" : "0"),
                                    yield,
                                    "}"};
  lines.erase(std::remove(lines.begin(), lines.end(), ""), lines.end());
  return lines;
}

TEST(StutterScenario, RunsBesideTheWorkersAndItsRecordsHangTogether) {
  const Case cases[] = {
      {"game_alone", false, {}, {}, 0, {}},
      {"limiter", false, {}, {"--stutter-limit", "16"}, 16, {}},
      {"main_thread_first",
       true,
       main_first_profile(false, false),
       {},
       15,
       {"Critical Sections mode 10 (main thread first): ",
        "Light Critical Sections mode 10 (main thread first): only partially supported without full hooks"}},
      {"main_thread_first_full_profiled",
       true,
       main_first_profile(true, true),
       {},
       15,
       {"Critical Sections profiling enabled", "Critical Sections mode 10 (main thread first): ",
        "Light Critical Sections: full hooks enabled (profiling enabled)"}},
      {"main_thread_first_handed_off_profiled",
       true,
       main_first_profile(false, true, false, true),
       {},
       15,
       {"Critical sections mode 10: the main thread spins 0 us, then blocks until the lock is left"}},
      {"main_thread_first_yielding_profiled",
       true,
       main_first_profile(false, true, false, false, true),
       {},
       15,
       {"Critical sections mode 10: the main thread spins 0 us, then yields between its tries",
        "Light critical sections mode 10: the main thread spins 0 us, then yields between its tries"}},
      {"main_thread_first_precise_waiting_workers",
       true,
       main_first_profile(false, false, true),
       {},
       15,
       {"pacing mode 1: the frame cap is timed on the performance counter"},
       true},
      {"limiter_waiting_workers", false, {}, {"--stutter-limit", "16"}, 16, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameFolder game(std::string("stutter_") + c.name, c.plugin);
    if (c.plugin) game.write_ini(ini_text(c.ini));
    std::vector<std::string> options = {"--no-plugin", "--stutter", "1500", "--stutter-workers", "3"};
    if (c.plugin) options.erase(options.begin());
    options.insert(options.end(), c.options.begin(), c.options.end());
    if (c.waiting) options.insert(options.end(), {"--stutter-kind", "waiting"});
    options.push_back("--time-device");
    const GameRun run = game.run(options, 100000);
    expect_sane_records(run, c);
    for (const std::string& line : c.log_lines) EXPECT_TRUE(run.log_has(line)) << line;
  }
}

// The kept core through the real DLL and the system's own affinity calls: every worker (each has a
// record, made after the option took effect) is off the highest core of the process's mask as the
// run ends, while the main thread and a thread that never took a game lock keep the whole mask;
// with fewer than 3 cores nothing is touched. Both variants end their last frame with the core kept.
TEST(StutterScenario, TheKeptCoreKeepsTheKnownThreadsOffItAndLeavesTheOthersAlone) {
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  const int cores = __builtin_popcount(static_cast<unsigned>(process));
  const DWORD_PTR kept = DWORD_PTR{1} << (31 - __builtin_clz(static_cast<unsigned>(process)));
  char hex[16];
  const auto text = [&hex](DWORD_PTR mask) {
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(mask));
    return std::string(hex);
  };
  for (const char* mode : {"1", "2", "3"}) {
    SCOPED_TRACE(mode);
    GameFolder game(std::string("stutter_kept_core_") + mode);
    std::vector<std::string> ini = main_first_profile(false, false);
    ini.insert(ini.begin() + 5, std::string("\tiMainThreadCore = ") + mode);
    ini.insert(ini.begin() + 6, "\tiMainThreadPriority = 1");
    game.write_ini(ini_text(ini));
    const GameRun run = game.run({"--stutter", "1500", "--stutter-workers", "3", "--time-device"}, 100000);
    ASSERT_EQ(run.process.exit_code, 0u);
    EXPECT_EQ(run.results.first("stutter_result"), std::vector<std::string>{"pass"});
    const std::vector<std::string> masks = run.results.first("stutter_affinity");
    ASSERT_EQ(masks.size(), 10u);
    EXPECT_EQ(masks[1], text(process));
    EXPECT_EQ(masks[3], text(process)) << "main";
    EXPECT_EQ(masks[5], text(process)) << "unseen";
    const std::string workers = cores >= 3 ? text(process & ~kept) : text(process);
    for (std::size_t i = 7; i < masks.size(); ++i) EXPECT_EQ(masks[i], workers) << "worker " << i - 7;
    if (cores >= 3)
      EXPECT_TRUE(run.log_has_line_starting("main thread core: " + std::to_string(cores) + " cores"));
    else
      EXPECT_TRUE(run.log_has("main thread core: " + std::to_string(cores) +
                              " cores in the process's mask, fewer than 3; no core is kept"));
    EXPECT_TRUE(run.log_has("main thread priority: above normal while it works"));
    // Wine keeps the priority asked for, though it does not schedule by it.
    EXPECT_EQ(run.results.first("stutter_priority"), (std::vector<std::string>{"main", "1"}));
  }
}

// The call profiler through the game double: a call site named in the settings file is reported
// with the calls that were folded and the time they took, a wrapped call keeps the registers and
// the last-error value the game set, recursion and exceptions through a site never end the game,
// and an address that is no call site is refused with the game's code unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "support/game_folder.h"

namespace {

constexpr const char* timed_site = "0x40C110";
constexpr const char* probe_site = "0x40C210";
constexpr const char* recursive_site = "0x40C505";
constexpr const char* unwinding_site = "0x40C420";

// A settings file with a ProfiledCall entry per address (named when a name is given).
std::string ini_naming(const std::vector<std::pair<std::string, std::string>>& calls) {
  std::vector<std::string> lines = {"Master = {", "}", "OverrideList = {"};
  for (const auto& [address, name] : calls) {
    lines.push_back("\tProfiledCall = {");
    lines.push_back("\t\tCallAddress = " + address);
    if (!name.empty()) lines.push_back("\t\tName = " + name);
    lines.push_back("\t}");
  }
  lines.push_back("}");
  return ini_text(lines);
}

// The milliseconds of a thread's first calls, from the double's "profiled_prefix <index> <calls> <ms>".
double prefix_ms(const Results& results, int index, int calls) {
  for (const auto& words : results.all("profiled_prefix"))
    if (std::stoi(words[0]) == index && std::stoi(words[1]) == calls) return std::stod(words[2]);
  ADD_FAILURE() << "no profiled_prefix " << index << " " << calls;
  return 0;
}

std::uint32_t rounded_up_share(double part, double total) {
  return static_cast<std::uint32_t>(std::ceil(part * 99 / total));
}

// One report line's fields: "  %3d %08X->%08X ", the count, the time, the three shares, the top
// thread and the name.
struct SlotLine {
  int index = -1;
  std::string call, target;
  int calls = 0;
  double ms = 0;
  std::uint32_t main_share = 0, top_share = 0, others_share = 0;
  int top_thread = 0;
  std::string name;
};

SlotLine parse_slot_line(const std::string& line) {
  static const std::regex layout(
      "  ([ 0-9]{2}[0-9]) ([0-9A-F]{8})->([0-9A-F]{8}) ( {6}[ 0-9]{3})( *[0-9]+\\.[0-9]{2})ms   "
      "([ 0-9][0-9])%/([ 0-9][0-9])%/([ 0-9][0-9])% ([ 0-9][0-9]|   ) ?(.*)");
  std::smatch m;
  SlotLine slot;
  if (!std::regex_match(line, m, layout)) {
    ADD_FAILURE() << "not a slot line: " << line;
    return slot;
  }
  slot.index = std::stoi(m[1]);
  slot.call = m[2];
  slot.target = m[3];
  slot.calls = std::stoi(m[4]);
  slot.ms = std::stod(m[5]);
  slot.main_share = std::stoul(m[6]);
  slot.top_share = std::stoul(m[7]);
  slot.others_share = std::stoul(m[8]);
  slot.top_thread = m[9].str() == "   " ? 0 : std::stoi(m[9]);
  slot.name = m[10];
  return slot;
}

// The lines between the first report's framing lines.
std::vector<std::string> first_report(const GameRun& run) {
  std::vector<std::string> table;
  bool inside = false;
  for (const std::string& line : run.log) {
    if (line.rfind("beginning of CallPerf data @ time ", 0) == 0) {
      inside = true;
      continue;
    }
    if (line.rfind("end of CallPerf data @ time ", 0) == 0) break;
    if (inside) table.push_back(line);
  }
  return table;
}

}  // namespace

// Reports come only from the main thread's folds, at least 15 s apart, so the run lasts 17.5 s. A
// worker's 64 calls fill its buffer exactly; they are folded only as far as its first 32, since
// the second 64 events wait for a 65th. The main thread's report follows its own fold, so its
// folded calls are a multiple of 32. The double times every call itself around the game's call.
// The nested sites' worker makes 64 recursive calls (128 events: the wrappers time only the
// outermost call), then 32 pairs of a call left by an exception and a call that returns, every
// other one from deeper in the stack (4 events a pair: entered; abandoned, entered, returned), so
// its first 192 events are folded: all 64 recursive calls and the first 16 pairs.
TEST(CallProfiler, NamedSitesAreReportedWithTheFoldedCallsAndTheTimeTheGameMeasuredForThem) {
  GameFolder game("callperf_timed");
  game.write_ini(
      ini_naming({{timed_site, "timed work"}, {recursive_site, ""}, {unwinding_site, "unwinding"}}));
  const GameRun run = game.run({"--frames", "1", "--profiled-calls", "17500"}, 90000);
  ASSERT_EQ(run.process.exit_code, 0u);
  EXPECT_TRUE(run.results.has("end"));
  EXPECT_TRUE(run.log_has("CallPerf::hook_call(0040C110) - slot 0, target 0040C180, timed work"));
  const std::vector<std::string> site = run.results.first("call_site");
  ASSERT_EQ(site.size(), 3u);
  EXPECT_EQ(site[1], "E8");
  EXPECT_NE(site[2], "0040C180");  // through the wrapper
  EXPECT_EQ(run.results.first("recursive_calls"), (std::vector<std::string>{"64", "3"}));
  EXPECT_EQ(run.results.first("unwinding_calls"), (std::vector<std::string>{"32", "32", "32"}));

  const std::vector<std::string> table = first_report(run);
  ASSERT_EQ(table.size(), 3u) << "one report with a line per slot";
  const SlotLine timed = parse_slot_line(table[0]);
  EXPECT_EQ(timed.index, 0);
  EXPECT_EQ(timed.call + "->" + timed.target, "0040C110->0040C180");
  EXPECT_EQ(timed.name, "timed work");

  const auto threads = run.results.all("profiled_thread");
  ASSERT_EQ(threads.size(), 4u);
  const int main_calls = std::stoi(threads[0][2]);
  const int worker_folded = 3 * 32;
  const int main_folded = timed.calls - worker_folded;
  ASSERT_GT(main_folded, 0);
  EXPECT_EQ(main_folded % 32, 0) << timed.calls;
  ASSERT_LE(main_folded, main_calls);
  double workers_ms = 0;
  for (int index = 1; index <= 3; ++index) {
    EXPECT_EQ(threads[index][2], "64");
    workers_ms += prefix_ms(run.results, index, 32);
  }
  const double main_ms = prefix_ms(run.results, 0, main_folded);
  const double measured_ms = main_ms + workers_ms;
  // The function spins for 1000 us a call, so no call takes less; any load lengthens both clocks alike.
  EXPECT_GE(measured_ms, timed.calls * 1.0);
  EXPECT_NEAR(timed.ms, measured_ms, measured_ms * 0.10);
  EXPECT_NEAR(timed.main_share, rounded_up_share(main_ms, measured_ms), 3.0);
  EXPECT_NEAR(timed.others_share, rounded_up_share(workers_ms, measured_ms), 3.0);
  EXPECT_GE(timed.top_thread, 2);

  const SlotLine recursive = parse_slot_line(table[1]);
  EXPECT_EQ(recursive.call + "->" + recursive.target, "0040C505->0040C500");
  EXPECT_EQ(recursive.calls, 64);
  EXPECT_EQ(recursive.main_share, 0u);
  EXPECT_EQ(recursive.name, "");

  const SlotLine unwinding = parse_slot_line(table[2]);
  EXPECT_EQ(unwinding.call + "->" + unwinding.target, "0040C420->0040C480");
  EXPECT_EQ(unwinding.calls, 16);
  double returned_ms = 0;
  for (const auto& words : run.results.all("unwinding_prefix"))
    if (words[0] == "16") returned_ms = std::stod(words[1]);
  ASSERT_GT(returned_ms, 16 * 0.5);                            // 500 us of work in each call that returns
  EXPECT_NEAR(unwinding.ms, returned_ms, returned_ms * 0.10);  // the abandoned calls take no time
  EXPECT_EQ(unwinding.top_thread, recursive.top_thread);
  EXPECT_EQ(unwinding.name, "unwinding");
}

// The probe's target records the ECX, EDX and last-error it was given and returns fixed EAX, EDX,
// ST0 and last-error; the same values must cross the call with and without its wrapper. A call
// that returns no float must leave the x87 stack as empty as it was.
class CallProfilerRegisters : public ::testing::TestWithParam<bool> {};

TEST_P(CallProfilerRegisters, AWrappedCallKeepsWhatTheGameAndItsTargetSet) {
  const bool named = GetParam();
  GameFolder game(named ? "callperf_registers_named" : "callperf_registers_plain");
  game.write_ini(named ? ini_naming({{probe_site, ""}, {timed_site, ""}}) : ini_naming({}));
  const GameRun run = game.run({"--frames", "1", "--register-probe"});
  ASSERT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(run.results.first("register_probe"),
            (std::vector<std::string>{"11111111", "22222222", "C0DE1234", "33333333", "44444444", "2.5",
                                      "5EED0001"}));
  EXPECT_EQ(run.results.first("x87_top"), (std::vector<std::string>{"0", "0"}));
  for (const auto& site : run.results.all("call_site")) {
    const std::string original = site[0] == "timed_work"       ? "0040C180"
                                 : site[0] == "register_probe" ? "0040C280"
                                 : site[0] == "unwinding"      ? "0040C480"
                                                               : "0040C500";
    EXPECT_EQ(site[1], "E8");
    const bool site_named = site[0] == "timed_work" || site[0] == "register_probe";
    if (named && site_named)
      EXPECT_NE(site[2], original) << site[0];
    else
      EXPECT_EQ(site[2], original) << site[0];
  }
}

INSTANTIATE_TEST_SUITE_P(NamedOrNot, CallProfilerRegisters, ::testing::Bool());

TEST(CallProfiler, AddressesThatAreNoCallSiteAreRefusedAndOnlyTheNamedCallsDisplacementChanges) {
  GameFolder game("callperf_refused");
  game.write_ini(ini_naming({{"0x40C280", ""}, {"0x300000", ""}, {timed_site, ""}, {timed_site, "again"}}));
  const GameRun run = game.run({"--frames", "1"});
  ASSERT_EQ(run.process.exit_code, 0u);
  EXPECT_TRUE(run.log_has("CallPerf::hook_call(0040C280) - unrecognized call type"));
  EXPECT_TRUE(run.log_has("CallPerf::hook_call(00300000) - outside the game's image"));
  EXPECT_TRUE(run.log_has("CallPerf::hook_call(0040C110) - slot 0, target 0040C180"));
  EXPECT_TRUE(run.log_has("CallPerf::hook_call(0040C110) - already profiled"));
  EXPECT_EQ(run.results.first("profiled_code_changed"),
            (std::vector<std::string>{"4", "0040C111", "0040C112", "0040C113", "0040C114"}));
  EXPECT_TRUE(run.load_ended_with_callperf());
}

// In the game's code an E8 byte may sit inside another instruction; taken for a call, its
// "displacement" would be overwritten with the game's next instruction. The first false call goes
// far outside the image, the others into the game's code: an E8 in a mov's immediate, one in the
// immediate of a mov whose address puts CC CC before a 16-byte boundary (taken for padding, that
// boundary is a routine start from which the E8 is reached), and one in a case after a jump
// table, which decoding steps over. The real calls follow other instructions of their routines:
// the second one right after that mov, the last two in routines behind one long run of int3 with
// zeros below it and no int3 between them, as a compiler lays them out that fills with nop.
TEST(CallProfiler, AnE8InsideAnotherInstructionIsRefusedAndTheGamesCodeStaysAsItWas) {
  const struct {
    const char* address;
    const char* name;
    const char* log_line;
  } cases[] = {
      {"0x40C601", "", "CallPerf::hook_call(0040C601) - target C3BFD83A outside the game's code"},
      {"0x40C611", "", "CallPerf::hook_call(0040C611) - inside another instruction"},
      {"0x40C662", "", "CallPerf::hook_call(0040C662) - inside another instruction"},
      {"0x40C6E5", "", "CallPerf::hook_call(0040C6E5) - inside another instruction"},  // after a jump table
      {"0x40C627", "after two", "CallPerf::hook_call(0040C627) - slot 0, target 0040C180, after two"},
      {"0x40C66C", "after the mov", "CallPerf::hook_call(0040C66C) - slot 1, target 0040C180, after the mov"},
      {"0x470046", "after padding", "CallPerf::hook_call(00470046) - slot 2, target 0040C180, after padding"},
      {"0x470057", "after nop", "CallPerf::hook_call(00470057) - slot 3, target 0040C180, after nop"},
  };
  std::vector<std::pair<std::string, std::string>> calls;
  for (const auto& c : cases) calls.push_back({c.address, c.name});
  GameFolder game("callperf_inside_instruction");
  game.write_ini(ini_naming(calls));
  const GameRun run = game.run({"--frames", "1"});
  ASSERT_EQ(run.process.exit_code, 0u);
  for (const auto& c : cases) EXPECT_TRUE(run.log_has(c.log_line)) << c.log_line;
  EXPECT_EQ(run.results.first("profiled_code_changed"),
            (std::vector<std::string>{"16", "0040C628", "0040C629", "0040C62A", "0040C62B", "0040C66D",
                                      "0040C66E", "0040C66F", "0040C670", "00470047", "00470048", "00470049",
                                      "0047004A", "00470058", "00470059", "0047005A", "0047005B"}));
  EXPECT_TRUE(run.load_ended_with_callperf());
}

// The game's threads keep running while the plug-in loads: one calls through the first named site
// back to back while 199 more are hooked, so it is inside the first site's wrapper whenever a
// later one is made.
TEST(CallProfiler, AThreadRunningThroughAWrapperWhileLaterSitesAreHookedGoesOn) {
  GameFolder game("callperf_live_wrappers");
  std::vector<std::pair<std::string, std::string>> calls;
  for (int i = 0; i < 200; ++i) {
    char address[16];
    std::snprintf(address, sizeof address, "0x%X", 0x40D000 + 8 * i);
    calls.push_back({address, ""});
  }
  game.write_ini(ini_naming(calls));
  const GameRun run = game.run({"--frames", "1", "--live-call-site"});
  ASSERT_EQ(run.process.exit_code, 0u);
  EXPECT_TRUE(run.results.has("end"));
  EXPECT_TRUE(run.log_has("CallPerf::hook_call(0040D000) - slot 0, target 0040CFF0"));
  EXPECT_TRUE(run.log_has("CallPerf::hook_call(0040D638) - slot 199, target 0040CFF0"));
  const std::vector<std::string> live = run.results.first("live_calls");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_GE(std::stol(live[0]), 2);
}

TEST(CallProfiler, WithNoNamedSiteTheGamesCodeIsUntouched) {
  GameFolder game("callperf_none");
  const GameRun run = game.run({"--frames", "1", "--register-probe"});
  ASSERT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(run.results.first("profiled_code_changed"), (std::vector<std::string>{"0"}));
  EXPECT_TRUE(run.load_ended_with_callperf());
}

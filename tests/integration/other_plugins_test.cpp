// Vorlane beside another plug-in, through the real DLL in the game double: the double's model of
// another plug-in (other_plugin.dll, loaded before or after Vorlane by the order of its name) takes
// chosen sites. Each taken code site is refused with its line and its feature stays off whole, the
// other sites keep their bytes, the game's heap scenario stays exact, and import slots chain.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "support/game_folder.h"

namespace {

// The script extender loads its plug-ins by name: "Other.dll" before "Vorlane.dll", "Zzz.dll" after.
void add_other_plugin(const GameFolder& game, const std::string& name,
                      const std::vector<std::string>& sites) {
  CopyFileA((build_dir() + "\\other_plugin.dll").c_str(),
            (game.plugin_folder() + "\\" + name + ".dll").c_str(), FALSE);
  std::string text;
  for (const std::string& site : sites) text += site + "\n";
  write_file(game.plugin_folder() + "\\" + name + ".txt", text);
}

// "other_plugin_counts NAME k1 v1 k2 v2 ..." -> the value after key.
long other_count(const Results& results, const std::string& key) {
  const auto words = results.first("other_plugin_counts");
  for (std::size_t i = 1; i + 1 < words.size(); i += 2)
    if (words[i] == key) return std::stol(words[i + 1]);
  return -1;
}

std::string code_site(const Results& results, const std::string& name) {
  for (const auto& record : results.all("code_site"))
    if (!record.empty() && record[0] == name) {
      std::string bytes;
      for (std::size_t i = 1; i < record.size(); ++i) bytes += (i > 1 ? " " : "") + record[i];
      return bytes;
    }
  return "";
}

// Every heap record of the double: pre-load blocks, the game's bodies run since the load, the edges
// and the boundaries, and the heap scenario's payload checks.
std::vector<std::vector<std::string>> heap_records(const Results& results) {
  std::vector<std::vector<std::string>> records;
  for (const auto& record : results.records)
    if (record[0].rfind("heap_", 0) == 0 && record[0] != "heap_entry" && record[0] != "heap_stress")
      records.push_back(record);
  return records;
}

// "device mouse <result> <module of its vtable>"
bool mouse_wrapped_by_vorlane(const Results& results) {
  for (const auto& device : results.all("device"))
    if (device.size() == 3 && device[0] == "mouse") return device[2] == "Vorlane.dll";
  return false;
}

// The players' guide quotes the line exactly.
bool guide_quotes(const std::string& line) {
  return read_file(source_dir() + "\\docs\\settings.md").find("    " + line + "\n") != std::string::npos;
}

const std::string heap_and_hashtables_ini =
    ini_text({"Master = {", "\tbReplaceHeap = 1", "\tbHookHashtables = 1", "}", "Hashtables = {",
              "\tbAllowDynamicResizing = 1", "}"});
const std::vector<std::string> scenario = {"--frames", "3", "--heap-stress", "2", "2000"};

}  // namespace

// The other plug-in's heap hooks in both forms: each entry refused with its line naming the bytes and
// the module, the three-word routine untouched, the heap left to it, and the scenario exact.
TEST(OtherPluginBefore, ItsHeapEntriesAreRefusedAndTheHeapStaysWithItExactly) {
  const struct {
    const char* form;
    const char* allocate_bytes;  // how the line shows the bytes at 0086B930
  } forms[] = {{"heap", "(E9 "}, {"heap-hotpatch", "(EB F9 then E9 "}};
  for (const auto& form : forms) {
    GameFolder alone(std::string("other_alone_") + form.form, false);
    add_other_plugin(alone, "Other", {form.form});
    const GameRun baseline = alone.run(scenario, 110000);
    ASSERT_EQ(baseline.process.exit_code, 0u) << form.form;

    GameFolder game(std::string("other_before_") + form.form);
    game.write_ini(heap_and_hashtables_ini);
    add_other_plugin(game, "Other", {form.form});
    const GameRun run = game.run(scenario, 110000);
    ASSERT_EQ(run.process.exit_code, 0u) << form.form;
    EXPECT_TRUE(run.load_ended_with_callperf()) << form.form;
    for (const char* entry :
         {"heap allocate at 0086B930", "heap free at 0086BA60", "heap reallocate at 0086BAE0"}) {
      bool found = false;
      for (const std::string& line : run.log)
        found = found || (line.rfind(std::string(entry) + " is patched by another module (", 0) == 0 &&
                          line.find(" in Other.dll): Vorlane leaves it alone") != std::string::npos);
      EXPECT_TRUE(found) << form.form << ": " << entry;
    }
    EXPECT_TRUE(run.log_has_line_starting(
        std::string("heap allocate at 0086B930 is patched by another module ") + form.allocate_bytes))
        << form.form;
    const std::string off = "heap replacement stays off: another module has patched 3 of its 4 sites";
    EXPECT_TRUE(run.log_has(off)) << form.form;
    EXPECT_TRUE(guide_quotes(off));
    EXPECT_FALSE(run.log_has_line_starting("heap three-word routine")) << form.form;
    for (const char* site : {"heap_allocate", "heap_free", "heap_reallocate", "heap_three_words"})
      EXPECT_EQ(code_site(run.results, site), code_site(baseline.results, site)) << form.form << ": " << site;
    EXPECT_EQ(code_site(run.results, "heap_three_words"), "55 8B EC FF 75 10 FF 75") << form.form;
    EXPECT_EQ(heap_records(run.results), heap_records(baseline.results)) << form.form;
    for (const char* key : {"corrupt", "misaligned", "failed"}) {
      const auto words = run.results.first("heap_stress");
      for (std::size_t i = 0; i + 1 < words.size(); i += 2)
        if (words[i] == key) EXPECT_EQ(words[i + 1], "0") << form.form << ": " << key;
    }
    // Two threads' 4096 live blocks each went through the other plug-in's hook.
    EXPECT_GT(other_count(run.results, "heap_allocate"), 2 * 4096) << form.form;
    // The rest goes on: the hashtable hooks are installed as usual.
    EXPECT_EQ(run.results.value("hashtable_entry", "int"), "replaced") << form.form;
  }
}

// A taken hashtable routine keeps the whole feature off, and the other routine keeps the game's bytes.
TEST(OtherPluginBefore, ItsHashtableRoutineKeepsTheHashtableHooksOff) {
  GameFolder game("other_before_hashtable");
  game.write_ini(heap_and_hashtables_ini);
  add_other_plugin(game, "Other", {"hashtable"});
  const GameRun run = game.run({"--frames", "3", "--hashtable-stress", "1", "2000", "100"}, 110000);
  ASSERT_EQ(run.process.exit_code, 0u);
  EXPECT_TRUE(
      run.log_has_line_starting("integer hashtable index at 004589E0 is patched by another module (E9 "));
  EXPECT_TRUE(run.log_has("hashtable hooks stays off: another module has patched 1 of its 2 sites"));
  EXPECT_EQ(run.results.value("hashtable_entry", "string"), "kept");
  EXPECT_GT(other_count(run.results, "hashtable_index"), 0);
  // The heap is Vorlane's: its sites were free.
  EXPECT_EQ(run.results.value("heap_entry", "allocate"), "replaced");
}

// A taken light critical section enter keeps the full hooks off whole: their compare-exchange slot
// stays the game's, and the game's spin locks keep their counts under the other plug-in's wrapper.
TEST(OtherPluginBefore, ItsLightCriticalSectionEnterKeepsTheFullHooksOffWhole) {
  GameFolder game("other_before_light_cs");
  game.write_ini(ini_text({"LightCriticalSections = {", "\tbFullHooks = 1", "}"}));
  add_other_plugin(game, "Other", {"light-cs-enter"});
  const GameRun run = game.run({"--frames", "2", "--lcs-stress", "4", "500"}, 110000);
  ASSERT_EQ(run.process.exit_code, 0u);
  EXPECT_TRUE(run.log_has_line_starting(
      "light critical section enter at 00409A80 is patched by another module (E9 "));
  EXPECT_TRUE(
      run.log_has("light critical section hooks stays off: another module has patched 1 of its 1 sites"));
  EXPECT_EQ(run.results.value("slot", "InterlockedCompareExchange"), "kept");
  EXPECT_EQ(run.results.first("lcs_violations"), (std::vector<std::string>{"exclusion", "0", "owner", "0"}));
  for (const auto& lock : run.results.all("lcs_lock")) EXPECT_EQ(lock[1], lock[2]) << lock[0];
  EXPECT_GT(other_count(run.results, "light_cs_enter"), 4 * 500);
}

// Import slots chain: Vorlane's lock replacements call the other plug-in's enter and leave, which
// go on to the system's, so every lock count stays exact; its DirectInput wrapper runs under the
// frame hook's, which still paces every frame.
TEST(OtherPluginBefore, ItsLockAndDirectInputHooksKeepBeingCalledThroughVorlanes) {
  GameFolder game("other_before_slots");
  add_other_plugin(game, "Other", {"EnterCriticalSection", "LeaveCriticalSection", "DirectInput8Create"});
  const GameRun run = game.run({"--frames", "3", "--lock-sites", "--lock-stress", "3", "2000"}, 110000);
  ASSERT_EQ(run.process.exit_code, 0u);
  EXPECT_TRUE(run.load_ended_with_callperf());
  for (const char* slot : {"import slot EnterCriticalSection at 00D9B09C holds ",
                           "import slot LeaveCriticalSection at 00D9B0A0 holds ",
                           "import slot DirectInput8Create at 00D9B02C holds "}) {
    bool found = false;
    for (const std::string& line : run.log)
      found = found || (line.rfind(slot, 0) == 0 &&
                        line.find(" in Other.dll, not the system's function") != std::string::npos);
    EXPECT_TRUE(found) << slot;
  }
  EXPECT_TRUE(run.log_has("Critical Sections: EnterCriticalSection calls through it"));
  EXPECT_TRUE(guide_quotes("Critical Sections: EnterCriticalSection calls through it"));
  EXPECT_TRUE(run.log_has("Critical Sections: LeaveCriticalSection calls through it"));
  EXPECT_FALSE(run.log_has_line_starting("import slot TryEnterCriticalSection"));
  for (const auto& count : run.results.all("lock_count")) EXPECT_EQ(count.back(), "exact") << count[0];
  // The scenario's 4 threads x 2000 entries, each with its leave, after the load.
  EXPECT_GE(other_count(run.results, "EnterCriticalSection"), 8000);
  EXPECT_GE(other_count(run.results, "LeaveCriticalSection"), 8000);
  EXPECT_EQ(other_count(run.results, "DirectInput8Create"), 1);
  EXPECT_TRUE(run.log_has_line_starting("initialize2() running in thread "));
  EXPECT_TRUE(mouse_wrapped_by_vorlane(run.results));
}

// Every other lock slot chains too, InitializeCriticalSection through the other plug-in's and then
// the spin count with the mode: the locks end as they end without it. Its GetTickCount is kept (the
// fix stays off with its line) and goes on giving the game its clock.
TEST(OtherPluginBefore, ItsLockCreationAndClockHooksKeepBeingCalled) {
  const std::vector<std::string> options = {"--frames", "3",    "--lock-sites", "--lock-stress",
                                            "3",        "2000", "--tick-probe", "100"};
  GameFolder alone("other_before_alone");
  const GameRun without = alone.run(options, 110000);
  GameFolder game("other_before_creation");
  add_other_plugin(game, "Other",
                   {"TryEnterCriticalSection", "InitializeCriticalSection",
                    "InitializeCriticalSectionAndSpinCount", "DeleteCriticalSection", "GetTickCount"});
  const GameRun run = game.run(options, 110000);
  ASSERT_EQ(without.process.exit_code, 0u);
  ASSERT_EQ(run.process.exit_code, 0u);
  for (const char* name : {"TryEnterCriticalSection", "InitializeCriticalSection",
                           "InitializeCriticalSectionAndSpinCount", "DeleteCriticalSection"})
    EXPECT_TRUE(run.log_has(std::string("Critical Sections: ") + name + " calls through it")) << name;
  const std::string fix_off =
      "GetTickCount fix stays off: another module has replaced the game's GetTickCount";
  EXPECT_TRUE(run.log_has(fix_off));
  EXPECT_TRUE(guide_quotes(fix_off));
  EXPECT_FALSE(without.log_has(fix_off));
  // The locks the double makes through both creation slots, entered and left by the game, then deleted.
  EXPECT_EQ(run.results.all("lock_state"), without.results.all("lock_state"));
  for (const auto& count : run.results.all("lock_count")) EXPECT_EQ(count.back(), "exact") << count[0];
  EXPECT_GE(other_count(run.results, "InitializeCriticalSection"), 1);
  EXPECT_GE(other_count(run.results, "InitializeCriticalSectionAndSpinCount"), 1);
  EXPECT_GE(other_count(run.results, "DeleteCriticalSection"), 1);
  EXPECT_GE(other_count(run.results, "GetTickCount"), 100);
}

// A DirectInput proxy beside the game (dinput8.dll in the game's folder, loaded by the game in place
// of the system's): Vorlane wraps what the proxy creates, the proxy is called, the frame hook runs.
TEST(DirectInputProxy, TheFrameHookWorksThroughAProxyInTheGamesFolder) {
  GameFolder game("dinput8_proxy");
  CopyFileA((build_dir() + "\\proxy\\dinput8.dll").c_str(), (game.path() + "\\dinput8.dll").c_str(), FALSE);
  // Wine prefers its own dinput8 to one beside the program unless told otherwise, as players do:
  // for the double only, removed again. Other games' folders hold no dinput8.dll to prefer.
  const char* const overrides = "Software\\Wine\\AppDefaults\\gamehost.exe\\DllOverrides";
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExA(HKEY_CURRENT_USER, overrides, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  const char native_first[] = "native,builtin";
  RegSetValueExA(key, "dinput8", 0, REG_SZ, reinterpret_cast<const BYTE*>(native_first), sizeof native_first);
  const GameRun run = game.run({"--frames", "5"});
  RegDeleteValueA(key, "dinput8");
  RegCloseKey(key);
  ASSERT_EQ(run.process.exit_code, 0u);
  bool noted = false;
  for (const std::string& line : run.log)
    noted = noted || (line.rfind("import slot DirectInput8Create at 00D9B02C holds ", 0) == 0 &&
                      line.find(" in dinput8.dll, not the system's function") != std::string::npos);
  EXPECT_TRUE(noted);
  EXPECT_TRUE(run.log_has_line_starting("initialize2() running in thread "));
  EXPECT_TRUE(mouse_wrapped_by_vorlane(run.results));
  EXPECT_EQ(game.lines_of("dinput8_proxy.txt"), std::vector<std::string>{"DirectInput8Create 1"});
}

// A plug-in loaded after Vorlane writes over six of its fifteen sites (the three heap entries, a
// hashtable routine and two slots): at the first frame each gets its line naming where it leads now,
// the count says how many still hold Vorlane's, and the game runs on through both (the heap scenario
// exact, the frame hook alive).
TEST(OtherPluginAfter, EachSiteItOverwroteIsNamedAtTheFirstFrame) {
  GameFolder game("other_after");
  game.write_ini(heap_and_hashtables_ini);
  add_other_plugin(game, "Zzz", {"heap", "hashtable", "EnterCriticalSection", "DirectInput8Create"});
  const GameRun run = game.run(scenario, 110000);
  ASSERT_EQ(run.process.exit_code, 0u);
  ASSERT_EQ(run.results.first("other_plugin"),
            (std::vector<std::string>{"Zzz.dll", "query", "1", "load", "1"}));
  const std::vector<std::string> overwritten = {
      "heap allocate at 0086B930",        "heap free at 0086BA60",
      "heap reallocate at 0086BAE0",      "integer hashtable index at 004589E0",
      "EnterCriticalSection at 00D9B09C", "DirectInput8Create at 00D9B02C"};
  const std::vector<std::string> after_load = run.log_after("CallPerf stuff done");
  for (const std::string& site : overwritten) {
    bool found = false;
    for (const std::string& line : after_load)
      found = found || (line.rfind(site + " no longer holds Vorlane's patch: it leads to ", 0) == 0 &&
                        line.size() > 7 && line.compare(line.size() - 7, 7, "Zzz.dll") == 0);
    EXPECT_TRUE(found) << site;
  }
  int lines = 0;
  for (const std::string& line : after_load)
    lines += line.find(" no longer holds Vorlane's patch") != std::string::npos;
  EXPECT_EQ(lines, 6);
  const std::string count = "patch check at the first frame: 9 of Vorlane's 15 sites hold its patches";
  EXPECT_TRUE(run.log_has(count));
  EXPECT_TRUE(guide_quotes(count));
  EXPECT_TRUE(run.log_has_line_starting("initialize2() running in thread "));
  EXPECT_TRUE(mouse_wrapped_by_vorlane(run.results));
  for (const auto& record : heap_records(run.results))
    if (record[0] == "heap_preload") EXPECT_EQ(record.back(), "0");
  const auto stress = run.results.first("heap_stress");
  for (std::size_t i = 0; i + 1 < stress.size(); i += 2)
    if (stress[i] == "corrupt" || stress[i] == "failed") EXPECT_EQ(stress[i + 1], "0") << stress[i];
  EXPECT_GT(other_count(run.results, "heap_allocate"), 2 * 4096);
}

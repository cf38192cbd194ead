// Faults from outside, each through the double: the plug-in loaded a second time, light critical
// section slots running out, the plug-in folder missing, a settings file that cannot be written
// when the default must replace it, one that vanishes or is locked while the game starts, and the
// heap region running out. Each shows its exact message, and nothing the player had is lost.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "support/game_folder.h"

namespace {

std::string default_ini() {
  return read_file(source_dir() + "\\tests\\unit\\fixtures\\Vorlane.ini");
}

int count_of(const GameRun& run, const std::string& line) {
  return static_cast<int>(std::count(run.log.begin(), run.log.end(), line));
}

// Another program's handle on a file that lets others read it but not write it, until destroyed.
class ReadOnlyElsewhere {
 public:
  explicit ReadOnlyElsewhere(const std::string& path)
      : handle_(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~ReadOnlyElsewhere() {
    if (ok()) CloseHandle(handle_);
  }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

}  // namespace

// A second Load call would run the install sequence over its own hooks: the slots' "system"
// functions would be Vorlane's, and the first lock call would recurse until the stack overflows.
TEST(Faults, ASecondLoadCallInstallsNothingTwiceAndTheGameRuns) {
  GameFolder game("fault_second_load");
  const GameRun run = game.run({"--frames", "20", "--load-twice"});
  ASSERT_EQ(run.process.exit_code, 0u) << (run.log.empty() ? "" : run.log.back());
  EXPECT_EQ(run.results.first("load"), std::vector<std::string>{"1"});
  EXPECT_EQ(run.results.first("load_again"), std::vector<std::string>{"1"});
  EXPECT_EQ(count_of(run, "CallPerf stuff done"), 1);
  EXPECT_EQ(count_of(run, "Creating new .ini file at path " + game.ini_path()), 1);
  EXPECT_EQ(run.log_after("CallPerf stuff done").front(),
            "FOSEPlugin_Load called again: Vorlane is already loaded, and nothing was installed twice");
  EXPECT_EQ(run.frames().size(), 20u);
  EXPECT_TRUE(run.results.has("end", "0"));
}

namespace {

const std::vector<std::string> full_hooks = {"Master = {", "}", "LightCriticalSections = {",
                                             "\tbFullHooks = 1", "}"};

}  // namespace

// Every one of the 32768 slots serves a lock; the next new lock ends the game with the message.
TEST(Faults, LightCriticalSectionSlotsServeEveryLockUpToTheLastThenTheGameStopsWithTheMessage) {
  GameFolder all("fault_lcs_every_slot");
  all.write_ini(ini_text(full_hooks));
  const GameRun fits = all.run({"--frames", "0", "--lcs-many", "32768"});
  ASSERT_EQ(fits.process.exit_code, 0u) << (fits.log.empty() ? "" : fits.log.back());
  EXPECT_EQ(fits.results.first("lcs_many"),
            (std::vector<std::string>{"entered", "1024"}));  // progress before the end
  EXPECT_TRUE(fits.results.has("lcs_many", "done"));
  EXPECT_EQ(fits.results.all("lcs_many").back(),
            (std::vector<std::string>{"done", "32768", "held_counts_left", "0"}));

  GameFolder over("fault_lcs_out_of_slots");
  over.write_ini(ini_text(full_hooks));
  const GameRun run = over.run({"--frames", "0", "--lcs-many", "33000"});
  EXPECT_EQ(run.process.exit_code, 1u);
  ASSERT_FALSE(run.log.empty());
  EXPECT_EQ(run.log.back(), "switchable_LCS_stuff::new_LCS_detected - out of LCS slots");
  EXPECT_EQ(run.results.all("lcs_many").back(), (std::vector<std::string>{"entered", "32768"}));
  EXPECT_FALSE(run.results.has("lcs_many", "done"));
}

// A loader that keeps the library elsewhere, with no Data\fose\plugins under the game: the path
// search says so, and the default file cannot be written there, which ends the game.
TEST(Faults, WithoutThePluginFolderTheGameStopsWithTheSaveErrorForThatFolder) {
  GameFolder game("fault_no_plugin_folder", false);
  const std::string elsewhere = game.path() + "\\mods\\Vorlane";
  make_directories(elsewhere);
  ASSERT_TRUE(
      CopyFileA((build_dir() + "\\Vorlane.dll").c_str(), (elsewhere + "\\Vorlane.dll").c_str(), FALSE));
  remove_tree(game.path() + "\\Data");
  const GameRun run = game.run({"--frames", "5", "--plugin-from", elsewhere});
  EXPECT_EQ(run.process.exit_code, 1u);
  const std::string folder = game.path() + "\\Data\\fose\\plugins\\";
  const std::vector<std::string> tail(run.log.end() - std::min<std::size_t>(run.log.size(), 4),
                                      run.log.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Vorlane: failed to find ini path",
                                            "Creating new .ini file at path " + folder,
                                            "TextSection::save_file: error opening file \"" + folder + "\"",
                                            ""}))  // the message ends with a line feed of its own
      << read_file(game.path() + "\\Vorlane.log");
  EXPECT_FALSE(file_exists(game.path() + "\\Data"));
  EXPECT_FALSE(run.results.has("frame"));
}

// The file must be replaced (it has no Master section) but another program lets nobody write it:
// the copy is kept first, the game stops with the save error, and the file is as it was.
TEST(Faults, ASettingsFileThatCannotBeWrittenKeepsItsContentAndItsCopy) {
  GameFolder game("fault_ini_write_denied");
  const std::string old_ini = ini_text({"Heap = {", "\tiHeapSize = 100", "}"});
  game.write_ini(old_ini);
  GameRun run;
  {
    ReadOnlyElsewhere other(game.ini_path());
    ASSERT_TRUE(other.ok());
    run = game.run({"--frames", "5"});
  }
  EXPECT_EQ(run.process.exit_code, 1u);
  ASSERT_FALSE(run.log.empty());
  EXPECT_EQ(run.log.back(), "");  // the message ends with a line feed of its own
  EXPECT_TRUE(run.log_has("TextSection::save_file: error opening file \"" + game.ini_path() + "\""));
  EXPECT_TRUE(run.log_has("Saved the previous settings file as " + game.ini_path() + ".bak"));
  EXPECT_EQ(game.read_ini(), old_ini);
  EXPECT_EQ(read_file(game.ini_path() + ".bak"), old_ini);
  EXPECT_FALSE(run.results.has("frame"));
}

namespace {

class HeapExhaustion : public ::testing::TestWithParam<int> {};

}  // namespace

// A region of two megabytes runs out early in the heap scenario: the line comes once, and malloc
// serves the rest without a lost or corrupt payload.
TEST_P(HeapExhaustion, TheRegionRunsOutWithOneLineAndMallocTakesOver) {
  const int mode = GetParam();
  GameFolder game("fault_heap_exhausted_" + std::to_string(mode));
  game.write_ini(ini_text({"Master = {", "\tbReplaceHeap = 1", "}", "Heap = {",
                           "\tiHeapAlgorithm = " + std::to_string(mode), "\tiHeapSize = 2", "}"}));
  const GameRun run = game.run({"--frames", "0", "--heap-stress", "4", "5000"}, 110000);
  ASSERT_EQ(run.process.exit_code, 0u) << (run.log.empty() ? "" : run.log.back());
  const std::string line =
      mode == 3 ? "SimpleHeap1 - exhausted all blocks" : "ThreadHeap2 - exhausted all blocks";
  EXPECT_EQ(count_of(run, line), 1);
  const std::vector<std::string> stress = run.results.first("heap_stress");
  ASSERT_GE(stress.size(), 10u);
  EXPECT_EQ(stress[5], "0") << "corrupt";
  EXPECT_EQ(stress[7], "0") << "misaligned";
  EXPECT_EQ(stress[9], "0") << "failed";
  EXPECT_EQ(run.results.value("heap_game", "refused"), "0");
}

INSTANTIATE_TEST_SUITE_P(Heap, HeapExhaustion, ::testing::Values(3, 5),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 3 ? std::string("simple_heap1") : std::string("thread_heap2");
                         });

namespace {

// Another program that keeps taking the settings file away while the game starts: it renames the
// file aside and back, and holds it open without sharing, over and over until stopped. It never
// moves its copy over a file that has appeared at the path meanwhile, and puts everything back
// when done: the file at its path (a file the plug-in made there goes), no backup.
class SettingsFileSnatcher {
 public:
  SettingsFileSnatcher(std::string path) : path_(std::move(path)), aside_(path_ + ".aside") {
    thread_ = std::thread([this] { run(); });
  }
  ~SettingsFileSnatcher() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
  }
  // The contents of every place the player's file may be now: the path, the backup, the aside.
  std::vector<std::string> contents() const {
    std::vector<std::string> found;
    for (const std::string& path : {path_, path_ + ".bak", aside_})
      if (file_exists(path)) found.push_back(read_file(path));
    return found;
  }
  void restore() {
    stop();
    DeleteFileA((path_ + ".bak").c_str());
    if (file_exists(aside_)) MoveFileExA(aside_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING);
  }

 private:
  void run() {
    while (!stopping_) {
      if (MoveFileA(path_.c_str(), aside_.c_str())) {
        SwitchToThread();
        if (!MoveFileA(aside_.c_str(), path_.c_str())) return;  // the plug-in wrote the path: keep aside
      }
      const HANDLE held = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
      if (held != INVALID_HANDLE_VALUE) {
        SwitchToThread();
        CloseHandle(held);
      }
      SwitchToThread();
    }
  }
  std::string path_, aside_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

// Whatever moment the file is away or locked, the game either reads it, or starts on the default
// file with the player's file kept, or stops with a message that names what it could not do; the
// player's file is never written over. (Before, a file that came back between the plug-in finding
// none and writing the default was overwritten by it.)
TEST(Faults, ASettingsFileThatVanishesOrIsLockedWhileTheGameStartsIsNeverLost) {
  GameFolder game("fault_ini_snatched");
  const std::string ini = ini_text({"Master = {", "\tbLogToConsole = 1", "}"});
  const std::string kept_unchanged =
      "could not save the previous settings file as " + game.ini_path() + ".bak; it was left unchanged";
  const std::string kept_appearing =
      "the settings file " + game.ini_path() + " keeps appearing and vanishing; it was left unchanged";
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    game.write_ini(ini);
    SettingsFileSnatcher snatcher(game.ini_path());
    const GameRun run = game.run({"--frames", "0"});
    snatcher.stop();
    const std::vector<std::string> places = snatcher.contents();
    EXPECT_NE(std::find(places.begin(), places.end(), ini), places.end()) << "the player's file is gone";
    if (run.process.exit_code == 0) {
      EXPECT_TRUE(run.load_ended_with_callperf());
    } else {
      EXPECT_EQ(run.process.exit_code, 1u);
      ASSERT_FALSE(run.log.empty());
      const std::string& last = run.log.back();
      EXPECT_TRUE(last == kept_unchanged || last == kept_appearing ||
                  last == "failed to load configuration file, even after creating it" ||
                  run.log_has("TextSection::save_file: error opening file \"" + game.ini_path() + "\""))
          << last;
    }
    snatcher.restore();
  }
}

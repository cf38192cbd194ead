// The settings file as a player meets it: created when missing, read when partial, replaced
// (with a backup) when it has no Master section, fatal but untouched when it cannot be parsed, is
// too large, or cannot be backed up; the bytes editors leave in it (Ctrl-Z, a byte-order mark).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <fstream>

#include "support/game_folder.h"

namespace {

std::string default_ini() {
  return read_file(source_dir() + "\\tests\\unit\\fixtures\\Vorlane.ini");
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string nested_sections(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "S" + std::to_string(i) + " = {\r\n";
  for (int i = 0; i < depth; ++i) text += "}\r\n";
  return "Master = {\r\n}\r\n" + text;
}

// A literal with every byte it holds, NUL bytes included.
template <std::size_t size>
std::string bytes(const char (&text)[size]) {
  return std::string(text, size - 1);
}

struct BadFile {
  const char* name;
  std::string content;
  std::string log_tail;  // how the log ends, line ends as on disk
};

const BadFile bad_files[] = {
    {"empty_name", "Master = {\r\n= 1\r\n}\r\n", "TextSection::_parse_line: not a valid line\r\n"},
    {"too_deep", nested_sections(31), "TextSection::_parse_value: max_level exceeded\r\n"},
    {"unclosed", "Master = {\r\n\tbManageFPS = 1\r\n",
     "TextSection: parse failed\r\n({Master = {\r\n\tbManageFPS = 1\r\n}\r\n)\r\n\r\n"},
    // The excerpt holds every byte up to its length; control bytes other than tab and line feed
    // show as \xNN, so they neither cut the line nor garble it.
    {"nul_in_name", bytes("Ma\0ster = {\r\n"),
     "TextSection: parse failed\r\n({Ma\\x00ster = {\r\n}\r\n)\r\n\r\n"},
    {"control_bytes", "Master = {\r\n\ta = \x01\x7F\x1A\r\r\n",
     "TextSection: parse failed\r\n({Master = {\r\n\ta = \\x01\\x7F\\x1A\\x0D\r\n}\r\n)\r\n\r\n"},
};

class UnparsableSettings : public ::testing::TestWithParam<int> {};

}  // namespace

TEST(SettingsFile, AMissingFileIsCreatedWithEveryDefault) {
  GameFolder game("ini_missing");
  const GameRun run = game.run({"--frames", "0"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_TRUE(run.log_has("Creating new .ini file at path " + game.ini_path()));
  EXPECT_EQ(game.read_ini(), default_ini());
  EXPECT_FALSE(file_exists(game.ini_path() + ".bak"));
  EXPECT_TRUE(run.load_ended_with_callperf());
}

TEST(SettingsFile, APartialFileKeepsItsContentAndTheRestTakesDefaults) {
  GameFolder game("ini_partial");
  const std::string ini = ini_text({"Master = {", "\tbLogToConsole = 1", "}"});
  game.write_ini(ini);
  const GameRun run = game.run({"--frames", "40"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(game.read_ini(), ini);
  // Messages reach the console, and the other rows are at their defaults: the main hook is the
  // mouse, and frames are capped at 30 per second (the game's time is Vorlane's own measure).
  EXPECT_TRUE(run.results.console_has("CallPerf stuff done"));
  EXPECT_TRUE(run.log_has("hook point 1: using DX8 mouse code"));
  for (const Frame& frame : run.paced_frames()) EXPECT_GE(frame.game_ms, 33.0) << "frame " << frame.index;
}

TEST(SettingsFile, AFileWithoutMasterIsReplacedAndBackedUp) {
  GameFolder game("ini_without_master");
  const std::string old_ini = ini_text({"FPS_Management = {", "\tMaximumFPS = 60", "}"});
  game.write_ini(old_ini);
  const GameRun run = game.run({"--frames", "0"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(game.read_ini(), default_ini());
  EXPECT_EQ(read_file(game.ini_path() + ".bak"), old_ini);
  EXPECT_TRUE(std::any_of(run.log.begin(), run.log.end(), [&](const std::string& line) {
    return line.find(game.ini_path() + ".bak") != std::string::npos;
  }));
}

TEST(SettingsFile, AFileThatCannotBeBackedUpIsNeverReplaced) {
  GameFolder game("ini_backup_blocked");
  const std::string old_ini = ini_text({"Sections = {", "}"});
  game.write_ini(old_ini);
  make_directories(game.ini_path() + ".bak");  // a folder where the backup file would go
  const GameRun run = game.run({"--frames", "5"});
  EXPECT_EQ(run.process.exit_code, 1u);
  EXPECT_EQ(game.read_ini(), old_ini);
  ASSERT_FALSE(run.log.empty());
  EXPECT_EQ(run.log.back(), "could not save the previous settings file as " + game.ini_path() +
                                ".bak; it was left unchanged");
}

TEST_P(UnparsableSettings, EndTheGameWithTheParserMessageAndLeaveTheFileAsItWas) {
  const BadFile& bad = bad_files[GetParam()];
  GameFolder game(std::string("ini_bad_") + bad.name);
  game.write_ini(bad.content);
  const GameRun run = game.run({"--frames", "5"});
  EXPECT_EQ(run.process.exit_code, 1u);
  EXPECT_TRUE(ends_with(read_file(game.path() + "\\Vorlane.log"), bad.log_tail))
      << read_file(game.path() + "\\Vorlane.log");
  EXPECT_EQ(game.read_ini(), bad.content);
  EXPECT_FALSE(file_exists(game.ini_path() + ".bak"));
  EXPECT_FALSE(run.results.has("frame"));
}

INSTANTIATE_TEST_SUITE_P(Parser, UnparsableSettings, ::testing::Range(0, int(std::size(bad_files))));

namespace {

// The largest settings file the plug-in reads.
constexpr std::size_t max_file_bytes = std::size_t{4} << 20;
const std::string small_master = ini_text({"Master = {", "}"});

// A settings file of exactly size bytes: a Master section, then one long entry.
std::string file_of_size(std::size_t size) {
  const std::string head = small_master + "k = ";
  return head + std::string(size - head.size() - 2, 'v') + "\r\n";
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  out.reserve(text.size() * times);
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A Master section, then an entry whose value is all the zero bytes up to size, held sparse by the
// file system: a file of hundreds of megabytes that costs nothing to make.
const std::string sparse_head = small_master + "k = ";
bool write_sparse_ini(const GameFolder& game, long long size) {
  if (!write_file(game.ini_path(), sparse_head)) return false;
  HANDLE file = CreateFileA(game.ini_path().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER end;
  end.QuadPart = size;
  const bool sized = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  CloseHandle(file);
  return sized;
}

long long file_size(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string read_head(const std::string& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::string head(count, '\0');
  in.read(&head[0], count);
  head.resize(in.gcount());
  return head;
}

std::string too_large_message(const GameFolder& game) {
  return "TextSection::load_file: file \"" + game.ini_path() +
         "\" is larger than 4 MiB, too large for a settings file; it was left unchanged";
}

}  // namespace

TEST(SettingsFile, AFileAtTheSizeLimitIsRead) {
  GameFolder game("ini_at_size_limit");
  const std::string ini = file_of_size(max_file_bytes);
  game.write_ini(ini);
  const GameRun run = game.run({"--frames", "0"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_TRUE(run.load_ended_with_callperf());
  EXPECT_TRUE(game.read_ini() == ini);
  EXPECT_FALSE(file_exists(game.ini_path() + ".bak"));
}

TEST(SettingsFile, AFileOverTheSizeLimitEndsTheGameAndStaysAsItWas) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"one_byte_over", file_of_size(max_file_bytes + 1)},
      // 20 million entries in one block: more than a 32-bit process can hold as a tree.
      {"forty_megabytes_of_entries", "Master = {\n" + repeated("a\n", 20 << 20) + "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameFolder game(std::string("ini_too_large_") + c.name);
    game.write_ini(c.content);
    const GameRun run = game.run({"--frames", "5"});
    EXPECT_EQ(run.process.exit_code, 1u);
    ASSERT_FALSE(run.log.empty());
    EXPECT_EQ(run.log.back(), too_large_message(game));
    EXPECT_TRUE(game.read_ini() == c.content);
    EXPECT_FALSE(file_exists(game.ini_path() + ".bak"));
    EXPECT_FALSE(run.results.has("frame"));
  }
}

TEST(SettingsFile, AFileOfTwoHundredMegabytesEndsTheGameAndStaysAsItWas) {
  GameFolder game("ini_200_mib");
  constexpr long long size = 200ll << 20;
  ASSERT_TRUE(write_sparse_ini(game, size));
  const GameRun run = game.run({"--frames", "5"});
  EXPECT_EQ(run.process.exit_code, 1u);
  ASSERT_FALSE(run.log.empty());
  EXPECT_EQ(run.log.back(), too_large_message(game));
  EXPECT_EQ(file_size(game.ini_path()), size);
  EXPECT_EQ(read_head(game.ini_path(), sparse_head.size()), sparse_head);
  EXPECT_FALSE(file_exists(game.ini_path() + ".bak"));
}

namespace {

// The frame report that bFPSConsoleSPAM prints with MaximumFPS = 60 and the default floor.
constexpr const char* report_at_60 = "clamping: 16 to 100";

bool console_has_line_starting(const GameRun& run, const std::string& start) {
  const auto lines = run.results.console_lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const Results::ConsoleLine& line) { return line.text.rfind(start, 0) == 0; });
}

const std::string master_to_console = ini_text({"Master = {", "\tbLogToConsole = 1", "}"});
const std::string fps_60_reported =
    ini_text({"FPS_Management = {", "\tMaximumFPS = 60", "\tbFPSConsoleSPAM = 1", "}"});

}  // namespace

TEST(SettingsFile, ACtrlZIsAnOrdinaryByteAndTheLogNamesTheLineOfTheFirst) {
  const struct {
    const char* name;
    std::string content;
    bool fps_section_read;
    int line;
  } cases[] = {
      {"inside_a_section", "Master = {\x1A}", false, 1},
      {"between_sections", master_to_console + "\x1A\r\n" + fps_60_reported, true, 4},
      {"after_a_value",
       ini_text({"Master = {", "\tbLogToConsole = 1", "\tbManageFPS = 1\x1A", "}"}) + fps_60_reported, true,
       3},
      {"glued_to_a_name", master_to_console + "\x1A" + fps_60_reported + "\x1A", false, 4},
      {"after_a_byte_order_mark", "\xEF\xBB\xBF" + master_to_console + "\x1A\r\n" + fps_60_reported, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameFolder game(std::string("ini_ctrl_z_") + c.name);
    game.write_ini(c.content);
    const GameRun run = game.run({"--frames", "5"});
    EXPECT_EQ(run.process.exit_code, 0u);
    EXPECT_EQ(game.read_ini(), c.content);
    EXPECT_FALSE(file_exists(game.ini_path() + ".bak"));
    EXPECT_EQ(console_has_line_starting(run, report_at_60), c.fps_section_read);
    EXPECT_EQ(std::count_if(run.log.begin(), run.log.end(),
                            [](const std::string& line) { return line.find("Ctrl-Z") != std::string::npos; }),
              1);
    EXPECT_TRUE(run.log_has("TextSection::load_file: line " + std::to_string(c.line) + " of \"" +
                            game.ini_path() +
                            "\" holds a Ctrl-Z byte (0x1A); it is read as an ordinary character"));
  }
}

TEST(SettingsFile, AUtf8ByteOrderMarkIsSkippedWithALogLine) {
  GameFolder game("ini_byte_order_mark");
  const std::string ini = "\xEF\xBB\xBF" + master_to_console + fps_60_reported;
  game.write_ini(ini);
  const GameRun run = game.run({"--frames", "5"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(game.read_ini(), ini);
  EXPECT_FALSE(file_exists(game.ini_path() + ".bak"));
  EXPECT_TRUE(run.log_has("TextSection::load_file: skipped the UTF-8 byte-order mark at the start of \"" +
                          game.ini_path() + "\""));
  EXPECT_TRUE(console_has_line_starting(run, report_at_60));
}

TEST(SettingsFile, AStrayClosingBraceEndsReadingWithALogLineNamingItsLine) {
  GameFolder game("ini_stray_brace");
  const std::string ini = master_to_console + "}\r\n" + fps_60_reported;
  game.write_ini(ini);
  const GameRun run = game.run({"--frames", "5"});
  EXPECT_EQ(run.process.exit_code, 0u);
  EXPECT_EQ(game.read_ini(), ini);
  EXPECT_TRUE(run.log_has("TextSection::load_file: the \"}\" on line 4 of \"" + game.ini_path() +
                          "\" closes no section; the rest of the file is not read"));
  EXPECT_TRUE(run.results.console_has("CallPerf stuff done"));  // Master was read
  EXPECT_FALSE(console_has_line_starting(run, report_at_60));   // FPS_Management was not
}

namespace {

// Another program's handle on the settings file, opened without sharing, so that nobody else can
// open the file until it is closed.
class ExclusiveHandle {
 public:
  explicit ExclusiveHandle(const std::string& path)
      : handle_(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~ExclusiveHandle() { close(); }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  void close() {
    if (!ok()) return;
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

// A settings file that opens but cannot be read: a link to the reading process's own memory,
// whose first page is never mapped, so every read from its start fails. Made and removed with
// the host's own system calls, since Wine 8 makes no links (and does not enforce byte-range locks
// against another process's reads).
class UnreadableLink {
 public:
  explicit UnreadableLink(const std::string& windows_path) : unix_path_(windows_path.substr(2)) {
    std::replace(unix_path_.begin(), unix_path_.end(), '\\', '/');  // Z:\x\y is /x/y
    made_ = linux_call(symlink_call, "/proc/self/mem", unix_path_.c_str()) == 0;
  }
  ~UnreadableLink() {
    if (made_) linux_call(unlink_call, unix_path_.c_str(), nullptr);
  }
  bool ok() const { return made_; }

 private:
  // Linux i386: int 0x80 with the call number in eax and the arguments in ebx, ecx; 0 or -errno.
  static constexpr long symlink_call = 83;
  static constexpr long unlink_call = 10;
  static long linux_call(long number, const char* first, const char* second) {
    long result;
    asm volatile("int $0x80" : "=a"(result) : "a"(number), "b"(first), "c"(second) : "memory");
    return result;
  }
  std::string unix_path_;
  bool made_ = false;
};

}  // namespace

TEST(SettingsFile, AFileThatCannotBeOpenedIsNeitherReplacedNorBackedUp) {
  GameFolder game("ini_held_exclusively");
  const std::string ini = master_to_console;
  game.write_ini(ini);
  ASSERT_TRUE(write_file(game.ini_path() + ".bak", "an older backup"));
  ExclusiveHandle other(game.ini_path());
  ASSERT_TRUE(other.ok());
  const GameRun run = game.run({"--frames", "5"});
  other.close();
  EXPECT_EQ(run.process.exit_code, 1u);
  ASSERT_FALSE(run.log.empty());
  EXPECT_EQ(run.log.back(), "could not save the previous settings file as " + game.ini_path() +
                                ".bak; it was left unchanged");
  EXPECT_EQ(game.read_ini(), ini);
  EXPECT_EQ(read_file(game.ini_path() + ".bak"), "an older backup");
  EXPECT_FALSE(run.results.has("frame"));
}

TEST(SettingsFile, AFileThatCannotBeReadIsNeitherReplacedNorBackedUp) {
  GameFolder game("ini_unreadable");
  ASSERT_TRUE(write_file(game.ini_path() + ".bak", "an older backup"));
  UnreadableLink link(game.ini_path());
  ASSERT_TRUE(link.ok());
  const GameRun run = game.run({"--frames", "5"});
  EXPECT_EQ(run.process.exit_code, 1u);
  ASSERT_FALSE(run.log.empty());
  EXPECT_EQ(run.log.back(), "could not save the previous settings file as " + game.ini_path() +
                                ".bak; it was left unchanged");
  EXPECT_TRUE(file_exists(game.ini_path()));  // still the link: nothing was written in its place
  EXPECT_EQ(read_file(game.ini_path() + ".bak"), "an older backup");
  EXPECT_FALSE(run.results.has("frame"));
}

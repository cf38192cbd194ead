// The text section tree and files: round trips through files, the reader's buffer growth and size
// limit at their boundaries, the bytes it reads as text mode would not (Ctrl-Z, a byte-order
// mark), and the syntax errors that end the process (run in a child).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "config/text_section.h"
#include "support/child_process.h"
#include "unit/text_section_cases.h"

namespace {

using namespace text_section_cases;

// The file must match byte for byte: CR LF line ends, a tab for the nested entry and no blank
// after the = of an empty value.
TEST(TextSectionFile, SavesWithCrLfAndLoadsBack) {
  const std::string path = scratch_folder() + "\\out.ini";
  TextSection root;
  root.get_or_add_child("Master")->add_child("bManageFPS")->set_value(1);
  root.add_child("Lonely")->set_raw_value("");
  ASSERT_TRUE(TextSection::save_file(&root, path.c_str()));
  EXPECT_EQ(read_file(path), "Master = {\r\n\tbManageFPS = 1\r\n}\r\nLonely =\r\n");
  const auto loaded = TextSection::load_file(path.c_str());
  ASSERT_TRUE(loaded);
  // The blank the writer puts after = comes back as part of the raw value, so 1 is read as " 1",
  // while the empty value stays empty.
  EXPECT_EQ(shape(loaded.get()), "Master[ ]{bManageFPS[ 1]} Lonely[]");
}

TEST(TextSectionFile, ReadsFilesAcrossEveryBufferGrowth) {
  // The buffer starts at 4096 bytes with "{" in front and two bytes kept free: 4093 bytes fit
  // the first read, 8189 fit after one doubling.
  const std::string folder = scratch_folder();
  // Sizes on both sides of each limit: 4096 - 3 = 4093 and 8192 - 3 = 8189. 5 is the shortest text
  // the pattern below gives with a value, and 300000 takes seven doublings, to 524288.
  for (std::size_t size : {5u, 4092u, 4093u, 4094u, 8188u, 8189u, 8190u, 300000u}) {
    SCOPED_TRACE(size);
    const std::string path = folder + "\\size" + std::to_string(size) + ".ini";
    // The 4 bytes subtracted are "k =" and the line feed, so the file has exactly the wanted size.
    // With no blank after =, the raw value is just the v's.
    ASSERT_TRUE(write_file(path, "k =" + std::string(size - 4, 'v') + "\n"));
    const auto root = TextSection::load_file(path.c_str());
    ASSERT_TRUE(root);
    ASSERT_EQ(root->child_count(), 1u);
    EXPECT_EQ(root->get_child("k")->get_raw_value(), std::string(size - 4, 'v'));
  }
}

TEST(TextSectionFile, ReadsEveryByteWithCrLfAsLf) {
  const struct {
    const char* title;
    // Texts with a NUL need an explicit length, or the string would end at it: 9 bytes in the file
    // and 7 in the tree. Literals are split after \x1A and \xBF because the b that follows is a
    // hexadecimal digit and would be taken into the escape.
    std::string bytes;
    std::string tree;
  } cases[] = {
      {"CR LF ends a line", "a = 1\r\nb = 2\r\n", "a[ 1] b[ 2]"},
      {"a lone CR ends a line too", "a = 1\rb = 2", "a[ 1] b[ 2]"},
      {"a Ctrl-Z after a value belongs to the value", "a = 1\x1A\r\nb = 2\r\n", "a[ 1\x1A] b[ 2]"},
      {"a Ctrl-Z on a line of its own is a name", "a = 1\r\n\x1A\r\nb = 2\r\n", "a[ 1] \x1A[] b[ 2]"},
      {"a Ctrl-Z glued to a name is part of it",
       "\x1A"
       "b = 2\r\n",
       "\x1A"
       "b[ 2]"},
      {"a NUL byte is an ordinary byte", std::string("a\0b = 2\r\n", 9), std::string("a\0b[ 2]", 7)},
      {"a byte-order mark further on is part of a name",
       "a = 1\n\xEF\xBB\xBF"
       "b = 2\n",
       "a[ 1] \xEF\xBB\xBF"
       "b[ 2]"},
  };
  const std::string path = scratch_folder() + "\\bytes.ini";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ASSERT_TRUE(write_file(path, c.bytes));
    const auto root = TextSection::load_file(path.c_str());
    ASSERT_TRUE(root);
    EXPECT_EQ(shape(root.get()), c.tree);
  }
}

// The content of a file as this C runtime's text mode gives it.
std::string read_in_text_mode(const std::string& path) {
  // "r" asks the Windows runtime for text mode, which turns CR LF into LF and ends the text at a
  // Ctrl-Z. A file that cannot be opened gives an empty string.
  std::FILE* file = std::fopen(path.c_str(), "r");
  std::string text;
  char chunk[4096];
  for (std::size_t read; file && (read = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
    text.append(chunk, read);
  if (file) std::fclose(file);
  return text;
}

// The loader does its own line-end handling on the raw bytes, and this holds it to the runtime's
// result for each shared case.
TEST(TextSectionFile, ReadsEveryFileWithoutCtrlZAsTextModeWould) {
  const std::string path = scratch_folder() + "\\text.ini";
  for (const ParseCase& c : parse_cases) {
    SCOPED_TRACE(c.title);
    std::string crlf;
    // A CR already in the text is kept, so such a line ends in CR CR LF, which must not change the
    // tree either.
    for (const char byte : c.text) crlf += byte == '\n' ? std::string("\r\n") : std::string(1, byte);
    // The text as it is, with CR LF, with a lone CR at the very end, and with empty lines in
    // front.
    for (const std::string& bytes : {c.text, crlf, crlf + "\r", "\r\r\n" + crlf}) {
      ASSERT_TRUE(write_file(path, bytes));
      const auto root = TextSection::load_file(path.c_str());
      ASSERT_TRUE(root);
      EXPECT_EQ(shape(root.get()), c.tree);
      // Compares with the runtime's own reading as well, so the check does not rest on the table's
      // expected tree alone.
      EXPECT_EQ(shape(root.get()), shape(TextSection::parse_text(read_in_text_mode(path)).get()));
    }
  }
}

// The limit is inclusive: exactly max_file_bytes still loads, and one byte more is among the fatal
// cases below. The text has no line end, so everything after = is the value.
TEST(TextSectionFile, ReadsAFileOfTheLargestSize) {
  const std::string path = scratch_folder() + "\\largest.ini";
  const std::string head = "k =";
  ASSERT_TRUE(write_file(path, head + std::string(TextSection::max_file_bytes - head.size(), 'v')));
  const auto root = TextSection::load_file(path.c_str());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->get_child("k")->get_raw_value().size(), TextSection::max_file_bytes - head.size());
}

// A missing file is not fatal, unlike a syntax error: load_file returns no tree and the caller
// goes on.
TEST(TextSectionFile, MissingFileGivesNoTreeAndSaysSoOnStandardOutput) {
  const std::string path = scratch_folder() + "\\absent.ini";
  testing::internal::CaptureStdout();
  const auto root = TextSection::load_file(path.c_str());
  // Text still in the stdio buffer has to be written out before the capture is read.
  std::fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(root);
  EXPECT_EQ(printed, "TextSection::load_file: error opening file \"" + path + "\"\n");
}

// Run in a child whose working folder holds input.ini.
TEST(TextSectionInChild, DISABLED_LoadInput) {
  // The tree is dropped; the parent judges the child by its exit code and its log.
  TextSection::load_file("input.ini");
}
// The same with the free address space used up but for 32 MiB, as in a game that holds most of it.
TEST(TextSectionInChild, DISABLED_LoadInputWithLittleMemoryLeft) {
  constexpr std::size_t left = std::size_t{32} << 20;
  // Reserved first, so that one continuous hole of 32 MiB is sure to remain when the rest has been
  // filled.
  void* kept = VirtualAlloc(nullptr, left, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_TRUE(kept);
  // Takes 1 GiB pieces until one fails, then halves the size, down to 64 KiB, the granularity at
  // which Windows hands out address space. A size that succeeds is tried again.
  for (std::size_t size = std::size_t{1} << 30; size >= 0x10000;) {
    if (!VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS)) size /= 2;
  }
  // Opens the hole again just before loading; everything load_file needs must now fit into it.
  VirtualFree(kept, 0, MEM_RELEASE);
  TextSection::load_file("input.ini");
}
TEST(TextSectionInChild, DISABLED_SaveIntoMissingFolder) {
  TextSection root;
  TextSection::save_file(&root, "no such folder\\out.ini");
}

// Each text runs in its own child, since the error ends the process. The reader puts { in front of
// the text and } behind it, and both show in the messages. With one section left open, the added }
// closes that section and the outermost { stays unmatched, so the text is shown from there. With
// two open, A is the one left unmatched, and its text is shown from after its =.
TEST(TextSectionFatal, SyntaxErrorsEndTheProcessWithTheirMessage) {
  // Long enough to pass the 63-character limit: the opening text takes 24 characters, so 39 of the
  // 80 c's are shown.
  const std::string long_comment(80, 'c');
  const struct {
    const char* title;
    std::string text;
    std::string message;
  } cases[] = {
      {"a line that begins with =", "= 1\n", "TextSection::_parse_line: not a valid line"},
      {"an empty name inside a section", "S = {\n\t = 1\n}\n", "TextSection::_parse_line: not a valid line"},
      {"the last section lacks its closing brace", "A = {\n\tb = 1\n",
       "TextSection: parse failed\n({A = {\n\tb = 1\n}\n)\n"},
      {"the shown buffer is cut at 63 characters", "Master = {\n\t_comment = " + long_comment + "\n",
       "TextSection: parse failed\n(" + ("{Master = {\n\t_comment = " + long_comment).substr(0, 63) + ")\n"},
      {"two open sections: the outer one's text is shown", "A = {\nB = {\nc = 1\n",
       "TextSection: parse failed\n( {\nB = {\nc = 1\n}\n)\n"},
      {"sections nest 31 deep", nested_text(31), "TextSection::_parse_value: max_level exceeded"},
      {"a NUL byte in the shown text does not end it", std::string("Ma\0ster = {\n", 12),
       "TextSection: parse failed\n({Ma\\x00ster = {\n}\n)\n"},
      {"control bytes other than tab and line feed show as \\xNN",
       "A = {\n\tb = \x01\x1B\x7F\r\x1A\x1F\xC3\xA9\r\r\n",
       "TextSection::load_file: line 2 of \"input.ini\" holds a Ctrl-Z byte (0x1A); it is read as an "
       "ordinary character\nTextSection: parse failed\n({A = {\n\tb = "
       "\\x01\\x1B\\x7F\\x0D\\x1A\\x1F\xC3\xA9\\x0D\n}\n)\n"},
      {"a file one byte over the largest size", std::string(TextSection::max_file_bytes + 1, '\n'),
       "TextSection::load_file: file \"input.ini\" is larger than 4 MiB, too large for a settings file; it "
       "was "
       "left unchanged"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A folder for each case keeps its input and log apart from those of the others.
    const std::string folder = scratch_folder("." + std::to_string(index++));
    ASSERT_TRUE(write_file(folder + "\\input.ini", c.text));
    const ChildResult child = run_test_in_child("TextSectionInChild.DISABLED_LoadInput", folder);
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.exit_code, 1u);
    // The whole log is compared, not only its last line, so an additional message would fail the
    // case.
    EXPECT_EQ(without_carriage_returns(read_file(folder + "\\Vorlane.log")), c.message + "\n");
    EXPECT_EQ(read_file(folder + "\\input.ini"), c.text);  // never touched
  }
}

TEST(TextSectionFatal, ATreeTooLargeForTheMemoryLeftEndsTheProcess) {
  // Two million entries of one byte: a tree of about 200 MB, from a file well within the size limit.
  const std::string folder = scratch_folder();
  // 11 bytes of opening, 2,000,000 lines of 2 bytes and 2 bytes of closing make 4,000,013, below
  // the limit of 4,194,304. The size check therefore passes, and it is building the tree that runs
  // out of memory.
  std::string text = "Master = {\n";
  for (int i = 0; i < 2000000; ++i) text += "a\n";
  text += "}\n";
  ASSERT_TRUE(write_file(folder + "\\input.ini", text));
  const ChildResult child =
      run_test_in_child("TextSectionInChild.DISABLED_LoadInputWithLittleMemoryLeft", folder);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 1u);
  EXPECT_EQ(
      last_line_of(folder + "\\Vorlane.log"),
      "TextSection::load_file: file \"input.ini\" is too large to hold in memory; it was left unchanged");
  // Compared inside EXPECT_TRUE, so a failure does not print two texts of four megabytes.
  EXPECT_TRUE(read_file(folder + "\\input.ini") == text);
}

TEST(TextSectionLog, ByteOrderMarkAndStrayBraceAreLogged) {
  const struct {
    const char* title;
    std::string text;
    std::string log;
  } cases[] = {
      {"a byte-order mark at the start is skipped", "\xEF\xBB\xBFMaster = {\r\n}\r\n",
       "TextSection::load_file: skipped the UTF-8 byte-order mark at the start of \"input.ini\"\n"},
      {"a stray brace names its line", "A = {\r\n}\r\n\r\n  }\r\nB = 1\r\n",
       "TextSection::load_file: the \"}\" on line 4 of \"input.ini\" closes no section; the rest of the file "
       "is "
       "not read\n"},
      {"a stray brace at the very end is named too", "A = 1\n}",
       "TextSection::load_file: the \"}\" on line 2 of \"input.ini\" closes no section; the rest of the file "
       "is "
       "not read\n"},
      {"a brace closing a section is not", "A = {\n\tb = 1 }\nC = { d = 2 }\n", ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string folder = scratch_folder("." + std::to_string(index++));
    ASSERT_TRUE(write_file(folder + "\\input.ini", c.text));
    const ChildResult child = run_test_in_child("TextSectionInChild.DISABLED_LoadInput", folder);
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.exit_code, 0u);
    EXPECT_EQ(without_carriage_returns(read_file(folder + "\\Vorlane.log")), c.log);
  }
}

// The child works in a fresh scratch folder, so the relative path in the save names a folder that
// does not exist. Unlike a missing file on loading, a file that cannot be opened for saving ends
// the process.
TEST(TextSectionFatal, SaveIntoAMissingFolderEndsTheProcess) {
  const std::string folder = scratch_folder();
  const ChildResult child = run_test_in_child("TextSectionInChild.DISABLED_SaveIntoMissingFolder", folder);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 1u);
  EXPECT_EQ(last_line_of(folder + "\\Vorlane.log"),
            "TextSection::save_file: error opening file \"no such folder\\out.ini\"");
}

}  // namespace

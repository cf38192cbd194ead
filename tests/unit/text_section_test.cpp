// The text section tree: text parsed into trees (or into the end of the process, run in a child),
// what the writer makes of a tree, round trips through text and files, the reader's buffer growth
// and size limit at their boundaries, the bytes it reads as text mode would not (Ctrl-Z, a
// byte-order mark), and the lookups and setters.
#include "config/text_section.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

// A tree on one line: each child as name[raw value], followed by its own children in braces.
std::string shape(const TextSection* node) {
  std::string out;
  for (const TextSection* child = node->first_child(); child; child = child->next_sibling()) {
    if (!out.empty()) out += ' ';
    out += child->get_name() + "[" + child->get_raw_value() + "]";
    if (child->first_child()) out += "{" + shape(child) + "}";
  }
  return out;
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Sections s nested depth deep around one entry x.
std::string nested_text(int depth) {
  return repeated("s = {\n", depth) + "x = 1\n" + repeated("}\n", depth);
}
std::string nested_shape(int depth) {
  return repeated("s[ ]{", depth) + "x[ 1]" + repeated("}", depth);
}

std::string without_carriage_returns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

std::string written(const TextSection* root) {
  std::string out;
  TextSection::write_to(root, out, true, "\t", "");
  return out;
}

struct ParseCase {
  const char* title;
  std::string text;
  std::string tree;
};

const std::vector<ParseCase> parse_cases = {
    {"an empty file has no entries", "", ""},
    {"a section holds its entries", "Master = {\n\tbManageFPS = 1\n}\n", "Master[ ]{bManageFPS[ 1]}"},
    {"an empty block leaves a leaf with its blank", "A = { }\n", "A[ ]"},
    {"a line with only a name has an empty value", "Lonely\nB = 2\n", "Lonely[] B[ 2]"},
    {"entries of the same name are all kept, in order", "A = 1\nB = x\nA = 2\n", "A[ 1] B[ x] A[ 2]"},
    {"equals signs inside a value are ordinary", "c = modes: 1=vanilla, 2=fair\n",
     "c[ modes: 1=vanilla, 2=fair]"},
    {"the text between = and { is the section's raw value", "S = x {\n\ta = 1\n}\n", "S[ x ]{a[ 1]}"},
    {"a brace after a value closes the block on that line", "S = {\n\ta = 1 }\nb = 2\n",
     "S[ ]{a[ 1 ]} b[ 2]"},
    {"text after a closing brace continues the enclosing block", "S = {a = 1} b = 2\n", "S[ ]{a[ 1]} b[ 2]"},
    {"a closing brace ends a name", "S = {\n\tflag}\n", "S[ ]{flag[]}"},
    {"a stray closing brace at the top level ends the parse", "a = 1\n}\nb = 2\n", "a[ 1]"},
    {"a brace without = is part of the name", "a{b\n", "a{b[]"},
    {"blanks inside a name stay, blanks at its end go", "two words \t= v\n", "two words[ v]"},
    {"blanks around a value stay in the raw value", "i =  0x10  \n", "i[  0x10  ]"},
    {"bytes 0x80 to 0xFF are ordinary", "n\x80\xe9\xff = v\xfe\x80\n", "n\x80\xe9\xff[ v\xfe\x80]"},
    {"one-character names are accepted", "a = 1\nb\nc = {\n\td\n}\n", "a[ 1] b[] c[ ]{d[]}"},
    {"a carriage return ends a line like a line feed", "a = 1\r\nb = 2\r", "a[ 1] b[ 2]"},
    {"the last line needs no line end", "a = 1", "a[ 1]"},
    {"sections nest 30 deep", nested_text(30), nested_shape(30)},
};

TEST(TextSectionParse, TextGivesTree) {
  for (const ParseCase& c : parse_cases) {
    SCOPED_TRACE(c.title);
    const auto root = TextSection::parse_text(c.text);
    ASSERT_TRUE(root);
    EXPECT_EQ(shape(root.get()), c.tree);
    EXPECT_EQ(root->get_raw_value(), "");
  }
}

TEST(TextSectionParse, WrittenTreeParsesToTheSameTree) {
  for (const ParseCase& c : parse_cases) {
    SCOPED_TRACE(c.title);
    const auto root = TextSection::parse_text(c.text);
    EXPECT_EQ(shape(TextSection::parse_text(written(root.get())).get()), c.tree);
  }
}

TEST(TextSectionWrite, TreeGivesText) {
  const struct {
    const char* title;
    const char* text;
    const char* output;
  } cases[] = {
      {"one tab per level, one space before =", "Master = {\nbManageFPS = 1\n}\n",
       "Master = {\n\tbManageFPS = 1\n}\n"},
      {"an empty block loses its braces", "A = { }\n", "A = \n"},
      {"a name alone gets an equals sign", "Lonely\n", "Lonely =\n"},
      {"raw values are written unchanged, name blanks are not", "  x   =  0x10  \n", "x =  0x10  \n"},
      {"sections without blanks keep none", "a={b={c=1}}\n", "a ={\n\tb ={\n\t\tc =1\n\t}\n}\n"},
      {"entries of the same name are all written", "A = 1\nA = 2\n", "A = 1\nA = 2\n"},
      {"an empty tree writes nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(written(TextSection::parse_text(c.text).get()), c.output);
  }
}

TEST(TextSectionValue, IsTheRawValueWithoutOuterSpacesAndTabs) {
  const struct {
    const char* raw;
    const char* value;
  } cases[] = {
      {"  0x10  ", "0x10"}, {"\t a b \t", "a b"},       {"", ""},
      {" \t ", ""},         {" \x80\xff ", "\x80\xff"}, {"x\r", "x\r"},
  };
  TextSection node;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    node.set_raw_value(c.raw);
    EXPECT_EQ(node.get_raw_value(), c.raw);
    EXPECT_EQ(node.get_value(), c.value);
  }
}

TEST(TextSectionValue, NumberIsWrittenWithALeadingSpace) {
  const struct {
    std::int32_t number;
    const char* raw;
  } cases[] = {{0, " 0"}, {-5, " -5"}, {std::numeric_limits<std::int32_t>::min(), " -2147483648"}};
  TextSection node;
  for (const auto& c : cases) {
    node.set_value(c.number);
    EXPECT_EQ(node.get_raw_value(), c.raw);
    EXPECT_EQ(node.get_value(), c.raw + 1);
  }
}

TEST(TextSectionLookup, ChainsSafelyThroughMissingNodes) {
  const auto root = TextSection::parse_text("Master = {\n\tbManageFPS = 1\n}\n");
  EXPECT_EQ(TextSection::get_child(nullptr, "Master"), nullptr);
  EXPECT_EQ(TextSection::get_child(TextSection::get_child(root.get(), "Missing"), "bManageFPS"), nullptr);
  const TextSection* entry =
      TextSection::get_child(TextSection::get_child(root.get(), "Master"), "bManageFPS");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->get_value(), "1");
  EXPECT_EQ(root->get_child("master"), nullptr);  // names are compared exactly
}

TEST(TextSectionLookup, FindsTheFirstOfDuplicatesAndIteratesAll) {
  const auto root = TextSection::parse_text("A = 1\nB = 2\nA = 3\n");
  EXPECT_EQ(root->get_child("A")->get_value(), "1");
  std::vector<std::string> visited;
  for (const TextSection* child = root->first_child(); child; child = child->next_sibling())
    visited.push_back(child->get_name() + "=" + child->get_value());
  EXPECT_EQ(visited, (std::vector<std::string>{"A=1", "B=2", "A=3"}));
  EXPECT_EQ(root->get_name(), "(root)");
  EXPECT_EQ(root->next_sibling(), nullptr);
  EXPECT_EQ(TextSection().first_child(), nullptr);
}

TEST(TextSectionBuild, AddChildAlwaysAppendsAndGetOrAddReusesTheFirst) {
  TextSection root;
  TextSection* first = root.get_or_add_child("Master");
  EXPECT_EQ(first->get_raw_value(), " ");
  EXPECT_EQ(root.get_or_add_child("Master"), first);
  TextSection* second = root.add_child("Master");
  EXPECT_NE(second, first);
  EXPECT_EQ(root.get_child("Master"), first);
  EXPECT_EQ(second->get_name(), "Master");
  EXPECT_EQ(first->next_sibling(), second);
  EXPECT_EQ(root.child_count(), 2u);
}

TEST(TextSectionFile, SavesWithCrLfAndLoadsBack) {
  const std::string path = scratch_folder() + "\\out.ini";
  TextSection root;
  root.get_or_add_child("Master")->add_child("bManageFPS")->set_value(1);
  root.add_child("Lonely")->set_raw_value("");
  ASSERT_TRUE(TextSection::save_file(&root, path.c_str()));
  EXPECT_EQ(read_file(path), "Master = {\r\n\tbManageFPS = 1\r\n}\r\nLonely =\r\n");
  const auto loaded = TextSection::load_file(path.c_str());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(shape(loaded.get()), "Master[ ]{bManageFPS[ 1]} Lonely[]");
}

TEST(TextSectionFile, ReadsFilesAcrossEveryBufferGrowth) {
  // The buffer starts at 4096 bytes with "{" in front and two bytes kept free: 4093 bytes fit
  // the first read, 8189 fit after one doubling.
  const std::string folder = scratch_folder();
  for (std::size_t size : {5u, 4092u, 4093u, 4094u, 8188u, 8189u, 8190u, 300000u}) {
    SCOPED_TRACE(size);
    const std::string path = folder + "\\size" + std::to_string(size) + ".ini";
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
  std::FILE* file = std::fopen(path.c_str(), "r");
  std::string text;
  char chunk[4096];
  for (std::size_t read; file && (read = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
    text.append(chunk, read);
  if (file) std::fclose(file);
  return text;
}

TEST(TextSectionFile, ReadsEveryFileWithoutCtrlZAsTextModeWould) {
  const std::string path = scratch_folder() + "\\text.ini";
  for (const ParseCase& c : parse_cases) {
    SCOPED_TRACE(c.title);
    std::string crlf;
    for (const char byte : c.text) crlf += byte == '\n' ? std::string("\r\n") : std::string(1, byte);
    for (const std::string& bytes : {c.text, crlf, crlf + "\r", "\r\r\n" + crlf}) {
      ASSERT_TRUE(write_file(path, bytes));
      const auto root = TextSection::load_file(path.c_str());
      ASSERT_TRUE(root);
      EXPECT_EQ(shape(root.get()), c.tree);
      EXPECT_EQ(shape(root.get()), shape(TextSection::parse_text(read_in_text_mode(path)).get()));
    }
  }
}

TEST(TextSectionFile, ReadsAFileOfTheLargestSize) {
  const std::string path = scratch_folder() + "\\largest.ini";
  const std::string head = "k =";
  ASSERT_TRUE(write_file(path, head + std::string(TextSection::max_file_bytes - head.size(), 'v')));
  const auto root = TextSection::load_file(path.c_str());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->get_child("k")->get_raw_value().size(), TextSection::max_file_bytes - head.size());
}

TEST(TextSectionFile, MissingFileGivesNoTreeAndSaysSoOnStandardOutput) {
  const std::string path = scratch_folder() + "\\absent.ini";
  testing::internal::CaptureStdout();
  const auto root = TextSection::load_file(path.c_str());
  std::fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(root);
  EXPECT_EQ(printed, "TextSection::load_file: error opening file \"" + path + "\"\n");
}

// Run in a child whose working folder holds input.ini.
TEST(TextSectionInChild, DISABLED_LoadInput) {
  TextSection::load_file("input.ini");
}
// The same with the free address space used up but for 32 MiB, as in a game that holds most of it.
TEST(TextSectionInChild, DISABLED_LoadInputWithLittleMemoryLeft) {
  constexpr std::size_t left = std::size_t{32} << 20;
  void* kept = VirtualAlloc(nullptr, left, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_TRUE(kept);
  for (std::size_t size = std::size_t{1} << 30; size >= 0x10000;) {
    if (!VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS)) size /= 2;
  }
  VirtualFree(kept, 0, MEM_RELEASE);
  TextSection::load_file("input.ini");
}
TEST(TextSectionInChild, DISABLED_SaveIntoMissingFolder) {
  TextSection root;
  TextSection::save_file(&root, "no such folder\\out.ini");
}

TEST(TextSectionFatal, SyntaxErrorsEndTheProcessWithTheirMessage) {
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
       "ordinary "
       "character\nTextSection: parse failed\n({A = {\n\tb = "
       "\\x01\\x1B\\x7F\\x0D\\x1A\\x1F\xC3\xA9\\x0D\n}\n)\n"},
      {"a file one byte over the largest size", std::string(TextSection::max_file_bytes + 1, '\n'),
       "TextSection::load_file: file \"input.ini\" is larger than 4 MiB, too large for a settings file; it "
       "was "
       "left unchanged"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string folder = scratch_folder("." + std::to_string(index++));
    ASSERT_TRUE(write_file(folder + "\\input.ini", c.text));
    const ChildResult child = run_test_in_child("TextSectionInChild.DISABLED_LoadInput", folder);
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.exit_code, 1u);
    EXPECT_EQ(without_carriage_returns(read_file(folder + "\\Vorlane.log")), c.message + "\n");
    EXPECT_EQ(read_file(folder + "\\input.ini"), c.text);  // never touched
  }
}

TEST(TextSectionFatal, ATreeTooLargeForTheMemoryLeftEndsTheProcess) {
  // Two million entries of one byte: a tree of about 200 MB, from a file well within the size limit.
  const std::string folder = scratch_folder();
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

TEST(TextSectionFatal, SaveIntoAMissingFolderEndsTheProcess) {
  const std::string folder = scratch_folder();
  const ChildResult child = run_test_in_child("TextSectionInChild.DISABLED_SaveIntoMissingFolder", folder);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 1u);
  EXPECT_EQ(last_line_of(folder + "\\Vorlane.log"),
            "TextSection::save_file: error opening file \"no such folder\\out.ini\"");
}

}  // namespace

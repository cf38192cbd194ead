// The text section tree in memory: text parsed into trees, what the writer makes of a tree, round
// trips through text, and the lookups and setters. Nothing of Windows, so the native sanitizer
// build runs it too; files and fatal stops are in text_section_file_test.cpp.
#include "config/text_section.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "unit/text_section_cases.h"

namespace {

using namespace text_section_cases;

TEST(TextSectionParse, TextGivesTree) {
  for (const ParseCase& c : parse_cases) {
    SCOPED_TRACE(c.title);
    const auto root = TextSection::parse_text(c.text);
    ASSERT_TRUE(root);
    EXPECT_EQ(shape(root.get()), c.tree);
    EXPECT_EQ(root->get_raw_value(), "");
  }
}

// The second parse is compared with the expected tree and not with the input text, because writing
// does not preserve the text: blanks around names and the braces of an empty block are lost, but
// the tree must survive.
TEST(TextSectionParse, WrittenTreeParsesToTheSameTree) {
  for (const ParseCase& c : parse_cases) {
    SCOPED_TRACE(c.title);
    const auto root = TextSection::parse_text(c.text);
    EXPECT_EQ(shape(TextSection::parse_text(written(root.get())).get()), c.tree);
  }
}

// The writer supplies the name, one space and the equals sign; what follows is the raw value as
// parsed. So "Master = {" keeps its blank before the brace, while "a={" becomes "a ={".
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

// Only spaces and tabs at the two ends go: the blank inside "a b", a trailing carriage return and
// bytes above 0x7F all stay.
TEST(TextSectionValue, IsTheRawValueWithoutOuterSpacesAndTabs) {
  const struct {
    const char* raw;
    const char* value;
  } cases[] = {
      {"  0x10  ", "0x10"}, {"\t a b \t", "a b"},       {"", ""},
      {" \t ", ""},         {" \x80\xff ", "\x80\xff"}, {"x\r", "x\r"},
  };
  // One node serves all cases, so each set must replace the previous value entirely; the empty
  // string after "\t a b \t" shows that nothing is left over.
  TextSection node;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    node.set_raw_value(c.raw);
    EXPECT_EQ(node.get_raw_value(), c.raw);
    EXPECT_EQ(node.get_value(), c.value);
  }
}

// The minimum is included because its magnitude does not fit in an int32, so a conversion that
// negates first would overflow.
TEST(TextSectionValue, NumberIsWrittenWithALeadingSpace) {
  const struct {
    std::int32_t number;
    const char* raw;
  } cases[] = {{0, " 0"}, {-5, " -5"}, {std::numeric_limits<std::int32_t>::min(), " -2147483648"}};
  TextSection node;
  for (const auto& c : cases) {
    node.set_value(c.number);
    EXPECT_EQ(node.get_raw_value(), c.raw);
    // Skipping one character of the expected raw text drops the leading space, which get_value
    // trims.
    EXPECT_EQ(node.get_value(), c.raw + 1);
  }
}

// The static get_child takes a null node and returns null, so a caller can nest lookups and test
// only the final result. The member form needs a node to be called on.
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
  // Siblings come in text order, with the duplicate A in its own place after B, and a null pointer
  // ends the walk.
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
  // A new node starts with one space as its raw value, which the writer puts after the equals
  // sign, giving "Master = " as in hand-written text.
  EXPECT_EQ(first->get_raw_value(), " ");
  EXPECT_EQ(root.get_or_add_child("Master"), first);
  TextSection* second = root.add_child("Master");
  EXPECT_NE(second, first);
  // The later duplicate does not hide the first entry, so pointers obtained through
  // get_or_add_child and get_child keep agreeing.
  EXPECT_EQ(root.get_child("Master"), first);
  EXPECT_EQ(second->get_name(), "Master");
  EXPECT_EQ(first->next_sibling(), second);
  // Three calls asked for "Master" to exist, but the second reused the first node, which leaves
  // two children.
  EXPECT_EQ(root.child_count(), 2u);
}

}  // namespace

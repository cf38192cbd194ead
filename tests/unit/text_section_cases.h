// Texts and the trees they parse to, shared by the in-memory and the file tests of the text
// section, with the helpers that show a tree on one line.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "config/text_section.h"

namespace text_section_cases {

// A tree on one line: each child as name[raw value], followed by its own children in braces.
inline std::string shape(const TextSection* node) {
  std::string out;
  for (const TextSection* child = node->first_child(); child; child = child->next_sibling()) {
    // One blank separates siblings; the expected trees in the tables depend on it.
    if (!out.empty()) out += ' ';
    out += child->get_name() + "[" + child->get_raw_value() + "]";
    // Braces appear only around children, so an empty section looks the same as an entry with a
    // value: "A = { }" gives A[ ].
    if (child->first_child()) out += "{" + shape(child) + "}";
  }
  return out;
}

// A count of zero or less gives an empty string.
inline std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Sections s nested depth deep around one entry x.
inline std::string nested_text(int depth) {
  return repeated("s = {\n", depth) + "x = 1\n" + repeated("}\n", depth);
}
// The blank between = and { is the raw value of each section, hence s[ ]. Depth 2 gives s[ ]{s[
// ]{x[ 1]}}.
inline std::string nested_shape(int depth) {
  return repeated("s[ ]{", depth) + "x[ 1]" + repeated("}", depth);
}

// Removes every carriage return, not only those before a line feed, so that logs can be compared
// with texts written with \n.
inline std::string without_carriage_returns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

inline std::string written(const TextSection* root) {
  std::string out;
  TextSection::write_to(root, out, true, "\t", "");
  return out;
}

// The title names the case in a failure message, and tree is the expected result in the form shape
// gives.
struct ParseCase {
  const char* title;
  std::string text;
  std::string tree;
};

// The file test also runs each row with CR LF line ends, with an extra CR at the end and with
// empty lines in front, and expects the same tree. A new row must hold under all of these, and
// must contain no Ctrl-Z, where text mode stops reading. Depth 30 is the deepest that parses; 31
// ends the process.
inline const std::vector<ParseCase> parse_cases = {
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

}  // namespace text_section_cases

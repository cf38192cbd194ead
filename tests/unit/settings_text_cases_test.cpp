// Settings texts the fuzzers turned up or that pin what they check: each through the parser, the
// save and read-back round trip, and the number conversions. Built into the Windows unit tests and
// into the native sanitizer build alike, so it includes nothing of Windows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "config/settings.h"
#include "config/text_section.h"
#include "locks/lock_overrides.h"

namespace {

std::string saved(const TextSection* root) {
  return TextSection::file_text(root);
}

// A tree on one line: each child as name[raw value], followed by its own children in braces.
std::string shape(const TextSection* node) {
  std::string out;
  for (const TextSection* child = node->first_child(); child; child = child->next_sibling()) {
    out += child->get_name() + "[" + child->get_raw_value() + "]";
    if (child->first_child()) out += "{" + shape(child) + "}";
  }
  return out;
}

struct RoundTripCase {
  const char* shows;
  std::string file;
};

const RoundTripCase round_trip_cases[] = {
    {"empty_file", ""},
    {"empty_section_becomes_a_leaf", "Master = {}\r\n"},
    {"name_without_equals", "Master = {\r\nlonely\r\n}\r\n"},
    {"value_with_equals_signs", "a = 1=vanilla, 2=fair\r\n"},
    {"high_bytes", "\xC3\xA9t\xE9 = \xFF\xFE\r\n"},
    {"ctrl_z_and_lone_cr", "ab = \x1A\rcd = 2\r\n"},
    {"brace_in_name", "a{b = 1\r\n"},
    // A name that begins with the bytes of a byte-order mark, first in the saved file: the writer
    // puts a mark in front, which the reader skips, instead of losing the name's first bytes.
    {"name_beginning_with_a_byte_order_mark", "\t\t\xEF\xBB\xBF"},
    {"closing_brace_after_a_value", "S = {\r\nk = v}\r\nz = 1\r\n"},
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

}  // namespace

TEST_P(RoundTrip, ASavedTreeReadsBackAsTheSameTree) {
  const auto first = TextSection::parse_file_content(GetParam().file, "Vorlane.ini");
  const std::string text = saved(first.get());
  const auto second = TextSection::parse_file_content(text, "Vorlane.ini");
  EXPECT_EQ(shape(second.get()), shape(first.get()));
  EXPECT_EQ(saved(second.get()), text);
}

INSTANTIATE_TEST_SUITE_P(SettingsText, RoundTrip, ::testing::ValuesIn(round_trip_cases),
                         [](const auto& info) { return std::string(info.param.shows); });

TEST(SettingsNumbers, IntegersTakeTheirBaseFromTheTextAndSaturate) {
  EXPECT_EQ(setting_integer("0x200"), 512);
  EXPECT_EQ(setting_integer("0100"), 64);
  EXPECT_EQ(setting_integer("0x"), 0);
  EXPECT_EQ(setting_integer("-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(setting_integer("99999999999999999999"), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(setting_integer("-0x80000001"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(setting_integer("0xFFFFFFFF"), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(setting_integer("true"), 0);
}

TEST(SettingsNumbers, AddressesAreUnsignedAndSaturateAt32Bits) {
  EXPECT_EQ(parse_override_address("0x86D7EA"), 0x86D7EAu);
  EXPECT_EQ(parse_override_address("0x100000000"), 0xFFFFFFFFu);
  EXPECT_EQ(parse_override_address("-1"), 0xFFFFFFFFu);
}

// Runtimes disagree on hexadecimal reals and on the words for infinity and NaN; a setting reads
// only decimal text, the same in the plug-in and in the native build.
TEST(SettingsNumbers, RealsAreDecimalOnly) {
  EXPECT_EQ(setting_real(" 30"), 30.0f);
  EXPECT_EQ(setting_real("0.5"), 0.5f);
  EXPECT_EQ(setting_real("1e3"), 1000.0f);
  EXPECT_EQ(setting_real("1e"), 1.0f);
  EXPECT_EQ(setting_real(".5x"), 0.5f);
  EXPECT_EQ(setting_real("0x10"), 0.0f);
  EXPECT_EQ(setting_real("inf"), 0.0f);
  EXPECT_EQ(setting_real("nan"), 0.0f);
  EXPECT_EQ(setting_real("-."), 0.0f);
  EXPECT_EQ(setting_real("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(setting_real("-1e39"), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(min_frame_time_for(setting_real("1e39")), 1);
}

namespace {

std::string file_content(const char* path) {
  std::string content;
  if (std::FILE* file = std::fopen(path, "rb")) {
    char chunk[4096];
    for (std::size_t read; (read = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
      content.append(chunk, read);
    std::fclose(file);
  }
  return content;
}

}  // namespace

// Where start-up found no settings file, the default is only created: a file another program saved
// there in the meantime is left as it is.
TEST(SettingsFiles, TheDefaultCreatedOnlyWhereNoFileIsLeavesAFileThatAppearedAlone) {
  const char* path = "default_only_if_absent.ini";
  std::remove(path);
  ASSERT_TRUE(write_default_settings(path, true));
  const auto made = TextSection::load_file(path);
  ASSERT_TRUE(made);
  EXPECT_NE(made->get_child("Master"), nullptr);
  std::FILE* mine = std::fopen(path, "wb");
  ASSERT_TRUE(mine);
  std::fputs("player's own", mine);
  std::fclose(mine);
  EXPECT_FALSE(write_default_settings(path, true));
  EXPECT_EQ(file_content(path), "player's own");
  std::remove(path);
}

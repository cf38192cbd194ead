// The override list: which entries are read into which table, how a lock's entries merge into its
// defaults, and the messages and warning that say so, as a table of cases.
#include "locks/lock_overrides.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "config/text_section.h"
#include "log/messages.h"

namespace {

// One row goes through MergeAndMessages like this: the entry lines are parsed by read(), the kind,
// object and caller go to apply_lock_overrides, and the remaining fields are compared with what
// comes out.
struct OverrideCase {
  const char* shows;
  // Each string becomes one line of text, so a row has to close every block it opens. The outer
  // braces are added by read().
  std::vector<std::string> entries;  // lines inside OverrideList
  LockKind kind;
  // Rows about caller entries use object 0x20, which no entry names, so only the caller can match.
  // Several rows about object entries pass caller 0 for the same reason.
  std::uint32_t object, caller;
  std::int32_t mode, spin;  // expected after the merge of defaults 2 and 500
  // The complete expected output in order: by-object lines before by-caller ones, mode before
  // spin, and the warning last. An empty list asserts that nothing is said.
  std::vector<std::string> messages;
};

// The disagreement warning goes by what the entries store, not by the merged result. With
// by-object mode 5 and no spin (-1), and by-caller mode 5 and spin 1000, the lock ends at 5 and
// 1000, yet the warning is still expected because -1 and 1000 differ.
const OverrideCase override_cases[] = {
    {"an entry with a caller but neither mode nor spin is ignored",
     {"CriticalSection = {", " CallerAddress = 0x401000", "}"},
     LockKind::critical_section,
     0x20,
     0x401000,
     2,
     500,
     {}},
    {"spin only keeps the default mode and says only the spin",
     {"CriticalSection = {", " CallerAddress = 0x401000", " Spin = 1000", "}"},
     LockKind::critical_section,
     0x20,
     0x401000,
     2,
     1000,
     {"CS 0x00000020 (caller 0x401000, path 0, spin500), by-caller, set to spin 1000"}},
    {"a light critical section entry with spin only shows mode -1",
     {"LightCriticalSection = {", " CallerAddress = 0x401000", " Spin = 1000", "}"},
     LockKind::light_critical_section,
     0x20,
     0x401000,
     2,
     1000,
     {"LCS 0x00000020 (caller 0x401000, spin500), by-caller, set to mode -1 / spin 1000"}},
    // Found by the override list fuzzer: -1 is how a table entry says "not given", so a file's
    // Mode = -1 keeps the default, and the entry stays (it still names the lock).
    {"a mode of -1 written out keeps the default mode",
     {"LightCriticalSection = {", " CallerAddress = 0x401000", " Mode = -1", "}"},
     LockKind::light_critical_section,
     0x20,
     0x401000,
     2,
     500,
     {"LCS 0x00000020 (caller 0x401000, spin500), by-caller, set to mode -1 / spin -1"}},
    {"of two entries for one object the first in the file applies",
     {"CriticalSection = {", " ObjectAddress = 0x30", " Mode = 6", "}", "CriticalSection = {",
      " ObjectAddress = 0x30", " Mode = 7", "}"},
     LockKind::critical_section,
     0x30,
     0x401000,
     6,
     500,
     {"CS 0x00000030 (caller 0x401000, path 0, spin500), by-object, set to mode 6"}},
    {"by caller wins over by object, both are said and the disagreement too",
     {"CriticalSection = {", " ObjectAddress = 0x30", " Mode = 5", "}", "CriticalSection = {",
      " CallerAddress = 0x401000", " Mode = 2", "}"},
     LockKind::critical_section,
     0x30,
     0x401000,
     2,
     500,
     {"CS 0x00000030 (caller 0x401000, path 0, spin500), by-object, set to mode 5",
      "CS 0x00000030 (caller 0x401000, path 0, spin500), by-caller, set to mode 2",
      "  WARNING - overrides disagree"}},
    {"equal modes but stored spins -1 and 1000 still disagree",
     {"CriticalSection = {", " ObjectAddress = 0x30", " Mode = 5", "}", "CriticalSection = {",
      " CallerAddress = 0x401000", " Mode = 5", " Spin = 1000", "}"},
     LockKind::critical_section,
     0x30,
     0x401000,
     5,
     1000,
     {"CS 0x00000030 (caller 0x401000, path 0, spin500), by-object, set to mode 5",
      "CS 0x00000030 (caller 0x401000, path 0, spin500), by-caller, set to mode 5",
      "CS 0x00000030 (caller 0x401000, path 0, spin500), by-caller, set to spin 1000",
      "  WARNING - overrides disagree"}},
    {"one entry with both addresses is in both tables and agrees with itself",
     {"CriticalSection = {", " ObjectAddress = 0x30", " CallerAddress = 0x401000", " Mode = 3", "}"},
     LockKind::critical_section,
     0x30,
     0x401000,
     3,
     500,
     {"CS 0x00000030 (caller 0x401000, path 0, spin500), by-object, set to mode 3",
      "CS 0x00000030 (caller 0x401000, path 0, spin500), by-caller, set to mode 3"}},
    {"an address with a leading blank and an octal one parse",
     {"CriticalSection = {", " ObjectAddress =  0x1079FE0", " Mode = 010", "}"},
     LockKind::critical_section,
     0x1079FE0,
     0,
     8,
     500,
     {"CS 0x01079FE0 (caller 0x0, path 0, spin500), by-object, set to mode 8"}},
    {"addresses from 0x80000000 up read as they are written",
     {"CriticalSection = {", " ObjectAddress = 0x80001000", " Mode = 1", "}"},
     LockKind::critical_section,
     0x80001000,
     0,
     1,
     500,
     {"CS 0x80001000 (caller 0x0, path 0, spin500), by-object, set to mode 1"}},
    {"other entry kinds and other keys are skipped",
     {"Hashtable = {", " SizeAddress = 0x30", " Size = 7", "}", "CriticalSection = {",
      " ObjectAddress = 0x30", " comment = Mode = 5", " Mode = 7", "}"},
     LockKind::critical_section,
     0x30,
     0,
     7,
     500,
     {"CS 0x00000030 (caller 0x0, path 0, spin500), by-object, set to mode 7"}},
    {"a critical section entry never applies to a light critical section",
     {"CriticalSection = {", " ObjectAddress = 0x30", " Mode = 7", "}"},
     LockKind::light_critical_section,
     0x30,
     0,
     2,
     500,
     {}},
};

// The int parameter is an index into override_cases. The TEST_F tests below share the fixture for
// its setup and read(), but they have no parameter, so they must not call GetParam().
class LockOverrides : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // The settings are globals that outlive a test, so each test starts from freshly constructed
    // ones and then changes only the switches it is about.
    settings::master = settings::Master{};
    settings::critical_sections = settings::CriticalSections{};
    settings::light_critical_sections = settings::LightCriticalSections{};
    // Needed for the light critical section rows: without full hooks the light table stays empty
    // and nothing would be merged.
    settings::light_critical_sections.bFullHooks = true;
    settings::master.bLogToConsole = true;  // messages are read back from the console queue
    // Taking the queue also empties it, so messages left by an earlier test cannot show up in this
    // one's comparison.
    take_console_queue();
  }
  void TearDown() override {
    settings::master = settings::Master{};
    settings::light_critical_sections = settings::LightCriticalSections{};
    read_lock_overrides_from(nullptr);
  }
  // Wraps the lines in an OverrideList block, parses it and fills the tables. The switches count
  // at this moment, so a test must set them before calling read() and call it again after changing
  // one.
  static void read(const std::vector<std::string>& entries) {
    std::string text = "OverrideList = {\n";
    for (const std::string& line : entries) text += line + "\n";
    text += "}\n";
    tree_ = TextSection::parse_text(text);
    read_lock_overrides_from(tree_.get());
  }
  // Owns the parsed tree after read() returns, until the next read() replaces it;
  // read_lock_overrides_from gets only a raw pointer. It is static because read() is.
  static inline std::unique_ptr<TextSection> tree_;
};

}  // namespace

TEST_P(LockOverrides, MergeAndMessages) {
  const OverrideCase& c = override_cases[GetParam()];
  // The generated test names carry only an index, so this puts the row's description into any
  // failure.
  SCOPED_TRACE(c.shows);
  read(c.entries);
  // Both are passed in holding the defaults and are overwritten only where an entry gives a value.
  // The expected numbers in the table assume 2 and 500.
  std::int32_t mode = 2, spin = 500;
  // The literals 0 and 500 match the "path 0, spin500" in the expected messages, so changing them
  // means changing those texts too.
  apply_lock_overrides(c.kind, c.object, c.caller, 0, 500, mode, spin);
  EXPECT_EQ(mode, c.mode);
  EXPECT_EQ(spin, c.spin);
  EXPECT_EQ(take_console_queue(), c.messages);
}

// The end of Range is exclusive and computed from the array, so a new row is picked up without a
// change here. The cast gives both ends the fixture's int type.
INSTANTIATE_TEST_SUITE_P(Cases, LockOverrides,
                         ::testing::Range(0, static_cast<int>(sizeof override_cases /
                                                              sizeof override_cases[0])));

// Console logging stays on from SetUp, so the empty queue is due to bEnableMessages alone, while
// mode still goes from 2 to 5.
TEST_F(LockOverrides, WithoutMessagesTheValuesStillApplyAndNothingIsSaid) {
  settings::critical_sections.bEnableMessages = false;
  read({"CriticalSection = {", " ObjectAddress = 0x30", " Mode = 5", "}"});
  std::int32_t mode = 2, spin = 500;
  apply_lock_overrides(LockKind::critical_section, 0x30, 0, 2, 500, mode, spin);
  EXPECT_EQ(mode, 5);
  EXPECT_TRUE(take_console_queue().empty());
}

// The same entries are read three times under different switches. Tables that were filled must
// come out empty again, which also shows that a read replaces the earlier contents instead of
// adding to them.
TEST_F(LockOverrides, SwitchedOffOverridesOrHooksLeaveTheirTablesEmpty) {
  // Both kinds use the same object address, so the separate table sizes show which kind was
  // dropped.
  const std::vector<std::string> entries = {
      "CriticalSection = {",      " ObjectAddress = 0x30", " Mode = 5", "}",
      "LightCriticalSection = {", " ObjectAddress = 0x30", " Mode = 5", "}"};
  settings::critical_sections.bUseOverrides = false;
  read(entries);
  EXPECT_TRUE(cs_overrides_by_object.empty());
  EXPECT_EQ(lcs_overrides_by_object.size(), 1u);
  settings::critical_sections.bUseOverrides = true;
  settings::light_critical_sections.bFullHooks = false;  // partial hooks never consult overrides
  read(entries);
  EXPECT_EQ(cs_overrides_by_object.size(), 1u);
  EXPECT_TRUE(lcs_overrides_by_object.empty());
  // bUseOverrides is still true here, so the hook switch alone must keep the critical section
  // table empty.
  settings::master.bHookCriticalSections = false;
  read(entries);
  EXPECT_TRUE(cs_overrides_by_object.empty());
}

// A leading 0x means hexadecimal and a leading 0 octal, so "010" gives 8. A value too large for 32
// bits stops at the maximum: 0x100000000 gives 0xFFFFFFFF and does not wrap to 0. Text without a
// leading number gives 0, so the result alone cannot tell it from a written zero.
TEST(OverrideAddress, ParsesUnsignedWithTheBaseFromTheText) {
  struct Case {
    const char* text;
    std::uint32_t value;
  } cases[] = {{" 0x1079FE0", 0x1079FE0},
               {"010", 8},
               {"0x80000000", 0x80000000u},
               {"0xFFFFFFFF", 0xFFFFFFFFu},
               {"0x100000000", 0xFFFFFFFFu},
               {"4096", 4096},
               {"", 0},
               {"x12", 0}};
  for (const Case& c : cases) EXPECT_EQ(parse_override_address(c.text), c.value) << c.text;
}

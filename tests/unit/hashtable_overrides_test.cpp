// Size overrides written into this program's game range: what is written, what is refused and
// what is said, as a table of cases.
#include "hashtables/hashtable_overrides.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "config/text_section.h"
#include "log/messages.h"

namespace {

// A fixed address in the test process itself. The cases spell it as text in their entries, and the
// messages print it as eight hex digits, 010A1000.
constexpr std::uintptr_t cell = 0x10a1000;  // game data
// Expected messages such as "37 -> 1021" contain this number as text, so the two must change
// together.
constexpr std::int32_t before = 37;

struct OverrideCase {
  const char* shows;
  // One text line per element; the test adds the line ends and the enclosing OverrideList braces.
  std::vector<std::string> entries;  // lines inside OverrideList
  bool messages;
  // The value at cell afterwards, equal to before when the entry is refused or aims elsewhere.
  std::int32_t after;
  // The whole console queue in order, so an empty list asserts silence.
  std::vector<std::string> lines;
};

// The limits come from the arithmetic: 0x40000000 pointers of 4 bytes need 2^32 bytes, which is 0
// in 32 bits, and a 4-byte cell at 0x117d1fe reaches 0x117d201. 0x3FD is 1021 in hex, so both
// notations are covered.
const OverrideCase cases[] = {
    {"a size is written and said with the value before",
     {"Hashtable = {", " SizeAddress = 0x10a1000", " Size = 1021", "}"},
     true,
     1021,
     {"Hashtable size override: 010A1000 : 37 -> 1021"}},
    {"without messages the size is still written",
     {"Hashtable = {", " SizeAddress = 0x10a1000", " Size = 0x3FD", "}"},
     false,
     1021,
     {}},
    {"a size of 0 writes nothing and says nothing",
     {"Hashtable = {", " SizeAddress = 0x10a1000", " Size = 0", "}"},
     true,
     before,
     {}},
    {"a missing size skips the entry silently",
     {"Hashtable = {", " SizeAddress = 0x10a1000", "}"},
     true,
     before,
     {}},
    {"a size of -1 would be the resizing marker",
     {"Hashtable = {", " SizeAddress = 0x10a1000", " Size = -1", "}"},
     true,
     before,
     {"Hashtable size override: 010A1000 : size -1 is not from 1 to 16777216, skipped"}},
    {"a size whose array would not fit in 32 bits",
     {"Hashtable = {", " SizeAddress = 0x10a1000", " Size = 0x40000000", "}"},
     true,
     before,
     {"Hashtable size override: 010A1000 : size 0x40000000 is not from 1 to 16777216, skipped"}},
    {"an address beyond the image is neither read nor written",
     {"Hashtable = {", " SizeAddress = 0x20000000", " Size = 5", "}"},
     true,
     before,
     {"Hashtable size override: 20000000 is not inside the game's image, skipped"}},
    {"a cell whose last bytes leave the image",
     {"Hashtable = {", " SizeAddress = 0x117d1fe", " Size = 5", "}"},
     true,
     before,
     {"Hashtable size override: 0117D1FE is not inside the game's image, skipped"}},
    {"a cell in a gap between sections",
     {"Hashtable = {", " SizeAddress = 0xd9a600", " Size = 5", "}"},
     true,
     before,
     {"Hashtable size override: 00D9A600 is not inside the game's image, skipped"}},
    {"other kinds are skipped and later entries still apply",
     {"CriticalSection = {", " ObjectAddress = 0x10a1000", " Mode = 5", "}", "Hashtable = {",
      " SizeAddress = 0x20000000", " Size = 5", "}", "Hashtable = {", " SizeAddress = 0x10a1000", " Size = 7",
      "}"},
     true,
     7,
     {"Hashtable size override: 20000000 is not inside the game's image, skipped",
      "Hashtable size override: 010A1000 : 37 -> 7"}},
};

class HashtableOverrides : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    DWORD previous = 0;
    // A failed assertion here ends SetUp and keeps the test body from running, so nothing writes
    // to a page that is still protected.
    ASSERT_TRUE(VirtualProtect(reinterpret_cast<void*>(cell), 4, PAGE_READWRITE, &previous));
    // Needed for each case, since an earlier one may have left 1021 or 7 in the cell.
    std::memcpy(reinterpret_cast<void*>(cell), &before, 4);
    settings::master.bLogToConsole = true;
    // Empties the queue, because the test compares all of it.
    take_console_queue();
  }
  void TearDown() override {
    settings::master = settings::Master{};
    settings::hashtables = settings::Hashtables{};
  }
};

}  // namespace

TEST_P(HashtableOverrides, WritesOnlyValidSizesIntoCellsInsideTheImage) {
  const OverrideCase& c = cases[GetParam()];
  SCOPED_TRACE(c.shows);
  settings::hashtables.bEnableMessages = c.messages;
  std::string text = "OverrideList = {\n";
  for (const std::string& line : c.entries) text += line + "\n";
  text += "}\n";
  const std::unique_ptr<TextSection> tree = TextSection::parse_text(text);
  apply_hashtable_overrides_from(tree.get());
  std::int32_t now = 0;
  // The cell is read even when the entry names another address, which shows that a refused entry
  // did not change it.
  std::memcpy(&now, reinterpret_cast<const void*>(cell), 4);
  EXPECT_EQ(now, c.after);
  EXPECT_EQ(take_console_queue(), c.lines);
}

// The range excludes its end and follows the table's size, so a new row runs without a change
// here.
INSTANTIATE_TEST_SUITE_P(Cases, HashtableOverrides, ::testing::Range(0, int(std::size(cases))));

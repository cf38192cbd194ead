// The resizing bucket index routines called as the game calls them, on tables whose arrays come
// from stand-ins of the game's MemoryHeap: when a table grows, to what size, on which thread, what
// is said, and that old arrays stay readable.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "hashtable_test_tables.h"
#include "hashtables/bucket_index.h"
#include "hashtables/resize.h"
#include "log/messages.h"

namespace {

using test_tables::integer_table;
using test_tables::stand_in_heap;
using test_tables::string_table;

// Without leading zeros, as the resize messages print a table's address; padding would break the
// exact comparisons.
std::string hex(const void* address) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(address)));
  return text;
}

class HashtableResize : public ::testing::Test {
 protected:
  void SetUp() override {
    // Defaults come first, so that a test starts from known settings and changes only what it
    // names.
    settings::hashtables = settings::Hashtables{};
    // A delay of 0 gives waits of 1 ms, the shortest that resize_wait_ms_for returns.
    settings::hashtables.iHashtableResizeDelay = 0;
    settings::master.bLogToConsole = true;  // messages are read back from the console queue
    test_tables::install_stand_in_heap();
    take_console_queue();
  }
  void TearDown() override {
    settings::hashtables = settings::Hashtables{};
    settings::master = settings::Master{};
  }
};

struct GrowthCase {
  const char* shows;
  std::int32_t buckets;
  std::uint32_t entries;
  std::int32_t scale2;
  std::int32_t after;
};

// A table grows when it holds more than four entries per bucket: 13 in 3 buckets is too many, 12
// is not. The size asked for is n * 2^scale2 plus half of 2^scale2 plus 1, then raised to an
// accepted size. For 37 and scale2 1 that is 74 + 1 + 1 = 76, made odd to 77 = 7 * 11, and so 79.
// The last row is above the searched range and is kept as computed.
const GrowthCase growth_cases[] = {
    {"3 buckets and 13 entries grow to 59: 57 has the factor 3", 3, 13, 4, 59},
    {"12 entries in 3 buckets are not too many", 3, 12, 4, 3},
    {"5 buckets grow to 89", 5, 21, 4, 89},
    {"37 buckets grow to 601", 37, 149, 4, 601},
    {"scale2 0 grows to the first accepted size above n + 1", 59, 237, 0, 61},
    {"scale2 1 about doubles", 37, 149, 1, 79},
    {"scale2 20 grows 37 buckets to 2^20 times as many", 37, 149, 20, 37 * (1 << 20) + (1 << 19) + 1},
};

// Takes the settings and the heap from HashtableResize and adds the row number as its parameter.
class HashtableGrowth : public HashtableResize, public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_P(HashtableGrowth, OnTheMainThreadTheTableGrowsAndEveryEntryIsRehashed) {
  const GrowthCase& c = growth_cases[GetParam()];
  SCOPED_TRACE(c.shows);
  settings::hashtables.iHashtableResizeScale2 = c.scale2;
  auto table = integer_table(c.buckets, c.entries);
  // The lookup itself triggers the growth and must answer for the new count: with 59 buckets key
  // 1000 belongs in 1000 % 59 = 56, not in 1000 % 3 = 1.
  const std::uint32_t bucket = integer_bucket_index_resizing(&table->object, 1000);
  EXPECT_EQ(table->object.bucket_count, c.after);
  EXPECT_EQ(bucket, 1000u % static_cast<std::uint32_t>(c.after));
  // Counted during the walk, so an entry lost while rehashing shows even if those left are all in
  // the right bucket.
  std::uint32_t found = 0;
  EXPECT_TRUE(test_tables::every_entry_in_its_bucket(table->object, rehash_integer, found));
  EXPECT_EQ(found, c.entries);
  EXPECT_EQ(stand_in_heap.frees, 0u);  // old arrays are retired, never freed
}

INSTANTIATE_TEST_SUITE_P(Cases, HashtableGrowth, ::testing::Range(0, int(std::size(growth_cases))));

TEST_F(HashtableResize, SaysWhatItThinksAndDoesWithTheTablesAddress) {
  auto table = integer_table(3, 13);
  integer_bucket_index_resizing(&table->object, 5);
  const std::string at = hex(&table->object);
  EXPECT_EQ(take_console_queue(),
            (std::vector<std::string>{
                "thinking about resizing HT " + at + " with 13 entries from 3 buckets",
                "  actually resizing HT " + at + " with 13 entries from 3 buckets to 59 buckets"}));
  // A second table is needed, since 13 entries in the first one's 59 buckets would no longer cause
  // a resize.
  settings::hashtables.bEnableMessages = false;
  auto quiet = integer_table(3, 13);
  integer_bucket_index_resizing(&quiet->object, 5);
  EXPECT_EQ(quiet->object.bucket_count, 59);
  EXPECT_TRUE(take_console_queue().empty());
}

TEST_F(HashtableResize, AStringTableGrowsByItsKeysHash) {
  auto table = string_table(3, 13);
  const char key[] = "ab";
  // The key is passed as the 32-bit address of its text, so the array must live until the call
  // returns.
  const std::uint32_t bucket = string_bucket_index_resizing(
      &table->object, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(key)));
  EXPECT_EQ(table->object.bucket_count, 59);
  // "ab" hashes to 97 * 33 + 98 = 3299, and 3299 % 59 = 54.
  EXPECT_EQ(bucket, 54u);
  std::uint32_t found = 0;
  EXPECT_TRUE(test_tables::every_entry_in_its_bucket(table->object, rehash_string, found));
  EXPECT_EQ(found, 13u);
}

TEST_F(HashtableResize, AnotherThreadLooksUpButNeverResizes) {
  auto table = integer_table(3, 13);
  std::uint32_t bucket = 0;
  // Joined at once, so the write to bucket is finished before the test reads it.
  std::thread([&] { bucket = integer_bucket_index_resizing(&table->object, 7); }).join();
  // The same 13 entries in 3 buckets do grow when the main thread looks them up.
  EXPECT_EQ(table->object.bucket_count, 3);
  EXPECT_EQ(bucket, 1u);
  for (const std::string& line : take_console_queue())
    EXPECT_EQ(line.find("resizing"), std::string::npos) << line;
}

TEST_F(HashtableResize, ATableOnTheCallersStackIsNeverResized) {
  // Only the table object has to be on the stack for this rule; the vector keeps its entries on
  // the heap. The load is again one that would otherwise grow.
  host::HashtableObject on_stack;
  std::vector<host::HashtableEntry> entries;
  test_tables::fill_integer(on_stack, entries, 3, 13);
  EXPECT_EQ(integer_bucket_index_resizing(&on_stack, 7), 1u);
  EXPECT_EQ(on_stack.bucket_count, 3);
}

TEST_F(HashtableResize, ANegativeDelayDoesNotSleepAndWaitsAreOneMillisecond) {
  settings::hashtables.iHashtableResizeDelay = -10;
  EXPECT_EQ(resize_wait_ms(), 1u);
  auto table = integer_table(3, 13);
  integer_bucket_index_resizing(&table->object, 7);  // a sleep of (DWORD)-10 would never return
  EXPECT_EQ(table->object.bucket_count, 59);
}

TEST_F(HashtableResize, OldArraysStayReadableAndTheirChainsEndInRealEntries) {
  auto table = integer_table(37, 149);
  // Saved before the lookup, which replaces the pointer in the table.
  host::HashtableEntry** old = table->object.buckets;
  integer_bucket_index_resizing(&table->object, 7);
  ASSERT_EQ(table->object.bucket_count, 601);
  // Bounds the walk: a cycle would stop it at 150 steps and fail the check after the loop.
  std::uint32_t walked = 0;
  for (int b = 0; b < 37; ++b)
    for (const host::HashtableEntry* entry = old[b]; entry && walked <= 149; entry = entry->next) {
      // These three checks run before the loop follows entry->next, so a bad pointer fails the
      // test instead of being read through.
      ASSERT_NE(reinterpret_cast<std::uintptr_t>(entry), test_tables::poison);
      ASSERT_GE(entry, table->entries.data());
      ASSERT_LT(entry, table->entries.data() + table->entries.size());
      ++walked;
    }
  EXPECT_LE(walked, 149u);
  EXPECT_EQ(stand_in_heap.frees, 0u);
  // Only the replaced array counts, 37 pointers of 4 bytes, which is 148 bytes; the new array of
  // 601 is in use.
  EXPECT_EQ(retired_bucket_bytes(), 37u * 4u);
}

namespace {

struct RefusedCase {
  const char* shows;
  std::int32_t buckets;
  std::int32_t scale2;
  std::uint32_t refuse_above;
  // Null selects the message about the failed allocation instead.
  const char* line;  // the line after "thinking about ..."
};

// With scale2 25 the request is 37 * 2^25 + 2^24 + 1 = 1258291201 buckets, which still fits in 32
// bits, but four times that does not. With scale2 31 the count itself wraps to -1073741823. The
// third row is a valid size of 39321601 buckets, or 157286404 bytes, far above the limit of 1 <<
// 20.
const RefusedCase refused_cases[] = {
    {"scale2 25 makes the byte count of 37 buckets wrap", 37, 25, 0xFFFFFFFF,
     "  is iHashtableScaleBits2 misconfigured? aborting (1258291201, 37)"},
    {"scale2 31 makes the bucket count itself wrap", 37, 31, 0xFFFFFFFF,
     "  is iHashtableScaleBits2 misconfigured? aborting (-1073741823, 37)"},
    {"an allocation the game's heap refuses", 37, 20, 1 << 20, nullptr},
};

class HashtableRefused : public HashtableResize, public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_P(HashtableRefused, TheTableKeepsItsCountUnlockedAndStillAnswers) {
  const RefusedCase& c = refused_cases[GetParam()];
  SCOPED_TRACE(c.shows);
  settings::hashtables.iHashtableResizeScale2 = c.scale2;
  stand_in_heap.refuse_above = c.refuse_above;
  // One entry more than four per bucket, so a resize is attempted in every row.
  auto table = integer_table(c.buckets, c.buckets * 4 + 1);
  EXPECT_EQ(integer_bucket_index_resizing(&table->object, 1000), 1000u % c.buckets);
  // Also shows that the resizing marker is gone; if it stayed, later lookups would wait for it.
  EXPECT_EQ(table->object.bucket_count, c.buckets);
  const std::vector<std::string> lines = take_console_queue();
  // Must stop the test on failure, because lines[1] is read next.
  ASSERT_GE(lines.size(), 2u);
  if (c.line) {
    EXPECT_EQ(lines[1], c.line);
  } else {
    EXPECT_EQ(lines.back(), "  cannot allocate 157286404 bytes for 39321601 buckets, aborting");
  }
  std::uint32_t found = 0;
  EXPECT_TRUE(test_tables::every_entry_in_its_bucket(table->object, rehash_integer, found));
  EXPECT_EQ(found, table->object.entry_count);
}

INSTANTIATE_TEST_SUITE_P(Cases, HashtableRefused, ::testing::Range(0, int(std::size(refused_cases))));

// A thread that holds the table locked until the waiting thread has said what it is asked to say.
namespace {

// The text must match a message exactly, since the loop has no other way out. The caller may read
// seen only after joining the thread.
void unlock_after_line(host::HashtableObject& table, std::int32_t count, const std::string& line,
                       std::vector<std::string>& seen) {
  for (;;) {
    // Taking the queue empties it, so the lines are kept in seen for the test to check.
    for (std::string& text : take_console_queue()) seen.push_back(std::move(text));
    for (const std::string& text : seen)
      if (text == line) {
        // Replaces the resizing marker with a real count, which is what the waiting thread is
        // looking for.
        __atomic_store_n(&table.bucket_count, count, __ATOMIC_SEQ_CST);
        return;
      }
    Sleep(1);
  }
}

}  // namespace

TEST_F(HashtableResize, GetValidSizeWaitsAndFromTheSixthTryOnSaysSoWhateverMessagesSay) {
  settings::hashtables.bEnableMessages = false;
  auto table = integer_table(59, 1);
  // Set before the other thread starts, so the call below is sure to find the table locked.
  table->object.bucket_count = host::hashtable_resizing;
  std::vector<std::string> seen;
  // Waiting for the seventh try guarantees that the line for the sixth has been collected too.
  // std::ref is needed because std::thread copies its arguments.
  std::thread unlocker(unlock_after_line, std::ref(table->object), 59,
                       "Hashtable::get_valid_size() - taking too long (7 tries)", std::ref(seen));
  EXPECT_EQ(Hashtable::get_valid_size(&table->object), 59);
  unlocker.join();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "Hashtable::get_valid_size() - taking too long (6 tries)");
  EXPECT_EQ(seen[1], "Hashtable::get_valid_size() - taking too long (7 tries)");
}

TEST_F(HashtableResize, TheIntegerRoutineSaysItWaitsEvenWithMessagesOff) {
  settings::hashtables.bEnableMessages = false;
  auto table = integer_table(59, 1);
  table->object.bucket_count = host::hashtable_resizing;
  std::vector<std::string> seen;
  const std::string line = "thread 1 blocking on resizing hashtable " + hex(&table->object);
  std::thread unlocker(unlock_after_line, std::ref(table->object), 59, line, std::ref(seen));
  // 60 % 59 = 1, so the answer uses the count stored by the other thread.
  EXPECT_EQ(integer_bucket_index_resizing(&table->object, 60), 1u);
  unlocker.join();
  EXPECT_EQ(seen[0], line);
}

TEST_F(HashtableResize, TheStringRoutineWaitsSilently) {
  auto table = string_table(59, 1);
  table->object.bucket_count = host::hashtable_resizing;
  // With no message to wait for, the table is unlocked after a fixed time instead.
  std::thread unlocker([&] {
    Sleep(30);
    __atomic_store_n(&table->object.bucket_count, 59, __ATOMIC_SEQ_CST);
  });
  const char key[] = "ab";
  EXPECT_EQ(string_bucket_index_resizing(&table->object,
                                         static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(key))),
            54u);
  unlocker.join();
  EXPECT_TRUE(take_console_queue().empty());
}

// The registering bucket index routines and the summary: what the first summary lists, which
// tables a later one lists and how, that a broken chain cannot hold the summary, and that a bucket
// array swapped during the walk is not followed.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/settings.h"
#include "hashtable_test_tables.h"
#include "hashtables/bucket_index.h"
#include "hashtables/key_hash.h"
#include "hashtables/table_registry.h"
#include "log/messages.h"

namespace {

class HashtableRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool created = (create_summary_lock(), true);
    (void)created;
    settings::master.bLogToConsole = true;
    take_console_queue();
  }
  void TearDown() override { settings::master = settings::Master{}; }
};

std::string listed(char kind, const void* table, int buckets, double load, int longest) {
  char text[128];
  std::snprintf(text, sizeof text, "  %c:%08X :%9d%5.1f longest list: %d", kind,
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(table)), buckets, load, longest);
  return text;
}

std::uint32_t key_of(const char* text) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(text));
}

}  // namespace

TEST_F(HashtableRegistry, TheFirstSummaryListsNoTableAndACrowdedStringTableIsListedLater) {
  auto crowded = test_tables::string_table(3, 13);
  auto roomy = test_tables::string_table(59, 13);
  auto big = test_tables::integer_table(5001, 10);
  EXPECT_EQ(string_bucket_index_registering(&crowded->object, key_of("ab")), 3299u % 3u);
  EXPECT_EQ(take_console_queue(), std::vector<std::string>{"hashtables summary"});
  string_bucket_index_registering(&roomy->object, key_of("ab"));
  integer_bucket_index_registering(&big->object, 7);
  EXPECT_TRUE(take_console_queue().empty());  // the next summary is 30 seconds away
  EXPECT_EQ(string_tables.size(), 2u);
  EXPECT_EQ(integer_tables.size(), 1u);

  std::uint32_t counts[3] = {};
  for (const std::string& key : crowded->strings) ++counts[string_key_hash(key.c_str()) % 3];
  const int longest = static_cast<int>(std::max({counts[0], counts[1], counts[2]}));
  hashtable_summary();
  EXPECT_EQ(take_console_queue(),
            (std::vector<std::string>{"hashtables summary", listed('i', &big->object, 5001, 10.0 / 5001, 1),
                                      listed('s', &crowded->object, 3, 13.0 / 3, longest)}));
}

TEST_F(HashtableRegistry, RepeatedLookupsInOneTableRegisterItOnceAndStackTablesNever) {
  const std::size_t registered_before = integer_tables.size();  // by the tests before this one
  auto table = test_tables::integer_table(3, 13);
  for (std::uint32_t key = 0; key < 5; ++key) integer_bucket_index_registering(&table->object, key);
  host::HashtableObject on_stack;
  std::vector<host::HashtableEntry> entries;
  test_tables::fill_integer(on_stack, entries, 3, 13);
  integer_bucket_index_registering(&on_stack, 1);
  EXPECT_EQ(integer_tables.size(), registered_before + 1);
  EXPECT_EQ(
      integer_tables.count(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&table->object))), 1u);
  EXPECT_EQ(table->object.bucket_count, 3);  // registering alone never resizes
}

TEST_F(HashtableRegistry, TablesGoneOrBeingResizedAreSkippedAndACycleEndsAtTheEntryCount) {
  auto gone = test_tables::integer_table(3, 13);
  auto resizing = test_tables::integer_table(3, 13);
  auto cyclic = test_tables::integer_table(3, 13);
  for (auto* table : {&gone->object, &resizing->object, &cyclic->object})
    integer_bucket_index_registering(table, 1);
  gone->object.first_word = 0x12345678;
  resizing->object.bucket_count = host::hashtable_resizing;
  cyclic->entries[0].next = &cyclic->entries[0];  // bucket 0 now runs round for ever
  cyclic->object.buckets[0] = &cyclic->entries[0];
  take_console_queue();
  hashtable_summary();
  EXPECT_EQ(take_console_queue(),
            (std::vector<std::string>{"hashtables summary", listed('i', &cyclic->object, 3, 13.0 / 3, 13)}));
}

TEST_F(HashtableRegistry, TablesWithAsManyEntriesAsBucketsOrExactly5000BucketsAreLeftOut) {
  struct Case {
    std::int32_t buckets;
    std::uint32_t entries;
    bool listed;
  } cases[] = {{3, 3, false}, {3, 4, true}, {5000, 2, false}, {5001, 2, true}, {5000, 5000, false}};
  std::vector<std::unique_ptr<test_tables::Table>> tables;
  for (const Case& c : cases) {
    tables.push_back(test_tables::integer_table(c.buckets, c.entries));
    integer_bucket_index_registering(&tables.back()->object, 0);
  }
  take_console_queue();
  hashtable_summary();
  const std::vector<std::string> lines = take_console_queue();
  for (std::size_t i = 0; i < tables.size(); ++i) {
    char start[16];
    std::snprintf(start, sizeof start, "  i:%08X ",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&tables[i]->object)));
    const bool listed = std::any_of(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    EXPECT_EQ(listed, cases[i].listed) << cases[i].buckets << " buckets, " << cases[i].entries << " entries";
  }
}

namespace {

// The table the guard page handler swaps the bucket array of, and the array it puts there.
host::HashtableObject* swapped_table = nullptr;
host::HashtableEntry** swapped_in = nullptr;

LONG CALLBACK swap_buckets_on_guard_page(EXCEPTION_POINTERS* exception) {
  if (exception->ExceptionRecord->ExceptionCode != STATUS_GUARD_PAGE_VIOLATION)
    return EXCEPTION_CONTINUE_SEARCH;
  __atomic_store_n(&swapped_table->buckets, swapped_in, __ATOMIC_RELEASE);
  return EXCEPTION_CONTINUE_EXECUTION;  // the guard is gone; the read is made again
}

}  // namespace

// The game may put a new array in place while the summary walks the old one (old arrays stay
// readable): the walk finishes on the array it started with.
TEST_F(HashtableRegistry, TheSummaryWalksTheBucketArrayItReadFirstEvenIfAnotherTakesItsPlace) {
  // 13 entries in 3 buckets, on a page of their own that is guarded once filled: the first read of
  // an entry swaps in an array whose every bucket holds a chain of all 13 other entries.
  auto* page = static_cast<host::HashtableEntry*>(
      VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(page, nullptr);
  static host::HashtableEntry* buckets[3];
  static host::HashtableObject table;  // off the stack, or it would not be registered
  table = host::HashtableObject{0x00C0FFEE, 3, buckets, 0};
  for (std::uint32_t key = 0; key < 13; ++key) {
    page[key] = host::HashtableEntry{};
    page[key].key = key;
    page[key].next = table.buckets[key % 3];
    table.buckets[key % 3] = &page[key];
    ++table.entry_count;
  }
  static host::HashtableEntry chain[13];
  for (int i = 0; i < 12; ++i) chain[i].next = &chain[i + 1];
  static host::HashtableEntry* long_chains[3] = {&chain[0], &chain[0], &chain[0]};
  integer_bucket_index_registering(&table, 0);
  swapped_table = &table;
  swapped_in = long_chains;
  DWORD previous = 0;
  ASSERT_TRUE(VirtualProtect(page, 4096, PAGE_READWRITE | PAGE_GUARD, &previous));
  void* handler = AddVectoredExceptionHandler(1, &swap_buckets_on_guard_page);
  take_console_queue();
  hashtable_summary();
  RemoveVectoredExceptionHandler(handler);
  EXPECT_EQ(table.buckets, long_chains);  // the swap happened during the walk
  const std::vector<std::string> lines = take_console_queue();
  EXPECT_NE(std::find(lines.begin(), lines.end(), listed('i', &table, 3, 13.0 / 3, 5)), lines.end());
}

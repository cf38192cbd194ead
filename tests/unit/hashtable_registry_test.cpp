// The registering bucket index routines and the summary: what the first summary lists, which
// tables a later one lists and how, and that a broken chain cannot hold the summary.
#include <gtest/gtest.h>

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
  auto table = test_tables::integer_table(3, 13);
  for (std::uint32_t key = 0; key < 5; ++key) integer_bucket_index_registering(&table->object, key);
  host::HashtableObject on_stack;
  std::vector<host::HashtableEntry> entries;
  test_tables::fill_integer(on_stack, entries, 3, 13);
  integer_bucket_index_registering(&on_stack, 1);
  EXPECT_EQ(integer_tables.size(), 1u);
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

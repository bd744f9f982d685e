/*
 * Tests the rebuild of operational_current from operational_mutations for named collections: for
 * each key, the last put or delete by mutation_order decides whether a row exists, and the result
 * counts the rows written. The fixture declares two latest_state collections and one
 * append_only_log, appends mutations straight into the table, and runs each rebuild in a
 * transaction it commits only when the rebuild succeeds.
 */
#include "engine/operational/current_replay.h"

#include <gtest/gtest.h>

#include "engine/fixtures/write_fixture.h"
#include "engine/operational/mutation_row.h"

namespace tarnel::engine {
namespace {

class CurrentReplayTest : public testing_support::WriteDbTest {
 protected:
  void SetUp() override {
    WriteDbTest::SetUp();
    exec(
        "INSERT INTO operational_collections (name, kind, schema_json, retention_json) VALUES "
        "('prefs', 'latest_state', '{}', '{}'), ('flags', 'latest_state', '{}', '{}'), "
        "('log', 'append_only_log', '{}', '{}')");
  }

  // Appends one mutation; `order` is its mutation_order and its created_at is 1000 + order.
  void mutate(const std::string& collection, const std::string& key, const std::string& op,
              const std::string& payload, int order) {
    // Values are spliced into the SQL as they stand, so fixture keys and payloads must not contain
    // a single quote. For instance, m5 gets created_at 1005, which becomes its row's updated_at.
    exec(
        "INSERT INTO operational_mutations (id, collection_name, record_key, op_kind, "
        "payload_json, created_at, mutation_order) VALUES ('m" +
        std::to_string(order) + "', '" + collection + "', '" + key + "', '" + op + "', '" +
        payload + "', " + std::to_string(1000 + order) + ", " + std::to_string(order) + ")");
  }

  EngineResult<uint64_t> rebuild(const std::vector<std::string>& names) {
    auto tx = base::Transaction::begin(db);
    EXPECT_TRUE(tx.ok());
    auto r = rebuild_operational_current_rows(db, names);
    if (r.ok()) {
      EXPECT_TRUE(tx->commit().ok());
    }
    return r;
  }

  std::vector<std::string> current() {
    return rows(
        "SELECT collection_name, record_key, payload_json, updated_at, last_mutation_id FROM "
        "operational_current ORDER BY collection_name, record_key");
  }
};

TEST_F(CurrentReplayTest, LastPutOrDeleteOfEachKeyDecidesItsRow) {
  mutate("prefs", "a", "put", "{\"v\":1}", 1);
  mutate("prefs", "a", "put", "{\"v\":2}", 2);
  mutate("prefs", "a", "delete", "null", 3);  // put, put, delete: gone
  mutate("prefs", "b", "delete", "null", 4);
  mutate("prefs", "b", "put", "{\"v\":4}", 5);     // delete, put: the put
  mutate("prefs", "c", "put", "{\"v\":6}", 6);     //
  mutate("prefs", "c", "append", "{\"v\":7}", 7);  // other kinds change nothing
  mutate("flags", "x", "put", "true", 8);
  // A stale row and a 'current' index entry that the replay must replace.
  exec("INSERT INTO operational_current VALUES ('prefs', 'a', 'stale', 1, 'm1')");
  exec(
      "INSERT INTO operational_secondary_index_entries (collection_name, index_name, "
      "subject_kind, mutation_id, record_key) VALUES ('prefs', 'ix', 'current', 'm1', 'a'), "
      "('prefs', 'ix', 'mutation', 'm1', 'a')");

  auto n = rebuild({"prefs", "flags"});
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Three rows are written, and the stale row for a is gone with them.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(current(),
            (std::vector<std::string>{"flags|x|true|1008|m8", "prefs|b|{\"v\":4}|1005|m5",
                                      "prefs|c|{\"v\":6}|1006|m6"}));
  // The 'current' index entry of prefs is removed, while the 'mutation' entry stays.
  EXPECT_EQ(rows("SELECT subject_kind FROM operational_secondary_index_entries"),
            std::vector<std::string>{"mutation"});
}

TEST_F(CurrentReplayTest, EmptyListsAndCollectionsWithoutHistory) {
  mutate("prefs", "a", "put", "{}", 1);
  ASSERT_TRUE(rebuild({"prefs"}).ok());
  auto none = rebuild({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(current().size(), 1u);  // an empty list touches nothing
  // A collection with no mutations yields 0 and no error.
  auto flags = rebuild({"flags"});
  ASSERT_TRUE(flags.ok());
  EXPECT_EQ(*flags, 0u);
}

TEST_F(CurrentReplayTest, ARowThatCannotBeMappedFailsTheReplay) {
  exec(
      "INSERT INTO operational_mutations (id, collection_name, record_key, op_kind, payload_json, "
      "created_at, mutation_order) VALUES ('m1', 'prefs', 'a', 'put', '{}', 'not a time', 1)");
  // A created_at stored as text cannot be read as a time, so the rebuild fails with a Sqlite error
  // that names the column.
  auto r = rebuild({"prefs"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineErrorKind::Sqlite);
  EXPECT_EQ(r.error().detail(), "invalid column type Text at index: 6, name: created_at");
}

}  // namespace
}  // namespace tarnel::engine

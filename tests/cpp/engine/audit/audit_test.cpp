/*
 * Checks that a provenance event written through persist_simple_provenance_event lands in
 * provenance_events with its metadata stored as compact JSON text with sorted keys, or as an empty
 * string when no metadata is given. It also checks that an event written inside a transaction that
 * is rolled back leaves no row. audit_rows reads the table back in insertion order for the
 * assertions.
 */
#include "engine/audit/audit.h"

#include <gtest/gtest.h>

#include "engine/fixtures/engine_temp_dir.h"
#include "engine/runtime/runtime.h"
#include "schema/bootstrap.h"

namespace tarnel::engine {
namespace {

struct AuditRow {
  std::string event_type, subject, metadata;
  // True when the SQL expression source_ref IS NULL gives 1, so a NULL can be told apart from any
  // stored text.
  bool source_ref_null;
};

std::vector<AuditRow> audit_rows(base::Db& db) {
  auto st = db.prepare(
      "SELECT event_type, subject, metadata_json, source_ref IS NULL FROM provenance_events "
      "ORDER BY rowid");
  std::vector<AuditRow> rows;
  // step() returns a result holding whether a row came; dereferencing it ends the loop once no row
  // is left.
  while (*st->step())
    rows.push_back(
        {st->column_text(0), st->column_text(1), st->column_text(2), st->column_int(3) == 1});
  return rows;
}

TEST(Audit, MetadataIsCompactSortedOrEmptyAndRollsBackWithTheTransaction) {
  testing_support::TempDir dir;
  auto db = open_connection(dir.file("a.db"));
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(schema::SchemaManager().bootstrap(*db).ok());

  auto tx = base::Transaction::begin(*db);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(persist_simple_provenance_event(*db, "purge_logical_id", "doc-1", std::nullopt).ok());
  // The keys are given out of alphabetical order and the note holds quotes, so the expected text
  // below shows both the sorting and the escaping.
  json::Value meta = json::Value::object_in_order({{"deleted_node_rows", json::Value::u64(2)},
                                                   {"deleted_edge_rows", json::Value::u64(1)},
                                                   {"note", json::Value::string("a \"b\"")}});
  ASSERT_TRUE(persist_simple_provenance_event(*db, "excise_source", "src", meta).ok());
  ASSERT_TRUE(tx->commit().ok());

  auto rows = audit_rows(*db);
  ASSERT_EQ(rows.size(), 2u);
  // The first event passed std::nullopt for its metadata, which reads back as an empty string
  // rather than as an empty object.
  EXPECT_EQ(rows[0].metadata, "");
  EXPECT_EQ(rows[1].event_type, "excise_source");
  EXPECT_EQ(rows[1].subject, "src");
  EXPECT_EQ(rows[1].metadata, R"({"deleted_edge_rows":1,"deleted_node_rows":2,"note":"a \"b\""})");
  EXPECT_TRUE(rows[1].source_ref_null);

  {
    auto tx2 = base::Transaction::begin(*db);
    ASSERT_TRUE(persist_simple_provenance_event(*db, "x", "y", std::nullopt).ok());
    // The rollback undoes the insert made on the same connection inside tx2.
    tx2->rollback();
  }
  // Still two rows, so the rolled-back event left nothing behind.
  EXPECT_EQ(audit_rows(*db).size(), 2u);
}

}  // namespace
}  // namespace tarnel::engine

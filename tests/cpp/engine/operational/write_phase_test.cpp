/*
 * Runs whole write requests through the write fixture and checks the operational phase. Each
 * operational write gets the next mutation_order after the highest one stored. The current-row
 * table ends up pointing at the last put for a key, and a delete removes that key's current row.
 * Filter values and secondary-index entries are stored per mutation. A report_only contract turns
 * a failing payload into a receipt warning, while an enforce contract fails the whole request and
 * rolls it back. A collection disabled between resolve_write and apply_write makes the apply fail
 * and leaves no transaction open.
 */
#include "engine/operational/write_phase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fixtures/write_fixture.h"

namespace tarnel::engine {
namespace {

using testing_support::node;
using testing_support::WriteDbTest;
using Rows = std::vector<std::string>;

class OperationalPhaseTest : public WriteDbTest {};

// Collects the text of every statement the connection starts.
int trace_statements(unsigned, void* ctx, void*, void* sql) {
  // ctx is the vector handed to sqlite3_trace_v2, and under SQLITE_TRACE_STMT the last argument is
  // the statement text. SQLite ignores the return value.
  static_cast<std::vector<std::string>*>(ctx)->push_back(static_cast<const char*>(sql));
  return 0;
}

TEST_F(OperationalPhaseTest, WritesTakeConsecutiveMutationOrders) {
  exec(
      "INSERT INTO operational_collections (name, kind, schema_json, retention_json) VALUES "
      "('state', "
      "'latest_state', '{}', '{}'), ('log', 'append_only_log', '{}', '{}')");
  // Seeds order 41 as the highest stored, so the first new write is expected to get 42.
  exec(
      "INSERT INTO operational_mutations (id, collection_name, record_key, op_kind, payload_json, "
      "mutation_order) "
      "VALUES ('m-old', 'log', 'k', 'append', '{}', 41)");
  WriteRequest r;
  r.operational_writes = {OperationalWrite::put("state", "k1", R"({"v": 1})", "src"),
                          OperationalWrite::put("state", "k1", R"({"v": 2})"),
                          OperationalWrite::del("state", "k2", "src"),
                          OperationalWrite::append("log", "k", R"({"e": 1})", "src")};
  // The k2 row is inserted with order 7, below 41. The numbering therefore follows the maximum,
  // not the last row inserted. The row also gives the delete an existing current row to remove.
  exec(
      "INSERT INTO operational_mutations (id, collection_name, record_key, op_kind, payload_json, "
      "mutation_order) "
      "VALUES ('m-k2', 'state', 'k2', 'put', '{}', 7)");
  exec(
      "INSERT INTO operational_current (collection_name, record_key, payload_json, updated_at, "
      "last_mutation_id) "
      "VALUES ('state', 'k2', '{}', 0, 'm-k2')");
  WriteReceipt receipt = write_ok(std::move(r));
  // Only the second put lacks a source_ref. The delete and the append that carry "src" add no
  // warning.
  EXPECT_EQ(receipt.provenance_warnings, Rows{"operational put 'state:k1' has no source_ref"});

  // The four writes get 42 to 45 in request order. The delete is stored with op_kind delete and
  // the payload text null.
  EXPECT_EQ(rows("SELECT collection_name, record_key, op_kind, payload_json, source_ref, "
                 "mutation_order FROM "
                 "operational_mutations WHERE mutation_order > 41 ORDER BY mutation_order"),
            (Rows{R"(state|k1|put|{"v": 1}|src|42)", R"(state|k1|put|{"v": 2}|NULL|43)",
                  "state|k2|delete|null|src|44", R"(log|k|append|{"e": 1}|src|45)"}));
  // k2's current row is gone after the delete. k1's row points at the later put, order 43, and the
  // append to log adds no current row.
  EXPECT_EQ(
      rows("SELECT c.record_key, c.payload_json, m.mutation_order FROM operational_current c JOIN "
           "operational_mutations m ON m.id = c.last_mutation_id"),
      Rows{R"(k1|{"v": 2}|43)"});

  // A request without operational writes does not scan the mutation log for its highest order.
  std::vector<std::string> statements;
  // The trace covers only the write that has nodes and no operational writes, and it is removed
  // right after.
  sqlite3_trace_v2(db.raw(), SQLITE_TRACE_STMT, &trace_statements, &statements);
  write_ok(WriteRequest{.nodes = {node("r1", "n1", "Doc")}});
  sqlite3_trace_v2(db.raw(), 0, nullptr, nullptr);
  // Without this check, an empty capture would let the loop below pass without testing anything.
  ASSERT_FALSE(statements.empty());
  for (const auto& sql : statements)
    EXPECT_EQ(sql.find("mutation_order"), std::string::npos) << sql;
}

TEST_F(OperationalPhaseTest, StoresFilterValuesIndexEntriesAndContractWarnings) {
  // log declares filter fields actor and ts, requires ts under report_only, and indexes actor by
  // ts. state enforces a maximum on n and indexes status.
  exec(R"(INSERT INTO operational_collections (name, kind, schema_json, retention_json,
      filter_fields_json, validation_json, secondary_indexes_json) VALUES
    ('log', 'append_only_log', '{}', '{}',
     '[{"name":"actor","type":"string","modes":["exact"]},{"name":"ts","type":"timestamp","modes":["range"]}]',
     '{"format_version":1,"mode":"report_only","fields":[{"name":"ts","type":"timestamp","required":true}]}',
     '[{"kind":"append_only_field_time","name":"by_actor","field":"actor","value_type":"string","time_field":"ts"}]'),
    ('state', 'latest_state', '{}', '{}', '[]',
     '{"format_version":1,"mode":"enforce","fields":[{"name":"n","type":"integer","maximum":9007199254740992}]}',
     '[{"kind":"latest_state_field","name":"by_status","field":"status","value_type":"string"}]'))");
  WriteRequest r;
  r.operational_writes = {
      OperationalWrite::append("log", "k1", R"({"actor":"ann","ts":17})", "src"),
      OperationalWrite::append("log", "k2", R"({"actor":"bob"})", "src"),
      OperationalWrite::put("state", "s1", R"({"status":"open","n":1})", "src"),
      OperationalWrite::put("state", "s1", R"({"status":"done","n":2})", "src"),
      OperationalWrite::put("state", "s2", R"({"status":"open"})", "src"),
      OperationalWrite::del("state", "s2", "src")};
  WriteReceipt receipt = write_ok(std::move(r));
  // k2 has no ts and so fails the report_only contract. It is still written: the receipt carries a
  // warning, and k2's actor filter row is stored.
  EXPECT_EQ(receipt.warnings,
            Rows{"invalid operational payload for collection 'log' append 'k2': field 'ts' is "
                 "required"});
  // k2 has no ts member, so it has no ts filter row. Values sit in the column that matches their
  // declared type.
  EXPECT_EQ(rows("SELECT m.record_key, f.field_name, f.string_value, f.integer_value FROM "
                 "operational_filter_values f JOIN operational_mutations m ON m.id = f.mutation_id "
                 "ORDER BY m.mutation_order, f.field_name"),
            (Rows{"k1|actor|ann|NULL", "k1|ts|NULL|17", "k2|actor|bob|NULL"}));
  // The writer sets updated_at, and the current row's index entry uses it as its sort timestamp,
  // so the expected row is built from the stored value.
  const std::string updated_at = rows("SELECT updated_at FROM operational_current").at(0);
  // s2's put is undone by its delete, so no s2 entry remains. s1's entry holds "done" from its
  // second put. k2 gets no by_actor entry because it has no integer ts.
  EXPECT_EQ(rows("SELECT index_name, subject_kind, record_key, sort_timestamp, slot1_text FROM "
                 "operational_secondary_index_entries ORDER BY index_name"),
            (Rows{"by_actor|mutation|k1|17|ann", "by_status|current|s1|" + updated_at + "|done"}));
  // Each entry names its mutation: the append itself, or the put that left the current row.
  EXPECT_EQ(rows("SELECT e.index_name FROM operational_secondary_index_entries e JOIN "
                 "operational_mutations m ON m.id = e.mutation_id AND m.record_key = e.record_key "
                 "WHERE m.op_kind = 'append' OR m.payload_json LIKE '%done%' ORDER BY 1"),
            (Rows{"by_actor", "by_status"}));

  // An enforced violation fails the whole request; the integer maximum is compared exactly.
  WriteRequest bad;
  // A node is added so the test can show that the failed request writes none of it.
  bad.nodes = {node("r1", "n1", "Doc")};
  bad.operational_writes = {
      OperationalWrite::put("state", "s3", R"({"status":"x","n":9007199254740993})", "src")};
  auto failed = write(std::move(bad));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().detail(),
            "invalid operational payload for collection 'state' put 's3': field 'n' must be <= "
            "9007199254740992");
  EXPECT_EQ(count("SELECT count(*) FROM nodes"), 0);
  // Six mutations is the count left by the first request. The failed put adds none.
  EXPECT_EQ(count("SELECT count(*) FROM operational_mutations"), 6);
}

TEST_F(OperationalPhaseTest, WriteToACollectionDisabledMeanwhileFails) {
  exec(
      "INSERT INTO operational_collections (name, kind, schema_json, retention_json) VALUES "
      "('log', "
      "'append_only_log', '{}', '{}')");
  // Calling prepare, resolve and apply separately lets the test change the collection after
  // resolve has already accepted it.
  PreparedWrite p = writer::prepare_write(
      WriteRequest{.nodes = {node("r1", "n1", "Doc")},
                   .operational_writes = {OperationalWrite::append("log", "k", "{}")}});
  ASSERT_TRUE(writer::resolve_write(db, p).ok());
  exec("UPDATE operational_collections SET disabled_at = 1 WHERE name = 'log'");
  auto result = writer::apply_write(db, p);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), EngineErrorKind::InvalidWrite);
  EXPECT_EQ(result.error().detail(), "operational collection 'log' is disabled");
  EXPECT_EQ(count("SELECT count(*) FROM nodes"), 0);
  // Autocommit being on again shows that the failed apply rolled back and left no transaction
  // open.
  EXPECT_TRUE(db.autocommit());
}

}  // namespace
}  // namespace tarnel::engine

/*
 * Tests the writer's operational phase. One part checks the extraction of typed filter values from
 * a payload's top-level members. The other runs whole write requests to check mutation-order
 * numbering, the current-row table, provenance warnings and a collection disabled between resolve
 * and apply. Filter extraction never fails: a payload it cannot read just gives no rows.
 */
#include "engine/writer/operational_phase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "write_fixture.h"

namespace tarnel::engine {
namespace {

using testing_support::node;
using testing_support::WriteDbTest;
using Rows = std::vector<std::string>;
using writer::OperationalFilterValueRow;

class OperationalPhaseTest : public WriteDbTest {};

TEST(OperationalFilterValuesTest, TakesTopLevelMembersOfTheDeclaredType) {
  using Type = OperationalFilterFieldType;
  const std::vector<OperationalFilterField> fields = {
      {"s", Type::String, {OperationalFilterMode::Exact}},
      {"i", Type::Integer, {OperationalFilterMode::Range}},
      {"t", Type::Timestamp, {OperationalFilterMode::Range}},
  };
  struct Case {
    const char* payload;
    std::vector<OperationalFilterValueRow> want;
  };
  // Rows come out in declared field order s, i, t, not in payload order. A value must have its
  // declared JSON type, so 5, 5.0, 3.5 and "3" are skipped, and 9223372036854775808 does not fit
  // an int64. 9223372036854775807 fits. The nested s is not a top-level member. Arrays, null and
  // invalid JSON give no rows.
  const std::vector<Case> cases = {
      {R"({"t": 1700000000, "i": -3, "s": "x"})",
       {{"s", "x", std::nullopt}, {"i", std::nullopt, -3}, {"t", std::nullopt, 1700000000}}},
      {R"({"s": 5, "i": 5.0, "t": "3"})", {}},
      {R"({"i": 3.5, "t": 9223372036854775808})", {}},
      {R"({"i": 9223372036854775807, "nested": {"s": "x"}})",
       {{"i", std::nullopt, 9223372036854775807}}},
      {R"(["s", "x"])", {}},
      {"null", {}},
      {"not json", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(writer::extract_operational_filter_values(fields, c.payload), c.want) << c.payload;
}

// Collects the text of every statement the connection starts.
int trace_statements(unsigned, void* ctx, void*, void* sql) {
  // Appends each traced statement's text to the vector passed as ctx. SQLite ignores the return
  // value.
  static_cast<std::vector<std::string>*>(ctx)->push_back(static_cast<const char*>(sql));
  return 0;
}

TEST_F(OperationalPhaseTest, WritesTakeConsecutiveMutationOrders) {
  exec(
      "INSERT INTO operational_collections (name, kind, schema_json, retention_json) VALUES "
      "('state', "
      "'latest_state', '{}', '{}'), ('log', 'append_only_log', '{}', '{}')");
  exec(
      "INSERT INTO operational_mutations (id, collection_name, record_key, op_kind, payload_json, "
      "mutation_order) "
      "VALUES ('m-old', 'log', 'k', 'append', '{}', 41)");
  // The request is built before the k2 rows below exist. Only the database state at write time
  // matters.
  WriteRequest r;
  r.operational_writes = {OperationalWrite::put("state", "k1", R"({"v": 1})", "src"),
                          OperationalWrite::put("state", "k1", R"({"v": 2})"),
                          OperationalWrite::del("state", "k2", "src"),
                          OperationalWrite::append("log", "k", R"({"e": 1})", "src")};
  exec(
      "INSERT INTO operational_mutations (id, collection_name, record_key, op_kind, payload_json, "
      "mutation_order) "
      "VALUES ('m-k2', 'state', 'k2', 'put', '{}', 7)");
  // Gives the delete of k2 a current row to remove. Its last mutation has order 7, under the
  // seeded 41.
  exec(
      "INSERT INTO operational_current (collection_name, record_key, payload_json, updated_at, "
      "last_mutation_id) "
      "VALUES ('state', 'k2', '{}', 0, 'm-k2')");
  WriteReceipt receipt = write_ok(std::move(r));
  // The single warning comes from the put without a source_ref.
  EXPECT_EQ(receipt.provenance_warnings, Rows{"operational put 'state:k1' has no source_ref"});

  EXPECT_EQ(rows("SELECT collection_name, record_key, op_kind, payload_json, source_ref, "
                 "mutation_order FROM "
                 "operational_mutations WHERE mutation_order > 41 ORDER BY mutation_order"),
            (Rows{R"(state|k1|put|{"v": 1}|src|42)", R"(state|k1|put|{"v": 2}|NULL|43)",
                  "state|k2|delete|null|src|44", R"(log|k|append|{"e": 1}|src|45)"}));
  // Only k1's current row is left, pointing at order 43, the later of its two puts.
  EXPECT_EQ(
      rows("SELECT c.record_key, c.payload_json, m.mutation_order FROM operational_current c JOIN "
           "operational_mutations m ON m.id = c.last_mutation_id"),
      Rows{R"(k1|{"v": 2}|43)"});

  // A request without operational writes does not scan the mutation log for its highest order.
  std::vector<std::string> statements;
  sqlite3_trace_v2(db.raw(), SQLITE_TRACE_STMT, &trace_statements, &statements);
  write_ok(WriteRequest{.nodes = {node("r1", "n1", "Doc")}});
  sqlite3_trace_v2(db.raw(), 0, nullptr, nullptr);
  ASSERT_FALSE(statements.empty());
  // No traced statement may mention mutation_order, so a request with no operational writes never
  // reads the highest order.
  for (const auto& sql : statements)
    EXPECT_EQ(sql.find("mutation_order"), std::string::npos) << sql;
}

TEST_F(OperationalPhaseTest, WriteToACollectionDisabledMeanwhileFails) {
  exec(
      "INSERT INTO operational_collections (name, kind, schema_json, retention_json) VALUES "
      "('log', "
      "'append_only_log', '{}', '{}')");
  PreparedWrite p = writer::prepare_write(
      WriteRequest{.nodes = {node("r1", "n1", "Doc")},
                   .operational_writes = {OperationalWrite::append("log", "k", "{}")}});
  ASSERT_TRUE(writer::resolve_write(db, p).ok());
  // The collection is disabled after resolve_write has passed it, so the apply itself has to
  // notice.
  exec("UPDATE operational_collections SET disabled_at = 1 WHERE name = 'log'");
  auto result = writer::apply_write(db, p);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), EngineErrorKind::InvalidWrite);
  EXPECT_EQ(result.error().detail(), "operational collection 'log' is disabled");
  EXPECT_EQ(count("SELECT count(*) FROM nodes"), 0);
  // With autocommit back on, no transaction from the failed apply is left open.
  EXPECT_TRUE(db.autocommit());
}

}  // namespace
}  // namespace tarnel::engine

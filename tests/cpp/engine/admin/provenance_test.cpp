#include "engine/admin/provenance.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/fixtures/admin_fixture.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace {

using testing_support::chunk;
using testing_support::edge_from;
using testing_support::node_from;
using Rows = std::vector<std::string>;

Rows sorted(Rows v) {
  std::sort(v.begin(), v.end());
  return v;
}

const std::string kDocVec = schema::vec_kind_table_name("Doc");
const std::string kDocProps = schema::fts_kind_table_name("Doc");

// Source A wrote n1 first; source B then updated n1, wrote n2 twice, wrote n3 (with a vector)
// and the Note n4 (a kind without a vector table), an edge, an action and operational puts.
class ExciseTest : public testing_support::AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    exec(
        "INSERT INTO fts_property_schemas (kind, property_paths_json) VALUES ('Doc', "
        "'[\"$.title\"]')");
    register_latest_state(
        "prefs",
        R"([{"kind":"latest_state_field","name":"by_v","field":"v","value_type":"string"}])");
    submit(WriteRequest{
        .nodes = {node_from("A", "a1", "n1", "Doc", R"({"title":"alpha"})")},
        .chunks = {chunk("c1", "n1", "alpha text")},
        .runs = {RunInsert{"run1", "job", "ok", "{}", "A", false, std::nullopt}},
        .steps = {StepInsert{"step1", "run1", "s", "ok", "{}", "A", false, std::nullopt}},
        .operational_writes = {
            OperationalWrite{OperationalWriteOp::Put, "prefs", "k1", R"({"v":"A1"})", "A"}}});
    submit(WriteRequest{
        .nodes = {node_from("B", "b1", "n1", "Doc", R"({"title":"beta"})"),
                  node_from("B", "b2", "n2", "Doc", R"({"title":"two old"})"),
                  node_from("B", "b3", "n3", "Doc", R"({"title":"three"})"),
                  node_from("B", "b4", "n4", "Note")},
        .edges = {edge_from("B", "eb1", "e1", "n3", "n1"), edge_from("A", "ea2", "e2", "n1", "n3")},
        .chunks = {chunk("c1b", "n1", "beta text"), chunk("c3", "n3", "gamma text"),
                   chunk("c4", "n4", "delta text")},
        .actions = {ActionInsert{"act1", "step1", "call", "ok", "{}", "B", false, std::nullopt}},
        .vec_inserts = {VecInsert{"c3", {1, 0}}},
        .operational_writes = {
            OperationalWrite{OperationalWriteOp::Put, "prefs", "k1", R"({"v":"B1"})", "B"},
            OperationalWrite{OperationalWriteOp::Put, "prefs", "k2", R"({"v":"B2"})", "B"}}});
    submit(WriteRequest{.nodes = {node_from("B", "b2x", "n2", "Doc", R"({"title":"two new"})")}});
    exec("INSERT INTO node_access_metadata VALUES ('n3', 5, 5), ('n1', 5, 5)");
  }
};

TEST_F(ExciseTest, TraceListsEveryRowOfTheSource) {
  auto trace = engine::trace_source(admin_context(), "B");
  ASSERT_TRUE(trace.ok()) << trace.error().message();
  EXPECT_EQ(trace->source_ref, "B");
  EXPECT_EQ(trace->node_rows, 5u);
  EXPECT_EQ(trace->edge_rows, 1u);
  EXPECT_EQ(trace->action_rows, 1u);
  EXPECT_EQ(trace->operational_mutation_rows, 2u);
  EXPECT_EQ(sorted(trace->node_logical_ids), (Rows{"n1", "n2", "n2", "n3", "n4"}));
  EXPECT_EQ(trace->action_ids, Rows{"act1"});
  EXPECT_EQ(trace->operational_mutation_ids.size(), 2u);

  auto none = engine::trace_source(admin_context(), "nobody");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->node_rows + none->edge_rows + none->action_rows + none->operational_mutation_rows,
            0u);
  EXPECT_TRUE(none->node_logical_ids.empty() && none->action_ids.empty() &&
              none->operational_mutation_ids.empty());

  auto unknown = count_source_ref(db, "runs", "B");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "bridge error: unknown table: runs");
}

TEST_F(ExciseTest, ExcisionTakesTheSourceBackAndRebuildsWhatDependsOnIt) {
  auto trace = engine::excise_source(admin_context(), "B");
  ASSERT_TRUE(trace.ok()) << trace.error().message();
  // The superseded rows still count; the mutations are gone.
  EXPECT_EQ(trace->node_rows, 5u);
  EXPECT_EQ(trace->edge_rows, 1u);
  EXPECT_EQ(trace->operational_mutation_rows, 0u);
  EXPECT_TRUE(trace->operational_mutation_ids.empty());

  // n1 falls back to A's version, n2 to B's older one; n3 and n4 have no version left.
  EXPECT_EQ(rows("SELECT logical_id, row_id FROM nodes WHERE superseded_at IS NULL ORDER BY 1"),
            (Rows{"n1|a1", "n2|b2"}));
  // Chunks of every touched logical id go, whoever wrote them, with their vectors.
  EXPECT_EQ(rows("SELECT id FROM chunks"), Rows{});
  EXPECT_EQ(count("SELECT count(*) FROM " + kDocVec), 0);
  EXPECT_EQ(count("SELECT count(*) FROM fts_nodes"), 0);
  // B's edge is retired; A's edge into the retired n3 stays as it was.
  EXPECT_EQ(rows("SELECT logical_id FROM edges WHERE superseded_at IS NULL"), Rows{"e2"});
  EXPECT_EQ(count("SELECT count(*) FROM actions WHERE superseded_at IS NULL"), 0);
  EXPECT_EQ(rows("SELECT logical_id FROM node_access_metadata"), Rows{"n1"});
  // Property rows are rebuilt from the versions now active.
  EXPECT_EQ(rows("SELECT node_logical_id, text_content FROM " + kDocProps + " ORDER BY 1"),
            (Rows{"n1|alpha", "n2|two old"}));
  // k1 falls back to A's put, k2 (only B's) disappears.
  EXPECT_EQ(rows("SELECT record_key, payload_json FROM operational_current"),
            Rows{R"(k1|{"v":"A1"})"});
  // The index entries of the current rows follow them.
  EXPECT_EQ(rows("SELECT record_key, slot1_text FROM operational_secondary_index_entries WHERE "
                 "subject_kind = 'current'"),
            Rows{"k1|A1"});
  EXPECT_EQ(rows("SELECT event_type, subject, source_ref, metadata_json FROM provenance_events "
                 "WHERE event_type = 'excise_source'"),
            Rows{"excise_source|B|B|"});
}

TEST_F(ExciseTest, AFailureAtTheLastStatementLeavesTheFileAsItWas) {
  exec(
      "CREATE TRIGGER refuse_excise BEFORE INSERT ON provenance_events WHEN NEW.event_type = "
      "'excise_source' BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
  const auto before = table_counts();
  const Rows active_before =
      rows("SELECT row_id FROM nodes WHERE superseded_at IS NULL ORDER BY 1");
  auto r = engine::excise_source(admin_context(), "B");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineErrorKind::Sqlite);
  EXPECT_EQ(r.error().detail(), "forced failure");
  EXPECT_EQ(table_counts(), before);
  EXPECT_EQ(rows("SELECT row_id FROM nodes WHERE superseded_at IS NULL ORDER BY 1"), active_before);
}

TEST_F(ExciseTest, ASourceWithoutRowsStillRebuildsAndRecords) {
  exec("DELETE FROM fts_nodes");  // a projection out of step, repaired by the rebuild
  auto trace = engine::excise_source(admin_context(), "nobody");
  ASSERT_TRUE(trace.ok()) << trace.error().message();
  EXPECT_EQ(trace->node_rows, 0u);
  EXPECT_EQ(count("SELECT count(*) FROM fts_nodes"), 4);
  EXPECT_EQ(count("SELECT count(*) FROM provenance_events WHERE event_type = 'excise_source'"), 1);
}

// A kind name that needs quoting reaches SQL only as a quoted identifier.
TEST_F(ExciseTest, PropertyTablesReadBackFromTheCatalogAreQuoted) {
  exec(
      "CREATE VIRTUAL TABLE \"fts_props_x\"\"y\" USING fts5(node_logical_id UNINDEXED, "
      "text_content)");
  exec("INSERT INTO \"fts_props_x\"\"y\" VALUES ('n9', 'stale')");
  auto trace = engine::excise_source(admin_context(), "nobody");
  ASSERT_TRUE(trace.ok()) << trace.error().message();
  EXPECT_EQ(count("SELECT count(*) FROM \"fts_props_x\"\"y\""), 0);
}

}  // namespace
}  // namespace tarnel::engine

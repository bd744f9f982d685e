/*
 * Tests purge_logical_id and restore_logical_id against the database the fixture builds. Each test
 * runs one operation through admin_context(), then checks the report, as fields or as JSON from
 * json::write, along with the rows left in the tables and the provenance_events row the operation
 * records. Purge removes every row of a retired id. Restore brings back one node version with its
 * chunks, FTS rows, vectors and the edges retired in the same request. An active id is a no-op and
 * writes no audit row, and an operation whose audit insert fails leaves every table as it was.
 */
#include "engine/admin/logical_id.h"

#include <gtest/gtest.h>

#include "engine/fixtures/admin_fixture.h"
#include "json/record.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace {

using testing_support::chunk;
using testing_support::edge_from;
using testing_support::node_from;
using Rows = std::vector<std::string>;

// n1 (two versions, chunks, a vector) linked to n2 and n3; n1 and n3 are retired by source S in one
// request that also retires n1's edges e1 and e2; e3 is retired afterwards by source T.
class LogicalIdTest : public testing_support::AdminTest {
 protected:
  // The order of the four requests matters: the second supersedes r1 with r1b, the third retires
  // n1 and n3 together with e1 and e2, and only the fourth, a separate request from T, retires e3.
  void SetUp() override {
    AdminTest::SetUp();
    // Only c1 gets a vector, so c2 becomes the chunk without one. e4, from source O, joins n2 and
    // n3 and never touches n1.
    submit(WriteRequest{
        .nodes = {node_from("S", "r1", "n1", "Doc", R"({"title":"first"})"),
                  node_from("S", "r2", "n2"), node_from("S", "r3", "n3")},
        .edges = {edge_from("S", "er1", "e1", "n1", "n2"), edge_from("S", "er2", "e2", "n3", "n1"),
                  edge_from("S", "er3", "e3", "n2", "n1"), edge_from("O", "er4", "e4", "n2", "n3")},
        .chunks = {chunk("c1", "n1", "hello there"), chunk("c2", "n1", "general text")},
        .vec_inserts = {VecInsert{"c1", {1, 0}}}});
    submit(WriteRequest{.nodes = {node_from("S", "r1b", "n1", "Doc", R"({"title":"second"})")}});
    submit(WriteRequest{.node_retires = {{"n1", "S"}, {"n3", "S"}},
                        .edge_retires = {{"e1", "S"}, {"e2", "S"}}});
    submit(WriteRequest{.edge_retires = {{"e3", "T"}}});
  }

  // rows() joins a row's columns with "|", which is why expected values read "subject|metadata".
  // The type is pasted into the SQL text, so it is only ever given as a literal.
  Rows audit(const std::string& type) {
    return rows("SELECT subject, metadata_json FROM provenance_events WHERE event_type = '" + type +
                "'");
  }
};

// The purge counts trace as follows: two node rows (r1 and r1b), three edges (e1, e2 and e3 all
// touch n1), two chunks, and one vector (c1's). No FTS rows are left to delete, and restore later
// writes two back.
TEST_F(LogicalIdTest, PurgeDeletesEveryRowOfARetiredIdAndRecordsTheCounts) {
  auto r = engine::purge_logical_id(admin_context(), "n1");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(json::write(*r, 128).value(),
            R"({"logical_id":"n1","was_noop":false,"deleted_node_rows":2,"deleted_edge_rows":3,)"
            R"("deleted_chunk_rows":2,"deleted_fts_rows":0,"deleted_vec_rows":1,"notes":[]})");
  // Edges of other sources and still active edges that touch n1 go as well; e4 does not touch it.
  EXPECT_EQ(rows("SELECT logical_id FROM edges"), Rows{"e4"});
  EXPECT_EQ(count("SELECT count(*) FROM nodes WHERE logical_id = 'n1'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM " + schema::vec_kind_table_name("Doc")), 0);
  // The audit metadata lists the same counts as the report, but with keys in sorted order rather
  // than report field order.
  EXPECT_EQ(audit("purge_logical_id"),
            Rows{R"(n1|{"deleted_chunk_rows":2,"deleted_edge_rows":3,"deleted_fts_rows":0,)"
                 R"("deleted_node_rows":2,"deleted_vec_rows":1})"});

  // After a purge nothing of n1 remains, so a second purge is refused with InvalidWrite instead of
  // being reported as a no-op.
  auto again = engine::purge_logical_id(admin_context(), "n1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), EngineErrorKind::InvalidWrite);
  EXPECT_EQ(*again.error().text(), "logical_id 'n1' does not exist");
}

TEST_F(LogicalIdTest, ActiveIdsAreNoOpsAndUnknownIdsAreRefused) {
  auto purge = engine::purge_logical_id(admin_context(), "n2");
  ASSERT_TRUE(purge.ok());
  EXPECT_TRUE(purge->was_noop);
  EXPECT_EQ(purge->notes, Rows{"logical_id is active; purge skipped"});
  auto restore = engine::restore_logical_id(admin_context(), "n2");
  ASSERT_TRUE(restore.ok());
  EXPECT_EQ(json::write(*restore, 128).value(),
            R"({"logical_id":"n2","was_noop":true,"restored_node_rows":0,"restored_edge_rows":0,)"
            R"("restored_chunk_rows":0,"restored_fts_rows":0,"restored_property_fts_rows":0,)"
            R"("restored_vec_rows":0,"skipped_edges":[],"chunks_without_vectors":[],)"
            R"("queued_vec_chunks":0,"notes":["logical_id already active"]})");
  // Neither no-op call recorded an audit event.
  EXPECT_EQ(count("SELECT count(*) FROM provenance_events WHERE event_type IN "
                  "('purge_logical_id', 'restore_logical_id')"),
            0);

  // restore refuses an id with no rows at all and does not return a no-op report for it.
  auto missing = engine::restore_logical_id(admin_context(), "zz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(*missing.error().text(),
            "logical_id 'zz' has no rows left to restore: it was purged or never written");
}

TEST_F(LogicalIdTest, RestoreBringsBackTheNodeItsChunksAndTheEdgesRetiredWithIt) {
  // This property schema for Doc makes restore write one property FTS row from n1's $.title. The
  // test at 198 has no schema and gets 0.
  exec(
      "INSERT INTO fts_property_schemas (kind, property_paths_json) VALUES ('Doc', "
      "'[{\"path\":\"$.title\",\"weight\":2.0}]')");
  auto r = engine::restore_logical_id(admin_context(), "n1");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The restore counts trace as follows: one node row (a single version comes back), one edge
  // (e1), two chunks with one FTS row each, one property row, and one vector (c1's). e2 is skipped
  // because n3 is still retired, and c2, having no vector, gets the explanatory note.
  EXPECT_EQ(json::write(*r, 128).value(),
            R"({"logical_id":"n1","was_noop":false,"restored_node_rows":1,"restored_edge_rows":1,)"
            R"("restored_chunk_rows":2,"restored_fts_rows":2,"restored_property_fts_rows":1,)"
            R"("restored_vec_rows":1,"skipped_edges":[{"edge_logical_id":"e2",)"
            R"("missing_endpoint":"n3"}],"chunks_without_vectors":["c2"],"queued_vec_chunks":0,)"
            R"("notes":["1 chunk has no vector (chunks_without_vectors): vector searches do not )"
            R"(find the node through it until its vector is written again with vec_inserts"]})");
  // The version retired last comes back (both were retired; r1 was superseded earlier by r1b).
  EXPECT_EQ(rows("SELECT row_id FROM nodes WHERE logical_id = 'n1' AND superseded_at IS NULL"),
            Rows{"r1b"});
  // e1 comes back; e2's other end is retired; e3 was retired by another source's request.
  EXPECT_EQ(rows("SELECT logical_id FROM edges WHERE superseded_at IS NULL ORDER BY 1"),
            (Rows{"e1", "e4"}));
  EXPECT_EQ(rows("SELECT chunk_id FROM fts_nodes WHERE node_logical_id = 'n1' ORDER BY 1"),
            (Rows{"c1", "c2"}));
  EXPECT_EQ(count("SELECT count(*) FROM " + schema::fts_kind_table_name("Doc") +
                  " WHERE node_logical_id = 'n1'"),
            1);
  // The audit metadata holds only the counts, in sorted key order, without skipped_edges or notes.
  EXPECT_EQ(
      audit("restore_logical_id"),
      Rows{R"(n1|{"restored_chunk_rows":2,"restored_edge_rows":1,"restored_fts_rows":2,)"
           R"("restored_node_rows":1,"restored_property_fts_rows":1,"restored_vec_rows":1})"});
}

TEST_F(LogicalIdTest, RestorePicksTheVersionRetiredLastWhateverItsCreation) {
  // r1b was created later but retired earlier (100 against 200), so restore must choose by
  // superseded_at and pick r1.
  exec("UPDATE nodes SET superseded_at = 100, created_at = 50 WHERE row_id = 'r1b'");
  exec("UPDATE nodes SET superseded_at = 200, created_at = 10 WHERE row_id = 'r1'");
  auto r = engine::restore_logical_id(admin_context(), "n1");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(rows("SELECT row_id FROM nodes WHERE logical_id = 'n1' AND superseded_at IS NULL"),
            Rows{"r1"});
  // Without a property schema no property row is written.
  EXPECT_EQ(r->restored_property_fts_rows, 0u);
}

TEST_F(LogicalIdTest, WithoutARetireEventNoEdgeIsRestoredOrSkipped) {
  // With the node_retire event gone, restore cannot tell which edges went with n1's retire. e1
  // stays retired, and e2 is not reported as skipped.
  exec("DELETE FROM provenance_events WHERE event_type = 'node_retire'");
  auto r = engine::restore_logical_id(admin_context(), "n1");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->restored_edge_rows, 0u);
  EXPECT_TRUE(r->skipped_edges.empty());
}

TEST_F(LogicalIdTest, AFailedRestoreOrPurgeLeavesNoTrace) {
  // The trigger aborts only the audit insert, so both operations fail after making their row
  // changes. The checks below show those changes rolled back.
  exec(
      "CREATE TRIGGER refuse_audit BEFORE INSERT ON provenance_events WHEN NEW.event_type IN "
      "('restore_logical_id', 'purge_logical_id') BEGIN SELECT RAISE(ABORT, 'forced failure'); "
      "END");
  const auto before = table_counts();
  // Counts alone would not catch a superseded_at flag flipped back, so each row's active state is
  // compared too.
  const Rows nodes = rows("SELECT row_id, superseded_at IS NULL FROM nodes ORDER BY 1");
  EXPECT_FALSE(engine::restore_logical_id(admin_context(), "n1").ok());
  EXPECT_FALSE(engine::purge_logical_id(admin_context(), "n1").ok());
  EXPECT_EQ(table_counts(), before);
  EXPECT_EQ(rows("SELECT row_id, superseded_at IS NULL FROM nodes ORDER BY 1"), nodes);
}

}  // namespace
}  // namespace tarnel::engine

/*
 * Tests the writer's two handlers for vector projection work rows, run on a real write database.
 * Claiming moves pending rows at or above a priority floor to inflight, highest priority first and
 * older first within a priority, up to a count, and hands back rows whose chunk is gone as missing
 * with empty text. Applying stores each success's vector in the kind's vec table and drops its
 * work row, marks discards with their error, and returns released claims to pending with one more
 * attempt. An apply with a vector of the wrong length fails as a whole and changes nothing, and
 * both handlers leave the connection in autocommit.
 */
#include "engine/vector/vector.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/fixtures/write_fixture.h"
#include "engine/vector/vector_rows.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace {

using testing_support::chunk;
using testing_support::node;
using testing_support::WriteDbTest;
using Rows = std::vector<std::string>;

class ProjectionWorkTest : public WriteDbTest {};

TEST_F(ProjectionWorkTest, ClaimTakesPendingWorkInPriorityOrder) {
  write_ok(WriteRequest{.nodes = {node("r1", "n1", "Doc")},
                        .chunks = {chunk("c1", "n1", "one"), chunk("c2", "n1", "two")}});
  // The one active profile has two dimensions; every work row below names profile 1, and each
  // vector in the apply test must have two floats to be stored.
  exec(
      "INSERT INTO vector_embedding_profiles (profile_name, model_identity, dimensions, active, "
      "created_at) VALUES "
      "('p', 'm', 2, 1, 0)");
  // work_id: 1 low priority, 2 high but newer, 3 high and older, 4 already inflight, 5 of a deleted
  // chunk.
  exec(
      "INSERT INTO vector_projection_work (kind, node_logical_id, chunk_id, canonical_hash, "
      "priority, "
      "embedding_profile_id, state, created_at, updated_at) VALUES "
      "('Doc', 'n1', 'c1', 'h1', 0, 1, 'pending', 1, 1), "
      "('Doc', 'n1', 'c2', 'h2', 1000, 1, 'pending', 9, 9), "
      "('Doc', 'n1', 'c1', 'h3', 1000, 1, 'pending', 5, 5), "
      "('Doc', 'n1', 'c2', 'h4', 1000, 1, 'inflight', 1, 1), "
      "('Doc', 'gone', 'c-gone', 'h5', 5, 1, 'pending', 1, 1)");

  // With floor 1000 and cap 64, only works 2 and 3 qualify: work 1 (priority 0) and work 5
  // (priority 5) fall below the floor, and work 4 is already inflight. Both have priority 1000, so
  // the older created_at goes first: 3 (created at 5) before 2 (created at 9).
  auto urgent = writer::handle_claim_vector_projection(db, 1000, 64);
  ASSERT_TRUE(urgent.ok()) << urgent.error().message();
  ASSERT_EQ(urgent->size(), 2u);
  EXPECT_EQ((*urgent)[0].work_id, 3);
  // The claim carries the text of the chunk joined by chunk_id, so work 3 on c1 gets "one".
  EXPECT_EQ((*urgent)[0].text_content, "one");
  EXPECT_EQ((*urgent)[0].canonical_hash, "h3");
  EXPECT_EQ((*urgent)[0].priority, 1000);
  EXPECT_EQ((*urgent)[0].embedding_profile_id, 1);
  EXPECT_FALSE((*urgent)[0].chunk_missing);
  EXPECT_EQ((*urgent)[1].work_id, 2);

  // The lowest floor and the largest count take every pending row left, in priority order: work 5
  // (priority 5) before work 1 (priority 0).
  auto rest = writer::handle_claim_vector_projection(db, std::numeric_limits<int64_t>::min(),
                                                     std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ((*rest)[0].work_id, 5);
  // Work 5 names a node and chunk that were never written; it is still claimed, flagged as missing
  // with empty text, and not skipped.
  EXPECT_TRUE((*rest)[0].chunk_missing);
  EXPECT_EQ((*rest)[0].text_content, "");
  EXPECT_EQ((*rest)[1].work_id, 1);

  // All five rows are now inflight: the four claimed by the two calls plus work 4, which started
  // inflight.
  EXPECT_EQ(count("SELECT count(*) FROM vector_projection_work WHERE state = 'inflight'"), 5);
  // With nothing pending, a claim returns an empty list, not an error.
  auto none = writer::handle_claim_vector_projection(db, 0, 10);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(db.autocommit());
}

TEST_F(ProjectionWorkTest, ApplyStoresVectorsDiscardsAndReleases) {
  write_ok(WriteRequest{.nodes = {node("r1", "n1", "Doc")}, .chunks = {chunk("c1", "n1", "one")}});
  exec(
      "INSERT INTO vector_embedding_profiles (profile_name, model_identity, dimensions, active, "
      "created_at) VALUES "
      "('p', 'm', 2, 1, 0)");
  // Four inflight rows of chunk c1, which become works 1 to 4 in insertion order.
  exec(
      "INSERT INTO vector_projection_work (kind, node_logical_id, chunk_id, canonical_hash, "
      "priority, "
      "embedding_profile_id, state, created_at, updated_at) VALUES "
      "('Doc', 'n1', 'c1', 'h', 1000, 1, 'inflight', 0, 0), ('Doc', 'n1', 'c1', 'h', 0, 1, "
      "'inflight', 0, 0), "
      "('Doc', 'n1', 'c1', 'h', 0, 1, 'inflight', 0, 0), ('Doc', 'n1', 'c1', 'h', 0, 1, "
      "'inflight', 0, 0)");

  VectorProjectionApplyRequest request;
  // Work 1 succeeds, work 2 is discarded with its reason, and works 3 and 4 go back to the queue.
  request.successes = {VectorProjectionSuccess{1, "Doc", "c1", {1.0f, 0.0f}}};
  request.discards = {VectorProjectionDiscard{2, "bad text"}};
  request.released_work_ids = {3, 4};
  ASSERT_TRUE(writer::handle_apply_vector_projection(db, request).ok());

  const std::string table = schema::vec_kind_table_name("Doc");
  // The vector is stored as little-endian float32: 1.0f is bytes 00 00 80 3F and 0.0f is 00 00 00
  // 00. Work 1 no longer appears in the next query because a success drops its work row.
  EXPECT_EQ(rows("SELECT chunk_id, hex(embedding) FROM " + table), Rows{"c1|0000803F00000000"});
  EXPECT_EQ(rows("SELECT work_id, state, attempt_count, last_error FROM vector_projection_work "
                 "ORDER BY work_id"),
            (Rows{"2|discarded|0|bad text", "3|pending|1|NULL", "4|pending|1|NULL"}));

  // A later result for the same chunk replaces its vector.
  exec(
      "INSERT INTO vector_projection_work (kind, node_logical_id, chunk_id, canonical_hash, "
      "priority, "
      "embedding_profile_id, state, created_at, updated_at) VALUES ('Doc', 'n1', 'c1', 'h', 0, 1, "
      "'inflight', 0, 0)");
  VectorProjectionApplyRequest again;
  again.successes = {VectorProjectionSuccess{5, "Doc", "c1", {0.0f, 1.0f}}};
  auto applied = writer::handle_apply_vector_projection(db, again);
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(rows("SELECT chunk_id, hex(embedding) FROM " + table), Rows{"c1|000000000000803F"});

  // A wrong dimension fails the whole apply: the success before it keeps its work row and the
  // stored vector stays as it was.
  const auto before = table_counts();
  // Works 3 and 4 are pending by now, yet each gets a success. The first vector fits the profile's
  // two dimensions and the second does not; the store reports a Sqlite error, and the first
  // success is undone along with it.
  VectorProjectionApplyRequest bad;
  bad.successes = {VectorProjectionSuccess{3, "Doc", "c1", {1.0f, 1.0f}},
                   VectorProjectionSuccess{4, "Doc", "c1", {1.0f, 2.0f, 3.0f}}};
  auto failed = writer::handle_apply_vector_projection(db, bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), EngineErrorKind::Sqlite);
  EXPECT_EQ(table_counts(), before);
  EXPECT_EQ(rows("SELECT chunk_id, hex(embedding) FROM " + table), Rows{"c1|000000000000803F"});
  // Autocommit after the failure shows that the rolled-back apply left no transaction open.
  EXPECT_TRUE(db.autocommit());
}

}  // namespace
}  // namespace tarnel::engine

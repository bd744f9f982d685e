/*
 * Checks the writer's last-accessed touch on a write fixture: a touch stores the given time for
 * each distinct node and logs one provenance event per node, while a touch that names a node that
 * is not active fails as InvalidWrite and changes no table.
 */
#include "engine/graph/touch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fixtures/write_fixture.h"

namespace tarnel::engine {
namespace {

using testing_support::chunk;
using testing_support::node;
using testing_support::WriteDbTest;
using Rows = std::vector<std::string>;

class TouchTest : public WriteDbTest {};

TEST_F(TouchTest, TouchRecordsEachDistinctIdOnce) {
  write_ok(WriteRequest{.nodes = {node("ra", "a", "Doc"), node("rb", "b", "Doc")}});

  auto report =
      writer::handle_touch_last_accessed(db, LastAccessTouchRequest{{"a", "b", "a"}, 100, "s"});
  ASSERT_TRUE(report.ok()) << report.error().message();
  // The ids a, b, a count as 2, and the repeated a adds no third event.
  EXPECT_EQ(report->touched_logical_ids, 2u);
  EXPECT_EQ(report->touched_at, 100);
  EXPECT_EQ(rows("SELECT event_type, subject, source_ref, metadata_json FROM provenance_events "
                 "ORDER BY rowid"),
            (Rows{R"(node_last_accessed_touched|a|s|{"touched_at":100})",
                  R"(node_last_accessed_touched|b|s|{"touched_at":100})"}));

  // An older time replaces a newer one; an absent source_ref is stored as NULL.
  ASSERT_TRUE(
      writer::handle_touch_last_accessed(db, LastAccessTouchRequest{{"a"}, -5, std::nullopt}).ok());
  // updated_at takes the touch time too, so a shows -5 twice while b keeps 100.
  EXPECT_EQ(rows("SELECT logical_id, last_accessed_at, updated_at FROM node_access_metadata ORDER "
                 "BY logical_id"),
            (Rows{"a|-5|-5", "b|100|100"}));
  EXPECT_EQ(
      rows("SELECT source_ref, metadata_json FROM provenance_events ORDER BY rowid DESC LIMIT 1"),
      Rows{R"(NULL|{"touched_at":-5})"});
  // autocommit being true shows that no transaction is left open after the touch.
  EXPECT_TRUE(db.autocommit());
}

TEST_F(TouchTest, TouchOfAnInactiveNodeWritesNothing) {
  write_ok(WriteRequest{.nodes = {node("ra", "a", "Doc"), node("rr", "retired", "Doc")}});
  write_ok(WriteRequest{.node_retires = {{"retired", "src"}}});
  const auto before = table_counts();

  auto report =
      writer::handle_touch_last_accessed(db, LastAccessTouchRequest{{"a", "retired"}, 1, "s"});
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), EngineErrorKind::InvalidWrite);
  EXPECT_EQ(report.error().detail(),
            "touch_last_accessed requires an active node for logical_id 'retired'");
  // Node a comes before the retired node in the list, yet it is not touched either: every table
  // count is as it was.
  EXPECT_EQ(table_counts(), before);
  EXPECT_TRUE(db.autocommit());
}

}  // namespace
}  // namespace tarnel::engine

// The vector part of projection repairs, on a scratch database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fixtures/write_fixture.h"
#include "engine/vector/vector.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace {

using testing_support::chunk;
using testing_support::node;
using testing_support::WriteDbTest;

class VecCleanupTest : public WriteDbTest {};

// A vector stays exactly when its chunk exists and its logical id has an active version: an
// updated node's live chunk keeps its vector, a retired node's and a vanished chunk's go.
TEST_F(VecCleanupTest, KeepsVectorsOfLiveChunksOfUpdatedNodes) {
  WriteRequest first;
  first.label = "w";
  first.nodes = {node("r1", "kept", "Doc"), node("r2", "gone", "Doc")};
  first.chunks = {chunk("c1", "kept", "one"), chunk("c2", "gone", "two")};
  write_ok(first);
  WriteRequest update;
  update.label = "u";
  update.nodes = {node("r1b", "kept", "Doc", "{}", true)};
  update.node_retires = {NodeRetire{"gone", std::nullopt}};
  write_ok(update);
  const std::string table = schema::vec_kind_table_name("Doc");
  for (const char* id : {"c1", "c2", "c3"})
    ASSERT_TRUE(writer::store_vec_row(db, table, id, {1.0f, 0.0f}).ok());
  exec(
      "INSERT INTO projection_profiles (kind, facet, config_json) VALUES ('Doc', 'vec', '{}'), "
      "('Missing', 'vec', '{}')");
  std::vector<std::string> notes;
  auto removed = rebuild_vec(db, notes);
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(rows("SELECT chunk_id FROM " + table), std::vector<std::string>{"c1"});
  EXPECT_EQ(notes, std::vector<std::string>{schema::vec_kind_table_name("Missing") +
                                            " absent; vec rebuild for kind 'Missing' skipped"});
}

}  // namespace
}  // namespace tarnel::engine

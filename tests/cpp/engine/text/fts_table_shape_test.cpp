// Property FTS table shapes, the rebuild's batch sizing, and the vector clean-up of projection
// rebuilds, on a scratch database.
#include <gtest/gtest.h>

#include "engine/fixtures/write_fixture.h"
#include "engine/text/fts_schema.h"
#include "engine/text/fts_table_shape.h"
#include "engine/text/projection_rows.h"
#include "engine/text/projection_service.h"
#include "engine/text/property_fts_rebuild.h"
#include "engine/vector/vector.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace {

using testing_support::chunk;
using testing_support::node;
using testing_support::WriteDbTest;

TEST(RebuildBatchSize, FollowsTheMeasuredRateWithinBounds) {
  struct Case {
    uint64_t batch, ms, next;
  } cases[] = {{5000, 0, 5000}, {5000, 2, 50000}, {5000, 100000, 100}, {5000, 500, 10000}};
  for (const auto& c : cases) EXPECT_EQ(next_rebuild_batch_size(c.batch, c.ms), c.next) << c.ms;
}

class ShapeTest : public WriteDbTest {};

TEST_F(ShapeTest, ReadsTheTokenizerBackAsWrittenOrLowerCased) {
  struct Case {
    std::string clause, tokenizer;
  } cases[] = {{"tokenize='unicode61 tokenchars ''._-$@'''", "unicode61 tokenchars '._-$@'"},
               {"tokenize = 'porter unicode61'", "porter unicode61"},
               {"tokenize='Porter'", "porter"},
               {"", ""}};
  const std::string table = schema::fts_kind_table_name("K");
  for (const auto& c : cases) {
    exec("DROP TABLE IF EXISTS " + table);
    exec("CREATE VIRTUAL TABLE " + table + " USING fts5(node_logical_id UNINDEXED, text_content" +
         (c.clause.empty() ? "" : ", " + c.clause) + ")");
    auto shape = projection::fts_kind_table_shape(db, "K");
    ASSERT_TRUE(shape.ok() && shape->has_value());
    EXPECT_EQ((*shape)->tokenizer, c.tokenizer) << c.clause;
    EXPECT_EQ((*shape)->columns, std::vector<std::string>{"text_content"});
  }
}

TEST_F(ShapeTest, WeightedLayoutHasOneColumnPerPathInSchemaOrder) {
  std::vector<FtsPropertyPathSpec> entries{
      {"$.title", 2.0f, fts_extract::PathMode::Scalar},
      {"$.body", std::nullopt, fts_extract::PathMode::Recursive}};
  ASSERT_TRUE(projection::create_or_replace_fts_kind_table(db, "K", entries, "trigram").ok());
  EXPECT_EQ(rows("SELECT name FROM pragma_table_info('" + schema::fts_kind_table_name("K") + "')"),
            (std::vector<std::string>{"node_logical_id", "title", "body_all"}));
  auto shape = projection::fts_kind_table_shape(db, "K");
  ASSERT_TRUE(shape.ok() && shape->has_value());
  EXPECT_TRUE(
      projection::shape_compatible(**shape, projection::desired_fts_shape(entries, "trigram")));
  EXPECT_FALSE(
      projection::shape_compatible(**shape, projection::desired_fts_shape(entries, "icu")));
  auto bad = projection::create_or_replace_fts_kind_table(db, "K", entries, "a,b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bridge error: invalid tokenizer string: \"a,b\"");
}

TEST_F(ShapeTest, StoredSchemaFormsAndWeightText) {
  using fts_extract::PathMode;
  EXPECT_EQ(serialize_property_paths_json({{"$.a", std::nullopt, PathMode::Scalar}}, {}),
            R"(["$.a"])");
  EXPECT_EQ(
      serialize_property_paths_json(
          {{"$.a", 0.1f, PathMode::Scalar}, {"$.b", std::nullopt, PathMode::Recursive}}, {"$.b.x"}),
      R"({"exclude_paths":["$.b.x"],"paths":[{"mode":"scalar","path":"$.a","weight":0.10000000149011612},{"mode":"recursive","path":"$.b"}]})");
  struct Case {
    float weight;
    const char* text;
  } cases[] = {{0.0f, "weight out of range: 0 (must satisfy 0.0 < weight <= 1000.0)"},
               {1500.0f, "weight out of range: 1500 (must satisfy 0.0 < weight <= 1000.0)"},
               {-0.5f, "weight out of range: -0.5 (must satisfy 0.0 < weight <= 1000.0)"}};
  for (const auto& c : cases) {
    auto r = validate_fts_property_schema({{"$.a", c.weight, PathMode::Scalar}}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("bridge error: ") + c.text);
  }
  EXPECT_TRUE(validate_fts_property_schema({{"$.a", 1000.0f, PathMode::Scalar}}, {}).ok());
  EXPECT_TRUE(validate_fts_property_paths({"$.größe", "$.日本"}).ok());
}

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

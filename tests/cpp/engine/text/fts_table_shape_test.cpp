// Property FTS table shapes: the tokenizer and columns read back from a kind's table, and the
// weighted layout, on a scratch database.
#include <gtest/gtest.h>

#include "engine/fixtures/write_fixture.h"
#include "engine/text/text.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace {

using testing_support::WriteDbTest;

// The fixture's db, exec and rows are used against a scratch database.
class ShapeTest : public WriteDbTest {};

TEST_F(ShapeTest, ReadsTheTokenizerBackAsWrittenOrLowerCased) {
  // Each clause is written as it appears in CREATE VIRTUAL TABLE: doubled quotes are undone,
  // spaces around '=' are accepted, 'Porter' reads back lower-cased, and no clause reads back as
  // an empty tokenizer.
  struct Case {
    std::string clause, tokenizer;
  } cases[] = {{"tokenize='unicode61 tokenchars ''._-$@'''", "unicode61 tokenchars '._-$@'"},
               {"tokenize = 'porter unicode61'", "porter unicode61"},
               {"tokenize='Porter'", "porter"},
               {"", ""}};
  const std::string table = schema::fts_kind_table_name("K");
  for (const auto& c : cases) {
    // Every case reuses the same table name, so the previous case's table is dropped first.
    exec("DROP TABLE IF EXISTS " + table);
    exec("CREATE VIRTUAL TABLE " + table + " USING fts5(node_logical_id UNINDEXED, text_content" +
         (c.clause.empty() ? "" : ", " + c.clause) + ")");
    auto shape = projection::fts_kind_table_shape(db, "K");
    ASSERT_TRUE(shape.ok() && shape->has_value());
    EXPECT_EQ((*shape)->tokenizer, c.tokenizer) << c.clause;
    // The UNINDEXED node_logical_id column is left out of columns, leaving text_content alone.
    EXPECT_EQ((*shape)->columns, std::vector<std::string>{"text_content"});
  }
}

TEST_F(ShapeTest, WeightedLayoutHasOneColumnPerPathInSchemaOrder) {
  std::vector<FtsPropertyPathSpec> entries{
      {"$.title", 2.0f, fts_extract::PathMode::Scalar},
      {"$.body", std::nullopt, fts_extract::PathMode::Recursive}};
  ASSERT_TRUE(projection::create_or_replace_fts_kind_table(db, "K", entries, "trigram").ok());
  // A scalar path becomes a column named after its last member ($.title to title), a recursive one
  // gets an _all suffix ($.body to body_all), and columns follow schema order after
  // node_logical_id.
  EXPECT_EQ(rows("SELECT name FROM pragma_table_info('" + schema::fts_kind_table_name("K") + "')"),
            (std::vector<std::string>{"node_logical_id", "title", "body_all"}));
  auto shape = projection::fts_kind_table_shape(db, "K");
  ASSERT_TRUE(shape.ok() && shape->has_value());
  // The shape read back matches the layout built from the same entries and tokenizer, and a
  // different tokenizer alone is enough to make it incompatible.
  EXPECT_TRUE(
      projection::shape_compatible(**shape, projection::desired_fts_shape(entries, "trigram")));
  EXPECT_FALSE(
      projection::shape_compatible(**shape, projection::desired_fts_shape(entries, "icu")));
  // A tokenizer string containing a comma is refused with the message quoting it.
  auto bad = projection::create_or_replace_fts_kind_table(db, "K", entries, "a,b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bridge error: invalid tokenizer string: \"a,b\"");
}

}  // namespace
}  // namespace tarnel::engine

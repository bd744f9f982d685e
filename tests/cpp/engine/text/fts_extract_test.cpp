/*
 * Tests the property full-text extraction code: parsing a schema from JSON, pulling text and leaf
 * offsets out of a properties document, the depth and byte caps, one column per path, and loading
 * schemas from a SQLite table. Most tests are tables of cases run in a loop under SCOPED_TRACE, so
 * a failure names its case. Expected texts and offsets are written by hand in terms of the leaf
 * separator.
 */
#include "engine/text/fts_extract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnel::engine::fts_extract {
namespace {

// Expected offsets follow from its length: after the one-byte leaf "1" and the separator, the next
// leaf starts at 1 + 29 = 30.
const std::string S(kLeafSeparator);  // the 29-byte leaf separator

// Builds a scalar entry; the weight stays unset unless given, which is what the parser yields for
// an entry with no numeric weight.
PropertyPathEntry scalar(std::string path, std::optional<float> weight = std::nullopt) {
  return {std::move(path), weight, PathMode::Scalar};
}
// Builds a recursive entry, with the weight unset unless given, as in scalar.
PropertyPathEntry recursive(std::string path, std::optional<float> weight = std::nullopt) {
  return {std::move(path), weight, PathMode::Recursive};
}

// The cases show that a bare string becomes a scalar entry, an unknown mode such as "Recursive"
// falls back to scalar, a non-numeric weight is dropped, and an entry's own exclude paths are
// appended after the schema-level ones.
TEST(FtsExtractTest, ParsesSchemaForms) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<PropertyPathEntry> paths;
    std::vector<std::string> exclude_paths;
  };
  const std::vector<Case> cases = {
      {"array of a string and an entry object",
       R"(["$.title", {"path": "$.body", "mode": "recursive", "weight": 2}])",
       {scalar("$.title"), recursive("$.body", 2.0f)},
       {}},
      {"object with paths and exclude paths; non-strings skipped",
       R"({"paths": ["$.a"], "exclude_paths": ["$.a.secret", 5]})",
       {scalar("$.a")},
       {"$.a.secret"}},
      {"not JSON", "not json", {}, {}},
      {"another JSON value", R"("$.a")", {}, {}},
      {"malformed entries dropped; mode is exact; weight must be a number",
       R"([{"mode": "recursive"}, {"path": 5}, {"path": "$.x", "mode": "Recursive", "weight": "2"}, 7, null])",
       {scalar("$.x")},
       {}},
      {"entry exclude paths follow the schema's",
       R"({"exclude_paths": ["$.a"], "paths": [{"path": "$.b", "mode": "recursive", "exclude_paths": ["$.b.c"]}]})",
       {recursive("$.b")},
       {"$.a", "$.b.c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The separator argument is kept even when the JSON is rejected, as the "not json" case
    // checks.
    PropertyFtsSchema schema = parse_property_schema_json(c.json, "|");
    EXPECT_EQ(schema.paths, c.paths);
    EXPECT_EQ(schema.exclude_paths, c.exclude_paths);
    EXPECT_EQ(schema.separator, "|");
  }
}

// Keeps only the path and offsets of each position, so whole lists can be compared with EXPECT_EQ.
struct Pos {
  std::string path;
  uint64_t start, end;
  bool operator==(const Pos&) const = default;
};

std::vector<Pos> positions_of(const PropertyFtsExtraction& x) {
  std::vector<Pos> out;
  for (const auto& p : x.positions) out.push_back({p.leaf_path, p.start_offset, p.end_offset});
  return out;
}

// Scalar parts come first, joined by the schema separator, then each recursive leaf follows behind
// the leaf separator. Offsets count from the start of the whole text: with "T" first, $.b.x starts
// at 1 + 29 = 30; with "hidden" first, at 6 + 29 = 35; with "X,,Y" first, at 4 + 29 = 33.
TEST(FtsExtractTest, ExtractsTextAndPositions) {
  struct Case {
    const char* name;
    std::string properties;
    std::vector<PropertyPathEntry> paths;
    std::vector<std::string> exclude_paths;
    std::string separator;
    std::optional<std::string> text;
    std::vector<Pos> positions;
    uint64_t excluded_subtree = 0;
  };
  const std::vector<Case> cases = {
      {"scalar paths read strings, numbers, booleans and array elements",
       R"({"title": "Hello", "tags": ["x", 3, true, null, {"k": "v"}, ["nested"]]})",
       {scalar("$.title"), scalar("$.tags")},
       {},
       " ",
       "Hello x 3 true",
       {}},
      {"recursive members in name order, not document order",
       R"({"b": {"y": "2", "x": "1"}})",
       {recursive("$.b")},
       {},
       " ",
       "1" + S + "2",
       {{"$.b.x", 0, 1}, {"$.b.y", 30, 31}}},
      {"scalar part first wherever it stands in the schema",
       R"({"b": {"y": "2", "x": "1"}, "title": "T"})",
       {recursive("$.b"), scalar("$.title")},
       {},
       " ",
       "T" + S + "1" + S + "2",
       {{"$.b.x", 30, 31}, {"$.b.y", 60, 61}}},
      {"array leaves carry their indexes",
       R"({"arr": ["a", ["b"], null]})",
       {recursive("$.arr")},
       {},
       " ",
       "a" + S + "b",
       {{"$.arr[0]", 0, 1}, {"$.arr[1][0]", 30, 31}}},
      {"an exclude path equal to the recursive path extracts nothing",
       R"({"m": {"a": "x"}})",
       {recursive("$.m")},
       {"$.m"},
       " ",
       std::nullopt,
       {},
       1},
      {"exclude paths skip subtrees but leave scalar paths alone",
       R"({"m": {"a": "x", "s": "hidden"}})",
       {recursive("$.m"), scalar("$.m.s")},
       {"$.m.s"},
       " ",
       "hidden" + S + "x",
       {{"$.m.a", 35, 36}},
       1},
      {"empty leaves add nothing; an empty scalar still joins",
       R"({"x": "X", "a": "", "y": "Y", "r": {"e": "", "f": "F"}})",
       {scalar("$.x"), scalar("$.a"), scalar("$.y"), recursive("$.r")},
       {},
       ",",
       "X,,Y" + S + "F",
       {{"$.r.f", 33, 34}}},
      {"numbers as JSON writes them",
       R"({"n": [2.5, -3, 1.0, 1e16, 18446744073709551615]})",
       {scalar("$.n")},
       {},
       " ",
       "2.5 -3 1.0 1e16 18446744073709551615",
       {}},
      {"paths without the root prefix or through arrays find nothing",
       R"({"t": "x", "a": [{"b": "y"}]})",
       {scalar("t"), scalar("$"), scalar("$.a.b"), scalar("$.t.u")},
       {},
       " ",
       std::nullopt,
       {}},
      {"no path present",
       R"({"other": "x"})",
       {scalar("$.title"), recursive("$.body")},
       {},
       " ",
       std::nullopt,
       {}},
      {"properties that are not JSON", "{not json", {scalar("$.title")}, {}, " ", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Aggregate order is paths, separator, exclude paths.
    PropertyFtsSchema schema{c.paths, c.separator, c.exclude_paths};
    PropertyFtsExtraction x = extract_property_fts(parse_properties(c.properties), schema);
    EXPECT_EQ(x.text, c.text);
    EXPECT_EQ(positions_of(x), c.positions);
    EXPECT_EQ(x.excluded_subtree, c.excluded_subtree);
    // No case here is deep or large enough to reach either cap.
    EXPECT_EQ(x.depth_cap_hit, 0u);
    EXPECT_FALSE(x.byte_cap_reached);
  }
}

// The document nests its chain of objects under "r", so the recursive root is depth 0 and the
// object holding d8 is the one the limit refuses: seven more leaves follow d0, and the cap counter
// reads one.
TEST(FtsExtractTest, DepthLimitStopsAtTheNinthNestedObject) {
  // Nine nested objects, depths 0 to 8, each with a leaf "d{depth}".
  std::string doc = "null";
  // Builds from the innermost object outwards, so the outermost object holds d0 and the innermost
  // holds "n": null.
  for (int depth = 8; depth >= 0; --depth)
    doc = R"({"l": "d)" + std::to_string(depth) + R"(", "n": )" + doc + "}";
  PropertyFtsSchema schema{{recursive("$.r")}, " ", {}};
  PropertyFtsExtraction x = extract_property_fts(parse_properties(R"({"r": )" + doc + "}"), schema);
  ASSERT_TRUE(x.text);
  std::string want = "d0";
  for (int depth = 1; depth < 8; ++depth) want += S + "d" + std::to_string(depth);
  EXPECT_EQ(*x.text, want);
  EXPECT_EQ(x.depth_cap_hit, 1u);
}

// The 40000-byte leaf fits, and the 30000-byte leaf plus its separator would pass the cap. Once
// one leaf is refused, extraction stops rather than looking for smaller leaves that would still
// fit.
TEST(FtsExtractTest, ByteCapStopsAtTheFirstLeafThatDoesNotFit) {
  const std::string big(40000, 'a'), second(30000, 'b');
  PropertyFtsSchema schema{{recursive("$.r")}, " ", {}};
  PropertyFtsExtraction x = extract_property_fts(
      parse_properties(R"({"r": [")" + big + R"(", ")" + second + R"(", "c"]})"), schema);
  EXPECT_TRUE(x.byte_cap_reached);
  EXPECT_EQ(x.text, big);  // the short third leaf is not added either
  EXPECT_EQ(x.positions.size(), 1u);

  // A leaf that ends exactly at the limit fits.
  const std::string rest(kMaxRecursiveBytes - 1 - kLeafSeparator.size(), 'z');
  // One byte for "y", the separator, then rest adds up to exactly kMaxRecursiveBytes, so a total
  // equal to the limit is still accepted.
  PropertyFtsExtraction exact =
      extract_property_fts(parse_properties(R"({"r": ["y", ")" + rest + R"("]})"), schema);
  EXPECT_FALSE(exact.byte_cap_reached);
  EXPECT_EQ(exact.text->size(), kMaxRecursiveBytes);
}

// Columns come in schema order, not scalar first. Each name is the path without "$." and
// lowercased, and recursive paths gain "_all". A missing path still yields an empty value, scalar
// array elements join with the schema separator, and exclude paths apply to the recursive column.
TEST(FtsExtractTest, ColumnsGiveOnePairPerPath) {
  PropertyFtsSchema schema{
      {scalar("$.Title", 2.0f), recursive("$.body", 1.0f), scalar("$.tags"), scalar("$.missing")},
      ",",
      {"$.body.secret"}};
  auto columns = extract_property_fts_columns(
      parse_properties(
          R"({"Title": "T", "body": {"b": "y", "a": "x", "secret": "s"}, "tags": ["p", "q"]})"),
      schema);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"title", "T"}, {"body_all", "x" + S + "y"}, {"tags", "p,q"}, {"missing", ""}};
  EXPECT_EQ(columns, want);
  EXPECT_TRUE(schema.has_weights());
}

// The rows go in as Note then Doc and come back in that order, not sorted by kind.
TEST(FtsExtractTest, LoadsEverySchemaInTableOrder) {
  auto db = base::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("CREATE TABLE fts_property_schemas (kind TEXT PRIMARY KEY, "
                       "property_paths_json TEXT NOT NULL, "
                       "separator TEXT NOT NULL DEFAULT ' ');"
                       "INSERT INTO fts_property_schemas VALUES ('Note', '[\"$.title\"]', ' ');"
                       "INSERT INTO fts_property_schemas VALUES ('Doc', 'garbage', '|');")
                  .ok());
  auto loaded = load_fts_property_schemas(*db);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].first, "Note");
  EXPECT_EQ((*loaded)[0].second.paths, std::vector<PropertyPathEntry>{scalar("$.title")});
  EXPECT_EQ((*loaded)[1].first, "Doc");
  // Unparseable JSON in a row gives an empty path list, but the row's own separator is still kept.
  EXPECT_TRUE((*loaded)[1].second.paths.empty());
  EXPECT_EQ((*loaded)[1].second.separator, "|");

  // A row whose columns are not text (a blob separator) ends the load with an error.
  ASSERT_TRUE(db->exec("INSERT INTO fts_property_schemas VALUES ('Bad', '[]', X'20')").ok());
  // The whole load fails; Note and Doc are not returned on their own.
  EXPECT_FALSE(load_fts_property_schemas(*db).ok());
}

}  // namespace
}  // namespace tarnel::engine::fts_extract

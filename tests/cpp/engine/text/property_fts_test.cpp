// The staged rows of a property FTS rebuild: the JSON texts of a node's columns and positions.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/text/property_fts.h"
#include "json/reader.h"
#include "json/value.h"

namespace tarnel::engine {
namespace {

// Staged rows are read back by the swap: every text must come back as it went in, and the bytes
// stay fixed (the rebuild thread and the writer stage the same node alike).
TEST(PropertyFtsTest, StagedRowsEscapeTextsAndReadBack) {
  using projection::parse_staged_positions;
  using projection::staged_columns_json;
  using projection::staged_positions_json;
  const std::string tricky = std::string("q\"b\\ \b\f\n\r\t\x01\x1f\x7f/ \xC3\xA9\x00", 18);
  const std::string tricky_json =
      "\"q\\\"b\\\\ \\b\\f\\n\\r\\t\\u0001\\u001f\x7f/ \xC3\xA9\\u0000\"";

  const std::string columns = staged_columns_json({{"b", tricky}, {"a", "x"}, {"b", "later"}});
  EXPECT_EQ(columns, R"({"a":"x","b":"later"})");
  EXPECT_EQ(staged_columns_json({}), "{}");
  const std::string one = staged_columns_json({{"\xC3\xA9", tricky}});
  EXPECT_EQ(one, "{\"\xC3\xA9\":" + tricky_json + "}");
  auto parsed = json::read<json::Value>(one);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->members().size(), 1u);
  EXPECT_EQ(parsed->members()[0].second.as_string(), tricky);

  EXPECT_FALSE(staged_positions_json({}).has_value());
  const std::vector<PositionEntry> positions = {{tricky, 0, 5}, {"$.b", 7, UINT64_MAX}};
  const std::optional<std::string> blob = staged_positions_json(positions);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(*blob, "[[0,5," + tricky_json + "],[7,18446744073709551615,\"$.b\"]]");
  const std::vector<PositionEntry> back = parse_staged_positions(*blob);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].leaf_path, tricky);
  EXPECT_EQ(back[1].end_offset, UINT64_MAX);

  // Text that is not UTF-8 is still staged, byte for byte, and reads back unchanged.
  EXPECT_EQ(staged_columns_json({{"c",
                                  "a\xFF"
                                  "b"}}),
            "{\"c\":\"a\xFF"
            "b\"}");
  const std::optional<std::string> bad = staged_positions_json({{"$.\xFF", 1, 2}});
  EXPECT_EQ(*bad, "[[1,2,\"$.\xFF\"]]");
  const std::vector<PositionEntry> bad_back = parse_staged_positions(*bad);
  ASSERT_EQ(bad_back.size(), 1u);
  EXPECT_EQ(bad_back[0].leaf_path, "$.\xFF");
}

}  // namespace
}  // namespace tarnel::engine

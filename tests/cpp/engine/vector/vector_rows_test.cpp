#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/text/text.h"
#include "engine/vector/vector_rows.h"
#include "json/reader.h"
#include "json/value.h"

namespace tarnel::engine {
namespace {

TEST(ProjectionTest, CanonicalChunkHashSeparatesIdFromText) {
  // SHA-256 of "a", one zero byte, "bc".
  EXPECT_EQ(canonical_chunk_hash("a", "bc"),
            "40bb547d936bbd31318ee37ac8799e7ecbb22eda2651f65e3214bffb8ce97bb4");
  // Without the zero byte these two would hash the same bytes.
  EXPECT_EQ(canonical_chunk_hash("ab", "c"),
            "6c032e631d39a14d85aff7e319546af701e26c97b57ca95fbfe9c6ba855f67bf");
}

TEST(ProjectionTest, EmbeddingBlobIsLittleEndianFloat32) {
  const std::string blob = embedding_to_blob({1.0f, -2.5f});
  // 1.0f = 0x3F800000, -2.5f = 0xC0200000, each written low byte first.
  EXPECT_EQ(blob, std::string("\x00\x00\x80\x3F\x00\x00\x20\xC0", 8));
  EXPECT_EQ(embedding_to_blob(std::vector<float>(384, 0.5f)).size(), 1536u);
  EXPECT_EQ(embedding_to_blob({}), "");
}

// Staged rows are read back by the swap: every text must come back as it went in, and the bytes
// stay fixed (the rebuild thread and the writer stage the same node alike).
TEST(ProjectionTest, StagedRowsEscapeTextsAndReadBack) {
  using projection::parse_staged_positions;
  using projection::staged_columns_json;
  using projection::staged_positions_json;
  const std::string tricky = std::string("q\"b\\ \b\f\n\r\t\x01\x1f\x7f/ \xC3\xA9\x00", 18);
  const std::string tricky_json =
      "\"q\\\"b\\\\ \\b\\f\\n\\r\\t\\u0001\\u001f\x7f/ \xC3\xA9\\u0000\"";

  const std::string columns = staged_columns_json({{"b", tricky}, {"a", "x"}, {"b", "later"}});
  EXPECT_EQ(columns, R"({"a":"x","b":"later"})");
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

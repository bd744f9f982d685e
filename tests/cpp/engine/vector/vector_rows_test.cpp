#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/vector/vector_rows.h"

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

}  // namespace
}  // namespace tarnel::engine

// The two embedder adapters: an identity that cannot embed, and a batch over a query embedder.
#include "engine/embedders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace tarnel::engine {
namespace {

// Embeds a text as (length, 1, 1); fails for "bad"; counts its calls.
class CountingEmbedder : public QueryEmbedder {
 public:
  // Returns (text size, 1, 1), so "ab" gives {2, 1, 1}; "bad" fails, but only after the call has
  // been counted.
  EmbedderResult<std::vector<float>> embed_query(std::string_view text) const override {
    ++calls;
    if (text == "bad") return base::err(EmbedderError::failed("bad text"));
    return std::vector<float>{static_cast<float>(text.size()), 1.0f, 1.0f};
  }
  QueryEmbedderIdentity identity() const override { return {"counting", "1", 3, ""}; }
  uint64_t max_tokens() const override { return 64; }
  // It is mutable and atomic so that the const embed_query can count; the test reads it between
  // batches.
  mutable std::atomic<int> calls{0};
};

TEST(VectorEmbeddersTest, IdentityOnlyAndBatchAdapter) {
  // The braces give the identity fields in the order the debug string below prints them (model
  // "m", empty version, dimension 4, "l2"), then a max_tokens of 512.
  IdentityOnlyEmbedder identity_only({"m", "", 4, "l2"}, 512);
  for (std::string_view text : {"", "anything"}) {
    auto r = identity_only.embed_query(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "embedder unavailable: identity-only FFI shim cannot embed; configure_embedding only "
              "reads identity()");
  }
  EXPECT_EQ(identity_only.max_tokens(), 512u);
  EXPECT_EQ(identity_only.debug_string(),
            "IdentityOnlyEmbedder { identity: QueryEmbedderIdentity { model_identity: \"m\", "
            "model_version: \"\", dimension: 4, normalization_policy: \"l2\" }, max_tokens: 512 }");

  CountingEmbedder inner;
  QueryEmbedderBatchAdapter adapter(inner);
  // An empty batch succeeds with no vectors and never calls the inner embedder, so the count stays
  // at 0.
  EXPECT_TRUE(adapter.batch_embed({}).value().empty());
  EXPECT_EQ(inner.calls, 0);
  // The batch stops at the first failure: "a" and "bad" are embedded but "c" is not, which makes
  // the count 2, and the inner message is wrapped as "embedding failed: ...".
  auto failed = adapter.batch_embed({"a", "bad", "c"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "embedding failed: bad text");
  EXPECT_EQ(inner.calls, 2);
  // The results keep input order, each vector built from its own text's length: "ab" gives 2 and
  // "c" gives 1.
  EXPECT_EQ(adapter.batch_embed({"ab", "c"}).value(),
            (std::vector<std::vector<float>>{{2, 1, 1}, {1, 1, 1}}));
  // identity() is passed through from the inner embedder.
  EXPECT_EQ(adapter.identity().model_identity, "counting");
}

}  // namespace
}  // namespace tarnel::engine

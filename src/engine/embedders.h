// The two embedder adapters the engine hands to its vector operations: an identity without an
// embedder for configure_embedding, and a batch embedder over the engine's query embedder for a
// drain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/runtime.h"

namespace tarnel::engine {

// Carries an embedding identity and a token limit, and cannot embed: configure_embedding only
// reads identity() and max_tokens().
class IdentityOnlyEmbedder : public QueryEmbedder {
 public:
  IdentityOnlyEmbedder(QueryEmbedderIdentity identity, uint64_t max_tokens)
      : identity_(std::move(identity)), max_tokens_(max_tokens) {}

  // Always fails with Unavailable "identity-only FFI shim cannot embed; configure_embedding only
  // reads identity()", whatever the text.
  EmbedderResult<std::vector<float>> embed_query(std::string_view text) const override;
  QueryEmbedderIdentity identity() const override { return identity_; }
  uint64_t max_tokens() const override { return max_tokens_; }
  // "IdentityOnlyEmbedder { identity: QueryEmbedderIdentity { ... }, max_tokens: N }".
  std::string debug_string() const override;

 private:
  QueryEmbedderIdentity identity_;
  uint64_t max_tokens_;
};

// A batch embedder over a borrowed query embedder, for the length of one call: embeds the texts
// one embed_query each, in order, and stops at the first failure, which it returns unchanged.
class QueryEmbedderBatchAdapter : public BatchEmbedder {
 public:
  explicit QueryEmbedderBatchAdapter(const QueryEmbedder& inner) : inner_(inner) {}

  EmbedderResult<std::vector<std::vector<float>>> batch_embed(
      const std::vector<std::string>& texts) override;
  QueryEmbedderIdentity identity() const override { return inner_.identity(); }
  uint64_t max_tokens() const override { return inner_.max_tokens(); }

 private:
  const QueryEmbedder& inner_;
};

}  // namespace tarnel::engine

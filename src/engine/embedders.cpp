/*
 * Holds the out-of-line bodies of the two embedder adapters. One refuses every embedding; the
 * other turns a query embedder into a batch embedder by calling it once per text.
 */
#include "engine/embedders.h"

namespace tarnel::engine {

// The text parameter is unnamed and never read.
EmbedderResult<std::vector<float>> IdentityOnlyEmbedder::embed_query(std::string_view) const {
  return base::err(EmbedderError::unavailable(
      "identity-only FFI shim cannot embed; configure_embedding only reads identity()"));
}

std::string IdentityOnlyEmbedder::debug_string() const {
  return "IdentityOnlyEmbedder { identity: " + identity_.debug_string() +
         ", max_tokens: " + std::to_string(max_tokens_) + " }";
}

EmbedderResult<std::vector<std::vector<float>>> QueryEmbedderBatchAdapter::batch_embed(
    const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    auto v = inner_.embed_query(text);
    // The first failing text ends the batch, and the vectors already computed are discarded with
    // it.
    if (!v.ok()) return base::err(std::move(v).error());
    out.push_back(std::move(v).value());
  }
  return out;
}

}  // namespace tarnel::engine

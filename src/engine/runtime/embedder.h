// The interfaces through which the engine turns text into vectors. The engine implements
// neither: callers hand implementations in (a query embedder at open, a batch embedder per
// vector projection drain).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnel::engine {

// Which model produced a vector; compared with the stored vector profile.
struct QueryEmbedderIdentity {
  std::string model_identity;
  std::string model_version;
  uint64_t dimension = 0;  // the length of every vector the embedder returns
  std::string normalization_policy;

  bool operator==(const QueryEmbedderIdentity&) const = default;

  // "QueryEmbedderIdentity { model_identity: \"m\", model_version: \"1\", dimension: 4,
  // normalization_policy: \"l2\" }", for diagnostics.
  std::string debug_string() const;
};

enum class EmbedderErrorKind : uint8_t { Unavailable = 0, Failed = 1 };

class EmbedderError {
 public:
  // The embedder cannot serve at all (e.g. one that only reports its identity).
  static EmbedderError unavailable(std::string text) {
    return {EmbedderErrorKind::Unavailable, std::move(text)};
  }
  // One embedding request failed.
  static EmbedderError failed(std::string text) {
    return {EmbedderErrorKind::Failed, std::move(text)};
  }

  EmbedderErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "embedder unavailable: {}" or "embedding failed: {}".
  std::string message() const;

 private:
  EmbedderError(EmbedderErrorKind k, std::string t) : kind_(k), text_(std::move(t)) {}
  EmbedderErrorKind kind_ = EmbedderErrorKind::Failed;
  std::string text_;
};

template <typename T>
using EmbedderResult = base::Result<T, EmbedderError>;

// Embeds one query text. Implementations are shared between threads and called concurrently by
// readers, so every method must be safe to call from several threads at once.
class QueryEmbedder {
 public:
  virtual ~QueryEmbedder() = default;
  virtual EmbedderResult<std::vector<float>> embed_query(std::string_view text) const = 0;
  virtual QueryEmbedderIdentity identity() const = 0;
  // The largest input, in tokens, the embedder accepts.
  virtual uint64_t max_tokens() const = 0;
  // A description for diagnostics; by default the identity's.
  virtual std::string debug_string() const;
};

// Embeds a batch of texts; used by one drain at a time.
class BatchEmbedder {
 public:
  virtual ~BatchEmbedder() = default;
  // One vector per input text, in input order, or one error for the whole batch.
  virtual EmbedderResult<std::vector<std::vector<float>>> batch_embed(
      const std::vector<std::string>& texts) = 0;
  virtual QueryEmbedderIdentity identity() const = 0;
  virtual uint64_t max_tokens() const = 0;
};

}  // namespace tarnel::engine

/*
 * Renders the embedding interfaces' diagnostic texts: an identity with its strings quoted and
 * escaped, an error whose prefix is chosen by its kind, and a query embedder's default
 * description.
 */
#include "engine/runtime/embedder.h"

#include "engine/runtime/error.h"

namespace tarnel::engine {

std::string QueryEmbedderIdentity::debug_string() const {
  return "QueryEmbedderIdentity { model_identity: " + quoted_escaped(model_identity) +
         ", model_version: " + quoted_escaped(model_version) +
         ", dimension: " + std::to_string(dimension) +
         ", normalization_policy: " + quoted_escaped(normalization_policy) + " }";
}

std::string EmbedderError::message() const {
  return (kind_ == EmbedderErrorKind::Unavailable ? "embedder unavailable: "
                                                  : "embedding failed: ") +
         text_;
}

// Goes through the virtual identity(), so a subclass that overrides only identity() still gets its
// own identity described here.
std::string QueryEmbedder::debug_string() const {
  return "QueryEmbedder { identity: " + identity().debug_string() + " }";
}

}  // namespace tarnel::engine

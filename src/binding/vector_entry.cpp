/*
 * Each entry point either passes its kind text to the engine unparsed or parses its request with
 * read_admin_request as the named engine record. A reader error returns early through TARNEL_TRY
 * or TARNEL_ASSIGN_OR_RETURN, before the engine is touched. Otherwise the single engine call's
 * result goes through respond, or respond_optional for the profile lookup, to become the JSON
 * response.
 */
#include "binding/vector_entry.h"

#include <utility>
#include <vector>

namespace tarnel::binding {

BindingResult<std::string> get_vec_profile_json(const Engine& engine, std::string_view kind) {
  return respond_optional(engine.get_vec_profile(kind));
}

BindingResult<std::string> set_vec_profile_json(const Engine& engine, std::string_view request) {
  // The parsed record is discarded: the parse only acts as a gate, and the engine receives the
  // caller's original text.
  TARNEL_TRY(read_admin_request<engine::SetVecProfileRequest>(request));
  return respond(engine.set_vec_profile(request));
}

BindingResult<std::string> configure_embedding_json(const Engine& engine,
                                                    std::string_view request) {
  TARNEL_ASSIGN_OR_RETURN(r, read_admin_request<engine::ConfigureEmbeddingRequest>(request));
  return respond(engine.configure_embedding(r));
}

BindingResult<std::string> configure_vec_kind_json(const Engine& engine, std::string_view request) {
  TARNEL_ASSIGN_OR_RETURN(r, read_admin_request<engine::ConfigureVecKindRequest>(request));
  return respond(engine.configure_vec_kind(r));
}

BindingResult<std::string> configure_vec_kinds_json(const Engine& engine,
                                                    std::string_view request) {
  TARNEL_ASSIGN_OR_RETURN(r, read_admin_request<engine::ConfigureVecKindsRequest>(request));
  return respond(engine.configure_vec_kinds(r));
}

// The kind is handed over as given; an empty or unknown kind is the engine's to judge.
BindingResult<std::string> get_vec_index_status_json(const Engine& engine, std::string_view kind) {
  return respond(engine.get_vec_index_status(kind));
}

BindingResult<std::string> drain_vector_projection_json(const Engine& engine,
                                                        std::string_view request) {
  // Parsing comes first, so a malformed request fails with the reader's error even when no query
  // embedder is configured.
  TARNEL_ASSIGN_OR_RETURN(r, read_admin_request<engine::DrainVectorProjectionRequest>(request));
  return respond(engine.drain_vector_projection(r));
}

}  // namespace tarnel::binding

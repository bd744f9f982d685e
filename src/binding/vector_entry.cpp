#include "binding/vector_entry.h"

#include <utility>
#include <vector>

#include "binding/vector_records.h"

namespace tarnel::binding {

namespace {

// Writes the result of the one engine call, or passes its failure on.
template <class T>
BindingResult<std::string> respond(engine::EngineResult<T>&& result) {
  if (!result.ok()) return base::err(std::move(result).error());
  return write_admin_response(result.value());
}

}  // namespace

BindingResult<std::string> get_vec_profile_json(const Engine& engine, std::string_view kind) {
  auto profile = engine.get_vec_profile(kind);
  if (!profile.ok()) return base::err(std::move(profile).error());
  if (!profile.value()) return std::string(kNullResult);
  return write_admin_response(*profile.value());
}

BindingResult<std::string> set_vec_profile_json(const Engine& engine, std::string_view request) {
  TARNEL_TRY(read_admin_request<SetVecProfileRequest>(request));
  return respond(engine.set_vec_profile(request));
}

BindingResult<std::string> configure_embedding_json(const Engine& engine,
                                                    std::string_view request) {
  TARNEL_ASSIGN_OR_RETURN(r, read_admin_request<ConfigureEmbeddingRequest>(request));
  return respond(engine.configure_embedding(
      engine::QueryEmbedderIdentity{r.model_identity, r.model_version.value_or(""), r.dimensions,
                                    r.normalization_policy.value_or("")},
      r.max_tokens, r.acknowledge_rebuild_impact));
}

BindingResult<std::string> configure_vec_kind_json(const Engine& engine, std::string_view request) {
  TARNEL_ASSIGN_OR_RETURN(r, read_admin_request<ConfigureVecKindRequest>(request));
  auto source = vector_source_from_text(r.source);
  if (!source.ok()) return base::err(std::move(source).error());
  return respond(engine.configure_vec_kind(r.kind, source.value()));
}

BindingResult<std::string> configure_vec_kinds_json(const Engine& engine,
                                                    std::string_view request) {
  TARNEL_ASSIGN_OR_RETURN(r, read_admin_request<ConfigureVecKindsRequest>(request));
  std::vector<std::pair<std::string, engine::VectorSource>> items;
  items.reserve(r.items.size());
  for (ConfigureVecKindsItem& item : r.items) {
    auto source = vector_source_from_text(item.source);
    if (!source.ok()) return base::err(std::move(source).error());
    items.emplace_back(std::move(item.kind), source.value());
  }
  return respond(engine.configure_vec_kinds(items));
}

BindingResult<std::string> get_vec_index_status_json(const Engine& engine, std::string_view kind) {
  return respond(engine.get_vec_index_status(kind));
}

BindingResult<std::string> drain_vector_projection_json(const Engine& engine,
                                                        std::string_view request) {
  TARNEL_ASSIGN_OR_RETURN(r, read_admin_request<DrainVectorProjectionRequest>(request));
  return respond(engine.drain_vector_projection(r.timeout_ms));
}

}  // namespace tarnel::binding

// The JSON entry points of the vector administration methods. Each reads its request (if any) as
// the engine's request record, makes one engine call and writes the result as compact JSON.
// Need no interpreter lock.
#pragma once

#include <string>
#include <string_view>

#include "binding/admin_entry.h"
#include "binding/engine_handle.h"

namespace tarnel::binding {

// The kind's vector profile, or "null".
BindingResult<std::string> get_vec_profile_json(const Engine& engine, std::string_view kind);
// Checks the text as a SetVecProfileRequest, then stores the text itself, byte for byte.
BindingResult<std::string> set_vec_profile_json(const Engine& engine, std::string_view request);
// Records the request's identity (an IdentityOnlyEmbedder) as the active embedding profile.
BindingResult<std::string> configure_embedding_json(const Engine& engine, std::string_view request);
// The engine refuses a source other than "chunks" before it does anything.
BindingResult<std::string> configure_vec_kind_json(const Engine& engine, std::string_view request);
// Every item's source is checked before any kind is configured; the result is a JSON array.
BindingResult<std::string> configure_vec_kinds_json(const Engine& engine, std::string_view request);
BindingResult<std::string> get_vec_index_status_json(const Engine& engine, std::string_view kind);
// Needs the engine's query embedder (EmbedderNotConfigured without one, after the parse), with
// which the engine drains within the request's time budget.
BindingResult<std::string> drain_vector_projection_json(const Engine& engine,
                                                        std::string_view request);

}  // namespace tarnel::binding

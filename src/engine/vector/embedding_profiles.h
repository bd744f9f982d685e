// The active embedding profile: the identity of the model whose vectors the per-kind vec0 tables
// hold. The operations themselves are declared in vector.h (configure_embedding,
// active_embedding_profile_id); this header offers the one row writer they share.
#pragma once

#include <cstdint>
#include <optional>

#include "base/db.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {

// Inserts an active vector_embedding_profiles row for `identity` (profile_name "{model}@{version}",
// empty version and policy stored as NULL, both times now) and returns its profile_id.
// REQUIRES: inside the caller's transaction, with no other active row left. Fails with the
// database error (a second row of the same identity fails on its unique index).
base::SqlResult<int64_t> insert_new_active_profile(base::Db& db,
                                                   const QueryEmbedderIdentity& identity,
                                                   std::optional<int64_t> max_tokens);

// Refuses a dimension that no vec0 table can hold with InvalidConfig "vector dimension {} is not
// supported: vector tables hold 1 to 8192 dimensions", so that a profile recording it is never
// stored for every later table creation to fail on.
EngineStatus check_vector_dimension(int64_t dimension);

}  // namespace tarnel::engine

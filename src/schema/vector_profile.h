// Creation of vec0 tables and the records that say which vec0 tables exist.
//
// Both functions need a connection on which the vec0 module is registered (an automatic
// extension registered before the connection opened). They run on the caller's connection and
// inside the caller's transaction when one is open, and open none themselves; without one, each
// statement commits on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/db.h"
#include "schema/schema_error.h"

namespace tarnel::schema {

// The largest dimension a vec0 table can be made with (sqlite-vec refuses 0 and anything above).
inline constexpr uint64_t kMaxVectorDimension = 8192;

// Creates the vec0 table `table_name` (quoted as an identifier) for vectors of `dimension`
// floats if it is missing, then records `profile` in vector_profiles as enabled, replacing an
// earlier row of that profile. An existing table is used as it is, whatever its dimension. Fails
// with SQLite's "no such module: vec0" when vec0 is not registered, with vec0's own error for a
// dimension it refuses, and with "vector dimension {} does not fit in i64" (after the table was
// created) for a dimension beyond the signed 64-bit range; no profile row is written then.
SchemaStatus ensure_vector_profile(base::Db& db, std::string_view profile,
                                   std::string_view table_name, size_t dimension);

// ensure_vector_profile for the kind's own table (vec_kind_table_name), with the kind as the
// profile, then the kind's 'vec' row of projection_profiles with the config
// {"table_name":"...","dimensions":N}: a new row gets active_at and created_at, an existing one a
// new config and active_at and keeps its created_at. A kind table made for another dimension is
// dropped first and made anew, empty: its vectors cannot be searched with vectors of the recorded
// dimension, and a vec0 table refuses vectors of any length but its own.
SchemaStatus ensure_vec_kind_profile(base::Db& db, std::string_view kind, size_t dimension);

// The dimension `table_name` was created with, read from its "float[N]" declaration in
// sqlite_master; nullopt when no such table exists or its declaration names no dimension.
SchemaResult<std::optional<uint64_t>> vec_table_dimension(base::Db& db,
                                                          std::string_view table_name);

}  // namespace tarnel::schema

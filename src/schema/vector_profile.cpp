#include "schema/vector_profile.h"

#include <cstdint>
#include <limits>
#include <string>

#include "schema/names.h"

namespace tarnel::schema {

SchemaStatus ensure_vector_profile(base::Db& db, std::string_view profile,
                                   std::string_view table_name, size_t dimension) {
  TARNEL_TRY(db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS " + base::quote_ident(table_name) +
                     " USING vec0(chunk_id TEXT PRIMARY KEY,embedding float[" +
                     std::to_string(dimension) + "])"));
  if (dimension > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::err(SchemaError(base::SqliteError{
        SQLITE_MISMATCH,
        "vector dimension " + std::to_string(dimension) + " does not fit in i64"}));
  }
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("INSERT OR REPLACE INTO vector_profiles (profile, table_name, dimension, "
                     "enabled) VALUES (?1, ?2, ?3, 1)"));
  TARNEL_TRY(st.bind_text(1, profile));
  TARNEL_TRY(st.bind_text(2, table_name));
  TARNEL_TRY(st.bind_int(3, static_cast<int64_t>(dimension)));
  TARNEL_TRY(st.run());
  return {};
}

SchemaStatus ensure_vec_kind_profile(base::Db& db, std::string_view kind, size_t dimension) {
  const std::string table = vec_kind_table_name(kind);
  TARNEL_TRY(ensure_vector_profile(db, kind, table, dimension));
  // The table name is lower-case ASCII letters, digits and underscores: no JSON escaping needed.
  const std::string config =
      "{\"table_name\":\"" + table + "\",\"dimensions\":" + std::to_string(dimension) + "}";
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("INSERT INTO projection_profiles (kind, facet, config_json, active_at, "
                     "created_at) VALUES (?1, 'vec', ?2, CAST(strftime('%s','now') AS INTEGER), "
                     "CAST(strftime('%s','now') AS INTEGER)) ON CONFLICT(kind, facet) DO UPDATE "
                     "SET config_json = ?2, active_at   = CAST(strftime('%s','now') AS INTEGER)"));
  TARNEL_TRY(st.bind_text(1, kind));
  TARNEL_TRY(st.bind_text(2, config));
  TARNEL_TRY(st.run());
  return {};
}

}  // namespace tarnel::schema

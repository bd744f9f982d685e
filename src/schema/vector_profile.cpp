/*
 * Creates vec0 tables and keeps the tables that record them. ensure_vec_kind_profile reads the
 * kind table's dimension back through vec_table_dimension and drops the table when it differs. It
 * then calls ensure_vector_profile to create the table and upsert vector_profiles, and last
 * upserts the kind's 'vec' row in projection_profiles. The drop must come first, because the
 * CREATE ... IF NOT EXISTS keeps any table already there.
 */
#include "schema/vector_profile.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "base/numeric.h"
#include "schema/names.h"

namespace tarnel::schema {

SchemaStatus ensure_vector_profile(base::Db& db, std::string_view profile,
                                   std::string_view table_name, size_t dimension) {
  TARNEL_TRY(db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS " + base::quote_ident(table_name) +
                     " USING vec0(chunk_id TEXT PRIMARY KEY,embedding float[" +
                     std::to_string(dimension) + "])"));
  // Checked only after the CREATE, so the table may exist even when this fails and no profile row
  // is written.
  if (!base::checked_i64(dimension)) {
    return base::err(SchemaError(base::SqliteError{
        SQLITE_MISMATCH,
        "vector dimension " + std::to_string(dimension) + " does not fit in i64"}));
  }
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("INSERT OR REPLACE INTO vector_profiles (profile, table_name, dimension, "
                     "enabled) VALUES (?1, ?2, ?3, 1)"));
  TARNEL_TRY(st.bind(profile, table_name, static_cast<int64_t>(dimension)));
  TARNEL_TRY(st.run());
  return {};
}

SchemaResult<std::optional<uint64_t>> vec_table_dimension(base::Db& db,
                                                          std::string_view table_name) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  TARNEL_TRY(st.bind_text(1, table_name));
  TARNEL_ASSIGN_OR_RETURN(found, st.step());
  if (!found) return std::optional<uint64_t>{};
  const std::string sql = st.column_text(0);
  constexpr std::string_view kMarker = "float[";
  // The first "float[" in the stored CREATE text holds the dimension, e.g. "embedding float[384])"
  // parses to 384.
  const size_t at = sql.find(kMarker);
  if (at == std::string::npos) return std::optional<uint64_t>{};
  uint64_t value = 0;
  const char* first = sql.data() + at + kMarker.size();
  const char* last = sql.data() + sql.size();
  auto [end, ec] = std::from_chars(first, last, value);
  // No digits, trailing text such as "float[384 ]", or text ending right after the digits all give
  // nullopt; end == last is tested before *end is read.
  if (ec != std::errc() || end == last || *end != ']') return std::optional<uint64_t>{};
  return std::optional<uint64_t>{value};
}

SchemaStatus ensure_vec_kind_profile(base::Db& db, std::string_view kind, size_t dimension) {
  const std::string table = vec_kind_table_name(kind);
  TARNEL_ASSIGN_OR_RETURN(existing, vec_table_dimension(db, table));
  // nullopt (no table yet) and an equal dimension both keep the table; a table made for 384 and
  // asked for 768 is dropped.
  if (existing && *existing != dimension) {
    TARNEL_TRY(db.exec("DROP TABLE " + base::quote_ident(table)));
  }
  TARNEL_TRY(ensure_vector_profile(db, kind, table, dimension));
  // The table name is lower-case ASCII letters, digits and underscores: no JSON escaping needed.
  const std::string config =
      "{\"table_name\":\"" + table + "\",\"dimensions\":" + std::to_string(dimension) + "}";
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("INSERT INTO projection_profiles (kind, facet, config_json, active_at, "
                     "created_at) VALUES (?1, 'vec', ?2, CAST(strftime('%s','now') AS INTEGER), "
                     "CAST(strftime('%s','now') AS INTEGER)) ON CONFLICT(kind, facet) DO UPDATE "
                     "SET config_json = ?2, active_at   = CAST(strftime('%s','now') AS INTEGER)"));
  TARNEL_TRY(st.bind(kind, config));
  TARNEL_TRY(st.run());
  return {};
}

}  // namespace tarnel::schema

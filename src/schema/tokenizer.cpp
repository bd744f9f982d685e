/*
 * Reads a kind's FTS5 tokenizer from the JSON config of its 'fts' projection profile, and uses the
 * default tokenizer whenever the lookup cannot produce non-empty text.
 */
#include "schema/tokenizer.h"

namespace tarnel::schema {

SchemaResult<std::string> resolve_fts_tokenizer(base::Db& db, std::string_view kind) {
  const std::string fallback(kDefaultFtsTokenizer);
  auto st = db.prepare(
      "SELECT json_extract(config_json, '$.tokenizer') FROM projection_profiles "
      "WHERE kind = ?1 AND facet = 'fts'");
  if (!st.ok()) return fallback;
  if (!st->bind_text(1, kind).ok()) return fallback;
  auto row = st->step();
  if (!row.ok() || !*row) return fallback;
  // json_extract yields an integer or real for a JSON number, so a stored 5 lands in default and
  // fails instead of falling back.
  switch (st->column_type(0)) {
    case SQLITE_NULL:
      return fallback;
    case SQLITE_TEXT: {
      std::string tokenizer = st->column_text(0);
      return tokenizer.empty() ? fallback : tokenizer;
    }
    default:
      return base::err(SchemaError(base::SqliteError{
          SQLITE_MISMATCH, "tokenizer of kind '" + std::string(kind) + "' is not text"}));
  }
}

}  // namespace tarnel::schema

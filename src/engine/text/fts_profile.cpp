/*
 * Reads, writes and checks a kind's FTS tokenizer profile, the 'fts' row of projection_profiles. A
 * tokenizer text passes through resolve_tokenizer_preset, then check_tokenizer_text, which limits
 * its characters, then check_tokenizer_builds, where FTS5 itself tries it on a throwaway table.
 * write_fts_profile stores the text as given and reads the row back through read_fts_profile, so
 * both depend on kSelectProfile's column order.
 */
#include "engine/text/fts_profile.h"

#include <unicode/uchar.h>

#include "base/utf8.h"
#include "query/ast.h"
#include "query/text_query.h"
#include "schema/names.h"
#include "schema/tokenizer_presets.h"

namespace tarnel::engine {

namespace {

// The tokenizer is taken out of config_json by json_extract, so a config without "$.tokenizer"
// yields NULL in column 1, which read_fts_profile rejects.
constexpr std::string_view kSelectProfile =
    "SELECT kind, json_extract(config_json, '$.tokenizer'), active_at, created_at "
    "FROM projection_profiles WHERE kind = ?1 AND facet = 'fts'";

}  // namespace

bool is_unicode_alphanumeric(uint32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  // Alphabetic covers letters of every script; numbers are checked by general category instead, so
  // '7' (Nd) passes and '-' does not.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The first preset whose name equals the text byte for byte wins; a raw tokenizer text matches
// none and comes back unchanged.
std::string_view resolve_tokenizer_preset(std::string_view tokenizer) {
  for (const auto& preset : schema::TOKENIZER_PRESETS)
    if (preset.name == tokenizer) return preset.tokenizer;
  return tokenizer;
}

EngineStatus check_tokenizer_text(std::string_view tokenizer) {
  static constexpr std::string_view kAllowed = "'._-$@ ";
  for (size_t i = 0; i < tokenizer.size();) {
    const auto ch = base::utf8::decode_at(tokenizer, i);
    i += ch.len;
    // ASCII is accepted only from kAllowed or as a letter or digit, anything above 0x7F only when
    // alphanumeric: "porter unicode61" passes, a double quote fails.
    const bool ok =
        ch.valid &&
        ((ch.cp < 0x80 && kAllowed.find(static_cast<char>(ch.cp)) != std::string_view::npos) ||
         is_unicode_alphanumeric(ch.cp));
    if (!ok) {
      return base::err(
          EngineError::bridge("invalid tokenizer string: " + query::quote_debug(tokenizer)));
    }
  }
  // The empty text runs no iterations and so passes.
  return {};
}

EngineStatus check_tokenizer_builds(base::Db& db, std::string_view given,
                                    std::string_view tokenizer) {
  // FTS5 reads the text only when a table is made with it (an unknown tokenizer, an argument its
  // tokenizer refuses, a quote left open), so one is made in the temp schema and rolled back.
  TARNEL_TRY(db.exec("SAVEPOINT fts_profile_check"));
  const base::SqlStatus built =
      db.exec(schema::fts_property_table_ddl("fts_profile_check", {}, tokenizer, "temp"));
  // The rollback runs whether or not the create worked, and its status is kept so that a failed
  // create reports the tokenizer error first.
  const base::SqlStatus undone =
      db.exec("ROLLBACK TO fts_profile_check; RELEASE fts_profile_check");
  if (!built.ok()) {
    return base::err(EngineError::bridge("invalid tokenizer string: " + query::quote_debug(given) +
                                         ": " + sqlite_error_text(built.error())));
  }
  // A failed undo surfaces only after a successful create.
  TARNEL_TRY(undone);
  return {};
}

EngineResult<std::optional<FtsProfile>> read_fts_profile(base::Db& db, std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare(kSelectProfile));
  TARNEL_TRY(st.bind_text(1, kind));
  TARNEL_ASSIGN_OR_RETURN(found, st.step());
  // No row is an absent profile, not an error.
  if (!found) return std::optional<FtsProfile>();
  if (st.column_type(1) != SQLITE_TEXT) {
    return base::err(EngineError::sqlite(base::SqliteError{
        SQLITE_MISMATCH, "FTS profile of kind '" + std::string(kind) + "' has no text tokenizer"}));
  }
  FtsProfile p;
  p.kind = st.column_text(0);
  p.tokenizer = st.column_text(1);
  // active_at may be NULL; created_at is read as a plain integer.
  p.active_at = st.column_opt_int(2);
  p.created_at = st.column_int(3);
  return std::optional<FtsProfile>(std::move(p));
}

EngineResult<FtsProfile> write_fts_profile(base::Db& db, std::string_view kind,
                                           std::string_view tokenizer) {
  {
    // On conflict created_at keeps its first value while config_json and active_at are replaced.
    TARNEL_ASSIGN_OR_RETURN(
        upsert,
        db.prepare("INSERT INTO projection_profiles (kind, facet, config_json, active_at, "
                   "created_at)\n"
                   "              VALUES (?1, 'fts', json_object('tokenizer', ?2), unixepoch(), "
                   "unixepoch())\n"
                   "              ON CONFLICT(kind, facet) DO UPDATE SET\n"
                   "                  config_json = json_object('tokenizer', ?2),\n"
                   "                  active_at   = unixepoch()"));
    TARNEL_TRY(upsert.bind(kind, tokenizer));
    TARNEL_TRY(upsert.run());
  }
  // Reading back returns the timestamps the database set with unixepoch().
  TARNEL_ASSIGN_OR_RETURN(stored, read_fts_profile(db, kind));
  if (!stored) return base::err(EngineError::bridge("FTS profile missing after write"));
  return std::move(*stored);
}

}  // namespace tarnel::engine

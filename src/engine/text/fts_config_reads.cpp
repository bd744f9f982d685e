// The full-text side of a database's configuration as the introspection reports show it: each
// kind's 'fts' profile with its tokenizer and whether it has a property schema.
#include <optional>
#include <string>
#include <vector>

#include "engine/text/text.h"

namespace tarnel::engine {
namespace {

// The 'fts' profile row of one kind read from (kind, tokenizer) columns; a NULL tokenizer is "".
FtsKindConfig read_fts_kind(const base::Stmt& st) {
  FtsKindConfig f;
  f.kind = st.column_text(0);
  f.tokenizer = st.column_opt_text(1).value_or("");
  return f;
}

EngineResult<bool> has_property_schema(base::Db& db, const std::string& kind) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare("SELECT 1 FROM fts_property_schemas WHERE kind = ?1"));
  TARNEL_TRY(st.bind_text(1, kind));
  TARNEL_ASSIGN_OR_RETURN(row, st.step());
  return row;
}

}  // namespace

EngineResult<std::vector<FtsKindConfig>> read_fts_kind_configs(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(st,
                          db.prepare("SELECT kind, json_extract(config_json, '$.tokenizer') FROM "
                                     "projection_profiles WHERE facet = 'fts' ORDER BY kind"));
  std::vector<FtsKindConfig> out;
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) break;
    FtsKindConfig f = read_fts_kind(st);
    TARNEL_ASSIGN_OR_RETURN(present, has_property_schema(db, f.kind));
    f.property_schema_present = present;
    out.push_back(std::move(f));
  }
  return out;
}

EngineResult<std::optional<FtsKindConfig>> read_fts_kind_config(base::Db& db,
                                                                const std::string& kind) {
  TARNEL_ASSIGN_OR_RETURN(st,
                          db.prepare("SELECT kind, json_extract(config_json, '$.tokenizer') FROM "
                                     "projection_profiles WHERE kind = ?1 AND facet = 'fts'"));
  TARNEL_TRY(st.bind_text(1, kind));
  TARNEL_ASSIGN_OR_RETURN(row, st.step());
  if (!row) return std::optional<FtsKindConfig>();
  FtsKindConfig f = read_fts_kind(st);
  const auto present = has_property_schema(db, kind);  // a failure reads as false here
  f.property_schema_present = present.ok() && present.value();
  return std::optional<FtsKindConfig>(std::move(f));
}

}  // namespace tarnel::engine

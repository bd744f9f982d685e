#include "engine/text/tokenizer_strategies.h"

#include <optional>

namespace tarnel::engine {

EngineResult<std::map<std::string, TokenizerStrategy>> load_tokenizer_strategies(base::Db& db) {
  std::map<std::string, TokenizerStrategy> out;
  TARNEL_ASSIGN_OR_RETURN(
      stmt, db.prepare("SELECT kind, config_json FROM projection_profiles WHERE facet='fts'"));
  while (true) {
    auto has_row = stmt.step();
    if (!has_row.ok() || !has_row.value()) break;
    if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(1) != SQLITE_TEXT) continue;
    std::optional<std::string> tokenizer = tokenizer_from_profile_config(stmt.column_text(1));
    if (!tokenizer) continue;
    out[stmt.column_text(0)] = TokenizerStrategy::from_str(*tokenizer);
  }
  return out;
}

}  // namespace tarnel::engine

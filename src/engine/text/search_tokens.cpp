#include "engine/text/search_tokens.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "query/text_query.h"
#include "schema/names.h"
#include "schema/tokenizer.h"

namespace tarnel::engine {
namespace search_tokens {
namespace {

bool is_bareword_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  // 0x1A is a bareword byte to FTS5 as well.
  return b >= 0x80 || b == 0x1A || b == '_' || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') ||
         (b >= 'A' && b <= 'Z');
}

int count_token(void* ctx, int flags, const char*, int, int, int) {
  // A colocated token is another form at the same place, looked up with the first.
  if ((flags & FTS5_TOKEN_COLOCATED) == 0) ++*static_cast<size_t*>(ctx);
  return SQLITE_OK;
}

// The number of characters of `texts`: no tokenizer makes more tokens than that.
size_t character_count(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const std::string& text : texts) {
    for (size_t i = 0; i < text.size(); ++n) i += base::utf8::decode_at(text, i).len;
  }
  return n;
}

SearchTokensVerdict check(ExecutionCoordinator& coordinator, const std::optional<std::string>& kind,
                          std::string_view match_text) {
  const std::vector<std::string> texts = query::text_query::match_text_strings(match_text);
  const size_t characters = character_count(texts);
  if (characters <= query::kMaxSearchTokens) return std::optional<query::CompileError>();
  TARNEL_ASSIGN_OR_RETURN(conn, coordinator.lock_connection());
  base::Db& db = conn.db();
  TARNEL_ASSIGN_OR_RETURN(tokenizers, reached_tokenizers(db, kind));
  size_t most = 0;
  for (const std::string& tokenizer : tokenizers) {
    // A tokenizer this connection cannot build cannot search either; its bound stands in.
    most = std::max(most, count_query_tokens(db, tokenizer, texts).value_or(characters));
  }
  if (most <= query::kMaxSearchTokens) return std::optional<query::CompileError>();
  return std::optional<query::CompileError>(
      query::CompileError::with_count(query::CompileError::Kind::TooManySearchTerms, most));
}

}  // namespace

std::optional<std::vector<std::string>> tokenizer_arguments(std::string_view tokenizer) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = tokenizer.size();
  auto skip_blanks = [&] {
    while (i < n && tokenizer[i] == ' ') ++i;
  };
  while (i < n) {
    skip_blanks();
    std::string& arg = args.emplace_back();
    if (i < n && tokenizer[i] == '\'') {
      for (++i;; ++i) {
        if (i >= n) return std::nullopt;
        if (tokenizer[i] == '\'') {
          if (i + 1 < n && tokenizer[i + 1] == '\'') {
            ++i;
          } else {
            ++i;
            break;
          }
        }
        arg.push_back(tokenizer[i]);
      }
    } else {
      while (i < n && is_bareword_byte(tokenizer[i])) arg.push_back(tokenizer[i++]);
      if (arg.empty()) return std::nullopt;
    }
    skip_blanks();
  }
  return args;
}

std::optional<size_t> count_query_tokens(base::Db& db, std::string_view tokenizer,
                                         const std::vector<std::string>& texts) {
  std::optional<std::vector<std::string>> args = tokenizer_arguments(tokenizer);
  if (!args) return std::nullopt;
  // FTS5 takes the unicode61 tokenizer when none is named.
  const std::string name = args->empty() ? std::string("unicode61") : args->front();
  fts5_api* api = base::fts5_api_of(db.raw());
  if (api == nullptr) return std::nullopt;
  void* user_data = nullptr;
  fts5_tokenizer module{};
  if (api->xFindTokenizer(api, name.c_str(), &user_data, &module) != SQLITE_OK) return std::nullopt;
  std::vector<const char*> argv;
  for (size_t a = 1; a < args->size(); ++a) argv.push_back((*args)[a].c_str());
  Fts5Tokenizer* instance = nullptr;
  if (module.xCreate(user_data, argv.data(), static_cast<int>(argv.size()), &instance) !=
      SQLITE_OK) {
    return std::nullopt;
  }
  size_t tokens = 0;
  bool failed = false;
  for (const std::string& text : texts) {
    if (module.xTokenize(instance, &tokens, FTS5_TOKENIZE_QUERY, text.data(),
                         static_cast<int>(text.size()), count_token) != SQLITE_OK) {
      failed = true;
      break;
    }
  }
  module.xDelete(instance);
  if (failed) return std::nullopt;
  return tokens;
}

EngineResult<std::vector<std::string>> reached_tokenizers(base::Db& db,
                                                          const std::optional<std::string>& kind) {
  std::vector<std::string> out{std::string(schema::kDefaultFtsTokenizer)};
  auto add = [&](std::string tokenizer) {
    if (std::find(out.begin(), out.end(), tokenizer) == out.end())
      out.push_back(std::move(tokenizer));
  };
  if (kind) {
    TARNEL_ASSIGN_OR_RETURN(exists, db.has_table(schema::fts_kind_table_name(*kind)));
    if (!exists) return out;
    TARNEL_ASSIGN_OR_RETURN(tokenizer, schema::resolve_fts_tokenizer(db, *kind));
    add(std::move(tokenizer));
    return out;
  }
  TARNEL_ASSIGN_OR_RETURN(
      stmt, db.prepare_cached("SELECT DISTINCT json_extract(p.config_json, '$.tokenizer')"
                              " FROM fts_property_schemas s JOIN projection_profiles p"
                              " ON p.kind = s.kind AND p.facet = 'fts'"));
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
    if (!has_row) break;
    if (stmt.column_type(0) == SQLITE_TEXT && !stmt.column_text(0).empty())
      add(stmt.column_text(0));
  }
  return out;
}

}  // namespace search_tokens

SearchTokensVerdict check_branch_search_tokens(ExecutionCoordinator& coordinator,
                                               const query::CompiledSearch& search) {
  std::optional<std::string> kind;
  if (!search.root_kind.empty()) {
    kind = search.root_kind;
  } else {
    std::vector<const std::string*> filtered;
    for (const query::Predicate& p : search.fusable_filters) {
      if (const auto* k = p.get_if<query::Predicate::KindEq>()) filtered.push_back(&k->kind);
    }
    if (filtered.size() == 1) kind = *filtered.front();
  }
  return search_tokens::check(coordinator, kind,
                              query::text_query::render_search_match_fts5(search.text_query));
}

SearchTokensVerdict check_read_search_tokens(ExecutionCoordinator& coordinator,
                                             const query::CompiledQuery& compiled) {
  if (compiled.driving_table != query::DrivingTable::FtsNodes || compiled.binds.size() < 2)
    return std::optional<query::CompileError>();
  const auto* match = std::get_if<std::string>(&compiled.binds[0].value);
  const auto* kind = std::get_if<std::string>(&compiled.binds[1].value);
  if (match == nullptr || kind == nullptr) return std::optional<query::CompileError>();
  return search_tokens::check(coordinator, *kind, *match);
}

}  // namespace tarnel::engine

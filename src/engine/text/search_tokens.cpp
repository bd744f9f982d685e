#include "engine/text/search_tokens.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/utf8.h"
#include "engine/text/substring_check.h"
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

std::atomic<uint64_t> token_counts{0};

// The refusal of a text of which some index looks up more than kMaxSearchTokens tokens, with the
// chunk index's count when it is over, else the most any index counts. When the indexes over the
// limit are property indexes only, it names the
// least kind of the tokenizer that counts most and how many other kinds are over, and, for a
// search over every kind, that naming another root kind avoids them.
query::CompileError too_many_terms(const std::vector<ReachedTokenizer>& reached,
                                   const std::vector<size_t>& tokens, bool every_kind) {
  size_t most = 0;
  std::optional<size_t> chunk_over;  // the chunk index's count when it is over
  uint64_t kinds_over = 0;
  const ReachedTokenizer* named = nullptr;
  size_t named_tokens = 0;
  for (size_t i = 0; i < reached.size(); ++i) {
    if (tokens[i] <= query::kMaxSearchTokens) continue;
    most = std::max(most, tokens[i]);
    if (reached[i].chunk) chunk_over = tokens[i];
    const uint64_t kinds = reached[i].indexes - (reached[i].chunk ? 1 : 0);
    kinds_over += kinds;
    if (kinds > 0 && (!named || tokens[i] > named_tokens)) {
      named = &reached[i];
      named_tokens = tokens[i];
    }
  }
  // The chunk index is searched whatever the kind: there is nothing to name or avoid.
  query::CompileError error = query::CompileError::with_count(
      query::CompileError::Kind::TooManySearchTerms, chunk_over.value_or(most));
  if (chunk_over || !named) return error;
  error.text = "in the full-text index of kind " + query::quote_debug(named->first_kind);
  const uint64_t others = kinds_over - 1;
  if (others > 0)
    error.text += " and of " + std::to_string(others) + " other kind" + (others > 1 ? "s" : "");
  if (every_kind) {
    error.text += "; a search that names another root kind does not reach ";
    error.text += others > 0 ? "them" : "it";
  }
  return error;
}

// `trigram_match`, when given, is the MATCH text that the indexes tokenized with "trigram" look
// up instead of `match_text` (substring_check::lookup_query).
SearchTokensVerdict check(ExecutionCoordinator& coordinator, const std::optional<std::string>& kind,
                          std::string_view match_text,
                          const std::optional<std::string>& trigram_match = std::nullopt) {
  const std::vector<std::string> texts = query::text_query::match_text_strings(match_text);
  std::vector<std::string> trigram_texts;
  if (trigram_match) trigram_texts = query::text_query::match_text_strings(*trigram_match);
  const size_t characters = character_count(texts);
  // One kind's search reaches two indexes, whose work stays far within the bound: only the
  // counts can refuse it, and no count passes the number of characters.
  if (kind && characters <= query::kMaxSearchTokens) return std::optional<query::CompileError>();
  TARNEL_ASSIGN_OR_RETURN(conn, coordinator.lock_connection());
  base::Db& db = conn.db();
  TARNEL_ASSIGN_OR_RETURN(reached, reached_tokenizers(db, coordinator.memo<FtsTableMemo>(), kind));
  std::vector<size_t> tokens;
  uint64_t work = 0;
  uint64_t indexes = 0;
  bool over = false;
  for (const ReachedTokenizer& r : reached) {
    const bool lookup = trigram_match && substring_check::is_trigram(r.tokenizer);
    // A tokenizer this connection cannot build cannot search either; its bound stands in.
    const size_t n =
        count_query_tokens(db, r.tokenizer, lookup ? trigram_texts : texts).value_or(characters);
    tokens.push_back(n);
    over = over || n > query::kMaxSearchTokens;
    const uint64_t per_index = kIndexWork + kIndexOpenWork +
                               (lookup ? trigram_match->size() : match_text.size()) + kTermWork * n;
    work += per_index * r.indexes;  // texts and kinds are both far too few to overflow it
    indexes += r.indexes;
  }
  if (over) return std::optional<query::CompileError>(too_many_terms(reached, tokens, !kind));
  if (work <= kMaxSearchWork) return std::optional<query::CompileError>();
  query::CompileError error =
      query::CompileError::with_count(query::CompileError::Kind::SearchTooWide, indexes);
  const size_t terms = *std::max_element(tokens.begin(), tokens.end());
  error.text = std::to_string(match_text.size()) + " bytes and " + std::to_string(terms) +
               (terms == 1 ? " term" : " terms") + " in each of " + std::to_string(indexes) +
               " full-text indexes (work " + std::to_string(work) + ", max " +
               std::to_string(kMaxSearchWork) +
               "); a search that names a root kind reaches only that kind's index";
  return std::optional<query::CompileError>(std::move(error));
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
  token_counts.fetch_add(1, std::memory_order_relaxed);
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

EngineResult<std::vector<ReachedTokenizer>> reached_tokenizers(
    base::Db& db, FtsTableMemo& memo, const std::optional<std::string>& kind) {
  std::vector<ReachedTokenizer> out{{std::string(schema::kDefaultFtsTokenizer), 1, true, ""}};
  auto add = [&](std::string tokenizer, uint64_t indexes, std::string first_kind) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const ReachedTokenizer& r) { return r.tokenizer == tokenizer; });
    if (it == out.end()) {
      out.push_back({std::move(tokenizer), indexes, false, std::move(first_kind)});
    } else {
      it->indexes += indexes;
      if (it->first_kind.empty() || first_kind < it->first_kind)
        it->first_kind = std::move(first_kind);
    }
  };
  // What each index tokenizes with is its table's tokenizer, whatever the profile says now.
  TARNEL_ASSIGN_OR_RETURN(tables, memo.tables(db));
  if (kind) {
    auto it = tables->tokenizers.find(memo.table_name(*kind));
    if (it != tables->tokenizers.end()) add(it->second, 1, *kind);
    return out;
  }
  TARNEL_ASSIGN_OR_RETURN(kinds, kinds_with_tables(db, memo, *tables));
  for (KindTable& k : kinds) add(tables->tokenizers.at(k.table), 1, std::move(k.kind));
  return out;
}

uint64_t token_counts_run() {
  return token_counts.load(std::memory_order_relaxed);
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
  // A trigram index looks up part of a query it cannot look up whole, and checks the rows.
  std::optional<std::string> trigram_match;
  if (std::optional<query::TextQuery> lookup = substring_check::lookup_query(search.text_query))
    trigram_match = query::text_query::render_search_match_fts5(*lookup);
  return search_tokens::check(coordinator, kind,
                              query::text_query::render_search_match_fts5(search.text_query),
                              trigram_match);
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

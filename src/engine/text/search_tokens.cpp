#include "engine/text/search_tokens.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <utility>

#include "base/utf8.h"
#include "engine/text/substring_check.h"
#include "engine/text/word_check.h"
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
    n += base::utf8::character_count(text);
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

// The texts of the terms and phrases of `q`, negated ones included, in tree order.
void term_texts(const query::TextQuery& q, std::vector<std::string_view>& out) {
  if (q.kind == query::TextQuery::Kind::Term || q.kind == query::TextQuery::Kind::Phrase) {
    out.push_back(q.text);
    return;
  }
  for (const query::TextQuery& child : q.children) term_texts(child, out);
}

// The number of distinct texts among the terms and phrases of `q`, negated ones included (a term
// and a phrase of one text are one): what a row check looks for in each row, at most, since it
// looks for each text once. Exact when it passes kMaxCheckedTerms; within it, it is the number of
// terms and phrases, repeats included, when that is within it too.
size_t distinct_checked_terms(const query::TextQuery& q) {
  std::vector<std::string_view> texts;
  term_texts(q, texts);
  if (texts.size() <= kMaxCheckedTerms) return texts.size();
  std::unordered_set<std::string_view> distinct;
  distinct.reserve(texts.size());
  distinct.insert(texts.begin(), texts.end());
  return distinct.size();
}

// Whether a search reaches an index tokenized with "trigram".
bool reaches_trigram(const std::vector<ReachedTokenizer>& reached) {
  return std::any_of(reached.begin(), reached.end(),
                     [](const auto& r) { return substring_check::is_trigram(r.tokenizer); });
}

// Whether a search reaches trigram indexes and the chunk index only: no index it reaches refuses
// a text for its count before the row checks' bound does (check_bound_refusal), which is then
// decided before anything else is read of the text.
bool checks_only(const std::vector<ReachedTokenizer>& reached) {
  return reaches_trigram(reached) && std::all_of(reached.begin(), reached.end(), [](const auto& r) {
           return r.chunk || substring_check::is_trigram(r.tokenizer);
         });
}

// The refusal of `q` (without its repeats) for the row checks' bound: its rows would be checked
// against more than kMaxCheckedTerms distinct terms and phrases. nullopt within the bound. A
// search earns it when it reaches an index tokenized with "trigram" (reaches_trigram): such an
// index looks up part of a text of that many terms (it has more windows than the index looks up)
// and checks each row it finds, and so does the chunk index beside one; neither refuses it for
// its count.
std::optional<query::CompileError> check_bound_refusal(const query::TextQuery& q) {
  const size_t terms = distinct_checked_terms(q);
  if (terms <= kMaxCheckedTerms) return std::nullopt;
  query::CompileError error =
      query::CompileError::with_count(query::CompileError::Kind::SearchTooCostlyToCheck, terms);
  error.text = std::to_string(terms) + " distinct terms and phrases, max " +
               std::to_string(kMaxCheckedTerms) +
               ", for a full-text index that looks the text up in part and checks each row it "
               "finds against all of them (a substring index, or the chunk index beside one); "
               "search fewer of them at a time";
  return error;
}

// Where a compiled read's text search reaches.
struct ReadSearchScope {
  enum class Kind {
    None,      // the read has no text search to count
    OneKind,   // the chunk index and the property index of `kind`
    EveryKind  // the chunk index and every kind's property index
  };
  Kind kind = Kind::None;
  std::string root_kind;  // the kind of OneKind

  // The kind a search of this scope names (nullopt: every kind). REQUIRES: kind != None.
  std::optional<std::string> searched_kind() const {
    return kind == Kind::OneKind ? std::optional<std::string>(root_kind) : std::nullopt;
  }
};

// The scope of a compiled read driven by its text search; None for any other read.
ReadSearchScope read_search_scope(const query::CompiledQuery& compiled) {
  if (compiled.driving_table != query::DrivingTable::FtsNodes || compiled.binds.size() < 2)
    return {};
  const auto* kind = std::get_if<std::string>(&compiled.binds[1].value);
  if (kind == nullptr) return {};
  // A root kind "" reads every kind's index, as a search without one does.
  if (kind->empty()) return {ReadSearchScope::Kind::EveryKind, {}};
  return {ReadSearchScope::Kind::OneKind, *kind};
}

// The indexes tokenized with "trigram" look up part of a query they cannot look up whole
// (substring_check::lookup_query), and so does the chunk index of a search that reaches one when
// the text is over its count (word_check::chunk_lookup_query): each counts what it looks up.
// `q` is the query without its repeats (text_query::without_repeats), as the indexes look it up
// and check it (search_text::check_arms), and `match_text` its MATCH text.
SearchTokensVerdict check(ExecutionCoordinator& coordinator, const std::optional<std::string>& kind,
                          const query::TextQuery& q, const std::string& match_text) {
  // One kind's search reaches two indexes, whose work stays far within the bound: only the
  // counts can refuse it, and no count passes the number of characters (nor that of the MATCH
  // text's bytes).
  if (kind && match_text.size() <= query::kMaxSearchTokens)
    return std::optional<query::CompileError>();
  TARNEL_ASSIGN_OR_RETURN(conn, coordinator.lock_connection());
  base::Db& db = conn.db();
  TARNEL_ASSIGN_OR_RETURN(reached, reached_tokenizers(db, coordinator.memo<FtsTableMemo>(), kind));
  const bool trigram = reaches_trigram(reached);
  // Decided before anything else is read of the text, its MATCH text included; it refuses the
  // text at once when no index reached would refuse it for its count first.
  std::optional<query::CompileError> over_check_bound =
      trigram ? check_bound_refusal(q) : std::nullopt;
  if (over_check_bound && checks_only(reached))
    return std::optional<query::CompileError>(std::move(*over_check_bound));
  const std::vector<std::string> texts = query::text_query::match_text_strings(match_text);
  const size_t characters = character_count(texts);
  if (kind && characters <= query::kMaxSearchTokens) return std::optional<query::CompileError>();
  std::optional<std::string> trigram_match;
  if (trigram) {
    if (std::optional<query::TextQuery> lookup = substring_check::lookup_query(q))
      trigram_match = query::text_query::render_search_match_dropping_repeats(*lookup);
  }
  // The chunk index's count of the whole text, taken once: it decides whether the chunk index
  // looks up part of the text, and counts for the indexes of its tokenizer that do not.
  const std::string chunk_tokenizer = reached.front().tokenizer;
  std::optional<size_t> chunk_words;
  if (trigram) chunk_words = count_query_tokens(db, chunk_tokenizer, texts);
  std::optional<std::string> chunk_match;
  if (std::optional<query::TextQuery> lookup =
          word_check::chunk_lookup_query(db, q, trigram, chunk_words.value_or(0))) {
    chunk_match = query::text_query::render_search_match_dropping_repeats(*lookup);
    // The property indexes of the chunk index's tokenizer look the whole text up.
    ReachedTokenizer& chunk = reached.front();
    if (chunk.indexes > 1) {
      reached.push_back({chunk.tokenizer, chunk.indexes - 1, false, std::move(chunk.first_kind)});
      chunk.indexes = 1;
      chunk.first_kind.clear();
    }
  }
  std::vector<std::string> trigram_texts;
  if (trigram_match) trigram_texts = query::text_query::match_text_strings(*trigram_match);
  std::vector<std::string> chunk_texts;
  if (chunk_match) chunk_texts = query::text_query::match_text_strings(*chunk_match);
  std::vector<size_t> tokens;
  std::vector<size_t> limited;  // the counts that kMaxSearchTokens bounds (0 for the others)
  uint64_t work = 0;
  uint64_t indexes = 0;
  bool over = false;
  for (const ReachedTokenizer& r : reached) {
    const std::string* looked_up = &match_text;
    const std::vector<std::string>* looked_up_texts = &texts;
    // An index that looks up part of the text and checks its rows is bound by the check
    // (kMaxCheckedTerms) rather than by the count: an Or looks up a window or a word of each of
    // its items, however many.
    bool checked = false;
    if (trigram_match && substring_check::is_trigram(r.tokenizer)) {
      looked_up = &*trigram_match;
      looked_up_texts = &trigram_texts;
      checked = true;
    } else if (chunk_match && r.chunk) {
      looked_up = &*chunk_match;
      looked_up_texts = &chunk_texts;
      checked = true;
    }
    std::optional<size_t> counted;
    if (looked_up_texts == &texts && chunk_words && r.tokenizer == chunk_tokenizer) {
      counted = chunk_words;
    } else {
      counted = count_query_tokens(db, r.tokenizer, *looked_up_texts);
    }
    // A tokenizer this connection cannot build cannot search either; its bound stands in.
    const size_t n = counted.value_or(characters);
    tokens.push_back(n);
    limited.push_back(checked ? 0 : n);
    over = over || limited.back() > query::kMaxSearchTokens;
    const uint64_t per_index = kIndexWork + kIndexOpenWork + looked_up->size() + kTermWork * n;
    work += per_index * r.indexes;  // texts and kinds are both far too few to overflow it
    indexes += r.indexes;
  }
  if (over) return std::optional<query::CompileError>(too_many_terms(reached, limited, !kind));
  if (over_check_bound) return std::optional<query::CompileError>(std::move(*over_check_bound));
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

std::optional<Tokenizer> Tokenizer::make(base::Db& db, std::string_view tokenizer) {
  std::optional<std::vector<std::string>> args = tokenizer_arguments(tokenizer);
  if (!args) return std::nullopt;
  // FTS5 takes the unicode61 tokenizer when none is named.
  const std::string name = args->empty() ? std::string("unicode61") : args->front();
  fts5_api* api = base::fts5_api_of(db.raw());
  if (api == nullptr) return std::nullopt;
  Tokenizer out;
  void* user_data = nullptr;
  if (api->xFindTokenizer(api, name.c_str(), &user_data, &out.api_) != SQLITE_OK)
    return std::nullopt;
  std::vector<const char*> argv;
  for (size_t a = 1; a < args->size(); ++a) argv.push_back((*args)[a].c_str());
  if (out.api_.xCreate(user_data, argv.data(), static_cast<int>(argv.size()), &out.instance_) !=
      SQLITE_OK) {
    out.instance_ = nullptr;
    return std::nullopt;
  }
  return out;
}

Tokenizer::Tokenizer(Tokenizer&& other) noexcept
    : api_(other.api_), instance_(std::exchange(other.instance_, nullptr)) {}

Tokenizer& Tokenizer::operator=(Tokenizer&& other) noexcept {
  if (this != &other) {
    if (instance_) api_.xDelete(instance_);
    api_ = other.api_;
    instance_ = std::exchange(other.instance_, nullptr);
  }
  return *this;
}

Tokenizer::~Tokenizer() {
  if (instance_) api_.xDelete(instance_);
}

bool Tokenizer::tokenize(std::string_view text, int flags, void* ctx, Callback callback) const {
  return api_.xTokenize(instance_, ctx, flags, text.data(), static_cast<int>(text.size()),
                        callback) == SQLITE_OK;
}

std::optional<size_t> Tokenizer::count(std::string_view text, int flags) const {
  size_t tokens = 0;
  if (!tokenize(text, flags, &tokens, count_token)) return std::nullopt;
  return tokens;
}

std::optional<size_t> count_query_tokens(base::Db& db, std::string_view tokenizer,
                                         const std::vector<std::string>& texts) {
  std::optional<Tokenizer> instance = Tokenizer::make(db, tokenizer);
  if (!instance) return std::nullopt;
  token_counts.fetch_add(1, std::memory_order_relaxed);
  size_t tokens = 0;
  for (const std::string& text : texts) {
    const std::optional<size_t> n = instance->count(text, FTS5_TOKENIZE_QUERY);
    if (!n) return std::nullopt;
    tokens += *n;
  }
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
  const query::TextQuery q = query::text_query::without_repeats(search.text_query);
  return search_tokens::check(coordinator, kind, q,
                              query::text_query::render_search_match_keeping_repeats(q));
}

SearchTokensVerdict check_read_search_tokens(ExecutionCoordinator& coordinator,
                                             const query::CompiledQuery& compiled) {
  const search_tokens::ReadSearchScope scope = search_tokens::read_search_scope(compiled);
  const auto* match = std::get_if<std::string>(&compiled.binds[0].value);
  if (scope.kind == search_tokens::ReadSearchScope::Kind::None || match == nullptr)
    return std::optional<query::CompileError>();
  // The compiler keeps the query without its repeats, and its MATCH text at bind 1.
  return search_tokens::check(coordinator, scope.searched_kind(), compiled.text_query, *match);
}

SearchTokensVerdict check_read_search_terms(ExecutionCoordinator& coordinator,
                                            const query::CompiledQuery& compiled) {
  const search_tokens::ReadSearchScope scope = search_tokens::read_search_scope(compiled);
  if (scope.kind == search_tokens::ReadSearchScope::Kind::None)
    return std::optional<query::CompileError>();
  // As search_tokens::check decides it before anything else is read of the text; a text within
  // the bound needs no index read.
  std::optional<query::CompileError> refused =
      search_tokens::check_bound_refusal(compiled.text_query);
  if (!refused) return std::optional<query::CompileError>();
  TARNEL_ASSIGN_OR_RETURN(conn, coordinator.lock_connection());
  TARNEL_ASSIGN_OR_RETURN(
      reached, search_tokens::reached_tokenizers(conn.db(), coordinator.memo<FtsTableMemo>(),
                                                 scope.searched_kind()));
  if (!search_tokens::checks_only(reached)) return std::optional<query::CompileError>();
  return refused;
}

}  // namespace tarnel::engine

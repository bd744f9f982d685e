#include "engine/text/search_tokens.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <unordered_set>
#include <utility>

#include "base/fnv1a.h"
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

// The tokens of texts counted, and the distinct ones among them, exactly, in time linear in their
// bytes: a text of megabytes has millions of tokens. Each new token's bytes are kept once, end to
// end, and found again by their hash in a table of open addressing.
class DistinctTokens {
 public:
  void add(std::string_view token) {
    ++tokens_;
    if (2 * (distinct_ + 1) > slots_.size()) grow();
    const uint64_t hash = base::fnv1a64(token);
    for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (!slot.used) {
        slot = {hash, bytes_.size(), token.size(), true};
        bytes_.append(token);
        ++distinct_;
        return;
      }
      if (slot.hash == hash && std::string_view(bytes_).substr(slot.at, slot.size) == token) return;
    }
  }
  TokenCount count() const { return {tokens_, distinct_}; }

 private:
  struct Slot {
    uint64_t hash = 0;
    size_t at = 0;
    size_t size = 0;
    bool used = false;
  };
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, 2 * old.size()), Slot{});
    for (const Slot& slot : old) {
      if (!slot.used) continue;
      size_t i = slot.hash & (slots_.size() - 1);
      while (slots_[i].used) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = slot;
    }
  }
  size_t tokens_ = 0;
  size_t distinct_ = 0;
  std::string bytes_;
  std::vector<Slot> slots_;
};

int take_distinct_token(void* ctx, int flags, const char* token, int length, int, int) {
  if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_OK;
  static_cast<DistinctTokens*>(ctx)->add(
      std::string_view(token, static_cast<size_t>(std::max(length, 0))));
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

// What a row check reads of `q` in each row, at most: its terms and phrases (negated ones
// included), each text read once in every alternative that holds it (`items`) and looked up once
// (`distinct`, a term and a phrase of one text alike).
struct CheckedTerms {
  size_t items = 0;
  // Exact when it passes kMaxCheckedTerms; within it, it is `items` when that is within it too.
  size_t distinct = 0;
};

CheckedTerms checked_terms(const query::TextQuery& q) {
  std::vector<std::string_view> texts;
  term_texts(q, texts);
  if (texts.size() <= kMaxCheckedTerms) return {texts.size(), texts.size()};
  std::unordered_set<std::string_view> distinct;
  distinct.reserve(texts.size());
  distinct.insert(texts.begin(), texts.end());
  return {texts.size(), distinct.size()};
}

// What every refusal for the row checks' bounds ends with.
constexpr std::string_view kCheckedRemedy =
    ", for a full-text index that looks the text up in part and checks each row it finds against "
    "all of them (a substring index, the chunk index beside one, or a word index given more words "
    "than it looks up); search fewer of them at a time";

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

// The refusal of `q` (without its repeats) for the row checks' bounds: its rows would be checked
// against more than kMaxCheckedTerms distinct terms and phrases, or more than kMaxCheckedItems in
// all. nullopt within both. A search earns it when an index it reaches looks up part of the text
// and checks each row it finds (an index tokenized with "trigram", reaches_trigram, which looks
// up part of a text of that many terms, and the chunk index beside one; an index of a word
// tokenizer of a text of more than kMaxSearchTokens words in all); none of them refuses it for its
// count.
std::optional<query::CompileError> check_bound_refusal(const query::TextQuery& q) {
  const CheckedTerms terms = checked_terms(q);
  if (terms.distinct > kMaxCheckedTerms) {
    query::CompileError error = query::CompileError::with_count(
        query::CompileError::Kind::SearchTooCostlyToCheck, terms.distinct);
    error.text = std::to_string(terms.distinct) + " distinct terms and phrases, max " +
                 std::to_string(kMaxCheckedTerms) + std::string(kCheckedRemedy);
    return error;
  }
  if (terms.items <= kMaxCheckedItems) return std::nullopt;
  query::CompileError error = query::CompileError::with_count(
      query::CompileError::Kind::SearchTooCostlyToCheck, terms.items);
  error.text = std::to_string(terms.items) +
               " terms and phrases in all (a text counted in each alternative of an OR that holds "
               "it), max " +
               std::to_string(kMaxCheckedItems) + std::string(kCheckedRemedy);
  return error;
}

// The refusal, for a search that finds each hit's matched paths, of a text of which a kind's
// index of a word tokenizer that checks its rows would make `words` words, a word counted in each
// alternative that holds it, over kMaxCheckedTerms: the paths are found with the whole text
// (match_attribution), which FTS5 looks up word by word for each hit. `named` is that index's
// entry.
query::CompileError too_many_checked_words(const ReachedTokenizer& named, size_t words) {
  query::CompileError error =
      query::CompileError::with_count(query::CompileError::Kind::SearchTooCostlyToCheck, words);
  error.text = std::to_string(words) +
               " words in all (a word counted in each alternative of an OR that holds it), max " +
               std::to_string(kMaxCheckedTerms) + ", in the full-text index of kind " +
               query::quote_debug(named.first_kind) +
               ", with which each hit's matched paths are found; search fewer of them at a time, "
               "or without attribution_requested";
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
// (substring_check::lookup_query), and an index of a word tokenizer part of a text of which it
// would look up more than kMaxSearchTokens words in all (word_check::lookup_query): each counts
// for the work what it looks up, and is bound by the row checks' bounds rather than by the count
// of what it looks up. A word index is bound by the distinct words of the whole text all the same,
// but for the chunk index beside a trigram index, which answers a pasted text of any length.
// `q` is the query without its repeats (text_query::without_repeats), as the indexes look it up
// and check it (search_text::check_arms), and `match_text` its MATCH text. `attribution`: the
// search finds each hit's matched paths, with the whole text (too_many_checked_words).
SearchTokensVerdict check(ExecutionCoordinator& coordinator, const std::optional<std::string>& kind,
                          const query::TextQuery& q, const std::string& match_text,
                          bool attribution) {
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
  std::vector<std::string> trigram_texts;
  if (trigram_match) trigram_texts = query::text_query::match_text_strings(*trigram_match);

  // What the indexes of one tokenizer that look the text up by words make of it, found once per
  // tokenizer: the whole text's count (nullopt when this connection cannot build the tokenizer)
  // and, when they look up part of it, that part.
  struct WordLookup {
    std::optional<TokenCount> whole;
    std::optional<std::string> part;
    std::vector<std::string> part_texts;
  };
  std::map<std::string, WordLookup, std::less<>> word_lookups;
  auto word_lookup_of = [&](const std::string& tokenizer) -> const WordLookup& {
    auto it = word_lookups.find(tokenizer);
    if (it != word_lookups.end()) return it->second;
    WordLookup lookup;
    lookup.whole = count_query_tokens(db, tokenizer, texts);
    // A text refused for its distinct count needs no part, but on the chunk index beside a
    // trigram index, which is not bound by it.
    const bool bound = lookup.whole && lookup.whole->distinct > query::kMaxSearchTokens &&
                       !(trigram && tokenizer == reached.front().tokenizer);
    if (lookup.whole && !bound && !substring_check::is_trigram(tokenizer)) {
      if (std::optional<query::TextQuery> part =
              word_check::lookup_query(db, tokenizer, q, lookup.whole->tokens)) {
        lookup.part = query::text_query::render_search_match_dropping_repeats(*part);
        lookup.part_texts = query::text_query::match_text_strings(*lookup.part);
      }
    }
    return word_lookups.emplace(tokenizer, std::move(lookup)).first->second;
  };
  // The chunk index beside a trigram index is bound by its check alone: when it looks up part of
  // the text, the property indexes of its tokenizer, bound by the distinct count, count apart.
  if (trigram && word_lookup_of(reached.front().tokenizer).part) {
    ReachedTokenizer& chunk = reached.front();
    if (chunk.indexes > 1) {
      reached.push_back({chunk.tokenizer, chunk.indexes - 1, false, std::move(chunk.first_kind)});
      chunk.indexes = 1;
      chunk.first_kind.clear();
    }
  }
  std::vector<size_t> tokens;
  std::vector<size_t> limited;  // the counts that kMaxSearchTokens bounds (0 for the others)
  uint64_t work = 0;
  uint64_t indexes = 0;
  bool over = false;
  bool some_checked = false;
  std::optional<query::CompileError> over_checked_words;
  for (const ReachedTokenizer& r : reached) {
    const std::string* looked_up = &match_text;
    // What the index looks up, and what of the whole text kMaxSearchTokens bounds.
    std::optional<size_t> counted;
    std::optional<size_t> bound;
    if (trigram_match && substring_check::is_trigram(r.tokenizer)) {
      // A trigram index that looks up part of the text is bound by its check alone: an Or looks
      // up a window of each of its items, however many.
      looked_up = &*trigram_match;
      const std::optional<TokenCount> part = count_query_tokens(db, r.tokenizer, trigram_texts);
      if (part) counted = part->tokens;
      bound = 0;
      some_checked = true;
    } else {
      const WordLookup& lookup = word_lookup_of(r.tokenizer);
      if (lookup.whole) bound = lookup.whole->distinct;
      if (lookup.part) {
        looked_up = &*lookup.part;
        const std::optional<TokenCount> part =
            count_query_tokens(db, r.tokenizer, lookup.part_texts);
        if (part) counted = part->tokens;
        if (trigram && r.chunk) bound = 0;
        some_checked = true;
        const bool kinds = r.indexes > (r.chunk ? 1 : 0);
        if (attribution && kinds && !over_checked_words && lookup.whole->tokens > kMaxCheckedTerms)
          over_checked_words = too_many_checked_words(r, lookup.whole->tokens);
      } else if (lookup.whole) {
        counted = lookup.whole->tokens;
      }
    }
    // A tokenizer this connection cannot build cannot search either; its bound stands in.
    const size_t n = counted.value_or(characters);
    tokens.push_back(n);
    limited.push_back(bound.value_or(characters));
    over = over || limited.back() > query::kMaxSearchTokens;
    const uint64_t per_index = kIndexWork + kIndexOpenWork + looked_up->size() + kTermWork * n;
    work += per_index * r.indexes;  // texts and kinds are both far too few to overflow it
    indexes += r.indexes;
  }
  if (!over_check_bound && some_checked) over_check_bound = check_bound_refusal(q);
  if (over) return std::optional<query::CompileError>(too_many_terms(reached, limited, !kind));
  if (over_check_bound) return std::optional<query::CompileError>(std::move(*over_check_bound));
  if (over_checked_words) return std::optional<query::CompileError>(std::move(*over_checked_words));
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

std::optional<TokenCount> count_query_tokens(base::Db& db, std::string_view tokenizer,
                                             const std::vector<std::string>& texts) {
  std::optional<Tokenizer> instance = Tokenizer::make(db, tokenizer);
  if (!instance) return std::nullopt;
  token_counts.fetch_add(1, std::memory_order_relaxed);
  DistinctTokens counted;
  for (const std::string& text : texts) {
    if (!instance->tokenize(text, FTS5_TOKENIZE_QUERY, &counted, take_distinct_token))
      return std::nullopt;
  }
  return counted.count();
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
                              query::text_query::render_search_match_keeping_repeats(q),
                              search.attribution_requested);
}

SearchTokensVerdict check_read_search_tokens(ExecutionCoordinator& coordinator,
                                             const query::CompiledQuery& compiled) {
  const search_tokens::ReadSearchScope scope = search_tokens::read_search_scope(compiled);
  const auto* match = std::get_if<std::string>(&compiled.binds[0].value);
  if (scope.kind == search_tokens::ReadSearchScope::Kind::None || match == nullptr)
    return std::optional<query::CompileError>();
  // The compiler keeps the query without its repeats, and its MATCH text at bind 1.
  return search_tokens::check(coordinator, scope.searched_kind(), compiled.text_query, *match,
                              /*attribution=*/false);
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

#include "engine/text/substring_check.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "base/utf8.h"
#include "engine/text/fts_table_shape.h"
#include "engine/text/match_attribution.h"
#include "engine/text/search_tokens.h"
#include "schema/names.h"

namespace tarnel::engine::substring_check {

namespace {

using K = query::TextQuery::Kind;

size_t character_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) i += base::utf8::decode_at(text, i).len;
  return n;
}

// The texts of a stored row that a phrase can match within: each column's text, cut at the leaf
// separator, which no phrase spans.
std::vector<std::string_view> row_pieces(const std::vector<std::string>& columns) {
  std::vector<std::string_view> pieces;
  for (std::string_view text : columns) {
    for (;;) {
      const size_t at = text.find(query::kLeafSeparator);
      pieces.push_back(text.substr(0, at));
      if (at == std::string_view::npos) break;
      text.remove_prefix(at + query::kLeafSeparator.size());
    }
  }
  return pieces;
}

// Appends the first character of each token: the trigram tokenizer makes one token per character
// of the text (when padded), each starting with that character folded.
int take_first_character(void* ctx, int, const char* token, int length, int, int) {
  if (length <= 0) return SQLITE_OK;
  const std::string_view text(token, static_cast<size_t>(length));
  static_cast<std::string*>(ctx)->append(text.substr(0, base::utf8::decode_at(text, 0).len));
  return SQLITE_OK;
}

}  // namespace

bool has_short_terms(const query::TextQuery& q) {
  switch (q.kind) {
    case K::Term:
    case K::Phrase:
      return character_count(q.text) < kTrigramLength;
    case K::Empty:
      return false;
    case K::Not:
    case K::And:
    case K::Or:
      for (const query::TextQuery& child : q.children)
        if (has_short_terms(child)) return true;
      return false;
  }
  return false;
}

bool holds(const query::TextQuery& q, const std::function<bool(std::string_view)>& contains) {
  switch (q.kind) {
    case K::Empty:
      return false;
    case K::Term:
    case K::Phrase:
      return contains(q.text);
    case K::Not:
      return q.children.empty() || !holds(q.children.front(), contains);
    case K::Or:
      for (const query::TextQuery& child : q.children)
        if (holds(child, contains)) return true;
      return false;
    case K::And: {
      // Runs start at each negated item: the first run must hold, every later one must not.
      bool negated_run = false;
      bool run_holds = true;
      bool result = true;
      auto close_run = [&] {
        if (negated_run ? run_holds : !run_holds) result = false;
      };
      for (const query::TextQuery& child : q.children) {
        const bool starts_run = child.kind == K::Not && !child.children.empty();
        if (starts_run) {
          close_run();
          negated_run = true;
          run_holds = true;
        }
        if (run_holds) run_holds = holds(starts_run ? child.children.front() : child, contains);
      }
      close_run();
      return result;
    }
  }
  return false;
}

struct TrigramFolder::Module {
  fts5_tokenizer api{};
  Fts5Tokenizer* instance = nullptr;
  ~Module() {
    if (instance) api.xDelete(instance);
  }
};

TrigramFolder::TrigramFolder(TrigramFolder&& other) noexcept = default;
TrigramFolder& TrigramFolder::operator=(TrigramFolder&& other) noexcept = default;
TrigramFolder::~TrigramFolder() = default;

std::optional<TrigramFolder> TrigramFolder::make(base::Db& db, std::string_view tokenizer) {
  const std::optional<std::vector<std::string>> args =
      search_tokens::tokenizer_arguments(tokenizer);
  if (!args || args->empty() || args->front() != "trigram") return std::nullopt;
  fts5_api* api = base::fts5_api_of(db.raw());
  if (api == nullptr) return std::nullopt;
  auto module = std::make_unique<Module>();
  void* user_data = nullptr;
  if (api->xFindTokenizer(api, "trigram", &user_data, &module->api) != SQLITE_OK)
    return std::nullopt;
  std::vector<const char*> argv;
  for (size_t a = 1; a < args->size(); ++a) argv.push_back((*args)[a].c_str());
  if (module->api.xCreate(user_data, argv.data(), static_cast<int>(argv.size()),
                          &module->instance) != SQLITE_OK) {
    module->instance = nullptr;
    return std::nullopt;
  }
  TrigramFolder folder;
  folder.module_ = std::move(module);
  return folder;
}

std::optional<std::string> TrigramFolder::fold(std::string_view text) const {
  // Two blanks after the text give every character of it a window of three.
  std::string padded(text);
  padded += "  ";
  std::string out;
  if (module_->api.xTokenize(module_->instance, &out, FTS5_TOKENIZE_DOCUMENT, padded.data(),
                             static_cast<int>(padded.size()), take_first_character) != SQLITE_OK) {
    return std::nullopt;
  }
  return out;
}

bool is_trigram(std::string_view tokenizer) {
  const auto args = search_tokens::tokenizer_arguments(tokenizer);
  return args && !args->empty() && args->front() == "trigram";
}

base::SqlResult<bool> matches_exactly_unchecked(base::Db& db, std::string_view kind,
                                                std::string_view match_text) {
  const std::vector<std::string> texts = query::text_query::match_text_strings(match_text);
  if (std::none_of(texts.begin(), texts.end(),
                   [](const std::string& t) { return character_count(t) < kTrigramLength; })) {
    return true;
  }
  TARNEL_ASSIGN_OR_RETURN(tokenizer,
                          projection::fts_table_tokenizer(db, schema::fts_kind_table_name(kind)));
  return !tokenizer || !is_trigram(*tokenizer);
}

base::SqlStatus drop_unsatisfied_trigram_hits(base::Db& db, const query::TextQuery& q,
                                              std::vector<query::SearchHit>& hits) {
  if (!has_short_terms(q)) return {};
  // What one kind's check needs: nothing when its table is not a trigram table, else the
  // table, its folder (absent when it cannot be built: no row of the kind can be checked) and
  // the query's texts folded so far.
  struct KindCheck {
    bool trigram = false;
    std::string table;
    std::optional<TrigramFolder> folder;
    std::map<std::string, std::optional<std::string>, std::less<>> folded_terms;
  };
  std::map<std::string, KindCheck, std::less<>> kinds;

  // Whether the hit's row satisfies the query; false when it cannot be checked.
  auto satisfies = [&](const query::SearchHit& hit) -> base::SqlResult<bool> {
    auto it = kinds.find(hit.node.kind);
    if (it == kinds.end()) {
      KindCheck check;
      const std::string table = schema::fts_kind_table_name(hit.node.kind);
      TARNEL_ASSIGN_OR_RETURN(tokenizer, projection::fts_table_tokenizer(db, table));
      if (tokenizer && is_trigram(*tokenizer)) {
        check.trigram = true;
        check.table = table;
        check.folder = TrigramFolder::make(db, *tokenizer);
      }
      it = kinds.emplace(hit.node.kind, std::move(check)).first;
    }
    KindCheck& check = it->second;
    if (!check.trigram) return true;
    if (!check.folder) return false;
    std::optional<int64_t> row_id;
    if (hit.projection_row_id) row_id = match_attribution::parse_row_id(*hit.projection_row_id);
    if (!row_id) return false;
    TARNEL_ASSIGN_OR_RETURN(
        stmt, db.prepare_cached("SELECT * FROM " + check.table + " WHERE rowid = ?1"));
    TARNEL_TRY(stmt.bind(*row_id));
    TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
    if (!has_row) return false;
    std::vector<std::string> columns;
    for (int c = 1; c < stmt.column_count(); ++c) columns.push_back(stmt.column_text(c));
    std::vector<std::string> folded_pieces;
    for (std::string_view piece : row_pieces(columns)) {
      std::optional<std::string> folded = check.folder->fold(piece);
      if (!folded) return false;
      folded_pieces.push_back(std::move(*folded));
    }
    bool unreadable = false;
    auto contains = [&](std::string_view text) {
      auto term = check.folded_terms.find(text);
      if (term == check.folded_terms.end())
        term = check.folded_terms.emplace(std::string(text), check.folder->fold(text)).first;
      if (!term->second) {
        unreadable = true;
        return false;
      }
      for (const std::string& piece : folded_pieces)
        if (piece.find(*term->second) != std::string::npos) return true;
      return false;
    };
    const bool satisfied = holds(q, contains);
    return satisfied && !unreadable;
  };

  std::vector<query::SearchHit> kept;
  kept.reserve(hits.size());
  for (query::SearchHit& hit : hits) {
    if (hit.source == query::SearchHitSource::Property) {
      TARNEL_ASSIGN_OR_RETURN(ok, satisfies(hit));
      if (!ok) continue;
    }
    kept.push_back(std::move(hit));
  }
  hits = std::move(kept);
  return {};
}

}  // namespace tarnel::engine::substring_check

#include "engine/text/search_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>

#include "base/numeric.h"
#include "base/utf8.h"
#include "engine/graph/graph.h"
#include "engine/text/fts_table_shape.h"
#include "engine/text/substring_check.h"
#include "engine/text/tokenizer_strategies.h"
#include "query/bind_values.h"
#include "query/fts_statement.h"
#include "query/fusion.h"
#include "query/text_query.h"
#include "schema/names.h"
#include "schema/tokenizer.h"

namespace tarnel::engine {

namespace {

using query::BindValue;
using query::Predicate;
using query::SearchHit;

// The arm of `kind`, whose table is `table`, when that table is one of `tables`.
EngineStatus add_arm_if_present(base::Db& db, FtsTableMemo& memo, const FtsTables& tables,
                                const std::string& kind, std::string table,
                                std::vector<search_text::PropertyArm>& arms) {
  if (!tables.tokenizers.contains(table)) return {};
  TARNEL_ASSIGN_OR_RETURN(columns, memo.columns(db, tables, table));
  arms.push_back({kind, std::move(table), std::move(columns)});
  return {};
}

// The kind's stored property schema, or nullopt when it cannot be read or there is none: the arm
// is then scored as a single-column table, which is what a kind without a schema has.
std::optional<fts_extract::PropertyFtsSchema> read_property_schema(base::Db& db,
                                                                   const std::string& kind) {
  auto stored = fts_extract::load_fts_property_schema(db, kind);
  if (!stored.ok()) return std::nullopt;
  return std::move(stored).value();
}

// The hit of a full-statement row, or of a ranked row whose hit columns start at `first`.
base::SqlResult<SearchHit> hit_from_row(const base::Stmt& row, int first,
                                        query::SearchMatchMode mode) {
  SearchHit hit;
  TARNEL_TRY(read_hit_node(row, first, hit));
  hit.score = row.column_double(first + 7);
  hit.modality = query::RetrievalModality::Text;
  hit.source = row.column_text(first + 8) == "property" ? query::SearchHitSource::Property
                                                        : query::SearchHitSource::Chunk;
  hit.match_mode = mode;
  hit.snippet = row.column_opt_text(first + 9);
  hit.projection_row_id = row.column_opt_text(first + 10);
  return hit;
}

}  // namespace

namespace search_text {

size_t count_alphanumeric(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    const base::utf8::Char ch = base::utf8::decode_at(text, i);
    i += ch.len;
    if (ch.valid && base::utf8::is_letter_or_digit(ch.cp)) ++count;
  }
  return count;
}

std::string format_weight(float weight) {
  char buf[64];
  // Fixed notation with no precision given is the shortest text that reads back to the value.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, weight, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(weight);
  return std::string(buf, end);
}

std::string property_score_expression(const PropertyArm& arm,
                                      const fts_extract::PropertyFtsSchema* schema) {
  std::string expr = "bm25(" + arm.table;
  if (!schema || !schema->has_weights()) return expr + ")";
  // bm25 takes the weights in the table's column order, which may differ from the schema's.
  std::map<std::string, float> weights;
  for (const auto& entry : schema->paths)
    weights[schema::fts_column_name(entry.path, entry.mode == fts_extract::PathMode::Recursive)] =
        entry.weight.value_or(1.0f);
  std::string listed = ", 1.0";
  for (const std::string& column : arm.columns) {
    auto it = weights.find(column);
    if (it == weights.end()) return expr + ")";
    listed += ", " + format_weight(it->second);
    weights.erase(it);
  }
  if (!weights.empty()) return expr + ")";
  return expr + listed + ")";
}

EngineResult<std::vector<PropertyArm>> choose_property_arms(base::Db& db, FtsTableMemo& memo,
                                                            const query::CompiledSearch& search) {
  TARNEL_ASSIGN_OR_RETURN(tables, memo.tables(db));
  std::vector<PropertyArm> arms;
  auto add_if_present = [&](const std::string& kind) {
    return add_arm_if_present(db, memo, *tables, kind, memo.table_name(kind), arms);
  };
  if (!search.root_kind.empty()) {
    TARNEL_TRY(add_if_present(search.root_kind));
    return arms;
  }
  std::vector<std::string> filtered_kinds;
  for (const Predicate& p : search.fusable_filters) {
    if (const auto* k = p.get_if<Predicate::KindEq>()) filtered_kinds.push_back(k->kind);
  }
  if (filtered_kinds.size() == 1) {
    TARNEL_TRY(add_if_present(filtered_kinds.front()));
    return arms;
  }
  TARNEL_ASSIGN_OR_RETURN(kinds, kinds_with_tables(db, memo, *tables));
  for (KindTable& k : kinds)
    TARNEL_TRY(add_arm_if_present(db, memo, *tables, k.kind, std::move(k.table), arms));
  return arms;
}

EngineResult<std::vector<std::string>> arm_tokenizers(base::Db& db, FtsTableMemo& memo,
                                                      const std::vector<PropertyArm>& arms) {
  std::vector<std::string> tokenizers(arms.size());
  if (arms.empty()) return tokenizers;
  TARNEL_ASSIGN_OR_RETURN(tables, memo.tables(db));
  for (size_t i = 0; i < arms.size(); ++i) {
    auto it = tables->tokenizers.find(arms[i].table);
    if (it != tables->tokenizers.end()) tokenizers[i] = it->second;
  }
  return tokenizers;
}

EngineResult<std::unique_ptr<CheckedArms>> check_arms(base::Db& db, FtsTableMemo& memo,
                                                      const query::TextQuery& q,
                                                      const std::string& match_text,
                                                      std::vector<PropertyArm> arms) {
  TARNEL_ASSIGN_OR_RETURN(tokenizers, arm_tokenizers(db, memo, arms));
  auto out = std::make_unique<CheckedArms>();
  out->chunk_match = match_text;

  // What the indexes of a word tokenizer look up and check, by tokenizer, each found when an arm
  // first needs it: the MATCH text of the part of a text of more words than an index looks up,
  // and its check; none when the index looks the whole text up (or cannot be checked).
  struct WordLookup {
    std::string text;
    const RowCheck* check = nullptr;
  };
  std::map<std::string, std::optional<WordLookup>, std::less<>> word_lookups;
  auto word_lookup_of = [&](const std::string& tokenizer) -> const std::optional<WordLookup>& {
    auto it = word_lookups.find(tokenizer);
    if (it != word_lookups.end()) return it->second;
    std::optional<WordLookup> lookup;
    if (std::optional<query::TextQuery> part = word_check::lookup_query(db, tokenizer, q)) {
      lookup.emplace();
      lookup->text = query::text_query::render_search_match_dropping_repeats(*part);
      std::optional<word_check::WordCheck>& check =
          out->word_checks.emplace(tokenizer, word_check::WordCheck::make(db, tokenizer, q))
              .first->second;
      if (check) lookup->check = &*check;
    }
    return word_lookups.emplace(tokenizer, std::move(lookup)).first->second;
  };
  // The chunk index looks the whole text up when it cannot check its rows.
  const std::optional<WordLookup>& chunk =
      word_lookup_of(std::string(schema::kDefaultFtsTokenizer));
  const bool chunk_checked = chunk && chunk->check && !chunk->text.empty();
  if (chunk_checked) out->chunk_match = chunk->text;
  out->checks.push_back(chunk_checked ? chunk->check : nullptr);

  // What a trigram table looks up: [0] what any of them needs (a short term, a long text), [1]
  // what one that is checked for the leaf separator alone needs (the same without the NOTs).
  // Each is found when an arm first needs it.
  struct Lookup {
    bool made = false;
    // nullopt: the table looks up the whole query.
    std::optional<query::TextQuery> part;
    std::string text;  // the MATCH text of `part`
  };
  Lookup lookups[2];
  auto lookup_of = [&](size_t which) -> const std::optional<query::TextQuery>& {
    Lookup& lookup = lookups[which];
    if (!lookup.made) {
      lookup.made = true;
      lookup.part = substring_check::lookup_query(q, which == 1);
      if (lookup.part)
        lookup.text = query::text_query::render_search_match_dropping_repeats(*lookup.part);
    }
    return lookup.part;
  };
  for (size_t i = 0; i < arms.size(); ++i) {
    const RowCheck* check = nullptr;
    if (substring_check::is_trigram(tokenizers[i])) {
      auto it = out->trigram_checks.find(tokenizers[i]);
      if (it == out->trigram_checks.end()) {
        it = out->trigram_checks
                 .emplace(tokenizers[i], substring_check::QueryCheck::make(db, tokenizers[i], q))
                 .first;
      }
      // The stored text of a node with several leaves holds the leaf separator between them,
      // which the table's index matches like any text: a query with a term or phrase that can
      // meet it is looked up without its NOTs and each row found checked within the leaves.
      size_t which = 0;
      if (!lookup_of(0) && it->second && it->second->meets_leaf_separator(q)) which = 1;
      if (lookup_of(which)) {
        if (lookups[which].text.empty() || !it->second) continue;
        check = &*it->second;
        arms[i].match_text = lookups[which].text;
        arms[i].checked = true;
      }
    } else if (!tokenizers[i].empty()) {
      // A word table given more words than it looks up looks up part of them and checks its
      // rows; one left nothing to look up, or that cannot be checked, is left out.
      if (const std::optional<WordLookup>& lookup = word_lookup_of(tokenizers[i])) {
        if (lookup->text.empty() || !lookup->check) continue;
        check = lookup->check;
        arms[i].match_text = lookup->text;
        arms[i].checked = true;
      }
    }
    // The statement's shared MATCH text is the chunk arm's.
    if (!arms[i].match_text && chunk_checked) arms[i].match_text = match_text;
    out->arms.push_back(std::move(arms[i]));
    out->checks.push_back(check);
  }
  return out;
}

}  // namespace search_text

namespace {

using query::fts_statement::ArmRange;
using query::fts_statement::BranchStatement;
using query::fts_statement::ScanOrder;

// The first number of matches each arm of an unfiltered branch is asked for: the limit and a
// little slack for matches that the joins drop, so that one round usually suffices.
uint64_t first_k(uint64_t limit) {
  return limit + limit / 4 + 4;
}

// What ranking one match inside FTS5 costs, against joining it to its node and filtering it (the
// work the full statement does for every match): bm25 and a place in the top-K sort, measured at
// a quarter (a rare word) to two fifths (a word in every chunk) of the join.
constexpr double kRankCost = 0.3;

// What scoring a match that passes costs, against the join: the scan scores the passing matches
// it joins, ranking has scored every match already.
constexpr double kScoreCost = 0.4;

// How much cheaper ranking must look than the scan before a filtered branch ranks: a round that
// falls short costs another (K is already twice what the share that passed says).
constexpr double kRankMargin = 1.1;

// A filtered branch ranks inside FTS5 only when the sample saw at least this many matches pass:
// fewer say too little about the share that passes to choose K from.
constexpr uint64_t kMinSampledPasses = 4;

// A filtered branch samples an arm's first matches by rowid: one in kSampleShare of them, at
// least kMinSample and at most max_sample(limit); it counts the matches up to kSampleShare times
// that most, which costs less than joining the sample.
constexpr uint64_t kSampleShare = 8;
constexpr uint64_t kMinSample = 16;
uint64_t max_sample(uint64_t limit) {
  return 2 * limit + 64;
}

// The K of a filtered arm of which `passed` of `seen` matches passed the filters: twice the
// number that should hold `limit` passing ones, and a little more.
uint64_t k_for_pass_rate(uint64_t limit, uint64_t passed, uint64_t seen) {
  const double k = 2.0 * static_cast<double>(limit) * static_cast<double>(seen) /
                   static_cast<double>(std::max<uint64_t>(passed, 1));
  return static_cast<uint64_t>(std::min(k, 1e18)) + 16;
}

// How far down its list of matches one arm got in a round, or in a sample.
struct ArmProgress {
  uint64_t k = 0;
  uint64_t k_cap = UINT64_MAX;  // a larger K costs more than scanning the arm
  uint64_t fetched = 0;
  uint64_t passed = 0;
  double last_score = 0;
  int64_t last_rowid = 0;
  int64_t max_rowid = INT64_MIN;
  bool exhausted() const { return fetched < k; }
};

// What the scan costs per match of an arm, in joins, by the share of its sample that passed.
double scan_cost_per_match(const ArmProgress& sample) {
  return 1 + kScoreCost * static_cast<double>(sample.passed) /
                 static_cast<double>(std::max<uint64_t>(sample.fetched, 1));
}

struct Candidate {
  double score;
  size_t arm;
  int64_t rowid;
  bool residual_kept;
  SearchHit hit;
};

// The full statement's order: score descending, then arm, then FTS rowid.
struct RankOrder {
  bool reverse_rowid_ties;
  bool before(double sa, size_t aa, int64_t ra, double sb, size_t ab, int64_t rb) const {
    if (sa != sb) return sa > sb;
    if (aa != ab) return aa < ab;
    return reverse_rowid_ties ? ra > rb : ra < rb;
  }
  bool operator()(const Candidate& a, const Candidate& b) const {
    return before(a.score, a.arm, a.rowid, b.score, b.arm, b.rowid);
  }
};

// The snippet of one matching chunk row, as the full statement cuts it.
base::SqlResult<std::optional<std::string>> snippet_of_chunk(base::Db& db,
                                                             const std::string& match_text,
                                                             int64_t rowid) {
  TARNEL_ASSIGN_OR_RETURN(
      stmt, db.prepare_cached("SELECT " + std::string(query::fts_statement::kChunkSnippet) +
                              " FROM fts_nodes WHERE fts_nodes MATCH ?1"
                              " AND rowid = ?2"));
  TARNEL_TRY(stmt.bind(match_text, rowid));
  TARNEL_ASSIGN_OR_RETURN(found, stmt.step());
  if (!found) return std::optional<std::string>();
  return stmt.column_opt_text(0);
}

// The snippets of the given matching chunk rows. By default in one pass over the query's matches
// between the lowest and the highest of them: the ranking has walked every match already, so
// this pass costs less than that. The listed rowids are then compared as an expression ("+rowid")
// so that FTS5 walks the range instead of running the query once per listed rowid. `look_up`
// runs it once per listed rowid instead: FTS5 sets the match up again for every rowid, which
// costs about as much as stepping over a few hundred matches (SearchRankingOptions::lookup_cost),
// and pays when the matches between the rows are many more.
base::SqlResult<std::unordered_map<int64_t, std::optional<std::string>>> snippets_of_chunks(
    base::Db& db, const std::string& match_text, const std::vector<int64_t>& rowids, bool look_up) {
  std::string list = "[";
  for (size_t i = 0; i < rowids.size(); ++i) list += (i ? "," : "") + std::to_string(rowids[i]);
  list += "]";
  const std::string select = "SELECT rowid, " + std::string(query::fts_statement::kChunkSnippet) +
                             " FROM fts_nodes WHERE fts_nodes MATCH ?1";
  TARNEL_ASSIGN_OR_RETURN(
      stmt,
      db.prepare_cached(look_up ? select + " AND rowid IN (SELECT value FROM json_each(?2))"
                                : select + " AND rowid BETWEEN ?3 AND ?4"
                                           " AND +rowid IN (SELECT value FROM json_each(?2))"));
  if (look_up) {
    TARNEL_TRY(stmt.bind(match_text, list));
  } else {
    TARNEL_TRY(stmt.bind(match_text, list, *std::min_element(rowids.begin(), rowids.end()),
                         *std::max_element(rowids.begin(), rowids.end())));
  }
  std::unordered_map<int64_t, std::optional<std::string>> out;
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(found, stmt.step());
    if (!found) break;
    out.emplace(stmt.column_int(0), stmt.column_opt_text(1));
  }
  return out;
}

// Steps through the rows of a ranked or scan statement: every row counts in its arm's progress,
// and the rows that pass the fusable filters become candidates.
base::SqlStatus collect_rows(base::Stmt& stmt, query::SearchMatchMode mode,
                             std::vector<ArmProgress>& progress,
                             std::vector<Candidate>& candidates) {
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
    if (!has_row) return {};
    const auto arm = static_cast<size_t>(stmt.column_int(0));
    const int64_t rowid = stmt.column_int(1);
    const double score = stmt.column_double(9);
    ArmProgress& p = progress.at(arm);
    ++p.fetched;
    p.last_score = score;
    p.last_rowid = rowid;
    p.max_rowid = std::max(p.max_rowid, rowid);
    if (stmt.column_int(13) != 1) continue;
    ++p.passed;
    TARNEL_ASSIGN_OR_RETURN(hit, hit_from_row(stmt, 2, mode));
    candidates.push_back({score, arm, rowid, stmt.column_int(14) == 1, std::move(hit)});
  }
}

// The hits of the first `take` candidates, which are in rank order: the rows that the residual
// filters drop left out, the chunk hits given their snippets. `chunk_matches` is what the caller
// knows of the number of chunk matches (0: nothing): when it is far above the number of chunk
// hits, one lookup per hit costs less than walking the matches between them.
base::SqlResult<std::vector<SearchHit>> finish_hits(base::Db& db, const std::string& match_text,
                                                    std::vector<Candidate>& candidates, size_t take,
                                                    uint64_t chunk_matches,
                                                    const SearchRankingOptions& options) {
  take = std::min(take, candidates.size());
  std::vector<int64_t> chunk_rowids;
  for (size_t i = 0; i < take; ++i) {
    if (candidates[i].residual_kept && candidates[i].arm == 0)
      chunk_rowids.push_back(candidates[i].rowid);
  }
  std::unordered_map<int64_t, std::optional<std::string>> snippets;
  if (chunk_rowids.size() > 1) {
    TARNEL_ASSIGN_OR_RETURN(
        cut, snippets_of_chunks(db, match_text, chunk_rowids,
                                chunk_rowids.size() * options.lookup_cost < chunk_matches));
    snippets = std::move(cut);
  }
  std::vector<SearchHit> hits;
  for (size_t i = 0; i < take; ++i) {
    if (!candidates[i].residual_kept) continue;
    if (candidates[i].arm == 0) {
      if (auto it = snippets.find(candidates[i].rowid); it != snippets.end()) {
        candidates[i].hit.snippet = std::move(it->second);
      } else {
        TARNEL_ASSIGN_OR_RETURN(snippet, snippet_of_chunk(db, match_text, candidates[i].rowid));
        candidates[i].hit.snippet = std::move(snippet);
      }
    }
    hits.push_back(std::move(candidates[i].hit));
  }
  return hits;
}

// What every way of running a branch reads: the connection, the search, its rendered match
// text, its property arms with their score expressions, the ranking options and the match mode.
struct Branch {
  base::Db& db;
  const query::CompiledSearch& search;
  const std::string& match_text;
  const std::vector<query::fts_statement::PropertyArm>& arms;
  const std::vector<std::string>& scores;
  const SearchRankingOptions& options;
  query::SearchMatchMode mode;
  // The row check of each arm that has one (BranchStatement::check_slots), by arm number.
  const std::vector<const RowCheck*>& checks;

  size_t n_arms() const { return arms.size() + 1; }
  bool chunk_checked() const { return checks.front() != nullptr; }
  // Whether every arm fits in one statement (the full statement needs that).
  bool one_statement() const { return n_arms() <= per_statement(); }
  // The arms of each statement a branch runs: all of them, in batches of at most
  // per_statement(), whose rows are merged.
  std::vector<ArmRange> ranges() const {
    std::vector<ArmRange> out;
    for (size_t a = 0; a < n_arms(); a += per_statement())
      out.push_back({a, std::min(n_arms(), a + per_statement())});
    return out;
  }

 private:
  size_t per_statement() const {
    return std::clamp<size_t>(options.arms_per_statement, 1,
                              query::fts_statement::kMaxArmsPerStatement);
  }
};

// Prepares `statement` and binds its values and its arms' row checks.
base::SqlResult<base::Stmt> prepare_bound(base::Db& db, const BranchStatement& statement,
                                          const std::vector<const RowCheck*>& checks) {
  TARNEL_ASSIGN_OR_RETURN(stmt, db.prepare_cached(statement.sql));
  TARNEL_TRY(query::bind_values(stmt, statement.binds));
  for (const auto& [slot, arm] : statement.check_slots)
    TARNEL_TRY(bind_row_check(stmt, static_cast<int>(slot) + 1, *checks.at(arm)));
  return stmt;
}

// Prepares `statement`, binds it and collects its rows (collect_rows).
base::SqlStatus run_collecting(const Branch& branch, const BranchStatement& statement,
                               std::vector<ArmProgress>& progress,
                               std::vector<Candidate>& candidates) {
  TARNEL_ASSIGN_OR_RETURN(stmt, prepare_bound(branch.db, statement, branch.checks));
  return collect_rows(stmt, branch.mode, progress, candidates);
}

// Ranks inside the FTS tables first, each arm asked for its best `progress[a].k` matches, and
// grows K until the first `limit` rows of the full statement are known: a row missing from a
// round lies below its arm's last fetched match, so every fetched row that ranks no lower than
// the earliest such boundary is exactly placed. An unfiltered branch grows K fourfold; a filtered
// one to what the share of passing matches in the round says the limit needs. Gives nullopt when
// `rounds` rounds were not enough (`progress` then holds what the last round saw), or when an
// arm's next K would pass its `k_cap`. `chunk_matches` as for finish_hits.
base::SqlResult<std::optional<std::vector<SearchHit>>> run_ranked(
    const Branch& branch, std::vector<ArmProgress>& progress, bool filtered, int rounds,
    uint64_t chunk_matches) {
  const auto& [db, search, match_text, arms, scores, options, mode, checks] = branch;
  const std::vector<ArmRange> ranges = branch.ranges();
  std::vector<BranchStatement> statements;
  for (const ArmRange& range : ranges) {
    statements.push_back(query::fts_statement::build_ranked_statement(
        search, match_text, arms, scores, options.reverse_rowid_ties, range,
        branch.chunk_checked()));
  }
  const uint64_t limit = search.limit;
  const RankOrder order{options.reverse_rowid_ties};

  for (int round = 0; round < rounds; ++round) {
    for (ArmProgress& p : progress) {
      p.fetched = 0;
      p.passed = 0;
    }
    std::vector<Candidate> candidates;
    for (size_t b = 0; b < statements.size(); ++b) {
      BranchStatement& statement = statements[b];
      for (size_t i = 0; i < statement.limit_slots.size(); ++i) {
        statement.binds[statement.limit_slots[i]] =
            BindValue::integer(base::saturating_i64(progress[ranges[b].begin + i].k));
      }
      TARNEL_TRY(run_collecting(branch, statement, progress, candidates));
    }
    std::stable_sort(candidates.begin(), candidates.end(), order);

    // The earliest boundary among the arms that have more matches than they returned.
    const ArmProgress* bound = nullptr;
    size_t bound_arm = 0;
    for (size_t a = 0; a < progress.size(); ++a) {
      const ArmProgress& p = progress[a];
      if (p.exhausted()) continue;
      if (!bound || order.before(p.last_score, a, p.last_rowid, bound->last_score, bound_arm,
                                 bound->last_rowid)) {
        bound = &p;
        bound_arm = a;
      }
    }
    size_t placed = candidates.size();
    if (bound) {
      placed = 0;
      while (placed < candidates.size() &&
             !order.before(bound->last_score, bound_arm, bound->last_rowid,
                           candidates[placed].score, candidates[placed].arm,
                           candidates[placed].rowid)) {
        ++placed;
      }
    }
    if (!bound || placed >= limit) {
      TARNEL_ASSIGN_OR_RETURN(
          hits, finish_hits(db, match_text, candidates, limit, chunk_matches, options));
      return std::optional<std::vector<SearchHit>>(std::move(hits));
    }
    if (round + 1 == rounds) break;
    for (ArmProgress& p : progress) {
      if (p.exhausted()) continue;
      const uint64_t next =
          filtered ? std::max(2 * p.k, k_for_pass_rate(limit, p.passed, p.fetched)) : 4 * p.k;
      if (next > p.k_cap) return std::optional<std::vector<SearchHit>>();
      p.k = next;
    }
  }
  return std::optional<std::vector<SearchHit>>();
}

// Runs the scan statements of `order` over every arm, with each arm's lower rowid bound and N,
// collecting their rows.
base::SqlStatus scan_arms(const Branch& branch, ScanOrder order,
                          const std::vector<std::pair<int64_t, uint64_t>>& bound_and_n,
                          std::vector<ArmProgress>& progress, std::vector<Candidate>& candidates) {
  for (const ArmRange& range : branch.ranges()) {
    BranchStatement statement = query::fts_statement::build_scan_statement(
        branch.search, branch.match_text, branch.arms, branch.scores, order,
        branch.options.reverse_rowid_ties, range, branch.chunk_checked());
    for (size_t i = 0; i < statement.limit_slots.size(); ++i) {
      const auto& [bound, n] = bound_and_n[range.begin + i];
      statement.binds[statement.bound_slots[i]] = BindValue::integer(bound);
      statement.binds[statement.limit_slots[i]] = BindValue::integer(base::saturating_i64(n));
    }
    TARNEL_TRY(run_collecting(branch, statement, progress, candidates));
  }
  return {};
}

// The scan way, and the full statement's stand-in over more arms than one statement holds: each
// arm's best `limit` passing matches above its rowid bound (INT64_MAX: none), joined and
// filtered, merged with the `candidates` found at or below the bounds; their first `limit` as
// hits. `chunk_matches` as for finish_hits.
base::SqlResult<std::vector<SearchHit>> scan_best(const Branch& branch,
                                                  const std::vector<int64_t>& bounds,
                                                  std::vector<Candidate>& candidates,
                                                  uint64_t chunk_matches) {
  const uint64_t limit = branch.search.limit;
  std::vector<ArmProgress> scanned(branch.n_arms());
  if (std::any_of(bounds.begin(), bounds.end(), [](int64_t b) { return b != INT64_MAX; })) {
    std::vector<std::pair<int64_t, uint64_t>> bound_and_n;
    for (int64_t bound : bounds) bound_and_n.emplace_back(bound, limit);
    TARNEL_TRY(scan_arms(branch, ScanOrder::Score, bound_and_n, scanned, candidates));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   RankOrder{branch.options.reverse_rowid_ties});
  return finish_hits(branch.db, branch.match_text, candidates, limit,
                     std::max(chunk_matches, scanned[0].fetched), branch.options);
}

// Counts each arm's matches up to its entry of `caps`, which it replaces with the count.
base::SqlStatus count_matches(const Branch& branch, std::vector<uint64_t>& caps) {
  for (const ArmRange& range : branch.ranges()) {
    BranchStatement count =
        query::fts_statement::build_count_statement(branch.match_text, branch.arms, range);
    for (size_t i = 0; i < count.limit_slots.size(); ++i) {
      count.binds[count.limit_slots[i]] =
          BindValue::integer(base::saturating_i64(caps[range.begin + i]));
    }
    TARNEL_ASSIGN_OR_RETURN(stmt, branch.db.prepare_cached(count.sql));
    TARNEL_TRY(query::bind_values(stmt, count.binds));
    TARNEL_ASSIGN_OR_RETURN(found, stmt.step());
    for (size_t i = 0; i < count.limit_slots.size(); ++i) {
      caps[range.begin + i] =
          found ? static_cast<uint64_t>(std::max<int64_t>(stmt.column_int(static_cast<int>(i)), 0))
                : 0;
    }
  }
  return {};
}

// A branch filtered by its root kind alone, which mostly keeps every match: it ranks at once, as
// an unfiltered branch does, with room for the matches of other kinds. A round that falls short
// tells the share that passes; the matches, counted as far as the choice needs, tell whether
// another round costs less than scanning them all joined and filtered.
base::SqlResult<std::vector<SearchHit>> run_root_kind(const Branch& branch) {
  const auto& [db, search, match_text, arms, scores, options, mode, checks] = branch;
  const uint64_t limit = search.limit;
  const size_t n_arms = arms.size() + 1;
  std::vector<ArmProgress> progress(n_arms);
  for (ArmProgress& p : progress) p.k = 2 * limit + 16;
  TARNEL_ASSIGN_OR_RETURN(first, run_ranked(branch, progress, /*filtered=*/true, 1, 0));
  if (first) return std::move(*first);

  // Another round wins by the margin once an arm has more than margin * K / (q - kRankCost)
  // matches (q as in scan_cost_per_match): count that far.
  std::vector<uint64_t> matches(n_arms, 0);
  for (size_t a = 0; a < n_arms; ++a) {
    ArmProgress& p = progress[a];
    if (p.exhausted()) continue;
    p.k = std::max(2 * p.k, k_for_pass_rate(limit, p.passed, p.fetched));
    const double needed =
        kRankMargin * static_cast<double>(p.k) / (scan_cost_per_match(p) - kRankCost);
    matches[a] = static_cast<uint64_t>(std::min(needed, 1e18)) + 1;
  }
  TARNEL_TRY(count_matches(branch, matches));
  bool rank = options.max_rounds > 1;
  for (size_t a = 0; a < n_arms; ++a) {
    ArmProgress& p = progress[a];
    if (p.exhausted()) continue;
    const double m = static_cast<double>(matches[a]);
    const double cap = m * (scan_cost_per_match(p) - kRankCost);
    p.k_cap = cap > 0 ? static_cast<uint64_t>(cap) : 0;
    if (kRankMargin * static_cast<double>(p.k) >= cap) rank = false;
  }
  if (rank) {
    TARNEL_ASSIGN_OR_RETURN(ranked,
                            run_ranked(branch, progress,
                                       /*filtered=*/true, options.max_rounds - 1, matches[0]));
    if (ranked) return std::move(*ranked);
  }
  std::vector<Candidate> none;
  return scan_best(branch, std::vector<int64_t>(n_arms, INT64_MIN), none, matches[0]);
}

// A branch with a root kind or fusable filters, whose matches may mostly fail them. It counts each
// arm's matches (without scoring or joining them, which costs little beside either) and samples
// its first matches by rowid, joined and filtered: an eighth of the matches, within bounds set by
// the limit, so that the sample costs little however many or few there are. An arm the sample
// covers whole is answered by it. Otherwise, from the share that passed and the number of
// matches, it takes the cheaper of two ways: ranking inside FTS5 with K set at once to what the
// limit needs, or scanning the rest of the matches above the sample, joined and filtered, keeping
// the best `limit` that pass (what the full statement does, without its snippets). A ranked round
// that falls short grows K from what it saw, and gives way to the scan as soon as the next round
// would cost more than the scan. The sample's passing rows and the scan's are every passing match
// that can rank in the first `limit`, so either way the result is exact.
base::SqlResult<std::vector<SearchHit>> run_filtered(const Branch& branch) {
  const auto& [db, search, match_text, arms, scores, options, mode, checks] = branch;
  const uint64_t limit = search.limit;
  const size_t n_arms = arms.size() + 1;

  std::vector<ArmProgress> sampled(n_arms);
  std::vector<Candidate> candidates;
  if (limit > options.max_ranked_limit) {
    // Too many hits wanted for a sample to be small, or for ranking inside FTS5: scan it all.
    return scan_best(branch, std::vector<int64_t>(n_arms, INT64_MIN), candidates, 0);
  }

  if (options.filtered_way == FilteredWay::ByCost &&
      std::none_of(search.fusable_filters.begin(), search.fusable_filters.end(),
                   [](const Predicate& p) { return query::fusion::is_fusable(p); })) {
    return run_root_kind(branch);
  }

  // The number of matches of each arm: exact below the cap, at least the cap at it. The cap also
  // reaches far enough to tell whether the snippets of a few hits are better looked up one by one.
  const uint64_t most_sampled = options.sample_rows ? options.sample_rows : max_sample(limit);
  const uint64_t count_cap = std::max(kSampleShare * most_sampled, 16 * options.lookup_cost);
  std::vector<uint64_t> matches(n_arms, count_cap);
  std::vector<bool> counted(n_arms, false);
  if (options.filtered_way == FilteredWay::ByCost) {
    TARNEL_TRY(count_matches(branch, matches));
    for (size_t a = 0; a < n_arms; ++a) counted[a] = matches[a] < count_cap;
  }

  // The sample: an arm whose matches it holds all is marked exhausted (fetched < k).
  std::vector<std::pair<int64_t, uint64_t>> sample_sizes;
  for (size_t a = 0; a < n_arms; ++a) {
    uint64_t n = most_sampled;
    if (counted[a] && !options.sample_rows)
      n = std::clamp<uint64_t>(matches[a] / kSampleShare, kMinSample, most_sampled);
    if (counted[a] && matches[a] <= n) n = matches[a] + 1;
    sampled[a].k = n;
    sample_sizes.emplace_back(INT64_MIN, n);
  }
  TARNEL_TRY(scan_arms(branch, ScanOrder::Rowid, sample_sizes, sampled, candidates));
  const bool covered = std::none_of(sampled.begin(), sampled.end(),
                                    [](const ArmProgress& p) { return !p.exhausted(); });

  // The first round's K of each arm, and the K beyond which a round costs more than the scan.
  std::vector<ArmProgress> progress(n_arms);
  bool rank = false;
  if (!covered && options.filtered_way != FilteredWay::Scan) {
    for (size_t a = 0; a < n_arms; ++a) {
      const ArmProgress& s = sampled[a];
      progress[a].k = s.exhausted() ? s.fetched + 1 : k_for_pass_rate(limit, s.passed, s.fetched);
    }
    if (options.filtered_way == FilteredWay::ByCost) {
      // Ranking wins by the margin below once an arm has more than (margin * K + sample * q) /
      // (q - margin * kRankCost) matches (q as below): count further the arms whose count stopped
      // short of that.
      std::vector<uint64_t> recount(n_arms, 0);
      bool again = false;
      for (size_t a = 0; a < n_arms; ++a) {
        if (sampled[a].exhausted() || counted[a] || sampled[a].passed < kMinSampledPasses) continue;
        const double q = scan_cost_per_match(sampled[a]);
        const double needed =
            (kRankMargin * static_cast<double>(progress[a].k) + q * sampled[a].fetched) /
            (q - kRankMargin * kRankCost);
        if (needed > static_cast<double>(matches[a])) {
          recount[a] = static_cast<uint64_t>(std::min(needed, 1e18)) + 1;
          again = true;
        }
      }
      if (again) {
        TARNEL_TRY(count_matches(branch, recount));
        for (size_t a = 0; a < n_arms; ++a) matches[a] = std::max(matches[a], recount[a]);
      }
    }
    // The costs in joins of one match: ranking scores every match of an arm and joins K of them;
    // the scan joins the matches above the sample and scores those that pass. A count that
    // stopped at its cap gives a lower bound, which only makes ranking look dearer than it is.
    double rank_cost = 0;
    double scan_cost = 0;
    rank = true;
    for (size_t a = 0; a < n_arms; ++a) {
      const ArmProgress& s = sampled[a];
      if (s.exhausted()) continue;
      if (s.passed < kMinSampledPasses) rank = false;
      const double m = static_cast<double>(std::max(matches[a], s.fetched));
      const double rest = (m - static_cast<double>(s.fetched)) * scan_cost_per_match(s);
      rank_cost += kRankCost * m + static_cast<double>(progress[a].k);
      scan_cost += rest;
      const double cap = rest - kRankCost * m;
      progress[a].k_cap = cap > 0 ? static_cast<uint64_t>(cap) : 0;
    }
    if (options.filtered_way == FilteredWay::Ranked) {
      rank = true;
      for (ArmProgress& p : progress) p.k_cap = UINT64_MAX;
    } else {
      // A round that falls short costs another ranking: rank only when it is clearly cheaper.
      rank = rank && kRankMargin * rank_cost < scan_cost;
    }
  }
  const uint64_t chunk_matches = std::max(matches[0], sampled[0].fetched);
  if (rank) {
    TARNEL_ASSIGN_OR_RETURN(ranked,
                            run_ranked(branch, progress,
                                       /*filtered=*/true, options.max_rounds, chunk_matches));
    if (ranked) return std::move(*ranked);
  }
  // The sample's passing rows and the scan above them, which an arm the sample holds whole skips.
  std::vector<int64_t> bounds;
  for (const ArmProgress& s : sampled) bounds.push_back(s.exhausted() ? INT64_MAX : s.max_rowid);
  return scan_best(branch, bounds, candidates, chunk_matches);
}

base::SqlResult<std::vector<SearchHit>> run_full(
    base::Db& db, const query::fts_statement::BranchStatement& statement,
    query::SearchMatchMode mode, const std::vector<const RowCheck*>& checks) {
  TARNEL_ASSIGN_OR_RETURN(stmt, prepare_bound(db, statement, checks));
  std::vector<SearchHit> hits;
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
    if (!has_row) break;
    TARNEL_ASSIGN_OR_RETURN(hit, hit_from_row(stmt, 0, mode));
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace

EngineResult<std::vector<SearchHit>> run_search_branch(ExecutionCoordinator& coordinator,
                                                       const query::CompiledSearch& search,
                                                       query::SearchMatchMode mode) {
  using K = query::TextQuery::Kind;
  if (search.text_query.kind == K::Empty || search.text_query.kind == K::Not)
    return std::vector<SearchHit>{};

  // What the indexes look up and check is read from the query without its repeats, as its MATCH
  // text is (search_tokens counts the same lookups).
  const query::TextQuery unrepeated = query::text_query::without_repeats(search.text_query);
  const std::string match_text = query::text_query::render_search_match_keeping_repeats(unrepeated);

  TelemetryCounters& telemetry = *coordinator.telemetry();
  TARNEL_ASSIGN_OR_RETURN(conn, coordinator.lock_connection_counting_failure());
  base::Db& db = conn.db();
  auto failed = [&](base::SqliteError e) {
    telemetry.add_errors();
    return base::err(EngineError::sqlite(std::move(e)));
  };

  // The trigram tokenizer indexes three-character windows of any characters, so a query with at
  // most two letters and digits and no term or phrase of three characters (`-rf` and `C++` have
  // one window each) can never match; skip the statement instead of scanning for nothing. What
  // counts is the tokenizer the kind's table has now, not the profile.
  if (!search.root_kind.empty() && search_text::count_alphanumeric(match_text) <= 2 &&
      !substring_check::findable(search.text_query)) {
    TARNEL_ASSIGN_OR_RETURN(
        tokenizer, kind_index_tokenizer(db, coordinator.memo<FtsTableMemo>(), search.root_kind));
    if (tokenizer &&
        TokenizerStrategy::from_str(*tokenizer).kind == TokenizerStrategy::Kind::SubstringTrigram)
      return std::vector<SearchHit>{};
  }

  // Everything the branch runs sees one snapshot: the lending's read transaction.
  TARNEL_ASSIGN_OR_RETURN(
      chosen, search_text::choose_property_arms(db, coordinator.memo<FtsTableMemo>(), search));
  std::vector<search_text::PropertyArm> arms = std::move(chosen);

  TARNEL_ASSIGN_OR_RETURN(
      checked, search_text::check_arms(db, coordinator.memo<FtsTableMemo>(), unrepeated, match_text,
                                       std::move(arms)));
  arms = std::move(checked->arms);
  const std::vector<const RowCheck*>& checks = checked->checks;
  const std::string& chunk_match = checked->chunk_match;
  std::vector<std::string> scores;
  scores.reserve(arms.size());
  for (const auto& arm : arms) {
    std::optional<fts_extract::PropertyFtsSchema> schema = read_property_schema(db, arm.kind);
    scores.push_back(search_text::property_score_expression(arm, schema ? &*schema : nullptr));
  }

  const query::CompiledSearch& run = search;
  const SearchRankingOptions& options = search_ranking(coordinator);
  std::optional<std::vector<SearchHit>> hits;
  const bool filtered =
      !run.root_kind.empty() ||
      std::any_of(run.fusable_filters.begin(), run.fusable_filters.end(),
                  [](const Predicate& p) { return query::fusion::is_fusable(p); });
  const Branch branch{db, run, chunk_match, arms, scores, options, mode, checks};
  if (options.ranked && run.limit > 0 && filtered) {
    auto found = run_filtered(branch);
    if (!found.ok()) return failed(std::move(found).error());
    hits = std::move(found).value();
  } else if (options.ranked && run.limit > 0 && run.limit <= options.max_ranked_limit) {
    std::vector<ArmProgress> progress(arms.size() + 1);
    for (ArmProgress& p : progress) p.k = first_k(run.limit);
    auto ranked = run_ranked(branch, progress,
                             /*filtered=*/false, options.max_rounds, /*chunk_matches=*/0);
    if (!ranked.ok()) return failed(std::move(ranked).error());
    hits = std::move(ranked).value();
  }
  if (!hits) {
    std::vector<Candidate> none;
    auto full = branch.one_statement()
                    ? run_full(db,
                               query::fts_statement::build_branch_statement(
                                   run, chunk_match, arms, scores, branch.chunk_checked()),
                               mode, checks)
                    : scan_best(branch, std::vector<int64_t>(branch.n_arms(), INT64_MIN), none, 0);
    if (!full.ok()) return failed(std::move(full).error());
    hits = std::move(full).value();
  }
  telemetry.add_queries();
  return std::move(*hits);
}

}  // namespace tarnel::engine

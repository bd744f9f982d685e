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
#include "query/bind_values.h"
#include "query/fts_statement.h"
#include "query/text_query.h"
#include "schema/names.h"

namespace tarnel::engine {

namespace {

using query::BindValue;
using query::Predicate;
using query::SearchHit;

// The database's schema version in the current read transaction.
EngineResult<int64_t> schema_version(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(stmt, db.prepare_cached("PRAGMA schema_version"));
  TARNEL_ASSIGN_OR_RETURN(found, stmt.step());
  return found ? stmt.column_int(0) : int64_t{0};
}

// Whether the table exists and its text columns, remembered in `memo`.
EngineResult<FtsTableInfo> table_info(base::Db& db, FtsTableMemo& memo, int64_t version,
                                      const std::string& table) {
  if (std::optional<FtsTableInfo> known = memo.table_info(version, table)) return *known;
  FtsTableInfo info;
  TARNEL_ASSIGN_OR_RETURN(found, db.has_table(table));
  info.exists = found;
  if (found) {
    TARNEL_ASSIGN_OR_RETURN(columns, projection::fts_table_text_columns(db, table));
    info.columns = std::move(columns);
  }
  memo.remember_table_info(version, table, info);
  return info;
}

// The kind's stored property schema, or nullopt when it cannot be read or there is none: the arm
// is then scored as a single-column table, which is what a kind without a schema has.
std::optional<fts_extract::PropertyFtsSchema> read_property_schema(base::Db& db,
                                                                   const std::string& kind) {
  auto stmt = db.prepare_cached(
      "SELECT property_paths_json, separator FROM fts_property_schemas WHERE kind = ?1");
  if (!stmt.ok() || !stmt->bind_text(1, kind).ok()) return std::nullopt;
  auto row = stmt->step();
  if (!row.ok() || !row.value()) return std::nullopt;
  return fts_extract::parse_property_schema_json(stmt->column_text(0), stmt->column_text(1));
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
  TARNEL_ASSIGN_OR_RETURN(version, schema_version(db));
  std::vector<PropertyArm> arms;
  auto add_if_present = [&](const std::string& kind) -> EngineStatus {
    std::string table = memo.table_name(kind);
    TARNEL_ASSIGN_OR_RETURN(info, table_info(db, memo, version, table));
    if (info.exists) arms.push_back({kind, std::move(table), std::move(info.columns)});
    return {};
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
  std::vector<std::string> kinds;
  {
    TARNEL_ASSIGN_OR_RETURN(list, db.prepare_cached("SELECT kind FROM fts_property_schemas"));
    while (true) {
      TARNEL_ASSIGN_OR_RETURN(has_row, list.step());
      if (!has_row) break;
      kinds.push_back(list.column_text(0));
    }
  }
  for (const std::string& kind : kinds) TARNEL_TRY(add_if_present(kind));
  return arms;
}

}  // namespace search_text

namespace {

// The first number of matches each arm is asked for: the limit and a little slack for matches
// that the joins drop, so that one round usually suffices. When a kind or another filter can drop
// many matches, four times the limit: a second round runs the whole ranking again, which costs
// more than joining a few more rows in the first.
uint64_t first_k(uint64_t limit, bool filtered) {
  if (filtered) return 4 * limit + 4;  // the limit is at most max_ranked_limit here
  return limit + limit / 4 + 4;
}

// How far down its list of matches one arm got in a round.
struct ArmProgress {
  uint64_t k = 0;
  uint64_t fetched = 0;
  double last_score = 0;
  int64_t last_rowid = 0;
  bool exhausted() const { return fetched < k; }
};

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

// The snippets of the given matching chunk rows, cut in one pass over the query's matches between
// the lowest and the highest of them. The ranking has walked every match already, so this pass
// costs less than that; a query per hit would set the match up again and walk the same lists up
// to its row each time. The listed rowids are compared as an expression ("+rowid") so that FTS5
// walks the range instead of running the query once per listed rowid.
base::SqlResult<std::unordered_map<int64_t, std::optional<std::string>>> snippets_of_chunks(
    base::Db& db, const std::string& match_text, const std::vector<int64_t>& rowids) {
  std::string list = "[";
  for (size_t i = 0; i < rowids.size(); ++i) list += (i ? "," : "") + std::to_string(rowids[i]);
  list += "]";
  TARNEL_ASSIGN_OR_RETURN(
      stmt, db.prepare_cached("SELECT rowid, " + std::string(query::fts_statement::kChunkSnippet) +
                              " FROM fts_nodes WHERE fts_nodes MATCH ?1"
                              " AND rowid BETWEEN ?3 AND ?4"
                              " AND +rowid IN (SELECT value FROM json_each(?2))"));
  TARNEL_TRY(stmt.bind(match_text, list, *std::min_element(rowids.begin(), rowids.end()),
                       *std::max_element(rowids.begin(), rowids.end())));
  std::unordered_map<int64_t, std::optional<std::string>> out;
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(found, stmt.step());
    if (!found) break;
    out.emplace(stmt.column_int(0), stmt.column_opt_text(1));
  }
  return out;
}

// Ranks inside the FTS tables first and grows K until the first `limit` rows of the full
// statement are known: a row missing from a round lies below its arm's last fetched match, so
// every fetched row that ranks no lower than the earliest such boundary is exactly placed.
// Gives nullopt when `max_rounds` rounds were not enough.
base::SqlResult<std::optional<std::vector<SearchHit>>> run_ranked(
    base::Db& db, const query::CompiledSearch& search, const std::string& match_text,
    const std::vector<query::fts_statement::PropertyArm>& arms,
    const std::vector<std::string>& scores, const SearchRankingOptions& options,
    query::SearchMatchMode mode) {
  query::fts_statement::BranchStatement statement = query::fts_statement::build_ranked_statement(
      search, match_text, arms, scores, options.reverse_rowid_ties);
  const size_t k_first = statement.binds.size() - (arms.size() + 1);
  const uint64_t limit = search.limit;
  const RankOrder order{options.reverse_rowid_ties};
  std::vector<ArmProgress> progress(arms.size() + 1);
  const bool filtered = !search.root_kind.empty() || !search.fusable_filters.empty();
  for (ArmProgress& p : progress) p.k = first_k(limit, filtered);

  for (int round = 0; round < options.max_rounds; ++round) {
    for (size_t a = 0; a < progress.size(); ++a) {
      progress[a].fetched = 0;
      statement.binds[k_first + a] = BindValue::integer(base::saturating_i64(progress[a].k));
    }
    std::vector<Candidate> candidates;
    {
      TARNEL_ASSIGN_OR_RETURN(stmt, db.prepare_cached(statement.sql));
      TARNEL_TRY(query::bind_values(stmt, statement.binds));
      while (true) {
        TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
        if (!has_row) break;
        const auto arm = static_cast<size_t>(stmt.column_int(0));
        const int64_t rowid = stmt.column_int(1);
        const double score = stmt.column_double(9);
        ArmProgress& p = progress.at(arm);
        ++p.fetched;
        p.last_score = score;
        p.last_rowid = rowid;
        if (stmt.column_int(13) != 1) continue;
        TARNEL_ASSIGN_OR_RETURN(hit, hit_from_row(stmt, 2, mode));
        candidates.push_back({score, arm, rowid, stmt.column_int(14) == 1, std::move(hit)});
      }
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
      const size_t take = std::min<uint64_t>(limit, placed);
      std::vector<int64_t> chunk_rowids;
      for (size_t i = 0; i < take; ++i) {
        if (candidates[i].residual_kept && candidates[i].arm == 0)
          chunk_rowids.push_back(candidates[i].rowid);
      }
      std::unordered_map<int64_t, std::optional<std::string>> snippets;
      if (chunk_rowids.size() > 1) {
        TARNEL_ASSIGN_OR_RETURN(cut, snippets_of_chunks(db, match_text, chunk_rowids));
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
      return std::optional<std::vector<SearchHit>>(std::move(hits));
    }
    for (ArmProgress& p : progress) {
      if (!p.exhausted()) p.k *= 4;
    }
  }
  return std::optional<std::vector<SearchHit>>();
}

base::SqlResult<std::vector<SearchHit>> run_full(
    base::Db& db, const query::fts_statement::BranchStatement& statement,
    query::SearchMatchMode mode) {
  TARNEL_ASSIGN_OR_RETURN(stmt, db.prepare_cached(statement.sql));
  TARNEL_TRY(query::bind_values(stmt, statement.binds));
  std::vector<SearchHit> hits;
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
    if (!has_row) break;
    TARNEL_ASSIGN_OR_RETURN(hit, hit_from_row(stmt, 0, mode));
    hits.push_back(std::move(hit));
  }
  return hits;
}

// One read transaction around everything a branch runs, so that all its statements see one
// snapshot of the database. Ended by `commit`, or rolled back when left early.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(base::Db& db) : db_(db) {}
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot() {
    if (open_) (void)db_.exec("ROLLBACK");
  }
  base::SqlStatus begin() {
    TARNEL_TRY(db_.exec("BEGIN"));
    open_ = true;
    return {};
  }
  base::SqlStatus commit() {
    open_ = false;
    return db_.exec("COMMIT");
  }

 private:
  base::Db& db_;
  bool open_ = false;
};

}  // namespace

EngineResult<std::vector<SearchHit>> run_search_branch(ExecutionCoordinator& coordinator,
                                                       const query::CompiledSearch& search,
                                                       query::SearchMatchMode mode) {
  using K = query::TextQuery::Kind;
  if (search.text_query.kind == K::Empty || search.text_query.kind == K::Not)
    return std::vector<SearchHit>{};

  const std::string match_text = query::text_query::render_search_match_fts5(search.text_query);

  // The trigram tokenizer indexes three-character windows, so a query with fewer than three
  // alphanumeric characters can never match; skip the statement instead of scanning for nothing.
  const auto& strategies = coordinator.fts_tokenizer_strategies();
  if (auto it = strategies.find(search.root_kind);
      it != strategies.end() && it->second.kind == TokenizerStrategy::Kind::SubstringTrigram &&
      search_text::count_alphanumeric(match_text) <= 2) {
    return std::vector<SearchHit>{};
  }

  TelemetryCounters& telemetry = *coordinator.telemetry();
  TARNEL_ASSIGN_OR_RETURN(conn, coordinator.lock_connection_counting_failure());
  base::Db& db = conn.db();
  auto failed = [&](base::SqliteError e) {
    telemetry.add_errors();
    return base::err(EngineError::sqlite(std::move(e)));
  };

  ReadSnapshot snapshot(db);
  if (auto begun = snapshot.begin(); !begun.ok()) return failed(std::move(begun).error());
  TARNEL_ASSIGN_OR_RETURN(
      arms, search_text::choose_property_arms(db, coordinator.memo<FtsTableMemo>(), search));
  std::vector<std::string> scores;
  scores.reserve(arms.size());
  for (const auto& arm : arms) {
    std::optional<fts_extract::PropertyFtsSchema> schema = read_property_schema(db, arm.kind);
    scores.push_back(search_text::property_score_expression(arm, schema ? &*schema : nullptr));
  }

  const SearchRankingOptions& options = coordinator.search_ranking();
  std::optional<std::vector<SearchHit>> hits;
  if (options.ranked && search.limit > 0 && search.limit <= options.max_ranked_limit) {
    auto ranked = run_ranked(db, search, match_text, arms, scores, options, mode);
    if (!ranked.ok()) return failed(std::move(ranked).error());
    hits = std::move(ranked).value();
  }
  if (!hits) {
    auto full = run_full(
        db, query::fts_statement::build_branch_statement(search, match_text, arms, scores), mode);
    if (!full.ok()) return failed(std::move(full).error());
    hits = std::move(full).value();
  }
  if (auto committed = snapshot.commit(); !committed.ok())
    return failed(std::move(committed).error());
  telemetry.add_queries();
  return std::move(*hits);
}

}  // namespace tarnel::engine

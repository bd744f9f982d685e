/*
 * Builds and runs the SQL for one text search branch over SQLite FTS5: the chunk index fts_nodes
 * plus one property index per node kind, each an arm of a UNION ALL. Each arm's score is its
 * negated bm25 value, and each arm is joined to the live node rows, those whose superseded_at is
 * NULL. run_search_branch opens one read transaction and picks the property arms and their score
 * expressions. It then tries the ranked path, which uses per-arm top-K lists whose K grows until
 * the first `limit` rows are certain, and falls back to the single full statement when ranking is
 * off, the limit is out of range or the rounds run out. Both statements share their bind layout
 * through common_parts, so the match text is always ?1, and both order equal scores by arm and
 * then by FTS rowid. count_alphanumeric and the code-point ranges at the end let the caller skip
 * trigram queries that are too short to match.
 */
#include "engine/search/search_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "engine/read/sql_io.h"
#include "query/filter_sql.h"
#include "query/fusion.h"
#include "query/text_query.h"

namespace tarnel::engine {

namespace {

using query::BindValue;
using query::Predicate;
using query::SearchHit;

// Declared ahead because count_alphanumeric uses it while its range table sits at the end of the
// file.
bool is_alnum_above_ascii(uint32_t cp);

// The number of the parameter that the next pushed bind will take.
std::string push_text(std::vector<BindValue>& binds, std::string value) {
  // SQLite numbers parameters from ?1, so after the push the vector's size is the new value's
  // number: with two binds already held this pushes the third and returns "?3".
  binds.push_back(BindValue::text(std::move(value)));
  return "?" + std::to_string(binds.size());
}

// Same numbering as push_text, for an integer value.
std::string push_int(std::vector<BindValue>& binds, int64_t value) {
  binds.push_back(BindValue::integer(value));
  return "?" + std::to_string(binds.size());
}

// The database's schema version in the current read transaction.
EngineResult<int64_t> schema_version(base::Db& db) {
  // Read on the same connection and inside the same transaction as the search, so the version
  // matches the schema the search statements will see.
  TARNEL_ASSIGN_OR_RETURN(stmt, db.prepare_cached("PRAGMA schema_version"));
  TARNEL_ASSIGN_OR_RETURN(found, stmt.step());
  // No row gives 0 rather than an error.
  return found ? stmt.column_int(0) : int64_t{0};
}

// Whether the table exists, remembered in `memo`.
EngineResult<bool> table_exists(base::Db& db, FtsTableMemo& memo, int64_t version,
                                const std::string& table) {
  // Both the lookup and the remembered answer carry the schema version, which ties each cached
  // answer to the schema it was read under.
  if (std::optional<bool> known = memo.exists(version, table)) return *known;
  // A miss asks the database itself; a failure there propagates before anything is remembered.
  TARNEL_ASSIGN_OR_RETURN(found, db.has_table(table));
  memo.remember_exists(version, table, found);
  return found;
}

// The kind's stored property schema, or nullopt when it cannot be read or there is none: the arm
// is then scored as a single-column table, which is what a kind without a schema has.
std::optional<fts_extract::PropertyFtsSchema> read_property_schema(base::Db& db,
                                                                   const std::string& kind) {
  // Every failure below (prepare, bind, step, no row) ends in nullopt instead of an error, so a
  // missing or unreadable schema never fails the search; it only changes the score expression.
  auto stmt = db.prepare_cached(
      "SELECT property_paths_json, separator FROM fts_property_schemas WHERE kind = ?1");
  if (!stmt.ok() || !stmt->bind_text(1, kind).ok()) return std::nullopt;
  auto row = stmt->step();
  if (!row.ok() || !row.value()) return std::nullopt;
  // Column 0 holds the property paths as JSON and column 1 the separator; whatever
  // parse_property_schema_json returns is the answer.
  return fts_extract::parse_property_schema_json(stmt->column_text(0), stmt->column_text(1));
}

// The hit of a full-statement row, or of a ranked row whose hit columns start at `first`.
base::SqlResult<SearchHit> hit_from_row(const base::Stmt& row, int first,
                                        query::SearchMatchMode mode) {
  // Column layout from `first`: six node columns read by read_hit_node, then created_at (+6),
  // score (+7), source (+8), snippet (+9) and projection_row_id (+10). The full statement starts
  // at 0, and the ranked one at 2, after its arm and FTS rowid.
  SearchHit hit;
  TARNEL_TRY(search_text::read_hit_node(row, first, hit));
  hit.score = row.column_double(first + 7);
  hit.modality = query::RetrievalModality::Text;
  // Any source text other than 'property' counts as a chunk hit.
  hit.source = row.column_text(first + 8) == "property" ? query::SearchHitSource::Property
                                                        : query::SearchHitSource::Chunk;
  hit.match_mode = mode;
  // Snippet and projection row id may be NULL; the ranked chunk arm always leaves the snippet NULL
  // here, and snippet_of_chunk fills it later.
  hit.snippet = row.column_opt_text(first + 9);
  hit.projection_row_id = row.column_opt_text(first + 10);
  return hit;
}

// The snippet column of a property arm: the stored text when the table has one.
std::string property_snippet(const std::string& table, const std::string& score) {
  // Compares the text of the score expression: a plain "bm25(t)" with no weights selects the first
  // 200 characters of fp.text_content, while a weighted one such as "bm25(t, 1.0, 2)" gives an
  // empty string. The match holds only when both come from the same table name.
  return score == "bm25(" + table + ")" ? "substr(fp.text_content, 1, 200) AS snippet"
                                        : "'' AS snippet";
}

// The hit columns every arm selects after its node columns.
constexpr std::string_view kNodeColumns =
    " src.kind AS kind, src.properties AS properties, src.source_ref AS source_ref,"
    " src.content_ref AS content_ref, src.created_at AS created_at";
// The FTS5 snippet of column 3 of fts_nodes, with matches wrapped in '[' and ']', gaps marked by
// an ellipsis and at most 32 tokens. The full statement and snippet_of_chunk share it, so both cut
// the same text.
constexpr std::string_view kChunkSnippet = "snippet(fts_nodes, 3, '[', ']', '\u2026', 32)";

// The parts that both statements share: the binds up to the filters, the kind clause of the
// chunk arm, the property arms' match parameter and the filter conditions.
struct Common {
  // Always starts with the match text as ?1; the kind, the property match and the filter values
  // follow in that order, and callers push their limit parameters after them.
  std::vector<BindValue> binds;
  // Empty without a root kind; otherwise an AND on src.kind that only the chunk arm uses.
  std::string kind_clause;
  // The match text pushed a second time as its own parameter, shared by every property arm; empty
  // when there are no arms.
  std::string property_param;
  // Conditions on the union alias `u`, placed after a condition that is already true ("WHERE 1 =
  // 1" or "u.live = 1").
  std::string fusable;
  // Conditions on the alias `h`, applied outside the statement's LIMIT.
  std::string residual;
};

// The push order fixes the parameter numbers: match ?1, then the root kind ?2 when set, then the
// property match, then the fusable and residual filter values. Example: with a root kind, arms
// present and a fusable filter that binds one value, the numbers are ?1 match, ?2 kind, ?3
// property match and ?4 filter value.
Common common_parts(const query::CompiledSearch& search, const std::string& match_text,
                    bool with_arms) {
  Common c;
  c.binds.push_back(BindValue::text(match_text));
  if (!search.root_kind.empty())
    c.kind_clause = "\n  AND src.kind = " + push_text(c.binds, search.root_kind);
  if (with_arms) c.property_param = push_text(c.binds, match_text);
  // Only the fusable filters go to fusable_conditions and only the residual ones to
  // residual_conditions; each helper tests its list again with its own rule.
  c.fusable = search_text::fusable_conditions("u", search.fusable_filters, c.binds);
  c.residual = search_text::residual_conditions(search.residual_filters, c.binds);
  return c;
}

}  // namespace

namespace search_text {

// Reads the six node columns at `first` via read_node_row, then the creation time from the column
// after them; a read failure returns the error before `hit` is touched.
base::SqlStatus read_hit_node(const base::Stmt& row, int first, SearchHit& hit) {
  TARNEL_ASSIGN_OR_RETURN(node, read_node_row(row, first));
  hit.node = {std::move(node.row_id),     std::move(node.logical_id),  std::move(node.kind),
              std::move(node.properties), std::move(node.content_ref), node.last_accessed_at};
  // The node's created_at becomes the hit's written_at.
  hit.written_at = row.column_int(first + 6);
  return {};
}

// Counts letters and digits in `text`: ASCII 0-9, A-Z and a-z, plus any code point above U+007F
// that is_alnum_above_ascii accepts. Sequences that do not decode as UTF-8 are stepped over by
// their decoded length and not counted. Example: "a-b c" counts 3, and "--" counts 0.
size_t count_alphanumeric(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    const query::text_query::Utf8Char ch = query::text_query::decode_utf8_at(text, i);
    i += ch.len;
    // The index advances before the validity test, so an invalid sequence still moves it forward.
    if (!ch.valid) continue;
    const uint32_t cp = ch.cp;
    const bool ascii_alnum =
        (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
    // Code points below 0x80 that are not ASCII letters or digits, such as punctuation and quotes,
    // never count.
    if (ascii_alnum || (cp >= 0x80 && is_alnum_above_ascii(cp))) ++count;
  }
  return count;
}

// Renders one bm25 column weight as SQL text. Example: 2.0f gives "2" and 0.5f gives "0.5".
std::string format_weight(float weight) {
  char buf[64];
  // Fixed notation with no precision given is the shortest text that reads back to the value.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, weight, std::chars_format::fixed);
  // std::to_string is used only when to_chars fails, and it prints six decimals ("2.000000").
  if (ec != std::errc()) return std::to_string(weight);
  return std::string(buf, end);
}

// Builds the bm25 call of one property arm. Without a schema, or when the schema's has_weights()
// is false, it is the bare "bm25(table)". Otherwise a leading 1.0 weights the table's first
// column, and each schema path adds one weight in path order, 1.0 where the path has none.
// Example: paths weighted 2 and unset give "bm25(t, 1.0, 2, 1)".
std::string property_score_expression(std::string_view table,
                                      const fts_extract::PropertyFtsSchema* schema) {
  std::string expr = "bm25(" + std::string(table);
  if (schema && schema->has_weights()) {
    expr += ", 1.0";
    for (const auto& entry : schema->paths)
      expr += ", " + format_weight(entry.weight.value_or(1.0f));
  }
  return expr + ")";
}

// Picks which property FTS tables join the union, in three cases. A root kind uses only its own
// table. Otherwise exactly one KindEq among the fusable filters uses that kind's table. Otherwise
// every kind listed in fts_property_schemas is tried, which is also what two or more KindEq
// filters lead to. A table that does not exist is skipped in each case, so the result may be
// empty.
EngineResult<std::vector<PropertyArm>> choose_property_arms(base::Db& db, FtsTableMemo& memo,
                                                            const query::CompiledSearch& search) {
  // Read once, so every existence check of this call is memoised under the same version.
  TARNEL_ASSIGN_OR_RETURN(version, schema_version(db));
  std::vector<PropertyArm> arms;
  auto add_if_present = [&](const std::string& kind) -> EngineStatus {
    std::string table = memo.table_name(kind);
    TARNEL_ASSIGN_OR_RETURN(exists, table_exists(db, memo, version, table));
    if (exists) arms.push_back({kind, std::move(table)});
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
  // Kinds are collected first, and the listing statement is stepped to its end before any table is
  // probed, so it is not mid-step while other statements run on the connection.
  std::vector<std::string> kinds;
  {
    TARNEL_ASSIGN_OR_RETURN(list, db.prepare_cached("SELECT kind FROM fts_property_schemas"));
    while (true) {
      TARNEL_ASSIGN_OR_RETURN(has_row, list.step());
      if (!has_row) break;
      kinds.push_back(list.column_text(0));
    }
  }
  // An error probing any kind aborts the whole choice.
  for (const std::string& kind : kinds) TARNEL_TRY(add_if_present(kind));
  return arms;
}

// Appends one condition per fusable predicate, each on a new line and qualified by `alias`. Values
// go into `binds` through Params and take the numbers after those already there; predicates that
// are not fusable are left out.
std::string fusable_conditions(std::string_view alias, const std::vector<Predicate>& filters,
                               std::vector<BindValue>& binds) {
  std::string sql;
  query::filter_sql::Params params{binds};
  for (const Predicate& p : filters) {
    if (query::fusion::is_fusable(p))
      query::filter_sql::append_condition(sql, params, "\n  ", alias, p);
  }
  return sql;
}

// Works as fusable_conditions does, for the predicates that filter_sql counts as residual, always
// on the alias `h` of the outer select.
std::string residual_conditions(const std::vector<Predicate>& filters,
                                std::vector<BindValue>& binds) {
  std::string sql;
  query::filter_sql::Params params{binds};
  for (const Predicate& p : filters) {
    if (query::filter_sql::is_residual(p))
      query::filter_sql::append_condition(sql, params, "\n  ", "h", p);
  }
  return sql;
}

// The single statement that ranks the whole union in SQL: chunk arm 0 and property arms 1..n, with
// fusable filters on the union and ORDER BY and LIMIT in the search_hits CTE; the access-metadata
// join and the residual filters come outside it. Because residual filters run after the LIMIT, a
// branch can return fewer than `limit` rows even when more matches exist. `score_expressions` must
// line up with `arms` index by index.
BranchStatement build_branch_statement(const query::CompiledSearch& search,
                                       const std::string& match_text,
                                       const std::vector<PropertyArm>& arms,
                                       const std::vector<std::string>& score_expressions) {
  Common c = common_parts(search, match_text, !arms.empty());
  BranchStatement out;
  // Pushed last, after every common bind, so its number is one past the filter values.
  const std::string limit_param = push_int(c.binds, clamp_limit(search.limit));
  out.binds = std::move(c.binds);

  // Equal scores rank by arm (chunks first, then the property arms in order) and then by FTS
  // rowid; the ranked rounds rely on that order.
  std::string& sql = out.sql;
  // The CTE's column list fixes the names the outer select reads; arm and fts_rowid are carried
  // only for ordering.
  sql =
      "WITH search_hits AS (\n"
      "SELECT u.row_id AS row_id, u.logical_id AS logical_id, u.kind AS kind,"
      " u.properties AS properties, u.source_ref AS source_ref, u.content_ref AS content_ref,"
      " u.created_at AS created_at, u.score AS score, u.source AS source, u.snippet AS snippet,"
      " u.projection_row_id AS projection_row_id, u.arm AS arm, u.fts_rowid AS fts_rowid\n"
      "FROM (\n"
      "SELECT src.row_id AS row_id, c.node_logical_id AS logical_id,";
  sql += kNodeColumns;
  // bm25 gives lower values to better matches, so it is negated to make a higher score rank first.
  sql += ", -bm25(fts_nodes) AS score, 'chunk' AS source, ";
  sql += kChunkSnippet;
  sql +=
      " AS snippet, f.chunk_id AS projection_row_id, 0 AS arm, f.rowid AS fts_rowid\n"
      "FROM fts_nodes f\n"
      "JOIN chunks c ON c.id = f.chunk_id\n"
      "JOIN nodes src ON src.logical_id = c.node_logical_id AND src.superseded_at IS NULL\n"
      "WHERE fts_nodes MATCH ?1";
  // The root-kind test sits only on the chunk arm; with a root kind set, the property arms are
  // only that kind's table (choose_property_arms).
  sql += c.kind_clause;
  // arms[i] becomes arm number i + 1 in the union, and every property arm reuses the same match
  // parameter.
  for (size_t i = 0; i < arms.size(); ++i) {
    const std::string& table = arms[i].table;
    const std::string& score = score_expressions[i];
    sql += "\nUNION ALL\nSELECT src.row_id AS row_id, fp.node_logical_id AS logical_id,";
    sql += kNodeColumns;
    // A property hit's projection row id is its FTS rowid as text, where a chunk hit's is the
    // chunk id.
    sql += ", -" + score + " AS score, 'property' AS source, " + property_snippet(table, score) +
           ", CAST(fp.rowid AS TEXT) AS projection_row_id, " + std::to_string(i + 1) +
           " AS arm, fp.rowid AS fts_rowid\n"
           "FROM " +
           table +
           " fp\n"
           "JOIN nodes src ON src.logical_id = fp.node_logical_id AND src.superseded_at IS NULL\n"
           "WHERE " +
           table + " MATCH " + c.property_param;
  }
  // "WHERE 1 = 1" gives the fusable conditions something to follow, whether there are none or
  // several.
  sql += "\n) u\nWHERE 1 = 1";
  sql += c.fusable;
  // The tie-breaks by arm and FTS rowid make the LIMIT cut a fixed set of rows among equal scores.
  sql += "\nORDER BY u.score DESC, u.arm, u.fts_rowid\nLIMIT " + limit_param + "\n)\n";
  // The columns are in the order hit_from_row reads them at offset 0; because of the LEFT JOIN,
  // last_accessed_at is NULL for nodes without access metadata.
  sql +=
      "SELECT h.row_id, h.logical_id, h.kind, h.properties, h.content_ref, am.last_accessed_at,"
      " h.created_at, h.score, h.source, h.snippet, h.projection_row_id\n"
      "FROM search_hits h\n"
      "LEFT JOIN node_access_metadata am ON am.logical_id = h.logical_id\n"
      "WHERE 1 = 1";
  sql += c.residual;
  // The CTE's order does not carry over to the outer select, so the same order is stated again.
  sql += "\nORDER BY h.score DESC, h.arm, h.fts_rowid";
  return out;
}

// The statement of one ranked round: each arm's top K by score inside its FTS table, then every
// one of those rows with its node when live, plus flags for the fusable filters (kept) and the
// residual ones (residual_kept). Arm and FTS rowid come back in columns 0 and 1 and the hit
// columns from 2, sorted by arm and then rank, so an arm's last row is its lowest fetched match.
// The K values are pushed as 0 for run_ranked to set; they are the last arms.size() + 1 binds, k0
// first.
BranchStatement build_ranked_statement(const query::CompiledSearch& search,
                                       const std::string& match_text,
                                       const std::vector<PropertyArm>& arms,
                                       const std::vector<std::string>& score_expressions,
                                       bool reverse_rowid_ties) {
  Common c = common_parts(search, match_text, !arms.empty());
  // With reverse_rowid_ties set, equal scores take the higher FTS rowid first, in each top-K list
  // and in the final order alike.
  const char* rowid_order = reverse_rowid_ties ? "rowid DESC" : "rowid";
  BranchStatement out;
  std::string& sql = out.sql;
  // One top-K list per arm, ranked inside the FTS table; nothing is joined before the limit.
  sql =
      "WITH k0(rid, score) AS (SELECT rowid, -bm25(fts_nodes) FROM fts_nodes"
      " WHERE fts_nodes MATCH ?1 ORDER BY 2 DESC, " +
      std::string(rowid_order) + " LIMIT " + push_int(c.binds, 0) + ")";
  // Arm i + 1 gets its own CTE, its own K parameter and the shared property match parameter.
  for (size_t i = 0; i < arms.size(); ++i) {
    const std::string& table = arms[i].table;
    sql += ",\nk" + std::to_string(i + 1) + "(rid, score) AS (SELECT rowid, -" +
           score_expressions[i] + " FROM " + table + " WHERE " + table + " MATCH " +
           c.property_param + " ORDER BY 2 DESC, " + rowid_order + " LIMIT " +
           push_int(c.binds, 0) + ")";
  }
  // Each match joined to its node; LEFT JOINs keep the rows that do not survive, so that the
  // caller sees how far down each arm's list the round reached.
  sql +=
      "\nSELECT h.arm, h.fts_rowid, h.row_id, h.logical_id, h.kind, h.properties,"
      " h.content_ref, am.last_accessed_at, h.created_at, h.score, h.source, h.snippet,"
      " h.projection_row_id, h.kept, CASE WHEN 1 = 1";
  // With no residual filters this is CASE WHEN 1 = 1, so residual_kept is 1 for every row.
  sql += c.residual;
  sql +=
      "\nTHEN 1 ELSE 0 END AS residual_kept\n"
      "FROM (\n"
      "SELECT u.*, CASE WHEN u.live = 1";
  // `live` already covers the node join and, for chunks, the root-kind test; the fusable filters
  // are added to it to form `kept`.
  sql += c.fusable;
  sql +=
      "\nTHEN 1 ELSE 0 END AS kept\nFROM (\n"
      "SELECT 0 AS arm, k0.rid AS fts_rowid, src.row_id AS row_id,"
      " c.node_logical_id AS logical_id,";
  sql += kNodeColumns;
  // A chunk's snippet needs a matching cursor on its row; it is cut later, for the kept hits
  // only (snippet_of_chunk).
  sql += ", k0.score AS score, 'chunk' AS source, NULL AS snippet";
  // CROSS JOIN keeps the top-K list as the outer loop in SQLite, so each match is looked up by
  // rowid. When the chunk or its current node is missing, or the node is of another kind, `live`
  // is 0 or NULL and `kept` ends up 0. The row still comes back and counts toward its arm's
  // progress.
  sql +=
      ", f.chunk_id AS projection_row_id,"
      " (src.row_id IS NOT NULL" +
      c.kind_clause +
      ") AS live\n"
      "FROM k0\n"
      "CROSS JOIN fts_nodes f ON f.rowid = k0.rid\n"
      "LEFT JOIN chunks c ON c.id = f.chunk_id\n"
      "LEFT JOIN nodes src ON src.logical_id = c.node_logical_id"
      " AND src.superseded_at IS NULL";
  for (size_t i = 0; i < arms.size(); ++i) {
    const std::string k = "k" + std::to_string(i + 1);
    const std::string& table = arms[i].table;
    // The property arms give their columns by position, so they must keep the chunk arm's order;
    // the first select of the UNION names the columns.
    sql += "\nUNION ALL\nSELECT " + std::to_string(i + 1) + ", " + k + ".rid, src.row_id," +
           " fp.node_logical_id,";
    sql += kNodeColumns;
    sql += ", " + k + ".score, 'property', " + property_snippet(table, score_expressions[i]) +
           ", CAST(" + k + ".rid AS TEXT), (src.row_id IS NOT NULL)\n" + "FROM " + k +
           "\nCROSS JOIN " + table + " fp ON fp.rowid = " + k +
           ".rid\n"
           "LEFT JOIN nodes src ON src.logical_id = fp.node_logical_id"
           " AND src.superseded_at IS NULL";
  }
  // The access-metadata join comes last and is a LEFT JOIN, so a node without metadata still
  // yields its row with last_accessed_at NULL.
  sql +=
      "\n) u\n) h\n"
      "LEFT JOIN node_access_metadata am ON am.logical_id = h.logical_id\n"
      "ORDER BY h.arm, h.score DESC, h.fts_rowid";
  // Only the rowid key is reversed; arm ascending and score descending stay.
  if (reverse_rowid_ties) sql += " DESC";
  // The binds are moved out only now because the K placeholders were pushed while the SQL was
  // being built.
  out.binds = std::move(c.binds);
  return out;
}

}  // namespace search_text

namespace {

// The first number of matches each arm is asked for: the limit and a little slack for matches
// that the joins and filters drop, so that one round usually suffices.
uint64_t first_k(uint64_t limit) {
  // Example: limit 20 asks 20 + 5 + 4 = 29 per arm, and limit 1 asks 5. The caller uses ranking
  // only for limits up to max_ranked_limit.
  return limit + limit / 4 + 4;
}

// How far down its list of matches one arm got in a round.
struct ArmProgress {
  // Rows asked of this arm in the next round; it grows fourfold after each round in which the arm
  // was not exhausted.
  uint64_t k = 0;
  // Rows the arm returned in the current round, counted before any filter, so dropped rows still
  // show how deep it reached.
  uint64_t fetched = 0;
  // Score and FTS rowid of the arm's last returned row, which is its lowest-ranked fetched match
  // because the statement sorts by arm and then rank.
  double last_score = 0;
  int64_t last_rowid = 0;
  // Fewer rows than asked means the arm has no more matches: asked 29, an arm returning 12 is
  // exhausted, while one returning 29 may have more.
  bool exhausted() const { return fetched < k; }
};

// A row that passed the node join and the fusable filters, with the keys of the full statement's
// order; residual filters apply only once the final top `limit` is cut.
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
    // A higher score ranks first; on equal scores the lower arm does, then the lower FTS rowid, or
    // the higher one when ties are reversed.
    if (sa != sb) return sa > sb;
    if (aa != ab) return aa < ab;
    return reverse_rowid_ties ? ra > rb : ra < rb;
  }
  // A strict ordering for std::stable_sort; candidates equal on all three keys keep their fetch
  // order.
  bool operator()(const Candidate& a, const Candidate& b) const {
    return before(a.score, a.arm, a.rowid, b.score, b.arm, b.rowid);
  }
};

// The snippet of one matching chunk row, as the full statement cuts it.
base::SqlResult<std::optional<std::string>> snippet_of_chunk(base::Db& db,
                                                             const std::string& match_text,
                                                             int64_t rowid) {
  // The same snippet call as the full statement, restricted to one rowid, so a ranked chunk hit
  // gets the snippet it would have had there.
  TARNEL_ASSIGN_OR_RETURN(stmt, db.prepare_cached("SELECT " + std::string(kChunkSnippet) +
                                                  " FROM fts_nodes WHERE fts_nodes MATCH ?1"
                                                  " AND rowid = ?2"));
  TARNEL_TRY(stmt.bind_text(1, match_text));
  TARNEL_TRY(stmt.bind_int(2, rowid));
  TARNEL_ASSIGN_OR_RETURN(found, stmt.step());
  // No matching row leaves the hit without a snippet.
  if (!found) return std::optional<std::string>();
  return stmt.column_opt_text(0);
}

// Ranks inside the FTS tables first and grows K until the first `limit` rows of the full
// statement are known: a row missing from a round lies below its arm's last fetched match, so
// every fetched row that ranks no lower than the earliest such boundary is exactly placed.
// Gives nullopt when `max_rounds` rounds were not enough.
base::SqlResult<std::optional<std::vector<SearchHit>>> run_ranked(
    base::Db& db, const query::CompiledSearch& search, const std::string& match_text,
    const std::vector<search_text::PropertyArm>& arms, const std::vector<std::string>& scores,
    const SearchRankingOptions& options, query::SearchMatchMode mode) {
  // Built once; only the K binds change between rounds, so the cached prepared statement is
  // reused.
  search_text::BranchStatement statement = search_text::build_ranked_statement(
      search, match_text, arms, scores, options.reverse_rowid_ties);
  // Example: with two property arms and seven binds, k_first is 7 - 3 = 4, so indexes 4, 5 and 6
  // hold the K of arms 0, 1 and 2.
  const size_t k_first = statement.binds.size() - (arms.size() + 1);
  const uint64_t limit = search.limit;
  const RankOrder order{options.reverse_rowid_ties};
  // Index 0 is the chunk arm and index i + 1 is arms[i], matching the statement's arm column.
  std::vector<ArmProgress> progress(arms.size() + 1);
  for (ArmProgress& p : progress) p.k = first_k(limit);

  for (int round = 0; round < options.max_rounds; ++round) {
    for (size_t a = 0; a < progress.size(); ++a) {
      // `fetched` counts per round, so it restarts at 0 before the statement runs again with the
      // new K.
      progress[a].fetched = 0;
      statement.binds[k_first + a] = BindValue::integer(clamp_limit(progress[a].k));
    }
    std::vector<Candidate> candidates;
    {
      TARNEL_ASSIGN_OR_RETURN(stmt, db.prepare_cached(statement.sql));
      TARNEL_TRY(bind_values(stmt, statement.binds));
      while (true) {
        TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
        if (!has_row) break;
        // Column 0 is the arm, 1 the FTS rowid, 9 the score, 13 kept and 14 residual_kept; the hit
        // columns start at 2.
        const auto arm = static_cast<size_t>(stmt.column_int(0));
        const int64_t rowid = stmt.column_int(1);
        const double score = stmt.column_double(9);
        // Progress is updated for every row, kept or not, so dropped matches still move the arm's
        // boundary.
        ArmProgress& p = progress.at(arm);
        ++p.fetched;
        p.last_score = score;
        p.last_rowid = rowid;
        // Rows whose node is missing or that fail the fusable filters never become candidates.
        if (stmt.column_int(13) != 1) continue;
        TARNEL_ASSIGN_OR_RETURN(hit, hit_from_row(stmt, 2, mode));
        candidates.push_back({score, arm, rowid, stmt.column_int(14) == 1, std::move(hit)});
      }
    }
    // Sorting the candidates of all arms together puts them in the full statement's order.
    std::stable_sort(candidates.begin(), candidates.end(), order);

    // The earliest boundary among the arms that have more matches than they returned.
    const ArmProgress* bound = nullptr;
    // Kept alongside `bound` because ArmProgress holds no arm number, and the arm is a key of the
    // order.
    size_t bound_arm = 0;
    for (size_t a = 0; a < progress.size(); ++a) {
      const ArmProgress& p = progress[a];
      // An exhausted arm has no unseen matches, so it sets no boundary.
      if (p.exhausted()) continue;
      // The boundary is the highest-ranked last row among arms that may have more. Any arm's
      // unseen rows rank below that arm's last row, which ranks no higher than this boundary.
      if (!bound || order.before(p.last_score, a, p.last_rowid, bound->last_score, bound_arm,
                                 bound->last_rowid)) {
        bound = &p;
        bound_arm = a;
      }
    }
    // With every arm exhausted, `bound` stays null and every candidate is already in its final
    // place.
    size_t placed = candidates.size();
    if (bound) {
      placed = 0;
      // Counts the sorted prefix that ranks at or above the boundary. Example: limit 10, the chunk
      // arm returns all 29 rows it was asked for, with last score 3.0, and a property arm returns
      // 5 rows. The boundary is then the chunk arm's last row, and only candidates scoring above
      // 3.0, or tied and not behind it, are placed.
      while (placed < candidates.size() &&
             !order.before(bound->last_score, bound_arm, bound->last_rowid,
                           candidates[placed].score, candidates[placed].arm,
                           candidates[placed].rowid)) {
        ++placed;
      }
    }
    // Finished once the top `limit` rows are all placed or nothing unseen remains; otherwise K
    // grows and the round repeats.
    if (!bound || placed >= limit) {
      std::vector<SearchHit> hits;
      // At most `limit` placed rows are taken; when every arm is exhausted, fewer may exist.
      const size_t take = std::min<uint64_t>(limit, placed);
      for (size_t i = 0; i < take; ++i) {
        // Residual filters drop rows after the cut, as the full statement's outer WHERE does after
        // its LIMIT, so a branch can return fewer than `limit` hits.
        if (!candidates[i].residual_kept) continue;
        // Only the chunk hits that are taken pay for a snippet query.
        if (candidates[i].arm == 0) {
          TARNEL_ASSIGN_OR_RETURN(snippet, snippet_of_chunk(db, match_text, candidates[i].rowid));
          candidates[i].hit.snippet = std::move(snippet);
        }
        hits.push_back(std::move(candidates[i].hit));
      }
      return std::optional<std::vector<SearchHit>>(std::move(hits));
    }
    // Only arms that may have more are asked four times as deep (29 becomes 116); exhausted arms
    // are read again at the same K.
    for (ArmProgress& p : progress) {
      if (!p.exhausted()) p.k *= 4;
    }
  }
  // nullopt tells run_search_branch to fall back to the full statement.
  return std::optional<std::vector<SearchHit>>();
}

// Runs the full statement to its end and maps each row from column 0; the SQL has already applied
// order, limit and residual filters.
base::SqlResult<std::vector<SearchHit>> run_full(base::Db& db,
                                                 const search_text::BranchStatement& statement,
                                                 query::SearchMatchMode mode) {
  TARNEL_ASSIGN_OR_RETURN(stmt, db.prepare_cached(statement.sql));
  TARNEL_TRY(bind_values(stmt, statement.binds));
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
  // Only stores the connection; nothing starts until begin().
  explicit ReadSnapshot(base::Db& db) : db_(db) {}
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  // Rolls back only a transaction that begin() opened and commit() did not close; the ROLLBACK
  // result is ignored because a destructor cannot report it.
  ~ReadSnapshot() {
    if (open_) (void)db_.exec("ROLLBACK");
  }
  base::SqlStatus begin() {
    // A failed BEGIN leaves open_ false, so the destructor issues no ROLLBACK.
    TARNEL_TRY(db_.exec("BEGIN"));
    open_ = true;
    return {};
  }
  base::SqlStatus commit() {
    // Cleared before COMMIT, so the destructor never rolls back after a commit attempt, even a
    // failed one.
    open_ = false;
    return db_.exec("COMMIT");
  }

 private:
  base::Db& db_;
  bool open_ = false;
};

}  // namespace

// Runs one text branch. An Empty or Not query returns no hits without touching the database, and
// so does a trigram-indexed root kind whose query has at most two letters or digits. Otherwise it
// takes a pooled connection, reads in one snapshot, and uses the ranked path when allowed and
// successful and the full statement otherwise. Each failure that goes through `failed` counts one
// telemetry error, and a successful run counts one query.
EngineResult<std::vector<SearchHit>> run_search_branch(ExecutionCoordinator& coordinator,
                                                       const query::CompiledSearch& search,
                                                       query::SearchMatchMode mode) {
  using K = query::TextQuery::Kind;
  if (search.text_query.kind == K::Empty || search.text_query.kind == K::Not)
    return std::vector<SearchHit>{};

  // The rendered FTS5 text serves as the ?1 value and as the property arms' match parameter.
  const std::string match_text = query::text_query::render_text_query_fts5(search.text_query);

  // The trigram tokenizer indexes three-character windows, so a query with fewer than three
  // alphanumeric characters can never match; skip the statement instead of scanning for nothing.
  const auto& strategies = coordinator.fts_tokenizer_strategies();
  // The strategy is looked up by the root kind, which is empty when the search has none. Example:
  // for a trigram kind, match text ab counts 2 and returns at once, while abc counts 3 and runs.
  if (auto it = strategies.find(search.root_kind);
      it != strategies.end() && it->second.kind == TokenizerStrategy::Kind::SubstringTrigram &&
      search_text::count_alphanumeric(match_text) <= 2) {
    return std::vector<SearchHit>{};
  }

  TelemetryCounters& telemetry = *coordinator.telemetry();
  // The connection stays held until `conn` is destroyed at the end of the function.
  auto lent = coordinator.lock_connection();
  if (!lent.ok()) {
    telemetry.add_errors();
    return base::err(std::move(lent).error());
  }
  PooledConnection conn = std::move(lent).value();
  base::Db& db = conn.db();
  // Counts an error and wraps a SQLite failure as an engine error; each SQLite step below that can
  // fail uses it.
  auto failed = [&](base::SqliteError e) {
    telemetry.add_errors();
    return base::err(EngineError::sqlite(std::move(e)));
  };

  // Declared after `conn`, so on any early return it is destroyed first, and its ROLLBACK runs
  // while the connection is still held.
  ReadSnapshot snapshot(db);
  if (auto begun = snapshot.begin(); !begun.ok()) return failed(std::move(begun).error());
  // Arms and schemas are read inside the snapshot, so the tables chosen are the ones the search
  // statements will see.
  TARNEL_ASSIGN_OR_RETURN(
      arms, search_text::choose_property_arms(db, coordinator.fts_table_memo(), search));
  std::vector<std::string> scores;
  scores.reserve(arms.size());
  for (const auto& arm : arms) {
    // A missing or unreadable schema falls back to the unweighted bm25 score.
    std::optional<fts_extract::PropertyFtsSchema> schema = read_property_schema(db, arm.kind);
    scores.push_back(
        search_text::property_score_expression(arm.table, schema ? &*schema : nullptr));
  }

  const SearchRankingOptions& options = coordinator.search_ranking();
  std::optional<std::vector<SearchHit>> hits;
  // Ranking runs only when it is enabled and for limits from 1 to max_ranked_limit; a zero limit
  // always takes the full statement.
  if (options.ranked && search.limit > 0 && search.limit <= options.max_ranked_limit) {
    auto ranked = run_ranked(db, search, match_text, arms, scores, options, mode);
    if (!ranked.ok()) return failed(std::move(ranked).error());
    hits = std::move(ranked).value();
  }
  // Reached when ranking was skipped or its rounds ran out; ranked SQL errors return above and do
  // not fall back.
  if (!hits) {
    auto full =
        run_full(db, search_text::build_branch_statement(search, match_text, arms, scores), mode);
    if (!full.ok()) return failed(std::move(full).error());
    hits = std::move(full).value();
  }
  // A failed COMMIT discards the hits and returns the error.
  if (auto committed = snapshot.commit(); !committed.ok())
    return failed(std::move(committed).error());
  telemetry.add_queries();
  return std::move(*hits);
}

namespace {

// Characters above U+007F that are letters or numbers: the Alphabetic property, or the general
// categories Nd, Nl and No. Inclusive ranges in ascending order (Unicode 15.0 character data).
constexpr std::pair<uint32_t, uint32_t> kAlnumRanges[] = {
    {0xAA, 0xAA},       {0xB2, 0xB3},       {0xB5, 0xB5},       {0xB9, 0xBA},
    {0xBC, 0xBE},       {0xC0, 0xD6},       {0xD8, 0xF6},       {0xF8, 0x2C1},
    {0x2C6, 0x2D1},     {0x2E0, 0x2E4},     {0x2EC, 0x2EC},     {0x2EE, 0x2EE},
    {0x345, 0x345},     {0x370, 0x374},     {0x376, 0x377},     {0x37A, 0x37D},
    {0x37F, 0x37F},     {0x386, 0x386},     {0x388, 0x38A},     {0x38C, 0x38C},
    {0x38E, 0x3A1},     {0x3A3, 0x3F5},     {0x3F7, 0x481},     {0x48A, 0x52F},
    {0x531, 0x556},     {0x559, 0x559},     {0x560, 0x588},     {0x5B0, 0x5BD},
    {0x5BF, 0x5BF},     {0x5C1, 0x5C2},     {0x5C4, 0x5C5},     {0x5C7, 0x5C7},
    {0x5D0, 0x5EA},     {0x5EF, 0x5F2},     {0x610, 0x61A},     {0x620, 0x657},
    {0x659, 0x669},     {0x66E, 0x6D3},     {0x6D5, 0x6DC},     {0x6E1, 0x6E8},
    {0x6ED, 0x6FC},     {0x6FF, 0x6FF},     {0x710, 0x73F},     {0x74D, 0x7B1},
    {0x7C0, 0x7EA},     {0x7F4, 0x7F5},     {0x7FA, 0x7FA},     {0x800, 0x817},
    {0x81A, 0x82C},     {0x840, 0x858},     {0x860, 0x86A},     {0x870, 0x887},
    {0x889, 0x88E},     {0x8A0, 0x8C9},     {0x8D4, 0x8DF},     {0x8E3, 0x8E9},
    {0x8F0, 0x93B},     {0x93D, 0x94C},     {0x94E, 0x950},     {0x955, 0x963},
    {0x966, 0x96F},     {0x971, 0x983},     {0x985, 0x98C},     {0x98F, 0x990},
    {0x993, 0x9A8},     {0x9AA, 0x9B0},     {0x9B2, 0x9B2},     {0x9B6, 0x9B9},
    {0x9BD, 0x9C4},     {0x9C7, 0x9C8},     {0x9CB, 0x9CC},     {0x9CE, 0x9CE},
    {0x9D7, 0x9D7},     {0x9DC, 0x9DD},     {0x9DF, 0x9E3},     {0x9E6, 0x9F1},
    {0x9F4, 0x9F9},     {0x9FC, 0x9FC},     {0xA01, 0xA03},     {0xA05, 0xA0A},
    {0xA0F, 0xA10},     {0xA13, 0xA28},     {0xA2A, 0xA30},     {0xA32, 0xA33},
    {0xA35, 0xA36},     {0xA38, 0xA39},     {0xA3E, 0xA42},     {0xA47, 0xA48},
    {0xA4B, 0xA4C},     {0xA51, 0xA51},     {0xA59, 0xA5C},     {0xA5E, 0xA5E},
    {0xA66, 0xA75},     {0xA81, 0xA83},     {0xA85, 0xA8D},     {0xA8F, 0xA91},
    {0xA93, 0xAA8},     {0xAAA, 0xAB0},     {0xAB2, 0xAB3},     {0xAB5, 0xAB9},
    {0xABD, 0xAC5},     {0xAC7, 0xAC9},     {0xACB, 0xACC},     {0xAD0, 0xAD0},
    {0xAE0, 0xAE3},     {0xAE6, 0xAEF},     {0xAF9, 0xAFC},     {0xB01, 0xB03},
    {0xB05, 0xB0C},     {0xB0F, 0xB10},     {0xB13, 0xB28},     {0xB2A, 0xB30},
    {0xB32, 0xB33},     {0xB35, 0xB39},     {0xB3D, 0xB44},     {0xB47, 0xB48},
    {0xB4B, 0xB4C},     {0xB56, 0xB57},     {0xB5C, 0xB5D},     {0xB5F, 0xB63},
    {0xB66, 0xB6F},     {0xB71, 0xB77},     {0xB82, 0xB83},     {0xB85, 0xB8A},
    {0xB8E, 0xB90},     {0xB92, 0xB95},     {0xB99, 0xB9A},     {0xB9C, 0xB9C},
    {0xB9E, 0xB9F},     {0xBA3, 0xBA4},     {0xBA8, 0xBAA},     {0xBAE, 0xBB9},
    {0xBBE, 0xBC2},     {0xBC6, 0xBC8},     {0xBCA, 0xBCC},     {0xBD0, 0xBD0},
    {0xBD7, 0xBD7},     {0xBE6, 0xBF2},     {0xC00, 0xC0C},     {0xC0E, 0xC10},
    {0xC12, 0xC28},     {0xC2A, 0xC39},     {0xC3D, 0xC44},     {0xC46, 0xC48},
    {0xC4A, 0xC4C},     {0xC55, 0xC56},     {0xC58, 0xC5A},     {0xC5D, 0xC5D},
    {0xC60, 0xC63},     {0xC66, 0xC6F},     {0xC78, 0xC7E},     {0xC80, 0xC83},
    {0xC85, 0xC8C},     {0xC8E, 0xC90},     {0xC92, 0xCA8},     {0xCAA, 0xCB3},
    {0xCB5, 0xCB9},     {0xCBD, 0xCC4},     {0xCC6, 0xCC8},     {0xCCA, 0xCCC},
    {0xCD5, 0xCD6},     {0xCDD, 0xCDE},     {0xCE0, 0xCE3},     {0xCE6, 0xCEF},
    {0xCF1, 0xCF3},     {0xD00, 0xD0C},     {0xD0E, 0xD10},     {0xD12, 0xD3A},
    {0xD3D, 0xD44},     {0xD46, 0xD48},     {0xD4A, 0xD4C},     {0xD4E, 0xD4E},
    {0xD54, 0xD63},     {0xD66, 0xD78},     {0xD7A, 0xD7F},     {0xD81, 0xD83},
    {0xD85, 0xD96},     {0xD9A, 0xDB1},     {0xDB3, 0xDBB},     {0xDBD, 0xDBD},
    {0xDC0, 0xDC6},     {0xDCF, 0xDD4},     {0xDD6, 0xDD6},     {0xDD8, 0xDDF},
    {0xDE6, 0xDEF},     {0xDF2, 0xDF3},     {0xE01, 0xE3A},     {0xE40, 0xE46},
    {0xE4D, 0xE4D},     {0xE50, 0xE59},     {0xE81, 0xE82},     {0xE84, 0xE84},
    {0xE86, 0xE8A},     {0xE8C, 0xEA3},     {0xEA5, 0xEA5},     {0xEA7, 0xEB9},
    {0xEBB, 0xEBD},     {0xEC0, 0xEC4},     {0xEC6, 0xEC6},     {0xECD, 0xECD},
    {0xED0, 0xED9},     {0xEDC, 0xEDF},     {0xF00, 0xF00},     {0xF20, 0xF33},
    {0xF40, 0xF47},     {0xF49, 0xF6C},     {0xF71, 0xF83},     {0xF88, 0xF97},
    {0xF99, 0xFBC},     {0x1000, 0x1036},   {0x1038, 0x1038},   {0x103B, 0x1049},
    {0x1050, 0x109D},   {0x10A0, 0x10C5},   {0x10C7, 0x10C7},   {0x10CD, 0x10CD},
    {0x10D0, 0x10FA},   {0x10FC, 0x1248},   {0x124A, 0x124D},   {0x1250, 0x1256},
    {0x1258, 0x1258},   {0x125A, 0x125D},   {0x1260, 0x1288},   {0x128A, 0x128D},
    {0x1290, 0x12B0},   {0x12B2, 0x12B5},   {0x12B8, 0x12BE},   {0x12C0, 0x12C0},
    {0x12C2, 0x12C5},   {0x12C8, 0x12D6},   {0x12D8, 0x1310},   {0x1312, 0x1315},
    {0x1318, 0x135A},   {0x1369, 0x137C},   {0x1380, 0x138F},   {0x13A0, 0x13F5},
    {0x13F8, 0x13FD},   {0x1401, 0x166C},   {0x166F, 0x167F},   {0x1681, 0x169A},
    {0x16A0, 0x16EA},   {0x16EE, 0x16F8},   {0x1700, 0x1713},   {0x171F, 0x1733},
    {0x1740, 0x1753},   {0x1760, 0x176C},   {0x176E, 0x1770},   {0x1772, 0x1773},
    {0x1780, 0x17B3},   {0x17B6, 0x17C8},   {0x17D7, 0x17D7},   {0x17DC, 0x17DC},
    {0x17E0, 0x17E9},   {0x17F0, 0x17F9},   {0x1810, 0x1819},   {0x1820, 0x1878},
    {0x1880, 0x18AA},   {0x18B0, 0x18F5},   {0x1900, 0x191E},   {0x1920, 0x192B},
    {0x1930, 0x1938},   {0x1946, 0x196D},   {0x1970, 0x1974},   {0x1980, 0x19AB},
    {0x19B0, 0x19C9},   {0x19D0, 0x19DA},   {0x1A00, 0x1A1B},   {0x1A20, 0x1A5E},
    {0x1A61, 0x1A74},   {0x1A80, 0x1A89},   {0x1A90, 0x1A99},   {0x1AA7, 0x1AA7},
    {0x1ABF, 0x1AC0},   {0x1ACC, 0x1ACE},   {0x1B00, 0x1B33},   {0x1B35, 0x1B43},
    {0x1B45, 0x1B4C},   {0x1B50, 0x1B59},   {0x1B80, 0x1BA9},   {0x1BAC, 0x1BE5},
    {0x1BE7, 0x1BF1},   {0x1C00, 0x1C36},   {0x1C40, 0x1C49},   {0x1C4D, 0x1C7D},
    {0x1C80, 0x1C88},   {0x1C90, 0x1CBA},   {0x1CBD, 0x1CBF},   {0x1CE9, 0x1CEC},
    {0x1CEE, 0x1CF3},   {0x1CF5, 0x1CF6},   {0x1CFA, 0x1CFA},   {0x1D00, 0x1DBF},
    {0x1DE7, 0x1DF4},   {0x1E00, 0x1F15},   {0x1F18, 0x1F1D},   {0x1F20, 0x1F45},
    {0x1F48, 0x1F4D},   {0x1F50, 0x1F57},   {0x1F59, 0x1F59},   {0x1F5B, 0x1F5B},
    {0x1F5D, 0x1F5D},   {0x1F5F, 0x1F7D},   {0x1F80, 0x1FB4},   {0x1FB6, 0x1FBC},
    {0x1FBE, 0x1FBE},   {0x1FC2, 0x1FC4},   {0x1FC6, 0x1FCC},   {0x1FD0, 0x1FD3},
    {0x1FD6, 0x1FDB},   {0x1FE0, 0x1FEC},   {0x1FF2, 0x1FF4},   {0x1FF6, 0x1FFC},
    {0x2070, 0x2071},   {0x2074, 0x2079},   {0x207F, 0x2089},   {0x2090, 0x209C},
    {0x2102, 0x2102},   {0x2107, 0x2107},   {0x210A, 0x2113},   {0x2115, 0x2115},
    {0x2119, 0x211D},   {0x2124, 0x2124},   {0x2126, 0x2126},   {0x2128, 0x2128},
    {0x212A, 0x212D},   {0x212F, 0x2139},   {0x213C, 0x213F},   {0x2145, 0x2149},
    {0x214E, 0x214E},   {0x2150, 0x2189},   {0x2460, 0x249B},   {0x24B6, 0x24FF},
    {0x2776, 0x2793},   {0x2C00, 0x2CE4},   {0x2CEB, 0x2CEE},   {0x2CF2, 0x2CF3},
    {0x2CFD, 0x2CFD},   {0x2D00, 0x2D25},   {0x2D27, 0x2D27},   {0x2D2D, 0x2D2D},
    {0x2D30, 0x2D67},   {0x2D6F, 0x2D6F},   {0x2D80, 0x2D96},   {0x2DA0, 0x2DA6},
    {0x2DA8, 0x2DAE},   {0x2DB0, 0x2DB6},   {0x2DB8, 0x2DBE},   {0x2DC0, 0x2DC6},
    {0x2DC8, 0x2DCE},   {0x2DD0, 0x2DD6},   {0x2DD8, 0x2DDE},   {0x2DE0, 0x2DFF},
    {0x2E2F, 0x2E2F},   {0x3005, 0x3007},   {0x3021, 0x3029},   {0x3031, 0x3035},
    {0x3038, 0x303C},   {0x3041, 0x3096},   {0x309D, 0x309F},   {0x30A1, 0x30FA},
    {0x30FC, 0x30FF},   {0x3105, 0x312F},   {0x3131, 0x318E},   {0x3192, 0x3195},
    {0x31A0, 0x31BF},   {0x31F0, 0x31FF},   {0x3220, 0x3229},   {0x3248, 0x324F},
    {0x3251, 0x325F},   {0x3280, 0x3289},   {0x32B1, 0x32BF},   {0x3400, 0x4DBF},
    {0x4E00, 0xA48C},   {0xA4D0, 0xA4FD},   {0xA500, 0xA60C},   {0xA610, 0xA62B},
    {0xA640, 0xA66E},   {0xA674, 0xA67B},   {0xA67F, 0xA6EF},   {0xA717, 0xA71F},
    {0xA722, 0xA788},   {0xA78B, 0xA7CA},   {0xA7D0, 0xA7D1},   {0xA7D3, 0xA7D3},
    {0xA7D5, 0xA7D9},   {0xA7F2, 0xA805},   {0xA807, 0xA827},   {0xA830, 0xA835},
    {0xA840, 0xA873},   {0xA880, 0xA8C3},   {0xA8C5, 0xA8C5},   {0xA8D0, 0xA8D9},
    {0xA8F2, 0xA8F7},   {0xA8FB, 0xA8FB},   {0xA8FD, 0xA92A},   {0xA930, 0xA952},
    {0xA960, 0xA97C},   {0xA980, 0xA9B2},   {0xA9B4, 0xA9BF},   {0xA9CF, 0xA9D9},
    {0xA9E0, 0xA9FE},   {0xAA00, 0xAA36},   {0xAA40, 0xAA4D},   {0xAA50, 0xAA59},
    {0xAA60, 0xAA76},   {0xAA7A, 0xAABE},   {0xAAC0, 0xAAC0},   {0xAAC2, 0xAAC2},
    {0xAADB, 0xAADD},   {0xAAE0, 0xAAEF},   {0xAAF2, 0xAAF5},   {0xAB01, 0xAB06},
    {0xAB09, 0xAB0E},   {0xAB11, 0xAB16},   {0xAB20, 0xAB26},   {0xAB28, 0xAB2E},
    {0xAB30, 0xAB5A},   {0xAB5C, 0xAB69},   {0xAB70, 0xABEA},   {0xABF0, 0xABF9},
    {0xAC00, 0xD7A3},   {0xD7B0, 0xD7C6},   {0xD7CB, 0xD7FB},   {0xF900, 0xFA6D},
    {0xFA70, 0xFAD9},   {0xFB00, 0xFB06},   {0xFB13, 0xFB17},   {0xFB1D, 0xFB28},
    {0xFB2A, 0xFB36},   {0xFB38, 0xFB3C},   {0xFB3E, 0xFB3E},   {0xFB40, 0xFB41},
    {0xFB43, 0xFB44},   {0xFB46, 0xFBB1},   {0xFBD3, 0xFD3D},   {0xFD50, 0xFD8F},
    {0xFD92, 0xFDC7},   {0xFDF0, 0xFDFB},   {0xFE70, 0xFE74},   {0xFE76, 0xFEFC},
    {0xFF10, 0xFF19},   {0xFF21, 0xFF3A},   {0xFF41, 0xFF5A},   {0xFF66, 0xFFBE},
    {0xFFC2, 0xFFC7},   {0xFFCA, 0xFFCF},   {0xFFD2, 0xFFD7},   {0xFFDA, 0xFFDC},
    {0x10000, 0x1000B}, {0x1000D, 0x10026}, {0x10028, 0x1003A}, {0x1003C, 0x1003D},
    {0x1003F, 0x1004D}, {0x10050, 0x1005D}, {0x10080, 0x100FA}, {0x10107, 0x10133},
    {0x10140, 0x10178}, {0x1018A, 0x1018B}, {0x10280, 0x1029C}, {0x102A0, 0x102D0},
    {0x102E1, 0x102FB}, {0x10300, 0x10323}, {0x1032D, 0x1034A}, {0x10350, 0x1037A},
    {0x10380, 0x1039D}, {0x103A0, 0x103C3}, {0x103C8, 0x103CF}, {0x103D1, 0x103D5},
    {0x10400, 0x1049D}, {0x104A0, 0x104A9}, {0x104B0, 0x104D3}, {0x104D8, 0x104FB},
    {0x10500, 0x10527}, {0x10530, 0x10563}, {0x10570, 0x1057A}, {0x1057C, 0x1058A},
    {0x1058C, 0x10592}, {0x10594, 0x10595}, {0x10597, 0x105A1}, {0x105A3, 0x105B1},
    {0x105B3, 0x105B9}, {0x105BB, 0x105BC}, {0x10600, 0x10736}, {0x10740, 0x10755},
    {0x10760, 0x10767}, {0x10780, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA},
    {0x10800, 0x10805}, {0x10808, 0x10808}, {0x1080A, 0x10835}, {0x10837, 0x10838},
    {0x1083C, 0x1083C}, {0x1083F, 0x10855}, {0x10858, 0x10876}, {0x10879, 0x1089E},
    {0x108A7, 0x108AF}, {0x108E0, 0x108F2}, {0x108F4, 0x108F5}, {0x108FB, 0x1091B},
    {0x10920, 0x10939}, {0x10980, 0x109B7}, {0x109BC, 0x109CF}, {0x109D2, 0x10A03},
    {0x10A05, 0x10A06}, {0x10A0C, 0x10A13}, {0x10A15, 0x10A17}, {0x10A19, 0x10A35},
    {0x10A40, 0x10A48}, {0x10A60, 0x10A7E}, {0x10A80, 0x10A9F}, {0x10AC0, 0x10AC7},
    {0x10AC9, 0x10AE4}, {0x10AEB, 0x10AEF}, {0x10B00, 0x10B35}, {0x10B40, 0x10B55},
    {0x10B58, 0x10B72}, {0x10B78, 0x10B91}, {0x10BA9, 0x10BAF}, {0x10C00, 0x10C48},
    {0x10C80, 0x10CB2}, {0x10CC0, 0x10CF2}, {0x10CFA, 0x10D27}, {0x10D30, 0x10D39},
    {0x10E60, 0x10E7E}, {0x10E80, 0x10EA9}, {0x10EAB, 0x10EAC}, {0x10EB0, 0x10EB1},
    {0x10F00, 0x10F27}, {0x10F30, 0x10F45}, {0x10F51, 0x10F54}, {0x10F70, 0x10F81},
    {0x10FB0, 0x10FCB}, {0x10FE0, 0x10FF6}, {0x11000, 0x11045}, {0x11052, 0x1106F},
    {0x11071, 0x11075}, {0x11080, 0x110B8}, {0x110C2, 0x110C2}, {0x110D0, 0x110E8},
    {0x110F0, 0x110F9}, {0x11100, 0x11132}, {0x11136, 0x1113F}, {0x11144, 0x11147},
    {0x11150, 0x11172}, {0x11176, 0x11176}, {0x11180, 0x111BF}, {0x111C1, 0x111C4},
    {0x111CE, 0x111DA}, {0x111DC, 0x111DC}, {0x111E1, 0x111F4}, {0x11200, 0x11211},
    {0x11213, 0x11234}, {0x11237, 0x11237}, {0x1123E, 0x11241}, {0x11280, 0x11286},
    {0x11288, 0x11288}, {0x1128A, 0x1128D}, {0x1128F, 0x1129D}, {0x1129F, 0x112A8},
    {0x112B0, 0x112E8}, {0x112F0, 0x112F9}, {0x11300, 0x11303}, {0x11305, 0x1130C},
    {0x1130F, 0x11310}, {0x11313, 0x11328}, {0x1132A, 0x11330}, {0x11332, 0x11333},
    {0x11335, 0x11339}, {0x1133D, 0x11344}, {0x11347, 0x11348}, {0x1134B, 0x1134C},
    {0x11350, 0x11350}, {0x11357, 0x11357}, {0x1135D, 0x11363}, {0x11400, 0x11441},
    {0x11443, 0x11445}, {0x11447, 0x1144A}, {0x11450, 0x11459}, {0x1145F, 0x11461},
    {0x11480, 0x114C1}, {0x114C4, 0x114C5}, {0x114C7, 0x114C7}, {0x114D0, 0x114D9},
    {0x11580, 0x115B5}, {0x115B8, 0x115BE}, {0x115D8, 0x115DD}, {0x11600, 0x1163E},
    {0x11640, 0x11640}, {0x11644, 0x11644}, {0x11650, 0x11659}, {0x11680, 0x116B5},
    {0x116B8, 0x116B8}, {0x116C0, 0x116C9}, {0x11700, 0x1171A}, {0x1171D, 0x1172A},
    {0x11730, 0x1173B}, {0x11740, 0x11746}, {0x11800, 0x11838}, {0x118A0, 0x118F2},
    {0x118FF, 0x11906}, {0x11909, 0x11909}, {0x1190C, 0x11913}, {0x11915, 0x11916},
    {0x11918, 0x11935}, {0x11937, 0x11938}, {0x1193B, 0x1193C}, {0x1193F, 0x11942},
    {0x11950, 0x11959}, {0x119A0, 0x119A7}, {0x119AA, 0x119D7}, {0x119DA, 0x119DF},
    {0x119E1, 0x119E1}, {0x119E3, 0x119E4}, {0x11A00, 0x11A32}, {0x11A35, 0x11A3E},
    {0x11A50, 0x11A97}, {0x11A9D, 0x11A9D}, {0x11AB0, 0x11AF8}, {0x11C00, 0x11C08},
    {0x11C0A, 0x11C36}, {0x11C38, 0x11C3E}, {0x11C40, 0x11C40}, {0x11C50, 0x11C6C},
    {0x11C72, 0x11C8F}, {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6}, {0x11D00, 0x11D06},
    {0x11D08, 0x11D09}, {0x11D0B, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D},
    {0x11D3F, 0x11D41}, {0x11D43, 0x11D43}, {0x11D46, 0x11D47}, {0x11D50, 0x11D59},
    {0x11D60, 0x11D65}, {0x11D67, 0x11D68}, {0x11D6A, 0x11D8E}, {0x11D90, 0x11D91},
    {0x11D93, 0x11D96}, {0x11D98, 0x11D98}, {0x11DA0, 0x11DA9}, {0x11EE0, 0x11EF6},
    {0x11F00, 0x11F10}, {0x11F12, 0x11F3A}, {0x11F3E, 0x11F40}, {0x11F50, 0x11F59},
    {0x11FB0, 0x11FB0}, {0x11FC0, 0x11FD4}, {0x12000, 0x12399}, {0x12400, 0x1246E},
    {0x12480, 0x12543}, {0x12F90, 0x12FF0}, {0x13000, 0x1342F}, {0x13441, 0x13446},
    {0x14400, 0x14646}, {0x16800, 0x16A38}, {0x16A40, 0x16A5E}, {0x16A60, 0x16A69},
    {0x16A70, 0x16ABE}, {0x16AC0, 0x16AC9}, {0x16AD0, 0x16AED}, {0x16B00, 0x16B2F},
    {0x16B40, 0x16B43}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16B63, 0x16B77},
    {0x16B7D, 0x16B8F}, {0x16E40, 0x16E96}, {0x16F00, 0x16F4A}, {0x16F4F, 0x16F87},
    {0x16F8F, 0x16F9F}, {0x16FE0, 0x16FE1}, {0x16FE3, 0x16FE3}, {0x16FF0, 0x16FF1},
    {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFF3},
    {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B132, 0x1B132},
    {0x1B150, 0x1B152}, {0x1B155, 0x1B155}, {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB},
    {0x1BC00, 0x1BC6A}, {0x1BC70, 0x1BC7C}, {0x1BC80, 0x1BC88}, {0x1BC90, 0x1BC99},
    {0x1BC9E, 0x1BC9E}, {0x1D2C0, 0x1D2D3}, {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378},
    {0x1D400, 0x1D454}, {0x1D456, 0x1D49C}, {0x1D49E, 0x1D49F}, {0x1D4A2, 0x1D4A2},
    {0x1D4A5, 0x1D4A6}, {0x1D4A9, 0x1D4AC}, {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB},
    {0x1D4BD, 0x1D4C3}, {0x1D4C5, 0x1D505}, {0x1D507, 0x1D50A}, {0x1D50D, 0x1D514},
    {0x1D516, 0x1D51C}, {0x1D51E, 0x1D539}, {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544},
    {0x1D546, 0x1D546}, {0x1D54A, 0x1D550}, {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D6C0},
    {0x1D6C2, 0x1D6DA}, {0x1D6DC, 0x1D6FA}, {0x1D6FC, 0x1D714}, {0x1D716, 0x1D734},
    {0x1D736, 0x1D74E}, {0x1D750, 0x1D76E}, {0x1D770, 0x1D788}, {0x1D78A, 0x1D7A8},
    {0x1D7AA, 0x1D7C2}, {0x1D7C4, 0x1D7CB}, {0x1D7CE, 0x1D7FF}, {0x1DF00, 0x1DF1E},
    {0x1DF25, 0x1DF2A}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021},
    {0x1E023, 0x1E024}, {0x1E026, 0x1E02A}, {0x1E030, 0x1E06D}, {0x1E08F, 0x1E08F},
    {0x1E100, 0x1E12C}, {0x1E137, 0x1E13D}, {0x1E140, 0x1E149}, {0x1E14E, 0x1E14E},
    {0x1E290, 0x1E2AD}, {0x1E2C0, 0x1E2EB}, {0x1E2F0, 0x1E2F9}, {0x1E4D0, 0x1E4EB},
    {0x1E4F0, 0x1E4F9}, {0x1E7E0, 0x1E7E6}, {0x1E7E8, 0x1E7EB}, {0x1E7ED, 0x1E7EE},
    {0x1E7F0, 0x1E7FE}, {0x1E800, 0x1E8C4}, {0x1E8C7, 0x1E8CF}, {0x1E900, 0x1E943},
    {0x1E947, 0x1E947}, {0x1E94B, 0x1E94B}, {0x1E950, 0x1E959}, {0x1EC71, 0x1ECAB},
    {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D},
    {0x1EE00, 0x1EE03}, {0x1EE05, 0x1EE1F}, {0x1EE21, 0x1EE22}, {0x1EE24, 0x1EE24},
    {0x1EE27, 0x1EE27}, {0x1EE29, 0x1EE32}, {0x1EE34, 0x1EE37}, {0x1EE39, 0x1EE39},
    {0x1EE3B, 0x1EE3B}, {0x1EE42, 0x1EE42}, {0x1EE47, 0x1EE47}, {0x1EE49, 0x1EE49},
    {0x1EE4B, 0x1EE4B}, {0x1EE4D, 0x1EE4F}, {0x1EE51, 0x1EE52}, {0x1EE54, 0x1EE54},
    {0x1EE57, 0x1EE57}, {0x1EE59, 0x1EE59}, {0x1EE5B, 0x1EE5B}, {0x1EE5D, 0x1EE5D},
    {0x1EE5F, 0x1EE5F}, {0x1EE61, 0x1EE62}, {0x1EE64, 0x1EE64}, {0x1EE67, 0x1EE6A},
    {0x1EE6C, 0x1EE72}, {0x1EE74, 0x1EE77}, {0x1EE79, 0x1EE7C}, {0x1EE7E, 0x1EE7E},
    {0x1EE80, 0x1EE89}, {0x1EE8B, 0x1EE9B}, {0x1EEA1, 0x1EEA3}, {0x1EEA5, 0x1EEA9},
    {0x1EEAB, 0x1EEBB}, {0x1F100, 0x1F10C}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169},
    {0x1F170, 0x1F189}, {0x1FBF0, 0x1FBF9}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739},
    {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D},
    {0x30000, 0x3134A}, {0x31350, 0x323AF},
};

// A binary search over ranges sorted by start: upper_bound finds the first range starting above
// cp, so only the range just before it can hold cp. Example with ranges {10, 20} and {30, 40}: cp
// 15 lands after the first range and 15 <= 20 gives true, while cp 25 lands there too but 25 > 20
// gives false. cp 5 is before every range, so begin() comes back and the result is false.
bool is_alnum_above_ascii(uint32_t cp) {
  auto it = std::upper_bound(
      std::begin(kAlnumRanges), std::end(kAlnumRanges), cp,
      [](uint32_t c, const std::pair<uint32_t, uint32_t>& r) { return c < r.first; });
  return it != std::begin(kAlnumRanges) && cp <= std::prev(it)->second;
}

}  // namespace
}  // namespace tarnel::engine

#include "query/fts_statement.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/db.h"
#include "base/numeric.h"
#include "query/filter_sql.h"
#include "query/fusion.h"
#include "query/text_query.h"

namespace tarnel::query::fts_statement {

namespace {

// The number of the parameter that the next pushed bind will take.
std::string push_text(std::vector<BindValue>& binds, std::string value) {
  binds.push_back(BindValue::text(std::move(value)));
  return "?" + std::to_string(binds.size());
}

std::string push_int(std::vector<BindValue>& binds, int64_t value) {
  binds.push_back(BindValue::integer(value));
  return "?" + std::to_string(binds.size());
}

// " LIMIT +?N" with the count pushed onto `binds` as ?N. SQLite plans a bare "LIMIT ?N" with the
// bound count and so marks the statement to be prepared again whenever ?N is bound, which a
// cached statement is on every call; "+?N" is the same count without that.
std::string limit_clause(std::vector<BindValue>& binds, int64_t value) {
  return " LIMIT +" + push_int(binds, value);
}

// The snippet column of a property arm: the first 200 characters of the stored text, with a blank
// for each leaf separator, when the table has the single text column, whatever the kind's schema
// says now. Leaves are never empty, so 200 characters come from at most 30 times as many stored
// ones: only those are searched for separators.
std::string property_snippet(const PropertyArm& arm) {
  if (arm.columns != std::vector<std::string>{"text_content"}) return "'' AS snippet";
  return "substr(replace(substr(fp.text_content, 1, 6030), '" + std::string(kLeafSeparator) +
         "', ' '), 1, 200) AS snippet";
}

// The hit columns every arm selects after its node columns.
constexpr std::string_view kNodeColumns =
    " src.kind AS kind, src.properties AS properties, src.source_ref AS source_ref,"
    " src.content_ref AS content_ref, src.created_at AS created_at";

// The last arm of `range` among a branch's `n_properties` + 1 arms, plus one.
size_t range_end(ArmRange range, size_t n_properties) {
  return std::min(range.end, n_properties + 1);
}

// The parts that both statements share: the binds up to the filters, the kind clause of the
// chunk arm, the property arms' match parameter and the filter conditions.
struct Common {
  std::vector<BindValue> binds;
  std::string kind_clause;
  std::string property_param;
  std::string fusable;
  std::string residual;
};

Common common_parts(const CompiledSearch& search, const std::string& match_text, bool with_arms,
                    std::string_view filter_alias = "u") {
  Common c;
  c.binds.push_back(BindValue::text(match_text));
  if (!search.root_kind.empty())
    c.kind_clause = "\n  AND src.kind = " + push_text(c.binds, search.root_kind);
  if (with_arms) c.property_param = push_text(c.binds, match_text);
  c.fusable = fusable_conditions(filter_alias, search.fusable_filters, c.binds);
  c.residual = residual_conditions(search.residual_filters, c.binds);
  return c;
}

// The MATCH parameter of a property arm: its own text's, pushed onto `binds`, or the branch's
// `shared` one.
std::string arm_match_param(const PropertyArm& arm, const std::string& shared,
                            std::vector<BindValue>& binds) {
  return arm.match_text ? push_text(binds, *arm.match_text) : shared;
}

// The condition that a checked arm's rows pass row_check (row_check_condition) under `alias`,
// its check's slot recorded for arm number `a`; "" for an arm that is not checked.
std::string check_condition(const PropertyArm& arm, size_t a, const std::string& alias,
                            std::vector<BindValue>& binds, BranchStatement& out) {
  if (!arm.checked) return "";
  std::string sql = row_check_condition(arm.columns, alias, binds);
  out.check_slots.emplace_back(binds.size() - 1, a);
  return sql;
}

// The same for the chunk arm (number 0), whose text column is text_content.
std::string chunk_check_condition(bool checked, const std::string& alias,
                                  std::vector<BindValue>& binds, BranchStatement& out) {
  if (!checked) return "";
  std::string sql = row_check_condition({"text_content"}, alias, binds);
  out.check_slots.emplace_back(binds.size() - 1, 0);
  return sql;
}

}  // namespace

std::string row_check_condition(const std::vector<std::string>& columns, std::string_view alias,
                                std::vector<BindValue>& binds) {
  std::string sql = " AND row_check(" + push_int(binds, 0);
  for (const std::string& column : columns)
    sql += ", " + std::string(alias) + "." + base::quote_ident(column);
  return sql + ")";
}

std::string fusable_conditions(std::string_view alias, const std::vector<Predicate>& filters,
                               std::vector<BindValue>& binds) {
  std::string sql;
  filter_sql::Params params{binds};
  for (const Predicate& p : filters) {
    if (fusion::is_fusable(p)) filter_sql::append_condition(sql, params, "\n  ", alias, p);
  }
  return sql;
}

std::string residual_conditions(const std::vector<Predicate>& filters,
                                std::vector<BindValue>& binds) {
  std::string sql;
  filter_sql::Params params{binds};
  for (const Predicate& p : filters) {
    if (filter_sql::is_residual(p)) filter_sql::append_condition(sql, params, "\n  ", "h", p);
  }
  return sql;
}

BranchStatement build_branch_statement(const CompiledSearch& search, const std::string& match_text,
                                       const std::vector<PropertyArm>& arms,
                                       const std::vector<std::string>& score_expressions,
                                       bool chunk_checked) {
  Common c = common_parts(search, match_text, !arms.empty());
  BranchStatement out;
  const std::string limit_param = push_int(c.binds, base::saturating_i64(search.limit));

  // Equal scores rank by arm (chunks first, then the property arms in order) and then by FTS
  // rowid; the ranked rounds rely on that order.
  std::string& sql = out.sql;
  sql =
      "WITH search_hits AS (\n"
      "SELECT u.row_id AS row_id, u.logical_id AS logical_id, u.kind AS kind,"
      " u.properties AS properties, u.source_ref AS source_ref, u.content_ref AS content_ref,"
      " u.created_at AS created_at, u.score AS score, u.source AS source, u.snippet AS snippet,"
      " u.projection_row_id AS projection_row_id, u.arm AS arm, u.fts_rowid AS fts_rowid\n"
      "FROM (\n"
      "SELECT src.row_id AS row_id, c.node_logical_id AS logical_id,";
  sql += kNodeColumns;
  sql += ", -bm25(fts_nodes) AS score, 'chunk' AS source, ";
  sql += kChunkSnippet;
  sql +=
      " AS snippet, f.chunk_id AS projection_row_id, 0 AS arm, f.rowid AS fts_rowid\n"
      "FROM fts_nodes f\n"
      "JOIN chunks c ON c.id = f.chunk_id\n"
      "JOIN nodes src ON src.logical_id = c.node_logical_id AND src.superseded_at IS NULL\n"
      "WHERE fts_nodes MATCH ?1";
  sql += chunk_check_condition(chunk_checked, "f", c.binds, out);
  sql += c.kind_clause;
  for (size_t i = 0; i < arms.size(); ++i) {
    const std::string& table = arms[i].table;
    const std::string& score = score_expressions[i];
    sql += "\nUNION ALL\nSELECT src.row_id AS row_id, fp.node_logical_id AS logical_id,";
    sql += kNodeColumns;
    sql += ", -" + score + " AS score, 'property' AS source, " + property_snippet(arms[i]) +
           ", CAST(fp.rowid AS TEXT) AS projection_row_id, " + std::to_string(i + 1) +
           " AS arm, fp.rowid AS fts_rowid\n"
           "FROM " +
           table +
           " fp\n"
           "JOIN nodes src ON src.logical_id = fp.node_logical_id AND src.superseded_at IS NULL\n"
           "WHERE " +
           table + " MATCH " + arm_match_param(arms[i], c.property_param, c.binds) +
           check_condition(arms[i], i + 1, "fp", c.binds, out);
  }
  out.binds = std::move(c.binds);
  sql += "\n) u\nWHERE 1 = 1";
  sql += c.fusable;
  sql += "\nORDER BY u.score DESC, u.arm, u.fts_rowid\nLIMIT " + limit_param + "\n)\n";
  sql +=
      "SELECT h.row_id, h.logical_id, h.kind, h.properties, h.content_ref, am.last_accessed_at,"
      " h.created_at, h.score, h.source, h.snippet, h.projection_row_id\n"
      "FROM search_hits h\n"
      "LEFT JOIN node_access_metadata am ON am.logical_id = h.logical_id\n"
      "WHERE 1 = 1";
  sql += c.residual;
  sql += "\nORDER BY h.score DESC, h.arm, h.fts_rowid";
  return out;
}

BranchStatement build_ranked_statement(const CompiledSearch& search, const std::string& match_text,
                                       const std::vector<PropertyArm>& arms,
                                       const std::vector<std::string>& score_expressions,
                                       bool reverse_rowid_ties, ArmRange range,
                                       bool chunk_checked) {
  Common c = common_parts(search, match_text, !arms.empty());
  const char* rowid_order = reverse_rowid_ties ? "rowid DESC" : "rowid";
  const size_t end = range_end(range, arms.size());
  BranchStatement out;
  std::string& sql = out.sql;
  // One top-K list per arm, ranked inside the FTS table; nothing is joined before the limit.
  for (size_t a = range.begin; a < end; ++a) {
    const std::string table = a == 0 ? "fts_nodes" : arms[a - 1].table;
    const std::string score = a == 0 ? "bm25(fts_nodes)" : score_expressions[a - 1];
    const std::string match = a == 0
                                  ? "?1" + chunk_check_condition(chunk_checked, table, c.binds, out)
                                  : arm_match_param(arms[a - 1], c.property_param, c.binds) +
                                        check_condition(arms[a - 1], a, table, c.binds, out);
    sql += (a == range.begin ? "WITH k" : ",\nk") + std::to_string(a) +
           "(rid, score) AS (SELECT rowid, -" + score + " FROM " + table + " WHERE " + table +
           " MATCH " + match + " ORDER BY 2 DESC, " + rowid_order + limit_clause(c.binds, 0) + ")";
    out.limit_slots.push_back(c.binds.size() - 1);
  }
  // Each match joined to its node; LEFT JOINs keep the rows that do not survive, so that the
  // caller sees how far down each arm's list the round reached.
  sql +=
      "\nSELECT h.arm, h.fts_rowid, h.row_id, h.logical_id, h.kind, h.properties,"
      " h.content_ref, am.last_accessed_at, h.created_at, h.score, h.source, h.snippet,"
      " h.projection_row_id, h.kept, CASE WHEN 1 = 1";
  sql += c.residual;
  sql +=
      "\nTHEN 1 ELSE 0 END AS residual_kept\n"
      "FROM (\n"
      "SELECT u.*, CASE WHEN u.live = 1";
  sql += c.fusable;
  sql += "\nTHEN 1 ELSE 0 END AS kept\nFROM (\n";
  for (size_t a = range.begin; a < end; ++a) {
    if (a > range.begin) sql += "\nUNION ALL\n";
    const std::string k = "k" + std::to_string(a);
    if (a == 0) {
      sql +=
          "SELECT 0 AS arm, k0.rid AS fts_rowid, src.row_id AS row_id,"
          " c.node_logical_id AS logical_id,";
      sql += kNodeColumns;
      // A chunk's snippet needs a matching cursor on its row; it is cut later, for the kept hits
      // only (snippet_of_chunk).
      sql += ", k0.score AS score, 'chunk' AS source, NULL AS snippet";
      // The chunk is found by the id its full-text row stores, not by the row's rowid: a file
      // that an older build wrote to can hold rows that are not on their chunk's rowid, and the
      // rowid would then name another chunk.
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
      continue;
    }
    // Named columns in every arm: the first arm of a statement names the union's columns.
    sql += "SELECT " + std::to_string(a) + " AS arm, " + k +
           ".rid AS fts_rowid, src.row_id AS row_id," + " fp.node_logical_id AS logical_id,";
    sql += kNodeColumns;
    sql += ", " + k + ".score AS score, 'property' AS source, " + property_snippet(arms[a - 1]) +
           ", CAST(" + k +
           ".rid AS TEXT) AS projection_row_id, (src.row_id IS NOT NULL) AS live\n" + "FROM " + k +
           "\nCROSS JOIN " + arms[a - 1].table + " fp ON fp.rowid = " + k +
           ".rid\n"
           "LEFT JOIN nodes src ON src.logical_id = fp.node_logical_id"
           " AND src.superseded_at IS NULL";
  }
  sql +=
      "\n) u\n) h\n"
      "LEFT JOIN node_access_metadata am ON am.logical_id = h.logical_id\n"
      "ORDER BY h.arm, h.score DESC, h.fts_rowid";
  if (reverse_rowid_ties) sql += " DESC";
  out.binds = std::move(c.binds);
  return out;
}

BranchStatement build_scan_statement(const CompiledSearch& search, const std::string& match_text,
                                     const std::vector<PropertyArm>& arms,
                                     const std::vector<std::string>& score_expressions,
                                     ScanOrder order, bool reverse_rowid_ties, ArmRange range,
                                     bool chunk_checked) {
  // The filters read the node's own columns, so that they can stand beside the FTS cursor that
  // scores the row: bm25 is then computed for the rows that pass only.
  Common c = common_parts(search, match_text, !arms.empty(), "src");
  const bool sample = order == ScanOrder::Rowid;
  BranchStatement out;
  std::string& sql = out.sql;
  // One arm, named s{i}: `columns` up to the score, the score, then `rest` (the columns after
  // the score, the tables and the match), the rowid bound, and the order and N of `order`.
  auto arm_sql = [&](size_t i, const std::string& passes, const std::string& columns,
                     const std::string& score, const std::string& rest,
                     const std::string& fts) -> std::string {
    std::string s = "s" + std::to_string(i) + " AS (SELECT " + std::to_string(i) + " AS arm, " +
                    fts + ".rowid AS fts_rowid, src.row_id AS row_id, " + columns +
                    (sample ? "CASE WHEN " + passes + " THEN -" + score + " END AS score"
                            : "-" + score + " AS score") +
                    rest + " AND " + fts + ".rowid > " + push_int(c.binds, 0);
    out.bound_slots.push_back(c.binds.size() - 1);
    if (sample) {
      s += "\nORDER BY " + fts + ".rowid";
    } else {
      s += "\n  AND " + passes + "\nORDER BY score DESC, fts_rowid";
      if (reverse_rowid_ties) s += " DESC";
    }
    s += limit_clause(c.binds, 0) + ")";
    out.limit_slots.push_back(c.binds.size() - 1);
    return s;
  };
  // Inner joins in a fixed order when only the passing rows are wanted (a filter on an indexed
  // node column must not lead the plan: the FTS table would then be matched once per node).
  const std::string join = sample ? "LEFT JOIN" : "CROSS JOIN";
  const size_t end = range_end(range, arms.size());
  for (size_t a = range.begin; a < end; ++a) {
    sql += a == range.begin ? "WITH " : ",\n";
    if (a == 0) {
      const std::string passes = "(src.row_id IS NOT NULL" + c.kind_clause + c.fusable + ")";
      const std::string columns =
          "c.node_logical_id AS logical_id," + std::string(kNodeColumns) + ", ";
      const std::string tail =
          ", 'chunk' AS source, NULL AS snippet, f.chunk_id AS projection_row_id, " +
          (sample ? "CASE WHEN " + passes + " THEN 1 ELSE 0 END" : std::string("1")) +
          " AS kept\nFROM fts_nodes f\n" + join + " chunks c ON c.id = f.chunk_id\n" + join +
          " nodes src ON src.logical_id = c.node_logical_id"
          " AND src.superseded_at IS NULL\n"
          "WHERE fts_nodes MATCH ?1" +
          chunk_check_condition(chunk_checked, "f", c.binds, out);
      sql += arm_sql(0, passes, columns, "bm25(fts_nodes)", tail, "f");
      continue;
    }
    // The property arms search the kind's own table: the root kind is not checked again, as in
    // the full statement.
    const std::string passes = "(src.row_id IS NOT NULL" + c.fusable + ")";
    const std::string& table = arms[a - 1].table;
    const std::string columns =
        "fp.node_logical_id AS logical_id," + std::string(kNodeColumns) + ", ";
    const std::string tail =
        ", 'property' AS source, " + property_snippet(arms[a - 1]) +
        ", CAST(fp.rowid AS TEXT) AS projection_row_id, " +
        (sample ? "CASE WHEN " + passes + " THEN 1 ELSE 0 END" : std::string("1")) +
        " AS kept\nFROM " + table + " fp\n" + join +
        " nodes src ON src.logical_id = fp.node_logical_id AND src.superseded_at IS NULL\n"
        "WHERE " +
        table + " MATCH " + arm_match_param(arms[a - 1], c.property_param, c.binds) +
        check_condition(arms[a - 1], a, "fp", c.binds, out);
    sql += arm_sql(a, passes, columns, score_expressions[a - 1], tail, "fp");
  }
  sql +=
      "\nSELECT h.arm, h.fts_rowid, h.row_id, h.logical_id, h.kind, h.properties,"
      " h.content_ref, am.last_accessed_at, h.created_at, h.score, h.source, h.snippet,"
      " h.projection_row_id, h.kept, CASE WHEN h.kept = 1";
  sql += c.residual;
  sql += "\nTHEN 1 ELSE 0 END AS residual_kept\nFROM (";
  for (size_t a = range.begin; a < end; ++a)
    sql += (a > range.begin ? "\nUNION ALL " : "") + std::string("SELECT * FROM s") +
           std::to_string(a);
  sql += ") h\nLEFT JOIN node_access_metadata am ON am.logical_id = h.logical_id";
  out.binds = std::move(c.binds);
  return out;
}

BranchStatement build_count_statement(const std::string& match_text,
                                      const std::vector<PropertyArm>& arms, ArmRange range) {
  BranchStatement out;
  out.binds.push_back(BindValue::text(match_text));
  std::string property_param;
  if (!arms.empty()) property_param = push_text(out.binds, match_text);
  const size_t end = range_end(range, arms.size());
  for (size_t a = range.begin; a < end; ++a) {
    const std::string& table = a == 0 ? std::string("fts_nodes") : arms[a - 1].table;
    const std::string match =
        a == 0 ? std::string("?1") : arm_match_param(arms[a - 1], property_param, out.binds);
    out.sql += (a == range.begin ? "SELECT " : ",\n") +
               std::string("(SELECT count(*) FROM (SELECT 1 FROM ") + table + " WHERE " + table +
               " MATCH " + match + limit_clause(out.binds, 0) + "))";
    out.limit_slots.push_back(out.binds.size() - 1);
  }
  return out;
}

}  // namespace tarnel::query::fts_statement

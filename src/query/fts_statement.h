// The statements of a search's text branch: one parameterised statement that unions a full-text
// match over chunk text (fts_nodes) with matches over per-kind property FTS tables, with the
// search's fusable filters inside the union and its residual filters outside it, and the ranked
// form that asks each FTS table for its best K matches first. Pure text assembly: the caller
// chooses the tables and their score expressions, and every value is bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/compile.h"
#include "query/search_plan.h"

namespace tarnel::query::fts_statement {

// One property FTS table searched by a branch.
struct PropertyArm {
  std::string kind;
  std::string table;                 // from schema::fts_kind_table_name; written into SQL as it is
  std::vector<std::string> columns;  // the table's text columns, in declared order
  // The arm's own MATCH text, when it looks up another than the branch's (a trigram table that
  // looks up part of the query).
  std::optional<std::string> match_text;
  // Whether a row the arm matches counts only when the SQL function row_check, given the check
  // bound at the arm's check slot and the row's text columns, returns 1.
  bool checked = false;
};

// The most arms one statement holds. SQLite refuses a compound SELECT of more than 500 terms and
// a row of more than 2,000 columns (the count statement has one column per arm), so a branch over
// more arms runs each statement once per batch of arms and merges the rows.
inline constexpr size_t kMaxArmsPerStatement = 256;

// The arms of a branch are numbered 0 (the chunk arm) and i (the property arm arms[i - 1]); a
// statement holds those from `begin` to before `end` (an `end` past the last arm stops there), and
// names each by its number in the branch.
struct ArmRange {
  size_t begin = 0;
  size_t end = SIZE_MAX;
};

// A branch statement and its binds (binds[k-1] is ?k).
struct BranchStatement {
  std::string sql;
  std::vector<BindValue> binds;
  // Where the values of each arm of the statement go in `binds`, one entry per arm in arm order,
  // left 0 for the caller to set: the arm's K (ranked), N (scan) or cap (count), and the arm's
  // lower rowid bound, exclusive (scan).
  std::vector<size_t> limit_slots;
  std::vector<size_t> bound_slots;
  // Where each checked arm's check goes in `binds` (left 0 for the caller to bind), with the
  // arm's number: (slot, arm).
  std::vector<std::pair<size_t, size_t>> check_slots;
};

// The snippet a chunk hit carries, cut from the matching fts_nodes row by match_snippet, which
// takes the arguments of FTS5's snippet() and cuts the same text in linear time.
inline constexpr std::string_view kChunkSnippet =
    "match_snippet(fts_nodes, 3, '[', ']', '\u2026', 32)";

// The full statement of a branch, from the rendered match text and the arms' score expressions
// (one per arm, in arm order): every arm joined and filtered, then ranked and limited (so it
// serves a branch of at most kMaxArmsPerStatement arms). Its rows
// hold the eleven hit columns: the node's six (row_id, logical_id, kind, properties,
// content_ref, last_accessed_at), written_at, score, source ('chunk' or 'property'), snippet and
// projection row id.
//
// `chunk_checked`: the chunk arm's rows count only when row_check, given the check at its check
// slot (arm 0) and the row's text_content, returns 1, as for a checked property arm.
BranchStatement build_branch_statement(const CompiledSearch& search, const std::string& match_text,
                                       const std::vector<PropertyArm>& arms,
                                       const std::vector<std::string>& score_expressions,
                                       bool chunk_checked = false);

// The statement of one ranking round over the arms of `range`: each arm's best K matches (K at
// its limit slot; rowid breaks ties, descending when `reverse_rowid_ties`),
// each joined to its node and returned whether or not it survives, with columns arm, FTS rowid,
// the full statement's eleven hit columns (a chunk's snippet left NULL: it is cut for the kept
// hits only), and whether the row passes the fusable and the residual filters. Rows come by arm,
// then score descending, then rowid.
BranchStatement build_ranked_statement(const CompiledSearch& search, const std::string& match_text,
                                       const std::vector<PropertyArm>& arms,
                                       const std::vector<std::string>& score_expressions,
                                       bool reverse_rowid_ties, ArmRange range = {},
                                       bool chunk_checked = false);

// How a scan statement walks each arm's matches above its lower rowid bound.
enum class ScanOrder {
  // The first N matches by rowid, each returned whether it passes the filters or not (scored only
  // when it passes): a sample of the arm that costs N rows whatever the number of matches.
  Rowid,
  // The best N matches that pass, by score and then rowid; the rest are never returned.
  Score,
};

// The statement that walks the matches of the arms of `range` joined to their nodes, with the
// columns of build_ranked_statement; each arm's lower rowid bound (exclusive) and N at its slots.
// Every row that passes is scored as in the full statement; a chunk's snippet is left NULL. Rows
// come in no fixed order.
BranchStatement build_scan_statement(const CompiledSearch& search, const std::string& match_text,
                                     const std::vector<PropertyArm>& arms,
                                     const std::vector<std::string>& score_expressions,
                                     ScanOrder order, bool reverse_rowid_ties, ArmRange range = {},
                                     bool chunk_checked = false);

// The numbers of matches of the arms of `range`, each counted up to its cap (at its limit slot)
// without scoring, joining or checking them: one row with one column per arm, in arm order.
BranchStatement build_count_statement(const std::string& match_text,
                                      const std::vector<PropertyArm>& arms, ArmRange range = {});

// " AND row_check(?N, alias."c1", ...)": the condition that a row whose text columns under
// `alias` are `columns` passes the check bound at ?N, with ?N pushed onto `binds` (as 0, for the
// caller to bind the check).
std::string row_check_condition(const std::vector<std::string>& columns, std::string_view alias,
                                std::vector<BindValue>& binds);

// The fusable filters' conditions on `alias`, the residual filters' on the outer alias "h", each
// on its own line, their values pushed onto `binds`. Predicates of the other family, and the
// edge-property ones, write nothing.
std::string fusable_conditions(std::string_view alias, const std::vector<Predicate>& filters,
                               std::vector<BindValue>& binds);
std::string residual_conditions(const std::vector<Predicate>& filters,
                                std::vector<BindValue>& binds);

}  // namespace tarnel::query::fts_statement

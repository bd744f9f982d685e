// Compilation of a query AST into one parameterised SQLite statement (flat queries) or a root
// statement plus expansion slots (grouped queries). Pure text assembly: nothing here touches a
// database, and the same AST always gives the same statement, binds and hash.
//
// The statement texts are a contract: explain shows them and sql_adapt edits a full-text
// statement for one kind by exact markers, so their wording and indentation must not drift.
// Values from the AST are always bound (?1, ?2, ... in the order the text mentions them); only
// integer limits and depths are written into the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/db.h"
#include "base/result.h"
#include "json/record.h"
#include "query/ast.h"
#include "query/plan.h"

namespace tarnel::query {

struct BindValueForm;
struct CompiledGroupedQueryForm;

// A statement parameter. Its alternative index is its kind: Text, Integer, Bool.
struct BindValue {
  enum class Kind { Text = 0, Integer = 1, Bool = 2 };
  std::variant<std::string, int64_t, bool> value;

  static BindValue text(std::string s) { return BindValue{std::move(s)}; }
  static BindValue integer(int64_t i) { return BindValue{i}; }
  static BindValue boolean(bool b) { return BindValue{b}; }
  static BindValue from(const ScalarValue& v) { return BindValue{v.value}; }
  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool operator==(const BindValue&) const = default;

  // Written as {"type":"text"|"integer"|"bool","value":...} (json_forms.h, which a writer
  // includes).
  using JsonForm = BindValueForm;
  BindValueForm to_json() const;
};

struct ExecutionHints {
  uint64_t recursion_limit = 0;  // the Traverse step's max_depth, 0 without one
  uint64_t hard_limit = 1000;    // final_limit, else 1000
  bool operator==(const ExecutionHints&) const = default;

  static constexpr auto json_record() {
    using T = ExecutionHints;
    return json::record("FfiExecutionHints", json::required("recursion_limit", &T::recursion_limit),
                        json::required("hard_limit", &T::hard_limit));
  }
};

// Which source produces the candidates.
enum class DrivingTable {
  Nodes,     // the nodes table
  FtsNodes,  // fts_nodes plus the kind's property full-text table
  VecNodes,  // the kind's vec0 table
};
constexpr auto json_enum(json::Tag<DrivingTable>) {
  return json::enum_values<DrivingTable>({{"nodes", DrivingTable::Nodes},
                                          {"fts_nodes", DrivingTable::FtsNodes},
                                          {"vec_nodes", DrivingTable::VecNodes}});
}

// A SemanticSearch step that the executor runs instead of the statement.
struct CompiledSemanticSearch {
  std::string root_kind;
  std::string text;
  uint64_t limit = 0;
  bool operator==(const CompiledSemanticSearch&) const = default;
};

// A RawVectorSearch step that the executor runs instead of the statement.
struct CompiledRawVectorSearch {
  std::string root_kind;
  std::vector<float> vec;
  uint64_t limit = 0;
  bool operator==(const CompiledRawVectorSearch&) const = default;
};

// The statement text and bind list of a full-text statement adapted to one kind.
struct AdaptedSql {
  std::string sql;
  std::vector<BindValue> binds;
  // Where the row check of each checked arm goes in `binds` (left 0 for the caller to bind), with
  // the arm: (slot, 0) for the chunk arm, (slot, 1) for the property arm, (slot, i + 1) for the
  // i-th table of a read over every kind.
  std::vector<std::pair<size_t, size_t>> check_slots;
};

// What the arms of a full-text read look up and check when not the whole query: the MATCH text
// of the chunk arm (?1) and of the property arm (?3), and whether each arm's rows count only
// when the SQL function row_check, given the check at the arm's slot and the row's text columns
// (the property table's are `property_columns`), returns 1.
struct FtsArmLookups {
  std::optional<std::string> chunk_match;
  bool chunk_checked = false;
  std::optional<std::string> property_match;
  bool property_checked = false;
  std::vector<std::string> property_columns;
};

// One property table that a full-text read over every kind searches, with what it looks up when
// not the whole query (`match`; else the query's MATCH text) and whether its rows count only when
// row_check, given the check at its slot and the row's text columns `columns`, returns 1.
struct FtsKindTable {
  std::string table;  // from the table-name helper; written into SQL as it is
  std::optional<std::string> match;
  bool checked = false;
  std::vector<std::string> columns;
};

// What a full-text (FtsNodes) statement is written from besides its tables: its fusable filters
// (on the candidates' nodes), its residual filters (on the final select), its Traverse step and
// its final limit. The compiler keeps it so that it can write the statement again over other
// tables (CompiledQuery::adapt_fts_for_every_kind).
struct FtsStatementForm {
  std::vector<Predicate> fusable;
  std::vector<Predicate> residual;
  std::optional<QueryStep::Traverse> traverse;
  uint64_t final_limit = 0;
  bool operator==(const FtsStatementForm&) const = default;
};

struct CompiledQuery {
  std::string sql;
  std::vector<BindValue> binds;  // binds[k-1] is ?k
  std::optional<CompiledSemanticSearch> semantic_search;
  std::optional<CompiledRawVectorSearch> raw_vector_search;
  // The text search step's query (FtsNodes) without its repeats (text_query::without_repeats),
  // whose MATCH text binds[0] holds: what the engine counts and looks up of it depends on the
  // indexes it reaches.
  TextQuery text_query;
  ShapeHash shape_hash;
  ExecutionHints hints;
  DrivingTable driving_table = DrivingTable::Nodes;
  // How many candidates the driving search takes: for VecNodes, how many nearest chunks.
  uint64_t candidate_limit = 0;
  // What the statement was written from (FtsNodes only).
  std::optional<FtsStatementForm> fts_form;

  // Rewrites a full-text (FtsNodes) statement for one kind: with the kind's property table,
  // the placeholder "fts_node_properties" becomes `table_name` and the arm's kind test (bind 4)
  // goes; without it the whole property arm and binds 3 and 4 go. Later placeholders are
  // renumbered. This query is left unchanged. `table_name` must come from the table-name helper
  // (it is written into the text as is) and is read only when `table_exists`.
  // REQUIRES: driving_table == DrivingTable::FtsNodes; on any other statement the bind positions
  // it removes are not the property arm's.
  // `lookups` then replaces the arms' MATCH texts and adds their row checks. Fails
  // (SQLITE_INTERNAL) when a checked arm's MATCH is not where the compiled text has it: run
  // without its check, the arm would answer rows without the terms it did not look up.
  base::SqlResult<AdaptedSql> adapt_fts_for_kind(bool table_exists, std::string_view table_name,
                                                 const FtsArmLookups& lookups = {}) const;

  // The statement of a full-text (FtsNodes) read whose root kind is "", over every kind, as a
  // search without a root kind reads, written by the compiler from `fts_form` (not by editing
  // `sql`): the chunk arm without a kind test, and the property arm, without its kind test, once
  // for each of `tables` (none: no property arm), in groups of at most
  // fts_statement::kMaxArmsPerStatement so that no compound SELECT grows past what SQLite takes.
  // Binds: the MATCH text (?1), the filters' and the walk's, then the tables' MATCH texts, each
  // distinct text once. `chunk` replaces the chunk arm's MATCH text and adds its row check (its
  // property fields are not read). check_slots numbers the chunk arm 0 and tables[i] i + 1.
  // nullopt for a query the compiler did not write from a text search step.
  std::optional<AdaptedSql> adapt_fts_for_every_kind(const std::vector<FtsKindTable>& tables,
                                                     const FtsArmLookups& chunk = {}) const;

  // Rewrites a vector-driven (VecNodes) statement to start from chunks found beforehand: its
  // nearest-neighbour subquery becomes a read of the JSON array of chunk ids bound at ?1, where
  // the query vector was. Binds are copied; the caller puts the array in place of bind 1. So the
  // statement no longer names the vector table, and retired nodes' vector rows, which the search
  // for the nearest live chunks passes over, take no candidate places.
  // REQUIRES: driving_table == DrivingTable::VecNodes.
  AdaptedSql adapt_vec_for_chunk_ids() const;

  bool operator==(const CompiledQuery&) const = default;

  // A semantic or raw-vector search the query carries is not written.
  static constexpr auto json_record() {
    using T = CompiledQuery;
    return json::record(
        "FfiCompiledQuery", json::required("sql", &T::sql), json::required("binds", &T::binds),
        json::required("shape_hash", &T::shape_hash),
        json::required("driving_table", &T::driving_table), json::required("hints", &T::hints));
  }
};

struct CompiledGroupedQuery {
  CompiledQuery root;  // the AST without its node expansion slots
  std::vector<ExpansionSlot> expansions;
  std::vector<EdgeExpansionSlot> edge_expansions;
  ShapeHash shape_hash;  // of the whole AST, slots included
  uint64_t max_depth = 0;
  uint64_t hard_limit = 1000;
  bool operator==(const CompiledGroupedQuery&) const = default;

  // Written through its form (json_forms.h, which a writer includes).
  using JsonForm = CompiledGroupedQueryForm;
  CompiledGroupedQueryForm to_json() const;
};

template <typename T>
using CompileResult = base::Result<T, CompileError>;
using CompileStatus = base::Result<void, CompileError>;

// Default counts of a statement.
inline constexpr uint64_t kDefaultCandidateLimit = 25;
inline constexpr uint64_t kDefaultHardLimit = 1000;

namespace compile {

// Compiles an AST without node expansion slots (edge expansion slots only enter the shape hash).
// Fails, first failure wins: FlatCompileDoesNotSupportExpansions,
// SemanticAndRawVectorSearchBothPresent, TooManyTraversals (2 or more), TraversalTooDeep (> 50),
// LimitTooLarge, InvalidJsonPath (first bad path met while writing), TooManyBindParameters (> 15).
// The text of the text_search step is not refused for its number of terms: how many it may hold
// depends on the indexes a search reaches and what each looks up of it, which only the engine
// knows, and the engine counts before it runs (engine/text/search_tokens.h).
CompileResult<CompiledQuery> compile_query(const QueryAst& ast);
// Whether compile_query writes the MATCH text of a text search read (binds 1 and 3) or leaves
// them empty for render_match.
enum class MatchText { kRendered, kLeftOut };
// The same, taking the text search step's query instead of copying it: a text of millions of
// items is not copied once more. With MatchText::kLeftOut a read driven by the text search is
// compiled whole but its MATCH text, which may be megabytes: a caller that may refuse the text
// for what its query holds decides before render_match writes it.
CompileResult<CompiledQuery> compile_query(QueryAst&& ast, MatchText match = MatchText::kRendered);
// Writes the MATCH text of a read compiled with MatchText::kLeftOut (nothing for a read not
// driven by its text search).
void render_match(CompiledQuery& compiled);

// Checks the slots (at most 8 node slots; names non-blank and unique across both lists; depths
// at most 50; a node slot's edge filter an edge-property predicate), then compiles the root (the
// AST without node slots) with compile_query. The slots' filters are carried, not compiled.
CompileResult<CompiledGroupedQuery> compile_grouped_query(const QueryAst& ast);

// A JSON path is "$." followed by keys of ASCII letters, digits and "_" separated by "."; no key
// is empty. Fails with InvalidJsonPath carrying a copy of the path.
CompileStatus validate_json_path(std::string_view path);

// Appends a newline, 26 blanks and the clause of one fusable predicate on `alias` to `sql`, and
// its binds to `binds`. The path of the JSON kinds is checked first; on failure nothing is
// appended. REQUIRES: fusion::is_fusable(p); other predicates are a caller bug (asserted; in a
// release build nothing is appended).
CompileStatus append_fusable_clause(std::string& sql, std::vector<BindValue>& binds,
                                    std::string_view alias, const Predicate& p);

}  // namespace compile
}  // namespace tarnel::query

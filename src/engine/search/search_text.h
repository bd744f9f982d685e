// The text branch of a search: one parameterised statement that unions a full-text match over
// chunk text (fts_nodes) with matches over the per-kind property FTS tables, applies the search's
// fusable filters inside the union and its residual filters outside it, scores with bm25 and
// returns the rows as hits, best first. A branch does not de-duplicate: a node appears once per
// matching chunk and once per matching property row (search_exec merges the branches).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/error.h"
#include "engine/projection/fts_extract.h"
#include "engine/read/coordinator.h"
#include "query/compile.h"
#include "query/search.h"

namespace tarnel::engine {

// Runs one text branch of `search`, copying `mode` into every hit.
//
// An empty query, or one whose top node is a negation, returns no hits at once; so does a query
// on a kind tokenized with "trigram" whose rendered match text has two alphanumeric characters
// or fewer (the trigram tokenizer cannot match anything that short). Neither takes a connection
// or moves a counter. Otherwise it holds one pooled connection until it returns.
//
// Fails with the pool's error (errors_total + 1), with Sqlite when a table probe or the kind list
// fails (no counter), or with Sqlite when the assembled statement fails to prepare, bind or step
// (errors_total + 1). A successful run advances queries_total by one.
EngineResult<std::vector<query::SearchHit>> run_search_branch(ExecutionCoordinator& coordinator,
                                                              const query::CompiledSearch& search,
                                                              query::SearchMatchMode mode);

namespace search_text {

// One property FTS table searched by a branch.
struct PropertyArm {
  std::string kind;
  std::string table;  // from schema::fts_kind_table_name; written into SQL as it is
};

// The statement of a branch and its binds (binds[k-1] is ?k).
struct BranchStatement {
  std::string sql;
  std::vector<query::BindValue> binds;
};

// The number of characters of `text` that are letters or numbers in the Unicode sense
// (Alphabetic, or general category Nd, Nl or No). Bytes that are not valid UTF-8 do not count.
size_t count_alphanumeric(std::string_view text);

// A bm25 column weight as the shortest decimal text that reads back to the same float, without
// exponent and without a trailing ".0": 1 is "1", 2.5 is "2.5".
std::string format_weight(float weight);

// The score expression of a property arm: "bm25({table})" when `schema` is absent or none of
// its paths carries a weight, else "bm25({table}, 1.0, w1, w2, ...)" with one weight per path
// (1 for a path without one), the leading 1.0 standing for the node_logical_id column.
std::string property_score_expression(std::string_view table,
                                      const fts_extract::PropertyFtsSchema* schema);

// The property arms of a branch, probed on `db`: with a root kind, that kind's table when it
// exists; without one, the table of the single KindEq fusable filter when there is exactly one,
// else every kind of fts_property_schemas (in the order the table returns them) whose table
// exists. Fails with the probe's or the kind list's Sqlite error.
EngineResult<std::vector<PropertyArm>> choose_property_arms(base::Db& db,
                                                            const query::CompiledSearch& search);

// Assembles the branch statement from the rendered match text and the arms' score expressions
// (one per arm, in arm order). Pure; every value is bound.
BranchStatement build_branch_statement(const query::CompiledSearch& search,
                                       const std::string& match_text,
                                       const std::vector<PropertyArm>& arms,
                                       const std::vector<std::string>& score_expressions);

// The fusable clause of one predicate on `alias` ("u" in text branches, "src" in vector
// searches), its values pushed onto `binds`; residual and edge predicates give the empty text.
std::string fusable_clause(std::string_view alias, const query::Predicate& p,
                           std::vector<query::BindValue>& binds);

// The residual clause of one predicate on the outer alias "h"; predicates other than JsonPathEq,
// JsonPathCompare and JsonPathIn (the edge-property ones among them) give the empty text.
std::string residual_clause(const query::Predicate& p, std::vector<query::BindValue>& binds);

// Fills the hit's node (columns 0..5: row_id, logical_id, kind, properties, content_ref,
// last_accessed_at) and written_at (column 6) from a hit row; both branches select them first.
void read_hit_node_columns(const base::Stmt& row, query::SearchHit& hit);

// Binds `binds` to `stmt` in order: text as text, integers as integers, booleans as 1 or 0.
base::SqlStatus bind_all(base::Stmt& stmt, const std::vector<query::BindValue>& binds);

// The limit as a bound integer: values beyond the signed 64-bit range become its largest value.
int64_t clamp_limit(uint64_t limit);

}  // namespace search_text
}  // namespace tarnel::engine

// The text branch of a search: one parameterised statement that unions a full-text match over
// chunk text (fts_nodes) with matches over the per-kind property FTS tables, applies the search's
// fusable filters inside the union and its residual filters outside it, scores with bm25 and
// returns the rows as hits, best first. A branch does not de-duplicate: a node appears once per
// matching chunk and once per matching property row (search_exec merges the branches).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/runtime/runtime.h"
#include "engine/text/fts_extract.h"
#include "engine/text/fts_table_memo.h"
#include "engine/text/search_ranking.h"
#include "engine/text/substring_check.h"
#include "engine/text/word_check.h"
#include "query/compile.h"
#include "query/fts_statement.h"
#include "query/search_plan.h"

namespace tarnel::engine {

// Runs one text branch of `search`, copying `mode` into every hit.
//
// An empty query, or one whose top node is a negation, returns no hits at once, without taking a
// connection; so does a query on a root kind whose table is tokenized with "trigram" now
// (kind_index_tokenizer) whose rendered match text has two alphanumeric characters or fewer and
// which holds no term or phrase of three characters or more (the trigram tokenizer cannot match
// anything that short), once the connection has told the table's tokenizer. Neither moves a
// counter. Otherwise it holds one pooled connection, inside one read transaction, until it
// returns.
//
// The hits are those of the full statement (query::fts_statement::build_branch_statement), in
// its order: best score first, then chunk before property arms in arm order, then FTS rowid.
// Unless the coordinator's ranking options say otherwise, they are found by ranking inside FTS5
// first (build_ranked_statement): each arm's best K matches by score and rowid, joined and
// filtered, merged; K grows while the merged rows cannot yet be proved to be the first `limit` of
// the full statement, and after a few rounds, or for limits above a cap, the full statement runs
// instead. A branch with fusable filters first counts its matches and samples the first of them
// by rowid, joined and filtered (build_count_statement, build_scan_statement), then ranks inside
// FTS5 with K set from the share that passed, or scans the rest of the matches joined and
// filtered for the best `limit` that pass, whichever the counts say costs less; a ranked round
// that falls short gives way to the scan once another round would cost more. A branch filtered
// by its root kind alone ranks at once and, when a round falls short, chooses the same way.
// A branch over more arms than one statement holds (query::fts_statement::kMaxArmsPerStatement)
// runs each statement once per batch of arms and merges the rows in the same order, and scans
// the matches joined and filtered where the full statement would run.
//
// Fails with the pool's error (errors_total + 1), with Sqlite when a table probe or the kind list
// fails (no counter), or with Sqlite when a branch statement fails to prepare, bind or step
// (errors_total + 1). A successful run advances queries_total by one.
EngineResult<std::vector<query::SearchHit>> run_search_branch(ExecutionCoordinator& coordinator,
                                                              const query::CompiledSearch& search,
                                                              query::SearchMatchMode mode);

namespace search_text {

// One property FTS table searched by a branch, and a statement with its binds.
using PropertyArm = query::fts_statement::PropertyArm;
using BranchStatement = query::fts_statement::BranchStatement;

// The number of characters of `text` that are letters or numbers in the Unicode sense
// (Alphabetic, or general category Nd, Nl or No). Bytes that are not valid UTF-8 do not count.
size_t count_alphanumeric(std::string_view text);

// A bm25 column weight as the shortest decimal text that reads back to the same float, without
// exponent and without a trailing ".0": 1 is "1", 2.5 is "2.5".
std::string format_weight(float weight);

// The score expression of a property arm: "bm25({table}, 1.0, w1, w2, ...)" with one weight per
// table column in the table's order (the weight of the path the column stands for, 1 for a path
// without one), the leading 1.0 standing for the node_logical_id column, when `schema` weights a
// path and the table has exactly the schema's columns; otherwise "bm25({table})". A table left in
// another shape (its schema removed or replaced since) is thus still searched, with equal weights.
std::string property_score_expression(const PropertyArm& arm,
                                      const fts_extract::PropertyFtsSchema* schema);

// The property arms of a branch, probed on `db` (table names, and every table's tokenizer read at
// once, remembered in `memo` while the schema version stays the same): with a root kind, that
// kind's table when it exists; without one, the table of the single KindEq fusable filter when
// there is exactly one, else every kind of fts_property_schemas (in the order the table returns
// them) whose table exists. Fails with the probe's or the kind list's Sqlite error.
EngineResult<std::vector<PropertyArm>> choose_property_arms(base::Db& db, FtsTableMemo& memo,
                                                            const query::CompiledSearch& search);

// For each of `arms`, its table's tokenizer text, "" when the table is not known (the tokenizer
// remembered in `memo` with the rest of what the search knows of the table). Fails with the
// probe's error.
EngineResult<std::vector<std::string>> arm_tokenizers(base::Db& db, FtsTableMemo& memo,
                                                      const std::vector<PropertyArm>& arms);

// What the indexes of a search look up and check, for a text search's statements: the chunk
// arm's MATCH text, the property arms kept (each with its own MATCH text and check when it has
// one) and the checks by arm number ([0] the chunk arm's; nullptr for an arm not checked), which
// live as long as this.
struct CheckedArms {
  std::string chunk_match;
  std::vector<PropertyArm> arms;
  std::vector<const RowCheck*> checks;
  std::map<std::string, std::optional<substring_check::QueryCheck>> trigram_checks;
  // The checks of the indexes of a word tokenizer, the chunk index's among them, by tokenizer.
  std::map<std::string, std::optional<word_check::WordCheck>> word_checks;
};

// The arms of a search of `q` (rendered as `match_text`; without its repeats,
// text_query::without_repeats, so that the lookups are those search_tokens counts) over the chunk
// index and `arms`. A
// trigram table that cannot look the whole query up (a short term, or more windows than a search
// may look up) looks up part of it (substring_check::lookup_query) and checks each row it finds
// against the whole query, inside the statement, so that ranking and limit see only the rows
// that satisfy it; an arm left nothing to look up, or whose tokenizer this connection cannot
// build to check with, is left out. A trigram table checks its rows so, within their leaves,
// also for a query with a term or phrase that can match where the engine's leaf separator stands
// (QueryCheck::meets_leaf_separator), and then looks up the query without its NOTs. The chunk
// index and a word table given a text of more words than an index looks up (a word counted in
// each alternative of an Or that holds it) look up a few of them and check their rows the same
// way (word_check::lookup_query); the chunk index looks the whole text up when it cannot check
// them. Fails with the probe's error.
EngineResult<std::unique_ptr<CheckedArms>> check_arms(base::Db& db, FtsTableMemo& memo,
                                                      const query::TextQuery& q,
                                                      const std::string& match_text,
                                                      std::vector<PropertyArm> arms);

}  // namespace search_text
}  // namespace tarnel::engine

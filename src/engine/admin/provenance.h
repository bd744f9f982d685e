// What one source (`source_ref`) contributed, and taking it back. A trace lists and counts the
// source's node, edge, action and operational-mutation rows; an excision retires the source's
// live rows in one transaction, brings back the newest other version of each node it retired,
// drops the source's operational mutations (replaying the current rows they fed), the chunks
// and vectors of its nodes, refills both full-text projections and records one audit row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/runtime/runtime.h"
#include "json/record.h"

namespace tarnel::engine {

struct TraceReport {
  std::string source_ref;
  uint64_t node_rows = 0;  // every version counted
  uint64_t edge_rows = 0;
  uint64_t action_rows = 0;
  uint64_t operational_mutation_rows = 0;
  std::vector<std::string> node_logical_ids;          // one entry per node row, oldest first
  std::vector<std::string> action_ids;                // oldest first
  std::vector<std::string> operational_mutation_ids;  // in mutation order

  static constexpr auto json_record() {
    using R = TraceReport;
    return json::record("TraceReport", json::required("source_ref", &R::source_ref),
                        json::required("node_rows", &R::node_rows),
                        json::required("edge_rows", &R::edge_rows),
                        json::required("action_rows", &R::action_rows),
                        json::required("operational_mutation_rows", &R::operational_mutation_rows),
                        json::required("node_logical_ids", &R::node_logical_ids),
                        json::required("action_ids", &R::action_ids),
                        json::required("operational_mutation_ids", &R::operational_mutation_ids));
  }
};

// Reads a source's trace on `db`, each statement on its own (no transaction).
EngineResult<TraceReport> read_source_trace(base::Db& db, std::string_view source_ref);

// Runs a statement with exactly one parameter, bound to `value`, and collects its first column
// as text. A statement with another number of parameters fails (SQLITE_RANGE) unrun.
base::SqlResult<std::vector<std::string>> collect_strings(base::Db& db, std::string_view sql,
                                                          std::string_view value);

// Runs `sql` (through the statement cache) with ?1 bound to `value`, ignoring any rows, and
// returns the number of rows it changed.
base::SqlResult<uint64_t> run_with_text(base::Db& db, std::string_view sql, std::string_view value);

// The rows of `table` whose source_ref is `source_ref`. Only nodes, edges, actions and
// operational_mutations are known; any other name fails with Bridge "unknown table: {}" before
// the database is touched.
EngineResult<uint64_t> count_source_ref(base::Db& db, std::string_view table,
                                        std::string_view source_ref);

// The excision's work on `db`, inside the caller's immediate transaction, up to and including
// its audit row; the caller commits. Fails with the first error; the caller rolls back.
EngineStatus excise_source_in_tx(base::Db& db, std::string_view source_ref);

// Deletes the vector rows of the chunks of `logical_id` from the vector table of the kind its
// first node row names. A missing vector table or vec0 module deletes nothing (0).
// REQUIRES: inside the caller's transaction, before the chunks of the logical id are deleted.
EngineResult<uint64_t> delete_vec_rows_for_logical_id(base::Db& db, std::string_view logical_id);

// Empties every per-kind property FTS table and the position rows, then refills them from the
// active nodes of every kind with a registered property schema (creating missing tables).
// REQUIRES: inside the caller's transaction.
EngineStatus rebuild_property_fts_in_tx(base::Db& db);

// Deletes the vector rows of the chunks of `logical_id` from the vector table `table`; a missing
// table or vec0 module deletes nothing (0). REQUIRES: as delete_vec_rows_for_logical_id.
EngineResult<uint64_t> delete_vec_rows_in(base::Db& db, const std::string& table,
                                          std::string_view logical_id);

// True when `e`, from a statement on the vector table `table`, says that table or the vec0
// module does not exist.
bool is_missing_vec_table(const base::SqliteError& e, std::string_view table);

}  // namespace tarnel::engine

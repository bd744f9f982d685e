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

// The rows of `table` whose source_ref is `source_ref`. Only nodes, edges, actions and
// operational_mutations are known; any other name fails with Bridge "unknown table: {}" before
// the database is touched.
EngineResult<uint64_t> count_source_ref(base::Db& db, std::string_view table,
                                        std::string_view source_ref);

// The excision's work on `db`, inside the caller's immediate transaction, up to and including
// its audit row; the caller commits. Fails with the first error; the caller rolls back.
EngineStatus excise_source_in_tx(base::Db& db, std::string_view source_ref);

}  // namespace tarnel::engine

// Compiled read execution, the engine's query executor: runs a compiled flat query (one statement
// from the query layer, over whichever subsystems' tables it names) on a pooled read-only
// connection and maps its rows, hands semantic and raw-vector reads to the vector branch, runs a
// grouped read's root query and then graph's expansions, explains a compiled query, and reads
// property-FTS rebuild progress. Everything runs on the caller's thread.
//
// Locks: a read holds at most one pooled connection at a time and never holds the shape cache
// together with a connection; it logs only when it holds neither.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/api/rows.h"
#include "engine/graph/graph.h"
#include "engine/runtime/runtime.h"
#include "query/compile.h"

namespace tarnel::engine {

// Runs a compiled flat query on the coordinator's pool, recording its shape in the coordinator's
// shape cache.
//  - A query carrying a semantic search (or else a raw-vector search) runs that search instead
//    and returns its nodes in hit order, failing with its errors (EmbedderNotConfigured,
//    KindNotVectorIndexed, DimensionMismatch, ...).
//  - Otherwise the root kind's vec0 or property FTS table is put into the statement, the text is
//    wrapped for last_accessed_at, recorded in the shape cache and run through the connection's
//    statement cache.
//  - A missing vec0 table or module gives empty rows with was_degraded (one warning per engine).
//  - A full-text query on a kind whose first property-FTS build is still pending, building or
//    swapping, and whose table is missing or empty, returns every active node of the kind: the
//    text, filters and limit are not applied until the table is filled.
//  - A full-text query whose match text is blank has no hits: no rows, without running the
//    statement (FTS5 refuses an empty MATCH with a syntax error).
// Fails with Sqlite for statement failures, or with the pool's error. Advances queries_total for
// each statement that ran, and errors_total for failures of the main statement or of taking its
// connections (not for failures of the first-registration probe).
EngineResult<QueryRows> execute_compiled_read(ExecutionCoordinator& coordinator,
                                              const query::CompiledQuery& query);

// Runs the root query through execute_compiled_read (its error returned unchanged), then every
// node expansion slot and every edge expansion slot in order, each over all root rows in batches
// (graph/grouped_read.h). A degraded root read gives an empty, degraded result and no slot runs.
// Slots whose node filter is an edge-property predicate, or whose edge filter is not one, are
// refused with InvalidConfig before anything runs. The first failing batch ends the read with its
// error.
EngineResult<GroupedQueryRows> execute_compiled_grouped_read(
    ExecutionCoordinator& coordinator, const query::CompiledGroupedQuery& query);

// The compiled statement, wrapped as it would run (before any per-kind table name is put in),
// its bind count, driving table and shape hash, and whether the coordinator's shape cache holds
// the hash. Touches no connection and never fails; takes the cache's lock only to look the hash
// up, and that lock is never held while the read side logs, so a caller may hold the Python
// interpreter lock.
QueryPlan explain_compiled_read(const ExecutionCoordinator& coordinator,
                                const query::CompiledQuery& query);

}  // namespace tarnel::engine

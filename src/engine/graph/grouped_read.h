// The expansions of a grouped read (its flat root read runs first, engine/read_exec.h): for each
// expansion slot a walk of the graph from every root along edges of one label, returning the nodes
// (or edge and node pairs) each root reaches, each once. Each slot runs one recursive statement per
// batch of at most kExpansionBatchSize roots; each root walks breadth-first with its own set of
// reached nodes, so the work follows what the roots reach rather than the paths between them, and
// the per-root cap is applied inside the statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/rows.h"
#include "engine/runtime/runtime.h"
#include "query/ast.h"
#include "query/compile.h"

namespace tarnel::engine {

// At most this many root ids are bound into one expansion statement.
inline constexpr size_t kExpansionBatchSize = 200;

// A piece of SQL and the values of its numbered parameters, in parameter order.
struct SqlFragment {
  std::string sql;
  std::vector<query::BindValue> values;
};

// The condition a node filter puts on the reached node `n`, numbered from `first`. Each fragment
// starts with a line break; no predicate gives an empty fragment. Edge-property predicates are
// not node filters and give nothing (execute_compiled_grouped_read refuses them beforehand).
SqlFragment compile_expansion_filter(const std::optional<query::Predicate>& predicate,
                                     size_t first);

// "AND json_extract(n.properties, ?first) IN (?first+1, ...)" with the path and the values; an
// empty list gives "IN ()", which matches nothing.
SqlFragment compile_expansion_in_filter(size_t first, std::string_view path,
                                        std::vector<query::BindValue> values);

// The condition an edge filter puts on the followed edge `e`: only EdgePropertyEq and
// EdgePropertyCompare give one.
SqlFragment compile_edge_filter(const std::optional<query::Predicate>& predicate, size_t first);

// One slot's recursive statement over one batch of roots and its binds (the root ids, the label,
// the edge filter's values, the node filter's values). A walk goes at most min(max_depth,
// hard_limit) hops; a node slot lists each reached node, an edge slot each edge leaving a node
// within one hop less (except edges back into the root) with the node it leads to. The walk is
// the outer loop of every join (CROSS JOIN pins it): each step and each output row is a lookup by
// logical id or edge row id, never a scan of nodes or edges.
struct ExpansionStatement {
  std::string sql;
  std::vector<query::BindValue> binds;
};
ExpansionStatement build_expansion_statement(std::span<const NodeRow> roots,
                                             query::TraverseDirection direction,
                                             const std::string& label,
                                             const std::optional<query::Predicate>& edge_filter,
                                             const std::optional<query::Predicate>& node_filter,
                                             uint64_t max_depth, uint64_t hard_limit,
                                             bool with_edges);

// Refuses, with InvalidConfig, slots whose node filter is an edge-property predicate or whose
// edge filter is not one; a grouped read checks this before anything runs.
EngineStatus check_slot_filters(const query::CompiledGroupedQuery& query);

// Whether `kind` has a registered property-FTS schema, asked on `db` (the connection the fused
// filter check reads the label's target kinds with). The full-text subsystem owns the answer, so
// the caller of a grouped read hands it in. Fails with Sqlite.
using PropertySchemaCheck =
    std::function<base::SqlResult<bool>(base::Db& db, std::string_view kind)>;

// Runs every node expansion slot and every edge expansion slot of `query` in order, each over all
// `roots` in batches, appending one slot's rows each to `out`. The first failing batch ends the
// read with its error. `has_schema` serves the fused filter checks.
EngineStatus read_expansions(ReadPool& pool, const std::vector<NodeRow>& roots,
                             const query::CompiledGroupedQuery& query, GroupedQueryRows& out,
                             const PropertySchemaCheck& has_schema);

// One batch of a node expansion slot: one entry per given root, in the given order (a root
// reaching nothing gets an empty list; a logical id given twice gets its rows at its first
// place). A fused text filter (JsonPathFusedEq, JsonPathFusedTimestampCmp, JsonPathFusedIn) is
// checked first with validate_fused_filter_for_edge_label. Fails with Sqlite or the pool's error.
EngineResult<std::vector<ExpansionRootRows>> read_expansion_nodes_batched(
    ReadPool& pool, std::span<const NodeRow> roots, const query::ExpansionSlot& slot,
    uint64_t hard_limit, const PropertySchemaCheck& has_schema);

// The same for an edge expansion slot, whose rows pair the last edge of each walk with the node
// it reached.
EngineResult<std::vector<EdgeExpansionRootRows>> read_edge_expansion_batched(
    ReadPool& pool, std::span<const NodeRow> roots, const query::EdgeExpansionSlot& slot,
    uint64_t hard_limit, const PropertySchemaCheck& has_schema);

// Fails with InvalidConfig when a kind found at the target end of the label's active edges has no
// registered property-FTS schema (asked of `has_schema` per kind, on the same pooled connection):
// fused filters read the property projection, which such a kind does not have.
EngineStatus validate_fused_filter_for_edge_label(ReadPool& pool, std::string_view label,
                                                  const PropertySchemaCheck& has_schema);

}  // namespace tarnel::engine

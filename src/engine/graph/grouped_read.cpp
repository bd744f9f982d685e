/*
 * Runs the expansion slots of a grouped read over its roots. read_expansions takes each slot in
 * turn and splits the roots into batches of kExpansionBatchSize. For each batch,
 * build_expansion_statement writes one recursive SQL statement with numbered binds and run_batch
 * steps it on a pooled connection. The rows are gathered per root id and then laid out in root
 * order by per_root. check_slot_filters and the fused-filter schema check refuse bad slots before
 * any expansion statement runs.
 */
#include "engine/graph/grouped_read.h"

#include <algorithm>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "engine/graph/graph.h"
#include "query/bind_values.h"
#include "query/filter_sql.h"
#include "query/walk_sql.h"

namespace tarnel::engine {

namespace {

using query::BindValue;
using P = query::Predicate;

// Writes a numbered SQLite parameter: 3 gives "?3". The number is the position in the binds
// vector, so SQL text and binds must be built in the same order.
std::string param(size_t n) {
  return "?" + std::to_string(n);
}

// True only for the three fused JSON-path kinds, which read the property-FTS projection and so
// need the schema check.
bool needs_fused_check(const std::optional<query::Predicate>& p) {
  return p && (p->get_if<P::JsonPathFusedEq>() || p->get_if<P::JsonPathFusedTimestampCmp>() ||
               p->get_if<P::JsonPathFusedIn>());
}

}  // namespace

// Slot filters come from the bridge, which can put any predicate anywhere; a filter of the
// wrong family would otherwise be dropped silently and the slot would return unfiltered rows.
EngineStatus check_slot_filters(const query::CompiledGroupedQuery& q) {
  // The error names the slot, the predicate's kind and the role it was wrongly given. Node slots
  // are checked before edge slots, and the first mismatch in that order is the one returned.
  auto refuse = [](const std::string& slot, std::string_view what, const query::Predicate& p) {
    return base::err(EngineError::invalid_config(
        "expansion slot '" + slot + "': " + std::string(query::predicate_kind_name(p)) +
        " cannot be used as " + std::string(what)));
  };
  // A node slot's filter must not be an edge predicate, and its edge_filter must be one.
  for (const query::ExpansionSlot& s : q.expansions) {
    if (s.filter && query::filter_sql::is_edge(*s.filter))
      return refuse(s.slot, "a node filter", *s.filter);
    if (s.edge_filter && !query::filter_sql::is_edge(*s.edge_filter))
      return refuse(s.slot, "an edge filter", *s.edge_filter);
  }
  // An edge slot has the same rule, applied to its endpoint_filter and its edge_filter.
  for (const query::EdgeExpansionSlot& s : q.edge_expansions) {
    if (s.endpoint_filter && query::filter_sql::is_edge(*s.endpoint_filter)) {
      return refuse(s.slot, "an endpoint filter", *s.endpoint_filter);
    }
    if (s.edge_filter && !query::filter_sql::is_edge(*s.edge_filter))
      return refuse(s.slot, "an edge filter", *s.edge_filter);
  }
  return {};
}

// Only integer depths and limits are written into the text; ids, label and filter values are
// parameters.
ExpansionStatement build_expansion_statement(std::span<const NodeRow> roots,
                                             query::TraverseDirection direction,
                                             const std::string& label,
                                             const std::optional<query::Predicate>& edge_filter,
                                             const std::optional<query::Predicate>& node_filter,
                                             uint64_t max_depth, uint64_t hard_limit,
                                             bool with_edges) {
  ExpansionStatement b;
  const size_t n = roots.size();
  std::string root_list;
  // Root ids take ?1..?n in root order. Three roots give "SELECT ?1 UNION ALL SELECT ?2 UNION ALL
  // SELECT ?3".
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) root_list += " UNION ALL ";
    root_list += "SELECT " + param(i + 1);
    b.binds.push_back(BindValue::text(roots[i].logical_id));
  }
  // The label is bound at ?n+1, right after the roots.
  b.binds.push_back(BindValue::text(label));
  // Edge filter values are numbered from n+2 and node filter values follow them. With 3 roots and
  // an edge filter of 2 values, the label is ?4, the edge values are ?5 and ?6, and the node
  // values start at ?7. The pushes below must keep this order.
  SqlFragment edge = compile_edge_filter(edge_filter, n + 2);
  SqlFragment node = compile_expansion_filter(node_filter, n + 2 + edge.values.size());
  for (BindValue& v : edge.values) b.binds.push_back(std::move(v));
  for (BindValue& v : node.values) b.binds.push_back(std::move(v));

  // Each root walks on its own (walk_sql.h), as far as max_depth and never more hops than the
  // per-root cap, so a slot's cost follows what its roots reach.
  const query::walk_sql::Step step{direction, param(n + 1), edge.sql};
  const std::string next(query::walk_sql::next_column(direction));
  // The depth cap is also bounded by the hard limit: max_depth 5 with hard_limit 3 walks at most 3
  // hops.
  const std::string depth = std::to_string(std::min(max_depth, hard_limit));
  const std::string limit = std::to_string(hard_limit);

  std::string& s = b.sql;
  // DISTINCT on rid in the walk's seed drops a root id that appears twice in the batch, so the id
  // is walked only once.
  s = "WITH RECURSIVE root_ids(rid) AS (" + root_list + "),\n";
  // Each walk row holds a JSON array of the nodes at the current depth. Recursion stops once that
  // array is '[]' or the depth reaches the cap.
  s += "walk(root_id, depth, frontier, prior) AS (\n"
       "    SELECT DISTINCT rid, 0, json_array(rid), '[]'\n"
       "    FROM root_ids\n"
       "    UNION ALL\n"
       "    SELECT w.root_id, w.depth + 1,\n" +
       query::walk_sql::next_level(step, 8) +
       "\n"
       "    FROM walk w\n"
       "    WHERE w.depth < " +
       depth +
       "\n"
       "      AND w.frontier <> '[]'\n"
       "),\n";
  // A node slot lists each reached node; an edge slot each edge leaving a reached node within
  // the depth, with the node it leads to, except the edges back into the root (a slot never
  // lists its own root).
  if (with_edges) {
    // Each node in a frontier below the cap yields its outgoing edges. The row records the node at
    // the far end, depth+1 and the edge's row id. An edge whose far end is the root itself is
    // dropped.
    s += "traversed(root_id, logical_id, depth, edge_row_id) AS (\n"
         "    SELECT w.root_id, " +
         next +
         ", w.depth + 1, e.row_id\n"
         "    FROM walk w\n"
         "    CROSS JOIN json_each(w.frontier) f\n"
         "    " +
         query::walk_sql::edges_from(step, "f.value", 8) +
         "\n"
         "    WHERE w.depth < " +
         depth +
         "\n"
         "      AND " +
         next +
         " <> w.root_id\n"
         "),\n";
  } else {
    // A node slot takes every frontier node except those at depth 0, which is the root itself.
    s += "traversed(root_id, logical_id, depth) AS (\n"
         "    SELECT w.root_id, f.value, w.depth\n"
         "    FROM walk w\n"
         "    CROSS JOIN json_each(w.frontier) f\n"
         "    WHERE w.depth > 0\n"
         "),\n";
  }
  // Numbering uses only the root id, logical id and edge row id. The full edge and node columns
  // are read only for rows that pass rn <= limit.
  if (with_edges) {
    // An edge slot may follow far more edges than the cap keeps: rows are numbered on their keys
    // alone, and only the kept ones read their edge and node in full.
    s += "numbered AS (\n"
         "    SELECT t.root_id, t.logical_id, t.edge_row_id,\n"
         "        ROW_NUMBER() OVER (PARTITION BY t.root_id ORDER BY t.logical_id, t.edge_row_id)"
         " AS rn\n"
         "    FROM traversed t\n"
         "    CROSS JOIN nodes n ON n.logical_id = t.logical_id\n"
         "        AND n.superseded_at IS NULL\n"
         "    WHERE t.depth > 0" +
         node.sql +
         "\n"
         ")\n"
         "SELECT k.root_id,\n"
         "    e.row_id, e.logical_id, e.source_logical_id, e.target_logical_id, e.kind,\n"
         "    e.properties, e.source_ref, e.confidence,\n"
         "    n.row_id, n.logical_id, n.kind, n.properties, n.content_ref, am.last_accessed_at\n"
         "FROM numbered k\n"
         "CROSS JOIN edges e ON e.row_id = k.edge_row_id\n"
         "CROSS JOIN nodes n ON n.logical_id = k.logical_id\n"
         "    AND n.superseded_at IS NULL\n"
         "LEFT JOIN node_access_metadata am ON am.logical_id = n.logical_id\n"
         "WHERE k.rn <= " +
         limit +
         "\n"
         "ORDER BY k.root_id, k.logical_id, k.edge_row_id";
    return b;
  }
  // Rows are numbered per root by logical id and only the first hard_limit are kept. With
  // hard_limit 2, a root reaching c, a and b keeps a and b. The node filter's SQL, written against
  // alias n, is appended after t.depth > 0.
  s += "numbered AS (\n"
       "    SELECT t.root_id, n.row_id, n.logical_id, n.kind, n.properties\n"
       "        , n.content_ref, am.last_accessed_at\n"
       "        , ROW_NUMBER() OVER (PARTITION BY t.root_id ORDER BY n.logical_id) AS rn\n"
       "    FROM traversed t\n"
       "    CROSS JOIN nodes n ON n.logical_id = t.logical_id\n"
       "        AND n.superseded_at IS NULL\n"
       "    LEFT JOIN node_access_metadata am ON am.logical_id = n.logical_id\n"
       "    WHERE t.depth > 0" +
       node.sql +
       "\n"
       ")\n"
       "SELECT root_id, row_id, logical_id, kind, properties, content_ref, last_accessed_at\n"
       "FROM numbered\n"
       "WHERE rn <= " +
       limit +
       "\n"
       "ORDER BY root_id, logical_id";
  return b;
}

namespace {

// Reads eight edge columns from `first`: the seven text-like fields, then confidence at first+7.
// With first = 1, the node row in an edge slot starts at column 9.
base::SqlResult<EdgeRow> read_edge_row(const base::Stmt& stmt, int first) {
  EdgeRow e;
  TARNEL_TRY(stmt.read_columns(first, e.row_id, e.logical_id, e.source_logical_id,
                               e.target_logical_id, e.kind, e.properties, e.source_ref));
  // Confidence is read as a double when it is stored as an integer or a real. NULL leaves the
  // field untouched. Any other storage type fails with SQLITE_MISMATCH, naming the column.
  const int conf_type = stmt.column_type(first + 7);
  if (conf_type == SQLITE_INTEGER || conf_type == SQLITE_FLOAT) {
    e.confidence = stmt.column_double(first + 7);
  } else if (conf_type != SQLITE_NULL) {
    return base::err(base::SqliteError{
        SQLITE_MISMATCH, "invalid column type at index: " + std::to_string(first + 7) +
                             ", name: " + stmt.column_name(first + 7)});
  }
  return e;
}

// Runs one batch statement and hands each row's reading to `on_row` (the root id and the
// statement). The connection is held only while the statement runs.
template <typename OnRow>
EngineStatus run_batch(ReadPool& pool, const ExpansionStatement& batch, OnRow on_row) {
  // The connection is acquired inside this function, so it is returned when the function exits,
  // before the caller groups the rows.
  TARNEL_ASSIGN_OR_RETURN(conn, pool.acquire());
  TARNEL_ASSIGN_OR_RETURN(stmt, conn.db().prepare_cached(batch.sql));
  TARNEL_TRY(query::bind_values(stmt, batch.binds));
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
    if (!has_row) break;
    // Column 0 of every row is the root id. The row's own columns start at 1.
    TARNEL_ASSIGN_OR_RETURN(root_id, stmt.read_text(0));
    TARNEL_TRY(on_row(root_id, stmt));
  }
  return {};
}

// One entry per root in root order, each with the rows gathered for its id; a repeated id gets
// its rows at its first place only.
template <typename Entry, typename Item>
std::vector<Entry> per_root(std::span<const NodeRow> roots,
                            std::unordered_map<std::string, std::vector<Item>>& by_root) {
  std::vector<Entry> out;
  out.reserve(roots.size());
  for (const NodeRow& root : roots) {
    Entry entry;
    entry.root_logical_id = root.logical_id;
    // After its rows are moved out, the root's map entry is erased. A root id that appears again
    // later in the batch then finds nothing and gets an empty list.
    auto it = by_root.find(root.logical_id);
    if (it != by_root.end()) {
      // Chooses the entry's nodes field or its pairs field by item type at compile time.
      if constexpr (std::is_same_v<Item, NodeRow>) {
        entry.nodes = std::move(it->second);
      } else {
        entry.pairs = std::move(it->second);
      }
      by_root.erase(it);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Calls `read_batch` over consecutive batches of the roots and concatenates the per-root lists,
// which keeps root order.
template <typename Entry, typename ReadBatch>
EngineResult<std::vector<Entry>> over_batches(const std::vector<NodeRow>& roots,
                                              ReadBatch read_batch) {
  std::vector<Entry> out;
  out.reserve(roots.size());
  // For example, 450 roots run as batches of 200, 200 and 50. A failing batch returns its error
  // and discards the batches already read.
  for (size_t start = 0; start < roots.size(); start += kExpansionBatchSize) {
    const size_t len = std::min(kExpansionBatchSize, roots.size() - start);
    TARNEL_ASSIGN_OR_RETURN(part, read_batch(std::span<const NodeRow>(roots.data() + start, len)));
    for (Entry& e : part) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

SqlFragment compile_expansion_in_filter(size_t first, std::string_view path,
                                        std::vector<BindValue> values) {
  SqlFragment f;
  // Parameters are numbered from `first` and their values are appended to f.values. The condition
  // is written against alias n.
  query::filter_sql::Params params{f.values, first};
  query::filter_sql::append_json_in(f.sql, params, "\n", "n", std::string(path), std::move(values));
  return f;
}

SqlFragment compile_expansion_filter(const std::optional<query::Predicate>& predicate, size_t k) {
  // An empty fragment is returned both for no predicate and for an edge predicate, so an edge
  // predicate never becomes a node condition.
  if (!predicate || query::filter_sql::is_edge(*predicate)) return {};
  SqlFragment f;
  query::filter_sql::Params params{f.values, k};
  query::filter_sql::append_condition(f.sql, params, "\n", "n", *predicate);
  return f;
}

SqlFragment compile_edge_filter(const std::optional<query::Predicate>& predicate, size_t k) {
  // Only edge predicates compile here, against alias e. Anything else gives an empty fragment,
  // which leaves the walk's edges unfiltered.
  if (!predicate || !query::filter_sql::is_edge(*predicate)) return {};
  SqlFragment f;
  query::filter_sql::Params params{f.values, k};
  query::filter_sql::append_condition(f.sql, params, "\n", "e", *predicate);
  return f;
}

EngineStatus validate_fused_filter_for_edge_label(ReadPool& pool, std::string_view label,
                                                  const PropertySchemaCheck& has_schema) {
  TARNEL_ASSIGN_OR_RETURN(conn, pool.acquire());
  // This collects the distinct kinds of nodes at the target end of the label's live edges. The
  // target end is used whatever the slot's direction.
  TARNEL_ASSIGN_OR_RETURN(kinds,
                          conn.db().prepare_cached(
                              "SELECT DISTINCT n.kind FROM edges e JOIN nodes n ON n.logical_id = "
                              "e.target_logical_id WHERE e.kind = ?1 AND e.superseded_at IS NULL"));
  TARNEL_TRY(kinds.bind_text(1, label));
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(has_row, kinds.step());
    if (!has_row) break;
    const std::string kind = kinds.column_text(0);
    // has_schema runs on this same connection while the kinds statement is still open. The first
    // kind without a schema ends the check with its name and the label.
    TARNEL_ASSIGN_OR_RETURN(registered, has_schema(conn.db(), kind));
    if (registered) continue;
    return base::err(
        EngineError::invalid_config("kind " + quoted_escaped(kind) +
                                    " has no registered property-FTS schema; register one with "
                                    "admin.register_fts_property_schema(..) before "
                                    "using fused filters on expansion slots, or use JsonPathEq for "
                                    "non-fused semantics (expand slot uses edge "
                                    "label " +
                                    quoted_escaped(label) + ")"));
  }
  return {};
}

EngineResult<std::vector<ExpansionRootRows>> read_expansion_nodes_batched(
    ReadPool& pool, std::span<const NodeRow> roots, const query::ExpansionSlot& slot,
    uint64_t hard_limit, const PropertySchemaCheck& has_schema) {
  // The fused check runs once per batch, because this function is called for each batch of roots.
  if (needs_fused_check(slot.filter))
    TARNEL_TRY(validate_fused_filter_for_edge_label(pool, slot.label, has_schema));
  const ExpansionStatement batch =
      build_expansion_statement(roots, slot.direction, slot.label, slot.edge_filter, slot.filter,
                                slot.max_depth, hard_limit, false);
  std::unordered_map<std::string, std::vector<NodeRow>> by_root;
  TARNEL_TRY(
      run_batch(pool, batch, [&](std::string& root_id, const base::Stmt& stmt) -> base::SqlStatus {
        TARNEL_ASSIGN_OR_RETURN(node, read_node_row(stmt, 1));
        // Rows arrive ordered by root id and then logical id, so each root's list keeps that
        // order.
        by_root[std::move(root_id)].push_back(std::move(node));
        return {};
      }));
  // A root with no rows still gets an entry, with an empty list.
  return per_root<ExpansionRootRows>(roots, by_root);
}

EngineResult<std::vector<EdgeExpansionRootRows>> read_edge_expansion_batched(
    ReadPool& pool, std::span<const NodeRow> roots, const query::EdgeExpansionSlot& slot,
    uint64_t hard_limit, const PropertySchemaCheck& has_schema) {
  if (needs_fused_check(slot.endpoint_filter))
    TARNEL_TRY(validate_fused_filter_for_edge_label(pool, slot.label, has_schema));
  const ExpansionStatement batch =
      build_expansion_statement(roots, slot.direction, slot.label, slot.edge_filter,
                                slot.endpoint_filter, slot.max_depth, hard_limit, true);
  std::unordered_map<std::string, std::vector<EdgeExpansionPair>> by_root;
  TARNEL_TRY(
      run_batch(pool, batch, [&](std::string& root_id, const base::Stmt& stmt) -> base::SqlStatus {
        // The edge occupies columns 1 to 8 and the reached node starts at 9, matching the SELECT
        // order of the edge statement.
        TARNEL_ASSIGN_OR_RETURN(edge, read_edge_row(stmt, 1));
        TARNEL_ASSIGN_OR_RETURN(node, read_node_row(stmt, 9));
        by_root[std::move(root_id)].emplace_back(std::move(edge), std::move(node));
        return {};
      }));
  return per_root<EdgeExpansionRootRows>(roots, by_root);
}

EngineStatus read_expansions(ReadPool& pool, const std::vector<NodeRow>& roots,
                             const query::CompiledGroupedQuery& q, GroupedQueryRows& out,
                             const PropertySchemaCheck& has_schema) {
  // Node slots run first, then edge slots, each over all roots. Results are appended to out in
  // slot order.
  for (const query::ExpansionSlot& slot : q.expansions) {
    TARNEL_ASSIGN_OR_RETURN(
        per_root_rows, (over_batches<ExpansionRootRows>(roots, [&](std::span<const NodeRow> batch) {
          return read_expansion_nodes_batched(pool, batch, slot, q.hard_limit, has_schema);
        })));
    out.expansions.push_back(ExpansionSlotRows{slot.slot, std::move(per_root_rows)});
  }
  for (const query::EdgeExpansionSlot& slot : q.edge_expansions) {
    TARNEL_ASSIGN_OR_RETURN(
        per_root_rows,
        (over_batches<EdgeExpansionRootRows>(roots, [&](std::span<const NodeRow> batch) {
          return read_edge_expansion_batched(pool, batch, slot, q.hard_limit, has_schema);
        })));
    out.edge_expansions.push_back(EdgeExpansionSlotRows{slot.slot, std::move(per_root_rows)});
  }
  return {};
}

}  // namespace tarnel::engine

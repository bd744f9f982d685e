/*
 * Checks a write before its transaction opens. One check rejects chunks whose node the same
 * request retires. The other asks SQLite's json_valid whether each node and edge properties text
 * parses. Each check reports only the first offender, as an InvalidWrite.
 */
#include "engine/graph/resolve.h"

#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tarnel::engine::writer {

namespace {

EngineStatus invalid(std::string text) {
  return base::err(EngineError::invalid_write(std::move(text)));
}

}  // namespace

EngineStatus check_retire_conflicts(const PreparedWrite& write) {
  // With no retires, no chunk can conflict, so the set is never built.
  if (write.node_retires.empty()) return {};
  std::set<std::string_view> retired;
  for (const auto& r : write.node_retires) retired.insert(r.logical_id);
  // Chunks are scanned in request order, so the first conflicting chunk is the one named.
  for (const auto& c : write.chunks) {
    if (retired.count(c.node_logical_id)) {
      return invalid("chunk " + single_quoted(c.id) + " references node_logical_id " +
                     single_quoted(c.node_logical_id) +
                     " which is being retired in the same WriteRequest; retire and chunk insertion "
                     "for the same node "
                     "must not be combined");
    }
  }
  return {};
}

EngineStatus check_properties_json(base::Db& db, const PreparedWrite& write) {
  // With no nodes or edges, the statement is never prepared.
  if (write.nodes.empty() && write.edges.empty()) return {};
  TARNEL_ASSIGN_OR_RETURN(valid, db.prepare_cached("SELECT json_valid(?1)"));
  auto check = [&](std::string_view what, const std::string& logical_id,
                   const std::string& properties) -> EngineStatus {
    TARNEL_TRY(valid.bind_text(1, properties));
    TARNEL_ASSIGN_OR_RETURN(row, valid.step());
    // A missing row, or any result other than 1, counts as invalid.
    const bool ok = row && valid.column_int(0) == 1;
    // The cached statement is reset before either return, so the next properties text can be bound
    // to it.
    valid.reset();
    if (ok) return {};
    return invalid(std::string(what) + " " + single_quoted(logical_id) +
                   " has properties that are not valid JSON");
  };
  // Nodes are checked before edges, so a bad node is reported even when an edge is also bad.
  for (const NodeInsert& n : write.nodes) TARNEL_TRY(check("node", n.logical_id, n.properties));
  for (const EdgeInsert& e : write.edges) TARNEL_TRY(check("edge", e.logical_id, e.properties));
  return {};
}

}  // namespace tarnel::engine::writer

/*
 * Maps the writer's enums to the names used in messages and stored columns, reads a collection
 * kind back from its stored text, and builds the provenance warnings of a prepared write. Each
 * switch also returns after its cases, giving a fixed default name for a value outside the listed
 * enumerators.
 */
#include "engine/writer/types.h"

namespace tarnel::engine {

std::string_view provenance_mode_name(ProvenanceMode mode) {
  // Every mode other than Require is named Warn.
  return mode == ProvenanceMode::Require ? "Require" : "Warn";
}

std::string_view telemetry_level_name(TelemetryLevel level) {
  switch (level) {
    case TelemetryLevel::Counters: return "Counters";
    case TelemetryLevel::Statements: return "Statements";
    case TelemetryLevel::Profiling: return "Profiling";
  }
  return "Counters";
}

std::string_view chunk_policy_name(ChunkPolicy policy) {
  return policy == ChunkPolicy::Replace ? "Replace" : "Preserve";
}

std::string_view projection_target_name(ProjectionTarget target) {
  switch (target) {
    case ProjectionTarget::Fts: return "Fts";
    case ProjectionTarget::Vec: return "Vec";
    case ProjectionTarget::All: return "All";
  }
  return "Fts";
}

std::string_view operational_op_name(OperationalWriteOp op) {
  switch (op) {
    case OperationalWriteOp::Append: return "append";
    case OperationalWriteOp::Put: return "put";
    case OperationalWriteOp::Delete: return "delete";
  }
  return "append";
}

std::string_view operational_collection_kind_text(OperationalCollectionKind kind) {
  return kind == OperationalCollectionKind::LatestState ? "latest_state" : "append_only_log";
}

// Inverse of operational_collection_kind_text by exact, case-sensitive match; any other text, such
// as "LatestState", gives no kind.
std::optional<OperationalCollectionKind> operational_collection_kind_from_text(std::string_view text) {
  if (text == "append_only_log") return OperationalCollectionKind::AppendOnlyLog;
  if (text == "latest_state") return OperationalCollectionKind::LatestState;
  return std::nullopt;
}

}  // namespace tarnel::engine

namespace tarnel::engine {

namespace {

// Adds one message only when the ref is absent: what "edge" and id "e1" give "edge 'e1' has no
// source_ref".
void warn_if_missing(std::vector<std::string>& out, const std::optional<std::string>& source_ref,
                     std::string_view what, std::string_view id) {
  if (source_ref) return;
  std::string text;
  text.reserve(what.size() + id.size() + 22);
  text.append(what).append(" '").append(id).append("' has no source_ref");
  out.push_back(std::move(text));
}

}  // namespace

// Warnings come grouped in a fixed order, nodes, node retires, edges, edge retires, runs, steps,
// actions, then operational writes, each group in request order.
std::vector<std::string> provenance_warnings(const PreparedWrite& w) {
  std::vector<std::string> out;
  for (const auto& n : w.nodes) warn_if_missing(out, n.source_ref, "node", n.logical_id);
  for (const auto& r : w.node_retires) warn_if_missing(out, r.source_ref, "node retire", r.logical_id);
  for (const auto& e : w.edges) warn_if_missing(out, e.source_ref, "edge", e.logical_id);
  for (const auto& r : w.edge_retires) warn_if_missing(out, r.source_ref, "edge retire", r.logical_id);
  for (const auto& r : w.runs) warn_if_missing(out, r.source_ref, "run", r.id);
  for (const auto& s : w.steps) warn_if_missing(out, s.source_ref, "step", s.id);
  for (const auto& a : w.actions) warn_if_missing(out, a.source_ref, "action", a.id);
  for (const auto& o : w.operational_writes) {
    // Checked here as well so the label and key are only built for writes that will warn; a put to
    // collection tasks with key k1 and no ref gives "operational put 'tasks:k1' has no
    // source_ref".
    if (o.source_ref) continue;
    std::string what = "operational ";
    what.append(operational_op_name(o.op));
    warn_if_missing(out, o.source_ref, what, o.collection + ":" + o.record_key);
  }
  return out;
}

}  // namespace tarnel::engine

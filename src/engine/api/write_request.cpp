/*
 * Turns the write-path enums into display names, converts the tagged JSON form of an operational
 * write into an OperationalWrite, and lists the items of a write request that lack a source_ref.
 * unprovenanced_items does that walk once, and provenance_warnings reuses it and only appends a
 * suffix, so the Require check and the receipt name items the same way and in the same order.
 */
#include "engine/api/write_request.h"

namespace tarnel::engine {

std::string_view chunk_policy_name(ChunkPolicy policy) {
  // Every value other than Replace is named "Preserve".
  return policy == ChunkPolicy::Replace ? "Replace" : "Preserve";
}

std::string_view projection_target_name(ProjectionTarget target) {
  switch (target) {
    case ProjectionTarget::Fts:
      return "Fts";
    case ProjectionTarget::Vec:
      return "Vec";
    case ProjectionTarget::All:
      return "All";
  }
  // Reached only by a value outside the three enumerators, which then reads as "Fts".
  return "Fts";
}

std::string_view operational_op_name(OperationalWriteOp op) {
  switch (op) {
    case OperationalWriteOp::Append:
      return "append";
    case OperationalWriteOp::Put:
      return "put";
    case OperationalWriteOp::Delete:
      return "delete";
  }
  // Reached only by a value outside the three enumerators, which then reads as "append".
  return "append";
}

OperationalWrite OperationalWrite::from_json(OperationalWriteForm&& form) {
  // Append and put hold the same type, so only the variant index tells them apart; the
  // alternatives are taken by index, and the fields are moved out of the form.
  switch (form.value.index()) {
    case 0: {
      auto& a = std::get<0>(form.value);
      return append(std::move(a.collection), std::move(a.record_key), std::move(a.payload_json),
                    std::move(a.source_ref));
    }
    case 1: {
      auto& p = std::get<1>(form.value);
      return put(std::move(p.collection), std::move(p.record_key), std::move(p.payload_json),
                 std::move(p.source_ref));
    }
    default: {
      auto& d = std::get<2>(form.value);
      return del(std::move(d.collection), std::move(d.record_key), std::move(d.source_ref));
    }
  }
}

}  // namespace tarnel::engine

namespace tarnel::engine {

std::vector<std::string> unprovenanced_items(const WriteRequest& w) {
  std::vector<std::string> out;
  auto note = [&out](const std::optional<std::string>& source_ref, std::string_view what,
                     std::string_view id) {
    if (source_ref) return;
    std::string text;
    // The 3 extra bytes are the " '" and "'" around the id, so "node" and "n1" give "node 'n1'" in
    // one allocation.
    text.reserve(what.size() + id.size() + 3);
    text.append(what).append(" '").append(id).append("'");
    out.push_back(std::move(text));
  };
  for (const auto& n : w.nodes) note(n.source_ref, "node", n.logical_id);
  for (const auto& r : w.node_retires) note(r.source_ref, "node retire", r.logical_id);
  for (const auto& e : w.edges) note(e.source_ref, "edge", e.logical_id);
  for (const auto& r : w.edge_retires) note(r.source_ref, "edge retire", r.logical_id);
  for (const auto& r : w.runs) note(r.source_ref, "run", r.id);
  for (const auto& s : w.steps) note(s.source_ref, "step", s.id);
  for (const auto& a : w.actions) note(a.source_ref, "action", a.id);
  for (const auto& o : w.operational_writes) {
    // Checked here as well so that the op name and the "collection:key" id are built only for
    // writes that will be listed.
    if (o.source_ref) continue;
    note(o.source_ref, "operational " + std::string(operational_op_name(o.op)),
         o.collection + ":" + o.record_key);
  }
  return out;
}

std::vector<std::string> provenance_warnings(const PreparedWrite& w) {
  // A PreparedWrite is passed as its WriteRequest base, so the resolved fields play no part.
  std::vector<std::string> out = unprovenanced_items(w);
  for (std::string& item : out) item.append(" has no source_ref");
  return out;
}

}  // namespace tarnel::engine

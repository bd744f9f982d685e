/*
 * Turns a prepared write's chunks and node inserts into FTS projection rows. A chunk row takes its
 * node's kind from the request's own nodes first and otherwise from the database's active node; a
 * chunk whose node is in neither fails the whole write. Property rows are built only for nodes
 * whose kind has a registered property FTS schema. Each such node's properties are parsed once and
 * extracted to text and positions, plus per-column text when the schema has weights. The guardrail
 * counters of every extraction are summed and logged once per write.
 */
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "engine/graph/graph.h"
#include "engine/runtime/runtime.h"
#include "engine/text/fts_extract.h"
#include "engine/text/projection_rows.h"
#include "json/value.h"

namespace tarnel::engine::writer {

namespace {

// The property FTS rows of a request's node inserts, with the guardrail statistics summed over
// all of them. `schemas_loaded` is false when no schema is registered (nothing was extracted).
struct PropertyRowsResolution {
  std::vector<FtsPropertyProjectionRow> rows;
  bool schemas_loaded = false;
  uint64_t depth_cap_hit = 0;
  uint64_t excluded_subtree = 0;
  bool byte_cap_reached = false;
};

EngineResult<PropertyRowsResolution> build_property_fts_rows(base::Db& db,
                                                             const std::vector<NodeInsert>& nodes) {
  PropertyRowsResolution out;
  TARNEL_ASSIGN_OR_RETURN(loaded, fts_extract::load_fts_property_schemas(db));
  // With no registered schema, the empty result keeps schemas_loaded false and the caller skips
  // its logging.
  if (loaded.empty()) return out;
  out.schemas_loaded = true;
  // The keys and pointers point into `loaded`, which lives until the function returns, so they
  // stay valid through the loop.
  std::map<std::string_view, const fts_extract::PropertyFtsSchema*> schemas;
  for (const auto& [kind, schema] : loaded) schemas[kind] = &schema;
  for (const auto& n : nodes) {
    auto it = schemas.find(n.kind);
    if (it == schemas.end()) continue;
    const fts_extract::PropertyFtsSchema& schema = *it->second;
    // Both extractions below share this parsed value, so each node's properties are parsed only
    // once.
    json::Value properties = fts_extract::parse_properties(n.properties);
    fts_extract::PropertyFtsExtraction extraction =
        fts_extract::extract_property_fts(properties, schema);
    // The counters are summed before the text check, so nodes that yield no text still count
    // toward the guardrail log.
    out.depth_cap_hit += extraction.depth_cap_hit;
    out.excluded_subtree += extraction.excluded_subtree;
    out.byte_cap_reached = out.byte_cap_reached || extraction.byte_cap_reached;
    // A node whose extraction produced no text gets no row.
    if (!extraction.text) continue;
    FtsPropertyProjectionRow row;
    row.node_logical_id = n.logical_id;
    row.kind = n.kind;
    row.text_content = std::move(*extraction.text);
    row.positions = std::move(extraction.positions);
    // Per-column text is built only for weighted schemas, whose tables have one column per path.
    if (schema.has_weights())
      row.columns = fts_extract::extract_property_fts_columns(properties, schema);
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace

EngineStatus resolve_chunk_fts_rows(base::Db& db, PreparedWrite& write) {
  if (write.chunks.empty()) return {};
  // On success exactly one row is pushed per chunk, so reserving chunks.size() avoids regrowth.
  write.fts_rows.reserve(write.chunks.size());
  for (const auto& c : write.chunks) {
    std::string kind;
    if (auto it = write.node_kinds.find(c.node_logical_id); it != write.node_kinds.end()) {
      kind = it->second;  // the request's own node wins over the stored one
    } else {
      // Only chunks whose node is outside the request cost a database lookup.
      TARNEL_ASSIGN_OR_RETURN(stored, active_node_kind(db, c.node_logical_id));
      if (!stored) {
        // Rows already pushed for earlier chunks stay in write.fts_rows when this error is
        // returned.
        return base::err(EngineError::invalid_write(
            "chunk " + single_quoted(c.id) + " references node_logical_id " +
            single_quoted(c.node_logical_id) +
            " that is not present in this write request or the database (v1 limitation: "
            "chunks and their "
            "nodes must be submitted together or the node must already exist)"));
      }
      kind = std::move(*stored);
    }
    write.fts_rows.push_back(
        FtsProjectionRow{c.id, c.node_logical_id, std::move(kind), c.text_content});
  }
  log::debug(log_target::kWriter, "fts row resolution completed",
             {{"fts_rows", static_cast<unsigned long long>(write.fts_rows.size())},
              {"chunks_processed", static_cast<unsigned long long>(write.chunks.size())}});
  return {};
}

EngineStatus resolve_property_fts_rows(base::Db& db, PreparedWrite& write) {
  if (write.nodes.empty()) return {};
  TARNEL_ASSIGN_OR_RETURN(resolution, build_property_fts_rows(db, write.nodes));
  // The rows are assigned even when the list is empty, which replaces any property rows set
  // before.
  write.property_fts_rows = std::move(resolution.rows);
  if (!resolution.schemas_loaded) return {};
  // The guardrail message appears only when a cap or an exclusion fired for at least one node.
  if (resolution.byte_cap_reached || resolution.depth_cap_hit > 0 ||
      resolution.excluded_subtree > 0) {
    log::debug(
        log_target::kWriter, "property fts recursive extraction guardrails engaged",
        {{"depth_cap_hit", static_cast<unsigned long long>(resolution.depth_cap_hit)},
         {"byte_cap_reached", resolution.byte_cap_reached},
         {"excluded_subtree", static_cast<unsigned long long>(resolution.excluded_subtree)}});
  }
  log::debug(
      log_target::kWriter, "property fts row resolution completed",
      {{"property_fts_rows", static_cast<unsigned long long>(write.property_fts_rows.size())},
       {"nodes_processed", static_cast<unsigned long long>(write.nodes.size())}});
  return {};
}

}  // namespace tarnel::engine::writer

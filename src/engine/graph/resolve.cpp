#include "engine/graph/resolve.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "engine/operational/contract.h"
#include "engine/operational/write_phase.h"
#include "engine/text/fts_extract.h"
#include "json/value.h"

namespace tarnel::engine::writer {

namespace {

constexpr std::string_view kTarget = "tarneldb_engine::writer";

EngineStatus invalid(std::string text) {
  return base::err(EngineError::invalid_write(std::move(text)));
}

// What the resolve phase keeps of one operational collection for the rest of the request.
struct CollectionFacts {
  OperationalCollectionKind kind;
  std::vector<OperationalFilterField> filter_fields;
  std::optional<OperationalValidationContract> contract;
};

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
  if (loaded.empty()) return out;
  out.schemas_loaded = true;
  std::map<std::string_view, const fts_extract::PropertyFtsSchema*> schemas;
  for (const auto& [kind, schema] : loaded) schemas[kind] = &schema;
  for (const auto& n : nodes) {
    auto it = schemas.find(n.kind);
    if (it == schemas.end()) continue;
    const fts_extract::PropertyFtsSchema& schema = *it->second;
    json::Value properties = fts_extract::parse_properties(n.properties);
    fts_extract::PropertyFtsExtraction extraction =
        fts_extract::extract_property_fts(properties, schema);
    out.depth_cap_hit += extraction.depth_cap_hit;
    out.excluded_subtree += extraction.excluded_subtree;
    out.byte_cap_reached = out.byte_cap_reached || extraction.byte_cap_reached;
    if (!extraction.text) continue;
    FtsPropertyProjectionRow row;
    row.node_logical_id = n.logical_id;
    row.kind = n.kind;
    row.text_content = std::move(*extraction.text);
    row.positions = std::move(extraction.positions);
    if (schema.has_weights())
      row.columns = fts_extract::extract_property_fts_columns(properties, schema);
    out.rows.push_back(std::move(row));
  }
  return out;
}

// Reads one collection's row and checks it can take writes; fails with InvalidWrite or Sqlite.
EngineResult<CollectionFacts> load_collection(base::Db& db, const std::string& name) {
  TARNEL_ASSIGN_OR_RETURN(
      stmt, db.prepare_cached("SELECT kind, disabled_at, filter_fields_json, validation_json FROM "
                              "operational_collections WHERE name = ?1"));
  TARNEL_TRY(stmt.bind_text(1, name));
  TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
  if (!has_row) return base::err(operational_collection_not_registered(name));
  const std::string kind_text = stmt.column_text(0);
  const bool disabled = !stmt.is_null(1);
  const std::string filter_fields_json = stmt.column_text(2);
  const std::string validation_json = stmt.column_text(3);
  stmt.reset();

  if (disabled)
    return base::err(EngineError::invalid_write("operational collection " + single_quoted(name) +
                                                " is disabled"));
  std::optional<OperationalCollectionKind> kind = operational_collection_kind_from_text(kind_text);
  if (!kind)
    return base::err(EngineError::invalid_write("unknown operational collection kind " +
                                                single_quoted(kind_text)));

  CollectionFacts facts{*kind, {}, std::nullopt};
  auto fields = parse_operational_filter_fields(filter_fields_json);
  if (!fields.ok()) return base::err(EngineError::invalid_write(std::move(fields).error()));
  facts.filter_fields = std::move(fields).value();
  auto contract = parse_operational_validation_contract(validation_json);
  if (!contract.ok()) return base::err(EngineError::invalid_write(std::move(contract).error()));
  facts.contract = std::move(contract).value();
  return facts;
}

}  // namespace

EngineStatus check_retire_conflicts(const PreparedWrite& write) {
  if (write.node_retires.empty()) return {};
  std::set<std::string_view> retired;
  for (const auto& r : write.node_retires) retired.insert(r.logical_id);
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

EngineStatus resolve_chunk_fts_rows(base::Db& db, PreparedWrite& write) {
  if (write.chunks.empty()) return {};
  write.fts_rows.reserve(write.chunks.size());
  for (const auto& c : write.chunks) {
    std::string kind;
    if (auto it = write.node_kinds.find(c.node_logical_id); it != write.node_kinds.end()) {
      kind = it->second;  // the request's own node wins over the stored one
    } else {
      TARNEL_ASSIGN_OR_RETURN(stored, active_node_kind(db, c.node_logical_id));
      if (!stored) {
        return invalid("chunk " + single_quoted(c.id) + " references node_logical_id " +
                       single_quoted(c.node_logical_id) +
                       " that is not present in this write request or the database (v1 limitation: "
                       "chunks and their "
                       "nodes must be submitted together or the node must already exist)");
      }
      kind = std::move(*stored);
    }
    write.fts_rows.push_back(
        FtsProjectionRow{c.id, c.node_logical_id, std::move(kind), c.text_content});
  }
  log::debug(kTarget, "fts row resolution completed",
             {{"fts_rows", static_cast<unsigned long long>(write.fts_rows.size())},
              {"chunks_processed", static_cast<unsigned long long>(write.chunks.size())}});
  return {};
}

EngineStatus resolve_property_fts_rows(base::Db& db, PreparedWrite& write) {
  if (write.nodes.empty()) return {};
  TARNEL_ASSIGN_OR_RETURN(resolution, build_property_fts_rows(db, write.nodes));
  write.property_fts_rows = std::move(resolution.rows);
  if (!resolution.schemas_loaded) return {};
  if (resolution.byte_cap_reached || resolution.depth_cap_hit > 0 ||
      resolution.excluded_subtree > 0) {
    log::debug(
        kTarget, "property fts recursive extraction guardrails engaged",
        {{"depth_cap_hit", static_cast<unsigned long long>(resolution.depth_cap_hit)},
         {"byte_cap_reached", resolution.byte_cap_reached},
         {"excluded_subtree", static_cast<unsigned long long>(resolution.excluded_subtree)}});
  }
  log::debug(
      kTarget, "property fts row resolution completed",
      {{"property_fts_rows", static_cast<unsigned long long>(write.property_fts_rows.size())},
       {"nodes_processed", static_cast<unsigned long long>(write.nodes.size())}});
  return {};
}

EngineStatus resolve_operational_writes(base::Db& db, PreparedWrite& write) {
  if (write.operational_writes.empty()) return {};
  std::map<std::string, CollectionFacts> facts;
  for (const auto& w : write.operational_writes) {
    auto it = facts.find(w.collection);
    if (it == facts.end()) {
      TARNEL_ASSIGN_OR_RETURN(loaded, load_collection(db, w.collection));
      it = facts.emplace(w.collection, std::move(loaded)).first;
    }
    const CollectionFacts& f = it->second;
    if (f.kind == OperationalCollectionKind::LatestState && w.op == OperationalWriteOp::Append)
      return invalid("operational collection " + single_quoted(w.collection) +
                     " is latest_state and only accepts Put/Delete");
    if (f.kind == OperationalCollectionKind::AppendOnlyLog && w.op != OperationalWriteOp::Append)
      return invalid("operational collection " + single_quoted(w.collection) +
                     " is append_only_log and only accepts Append");
    // A warning found here is not kept: the transaction checks again against the live contract.
    if (f.contract) TARNEL_TRY(check_operational_write_against_contract(w, *f.contract));
  }
  for (auto& [name, f] : facts) {
    write.operational_collection_kinds[name] = f.kind;
    write.operational_filter_fields[name] = std::move(f.filter_fields);
  }
  return {};
}

EngineStatus check_properties_json(base::Db& db, const PreparedWrite& write) {
  if (write.nodes.empty() && write.edges.empty()) return {};
  TARNEL_ASSIGN_OR_RETURN(valid, db.prepare_cached("SELECT json_valid(?1)"));
  auto check = [&](std::string_view what, const std::string& logical_id,
                   const std::string& properties) -> EngineStatus {
    TARNEL_TRY(valid.bind_text(1, properties));
    TARNEL_ASSIGN_OR_RETURN(row, valid.step());
    const bool ok = row && valid.column_int(0) == 1;
    valid.reset();
    if (ok) return {};
    return invalid(std::string(what) + " " + single_quoted(logical_id) +
                   " has properties that are not valid JSON");
  };
  for (const NodeInsert& n : write.nodes) TARNEL_TRY(check("node", n.logical_id, n.properties));
  for (const EdgeInsert& e : write.edges) TARNEL_TRY(check("edge", e.logical_id, e.properties));
  return {};
}

EngineStatus resolve_write(base::Db& db, PreparedWrite& write) {
  TARNEL_TRY(check_properties_json(db, write));
  TARNEL_TRY(check_retire_conflicts(write));
  TARNEL_TRY(resolve_chunk_fts_rows(db, write));
  TARNEL_TRY(resolve_property_fts_rows(db, write));
  TARNEL_TRY(resolve_operational_writes(db, write));
  return {};
}

}  // namespace tarnel::engine::writer

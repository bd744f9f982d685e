#include "engine/admin/provenance.h"

#include <optional>
#include <unordered_map>
#include <utility>

#include "engine/admin/admin.h"
#include "engine/audit/audit.h"
#include "engine/operational/operational.h"
#include "engine/text/text.h"
#include "engine/vector/vector.h"
#include "json/value.h"
#include "json/writer.h"
#include "schema/fts_keys.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace {

struct NodeVersion {
  std::string row_id;
  std::string logical_id;
};

base::SqlResult<std::vector<NodeVersion>> active_versions_of_source(base::Db& db,
                                                                    std::string_view source_ref) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("SELECT row_id, logical_id FROM nodes WHERE source_ref = ?1 AND "
                     "superseded_at IS NULL"));
  TARNEL_TRY(st.bind_text(1, source_ref));
  std::vector<NodeVersion> out;
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(has_row, st.step());
    if (!has_row) break;
    out.push_back({st.column_text(0), st.column_text(1)});
  }
  return out;
}

// What the excision needs to know of every version of one retired logical id.
struct VersionsOfId {
  std::optional<std::string> kind;      // the kind of its first stored row (any version)
  std::optional<std::string> previous;  // row_id of its newest version other than the retired one
  int64_t previous_created_at = 0;
};

// Reads every version of the given logical ids in one pass over nodes, which has no index on
// logical_id for superseded rows: looking each id up on its own would read the whole table per
// id. For each id: the kind of its first stored row, and its newest version (by created_at, the
// later stored row on a tie) other than the active row that the excision retires.
base::SqlResult<std::unordered_map<std::string, VersionsOfId>> read_versions(
    base::Db& db, const std::vector<NodeVersion>& retired) {
  std::unordered_map<std::string, VersionsOfId> out;
  std::unordered_map<std::string_view, std::string_view> retired_row;
  json::Value ids = json::Value::array({});
  for (const NodeVersion& v : retired) {
    retired_row.emplace(v.logical_id, v.row_id);
    ids.items().push_back(json::Value::string(v.logical_id));
  }
  if (retired.empty()) return out;
  std::string ids_json;
  json::Writer writer(ids_json);
  writer.value(ids);
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("SELECT logical_id, row_id, kind, created_at FROM nodes WHERE logical_id IN "
                     "(SELECT value FROM json_each(?1)) ORDER BY rowid"));
  TARNEL_TRY(st.bind_text(1, ids_json));
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(has_row, st.step());
    if (!has_row) break;
    std::string logical_id = st.column_text(0);
    std::string row_id = st.column_text(1);
    VersionsOfId& v = out[logical_id];
    if (!v.kind && !st.is_null(2)) v.kind = st.column_text(2);
    auto active = retired_row.find(logical_id);
    if (active != retired_row.end() && active->second == row_id) continue;
    const int64_t created_at = st.column_int(3);
    if (!v.previous || created_at >= v.previous_created_at) {
      v.previous = std::move(row_id);
      v.previous_created_at = created_at;
    }
  }
  return out;
}

// Drops the last-access row of a logical id that has no active version left.
base::SqlStatus forget_access_if_retired(base::Db& db, const std::string& logical_id) {
  TARNEL_ASSIGN_OR_RETURN(
      active,
      db.prepare_cached("SELECT 1 FROM nodes WHERE logical_id = ?1 AND superseded_at IS NULL "
                        "LIMIT 1"));
  TARNEL_TRY(active.bind_text(1, logical_id));
  TARNEL_ASSIGN_OR_RETURN(is_active, active.step());
  active.reset();
  if (is_active) return {};
  TARNEL_TRY(
      run_with_text(db, "DELETE FROM node_access_metadata WHERE logical_id = ?1", logical_id));
  return {};
}

// The chunk full-text table, refilled from every chunk of an active node.
base::SqlStatus rebuild_chunk_fts(base::Db& db) {
  TARNEL_TRY(db.exec("DELETE FROM fts_nodes"));
  return db.exec(schema::kFillChunkFts);
}

}  // namespace

base::SqlResult<uint64_t> run_with_text(base::Db& db, std::string_view sql,
                                        std::string_view value) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare_cached(sql));
  TARNEL_TRY(st.bind_text(1, value));
  TARNEL_TRY(st.run());
  return static_cast<uint64_t>(db.changes());
}

base::SqlResult<std::vector<std::string>> collect_strings(base::Db& db, std::string_view sql,
                                                          std::string_view value) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare(sql));
  const int params = sqlite3_bind_parameter_count(st.raw());
  if (params != 1) {
    return base::err(base::SqliteError{
        SQLITE_RANGE,
        "wrong number of parameters passed to query: got 1, needed " + std::to_string(params)});
  }
  TARNEL_TRY(st.bind_text(1, value));
  return st.collect_texts();
}

EngineResult<uint64_t> count_source_ref(base::Db& db, std::string_view table,
                                        std::string_view source_ref) {
  int64_t count = 0;
  if (table == "operational_mutations") {
    TARNEL_ASSIGN_OR_RETURN(n, count_operational_mutations_of_source(db, source_ref));
    count = n;
  } else {
    std::string_view sql;
    if (table == "nodes") {
      sql = "SELECT count(*) FROM nodes WHERE source_ref = ?1";
    } else if (table == "edges") {
      sql = "SELECT count(*) FROM edges WHERE source_ref = ?1";
    } else if (table == "actions") {
      sql = "SELECT count(*) FROM actions WHERE source_ref = ?1";
    } else {
      return base::err(EngineError::bridge("unknown table: " + std::string(table)));
    }
    TARNEL_ASSIGN_OR_RETURN(st, db.prepare(sql));
    TARNEL_TRY(st.bind_text(1, source_ref));
    TARNEL_ASSIGN_OR_RETURN(has_row, st.step());
    count = has_row ? st.column_int(0) : 0;
  }
  if (count < 0) {
    return base::err(EngineError::bridge("count overflow for table " + std::string(table) + ": " +
                                         std::to_string(count)));
  }
  return static_cast<uint64_t>(count);
}

EngineResult<TraceReport> read_source_trace(base::Db& db, std::string_view source_ref) {
  TraceReport report;
  report.source_ref = std::string(source_ref);
  TARNEL_ASSIGN_OR_RETURN(
      nodes,
      collect_strings(db, "SELECT logical_id FROM nodes WHERE source_ref = ?1 ORDER BY created_at",
                      source_ref));
  TARNEL_ASSIGN_OR_RETURN(
      actions,
      collect_strings(db, "SELECT id FROM actions WHERE source_ref = ?1 ORDER BY created_at",
                      source_ref));
  TARNEL_ASSIGN_OR_RETURN(mutations, operational_mutation_ids_of_source(db, source_ref));
  report.node_logical_ids = std::move(nodes);
  report.action_ids = std::move(actions);
  report.operational_mutation_ids = std::move(mutations);
  TARNEL_ASSIGN_OR_RETURN(node_rows, count_source_ref(db, "nodes", source_ref));
  TARNEL_ASSIGN_OR_RETURN(edge_rows, count_source_ref(db, "edges", source_ref));
  TARNEL_ASSIGN_OR_RETURN(action_rows, count_source_ref(db, "actions", source_ref));
  TARNEL_ASSIGN_OR_RETURN(mutation_rows, count_source_ref(db, "operational_mutations", source_ref));
  report.node_rows = node_rows;
  report.edge_rows = edge_rows;
  report.action_rows = action_rows;
  report.operational_mutation_rows = mutation_rows;
  return report;
}

bool is_missing_vec_table(const base::SqliteError& e, std::string_view table) {
  return e.message.find(table) != std::string::npos ||
         e.message.find("no such module: vec0") != std::string::npos;
}

EngineResult<uint64_t> delete_vec_rows_in(base::Db& db, const std::string& table,
                                          std::string_view logical_id) {
  auto deleted = delete_node_vectors(db, table, logical_id);
  if (!deleted.ok()) {
    if (is_missing_vec_table(deleted.error(), table)) return uint64_t{0};
    return base::err(std::move(deleted).error());
  }
  return deleted.value();
}

EngineResult<uint64_t> delete_vec_rows_for_logical_id(base::Db& db, std::string_view logical_id) {
  TARNEL_ASSIGN_OR_RETURN(
      kind_of, db.prepare_cached("SELECT kind FROM nodes WHERE logical_id = ?1 LIMIT 1"));
  TARNEL_TRY(kind_of.bind_text(1, logical_id));
  TARNEL_ASSIGN_OR_RETURN(found, kind_of.step());
  if (!found || kind_of.is_null(0)) return uint64_t{0};
  const std::string table = schema::vec_kind_table_name(kind_of.column_text(0));
  kind_of.reset();
  // Probing first keeps a kind without vectors from logging SQLite's "no such table" each time.
  TARNEL_ASSIGN_OR_RETURN(exists, db.has_table(table));
  if (!exists) return uint64_t{0};

  return delete_vec_rows_in(db, table, logical_id);
}

EngineStatus rebuild_property_fts_in_tx(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(tables, schema::property_fts_tables(db));
  for (const std::string& table : tables)
    TARNEL_TRY(db.exec("DELETE FROM " + base::quote_ident(table)));
  TARNEL_TRY(db.exec("DELETE FROM fts_node_property_positions"));
  TARNEL_TRY(projection::insert_property_fts_rows(db, projection::kActiveNodesOfKindSql));
  return {};
}

EngineStatus excise_source_in_tx(base::Db& db, std::string_view source_ref) {
  TARNEL_ASSIGN_OR_RETURN(collections, latest_state_collections_of_source(db, source_ref));
  TARNEL_ASSIGN_OR_RETURN(versions, active_versions_of_source(db, source_ref));

  for (std::string_view table : {"nodes", "edges", "actions"}) {
    TARNEL_TRY(run_with_text(db,
                             "UPDATE " + std::string(table) +
                                 " SET superseded_at = unixepoch() WHERE source_ref = ?1 AND "
                                 "superseded_at IS NULL",
                             source_ref));
  }
  // Current rows name their last mutation, so they go before the mutations they point at.
  TARNEL_TRY(delete_operational_mutations_of_source(db, source_ref, collections));

  // Chunks belong to the logical id, not to a version: all of them go, vectors first.
  TARNEL_ASSIGN_OR_RETURN(known, read_versions(db, versions));
  std::unordered_map<std::string, bool> vec_table_exists;  // by kind
  for (const NodeVersion& v : versions) {
    const VersionsOfId& of_id = known[v.logical_id];
    if (of_id.kind) {
      const std::string table = schema::vec_kind_table_name(*of_id.kind);
      auto exists = vec_table_exists.find(*of_id.kind);
      if (exists == vec_table_exists.end()) {
        TARNEL_ASSIGN_OR_RETURN(found, db.has_table(table));
        exists = vec_table_exists.emplace(*of_id.kind, found).first;
      }
      if (exists->second) TARNEL_TRY(delete_vec_rows_in(db, table, v.logical_id));
    }
    TARNEL_TRY(run_with_text(db, "DELETE FROM chunks WHERE node_logical_id = ?1", v.logical_id));
  }
  // Each retired id falls back to its newest other version, whatever its source; an id with no
  // other version stays retired.
  for (const NodeVersion& v : versions) {
    const VersionsOfId& of_id = known[v.logical_id];
    if (of_id.previous) {
      TARNEL_TRY(run_with_text(db, "UPDATE nodes SET superseded_at = NULL WHERE row_id = ?1",
                               *of_id.previous));
    }
  }
  for (const NodeVersion& v : versions) TARNEL_TRY(forget_access_if_retired(db, v.logical_id));

  TARNEL_TRY(replay_operational_current_rows(db, collections));
  TARNEL_TRY(rebuild_chunk_fts(db));
  TARNEL_TRY(rebuild_property_fts_in_tx(db));

  return record_source_excision(db, source_ref);
}

EngineResult<TraceReport> trace_source(const AdminContext& context, std::string_view source_ref) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  return read_source_trace(db, source_ref);
}

EngineResult<TraceReport> excise_source(const AdminContext& context, std::string_view source_ref) {
  {
    TARNEL_ASSIGN_OR_RETURN(db, context.connect());
    TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
    TARNEL_TRY(excise_source_in_tx(db, source_ref));
    TARNEL_TRY(tx.commit());
  }
  return trace_source(context, source_ref);
}

}  // namespace tarnel::engine

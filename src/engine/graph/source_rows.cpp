// The graph rows one source wrote: what its trace lists and counts, and what its excision
// retires, deletes and brings back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/graph/graph.h"
#include "json/value.h"
#include "json/writer.h"

namespace tarnel::engine {
namespace {

// Runs `sql` with ?1 bound to `value` and collects its first column as text.
base::SqlResult<std::vector<std::string>> collect_strings(base::Db& db, std::string_view sql,
                                                          std::string_view value) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare(sql));
  TARNEL_TRY(st.bind_text(1, value));
  return st.collect_texts();
}

// Runs `sql` (through the statement cache) with ?1 bound to `value`, ignoring any rows.
base::SqlStatus run_with_text(base::Db& db, std::string_view sql, std::string_view value) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare_cached(sql));
  TARNEL_TRY(st.bind_text(1, value));
  return st.run();
}

// Drops the last-access row of a logical id that has no active version left.
base::SqlStatus forget_access_if_retired(base::Db& db, const std::string& logical_id) {
  TARNEL_ASSIGN_OR_RETURN(
      active,
      db.prepare_cached("SELECT 1 FROM nodes WHERE logical_id = ?1 AND superseded_at IS NULL "
                        "LIMIT 1"));
  TARNEL_TRY(active.bind_text(1, logical_id));
  TARNEL_ASSIGN_OR_RETURN(is_active, active.step());
  // The statement is reset before any return, so the next call finds the cached statement free.
  active.reset();
  if (is_active) return {};
  // The delete runs only when no version of the id is active.
  return run_with_text(db, "DELETE FROM node_access_metadata WHERE logical_id = ?1", logical_id);
}

}  // namespace

base::SqlResult<std::vector<std::string>> node_logical_ids_of_source(base::Db& db,
                                                                     std::string_view source_ref) {
  // Gives one entry per version row the source wrote, ordered by created_at, so a logical id
  // appears again for each of its versions.
  return collect_strings(
      db, "SELECT logical_id FROM nodes WHERE source_ref = ?1 ORDER BY created_at", source_ref);
}

base::SqlResult<std::vector<std::string>> action_ids_of_source(base::Db& db,
                                                               std::string_view source_ref) {
  return collect_strings(db, "SELECT id FROM actions WHERE source_ref = ?1 ORDER BY created_at",
                         source_ref);
}

// `table` picks one of three fixed query texts. Any other name returns an empty optional rather
// than an error, so no caller text reaches SQL.
base::SqlResult<std::optional<int64_t>> count_graph_rows_of_source(base::Db& db,
                                                                   std::string_view table,
                                                                   std::string_view source_ref) {
  std::string_view sql;
  if (table == "nodes") {
    sql = "SELECT count(*) FROM nodes WHERE source_ref = ?1";
  } else if (table == "edges") {
    sql = "SELECT count(*) FROM edges WHERE source_ref = ?1";
  } else if (table == "actions") {
    sql = "SELECT count(*) FROM actions WHERE source_ref = ?1";
  } else {
    return std::optional<int64_t>();
  }
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare(sql));
  TARNEL_TRY(st.bind_text(1, source_ref));
  TARNEL_ASSIGN_OR_RETURN(has_row, st.step());
  // A missing row counts as 0.
  return std::optional<int64_t>(has_row ? st.column_int(0) : 0);
}

// Returns (row_id, logical_id) for each active node row of the source. In versions_of_retired_ids,
// these row_ids mark the versions that are never picked as a fallback.
base::SqlResult<std::vector<SourceNodeVersion>> active_node_versions_of_source(
    base::Db& db, std::string_view source_ref) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("SELECT row_id, logical_id FROM nodes WHERE source_ref = ?1 AND "
                     "superseded_at IS NULL"));
  TARNEL_TRY(st.bind_text(1, source_ref));
  std::vector<SourceNodeVersion> out;
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(has_row, st.step());
    if (!has_row) break;
    out.push_back({st.column_text(0), st.column_text(1)});
  }
  return out;
}

// Sets superseded_at to the current Unix time on the source's active nodes, edges and actions, one
// table at a time. Rows already retired keep their earlier time. The table name is concatenated
// into the SQL, but only from the fixed list here.
base::SqlStatus retire_rows_of_source(base::Db& db, std::string_view source_ref) {
  for (std::string_view table : {"nodes", "edges", "actions"}) {
    TARNEL_TRY(run_with_text(db,
                             "UPDATE " + std::string(table) +
                                 " SET superseded_at = unixepoch() WHERE source_ref = ?1 AND "
                                 "superseded_at IS NULL",
                             source_ref));
  }
  return {};
}

// For each logical id, records its kind and its newest other version by created_at. Ties go to the
// later rowid, because >= lets a later row replace an earlier one. Example: r1 (created 10), r2
// (created 20, the retired row) and r3 (created 20) give r3. If an id appears twice in `retired`,
// emplace keeps the first row_id.
base::SqlResult<std::unordered_map<std::string, RetiredIdVersions>> versions_of_retired_ids(
    base::Db& db, const std::vector<SourceNodeVersion>& retired) {
  std::unordered_map<std::string, RetiredIdVersions> out;
  std::unordered_map<std::string_view, std::string_view> retired_row;
  json::Value ids = json::Value::array({});
  for (const SourceNodeVersion& v : retired) {
    retired_row.emplace(v.logical_id, v.row_id);
    ids.items().push_back(json::Value::string(v.logical_id));
  }
  // Returns before any SQL for an empty list, after the loop has run zero times.
  if (retired.empty()) return out;
  std::string ids_json;
  json::Writer writer(ids_json);
  writer.value(ids);
  // The ids are passed as one JSON array through json_each, so any number of ids fits in a single
  // parameter.
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("SELECT logical_id, row_id, kind, created_at FROM nodes WHERE logical_id IN "
                     "(SELECT value FROM json_each(?1)) ORDER BY rowid"));
  TARNEL_TRY(st.bind_text(1, ids_json));
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(has_row, st.step());
    if (!has_row) break;
    std::string logical_id = st.column_text(0);
    std::string row_id = st.column_text(1);
    RetiredIdVersions& v = out[logical_id];
    // The kind comes from the first row in rowid order that has a non-NULL kind, including the
    // retired row itself.
    if (!v.kind && !st.is_null(2)) v.kind = st.column_text(2);
    auto active = retired_row.find(logical_id);
    // The retired row itself is never a fallback candidate.
    if (active != retired_row.end() && active->second == row_id) continue;
    const int64_t created_at = st.column_int(3);
    if (!v.previous || created_at >= v.previous_created_at) {
      v.previous = std::move(row_id);
      v.previous_created_at = created_at;
    }
  }
  return out;
}

base::SqlStatus delete_chunks_of_node(base::Db& db, std::string_view logical_id) {
  return run_with_text(db, "DELETE FROM chunks WHERE node_logical_id = ?1", logical_id);
}

// Revives the previous version of each retired id, if it has one. A second pass then drops the
// last-access row of every id that still has no active version, for example an id whose only
// version was the retired one.
base::SqlStatus fall_back_to_previous_versions(
    base::Db& db, const std::vector<SourceNodeVersion>& retired,
    const std::unordered_map<std::string, RetiredIdVersions>& versions) {
  for (const SourceNodeVersion& v : retired) {
    auto of_id = versions.find(v.logical_id);
    if (of_id != versions.end() && of_id->second.previous) {
      TARNEL_TRY(run_with_text(db, "UPDATE nodes SET superseded_at = NULL WHERE row_id = ?1",
                               *of_id->second.previous));
    }
  }
  for (const SourceNodeVersion& v : retired) TARNEL_TRY(forget_access_if_retired(db, v.logical_id));
  return {};
}

}  // namespace tarnel::engine

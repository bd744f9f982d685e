#include "engine/read_exec.h"

#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "engine/vector/search_vector.h"
#include "query/text_query.h"
#include "schema/names.h"

namespace tarnel::engine {

namespace {

constexpr std::string_view kTarget = "tarneldb_engine::coordinator";

constexpr std::string_view kFirstRegistrationSql =
    "SELECT 1 FROM fts_property_rebuild_state WHERE kind = ?1 AND is_first_registration = 1 "
    "AND state IN ('PENDING','BUILDING','SWAPPING') LIMIT 1";

constexpr std::string_view kAllActiveNodesOfKindSql =
    "SELECT n.row_id, n.logical_id, n.kind, n.properties, n.content_ref, am.last_accessed_at "
    "FROM nodes n LEFT JOIN node_access_metadata am ON am.logical_id = n.logical_id "
    "WHERE n.kind = ?1 AND n.superseded_at IS NULL";

// The root kind of a compiled query: its second bind when that is text.
const std::string* root_kind_of(const query::CompiledQuery& q) {
  if (q.binds.size() < 2) return nullptr;
  return std::get_if<std::string>(&q.binds[1].value);
}

// Steps `stmt` to the end, mapping each row's first six columns to a NodeRow.
base::SqlResult<std::vector<NodeRow>> collect_node_rows(base::Stmt& stmt) {
  std::vector<NodeRow> rows;
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
    if (!has_row) break;
    TARNEL_ASSIGN_OR_RETURN(row, read_node_row(stmt, 0));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The first-registration scan: while a kind's first property-FTS build is pending, building or
// swapping and its table is missing or empty, a full-text query could only find chunk text, so
// it returns every active node of the kind instead. nullopt when that is not the case.
EngineResult<std::optional<std::vector<NodeRow>>> first_registration_scan(ReadPool& pool,
                                                                          const std::string& kind) {
  TARNEL_ASSIGN_OR_RETURN(conn, pool.acquire());
  base::Db& db = conn.db();
  const std::string table = schema::fts_kind_table_name(kind);
  TARNEL_ASSIGN_OR_RETURN(exists, db.has_table(table));
  if (exists) {
    TARNEL_ASSIGN_OR_RETURN(count,
                            db.query_int("SELECT COUNT(*) FROM " + base::quote_ident(table)));
    if (count.value_or(0) > 0) return std::optional<std::vector<NodeRow>>();
  }
  TARNEL_ASSIGN_OR_RETURN(pending, db.prepare(kFirstRegistrationSql));
  TARNEL_TRY(pending.bind_text(1, kind));
  TARNEL_ASSIGN_OR_RETURN(is_pending, pending.step());
  if (!is_pending) return std::optional<std::vector<NodeRow>>();
  TARNEL_ASSIGN_OR_RETURN(scan, db.prepare_cached(kAllActiveNodesOfKindSql));
  TARNEL_TRY(scan.bind_text(1, kind));
  TARNEL_ASSIGN_OR_RETURN(rows, collect_node_rows(scan));
  return std::optional<std::vector<NodeRow>>(std::move(rows));
}

QueryRows rows_from_search(SearchRows search) {
  QueryRows out;
  out.was_degraded = search.was_degraded;
  out.nodes.reserve(search.hits.size());
  for (query::SearchHit& hit : search.hits) {
    query::NodeRowLite& n = hit.node;
    out.nodes.push_back(NodeRow{std::move(n.row_id), std::move(n.logical_id), std::move(n.kind),
                                std::move(n.properties), std::move(n.content_ref),
                                n.last_accessed_at});
  }
  return out;
}

}  // namespace

// ---- Shared helpers ---------------------------------------------------------------------------

std::string wrap_with_last_accessed(std::string_view sql) {
  std::string out =
      "SELECT q.row_id, q.logical_id, q.kind, q.properties, q.content_ref, am.last_accessed_at "
      "FROM (";
  out.append(sql);
  out += ") q LEFT JOIN node_access_metadata am ON am.logical_id = q.logical_id";
  return out;
}

// ---- Execution --------------------------------------------------------------------------------

EngineResult<QueryRows> execute_compiled_read(ExecutionCoordinator& coordinator,
                                              const query::CompiledQuery& q) {
  if (q.semantic_search) {
    TARNEL_ASSIGN_OR_RETURN(found,
                            execute_compiled_semantic_search(coordinator, *q.semantic_search));
    return rows_from_search(std::move(found));
  }
  if (q.raw_vector_search) {
    TARNEL_ASSIGN_OR_RETURN(found,
                            execute_compiled_raw_vector_search(coordinator, *q.raw_vector_search));
    return rows_from_search(std::move(found));
  }

  ReadPool& pool = coordinator.pool();
  TelemetryCounters& telemetry = *coordinator.telemetry();
  const std::string* root_kind = root_kind_of(q);
  std::string sql;
  std::vector<query::BindValue> binds;
  std::string vec_table;  // the vec0 table a vector read runs on
  switch (q.driving_table) {
    case query::DrivingTable::Nodes:
      sql = q.sql;
      binds = q.binds;
      break;
    case query::DrivingTable::VecNodes: {
      vec_table = root_kind && !root_kind->empty() ? schema::vec_kind_table_name(*root_kind)
                                                   : std::string("vec__unknown");
      sql = base::replace_all(q.sql, "vec_nodes_active", vec_table);
      binds = q.binds;
      break;
    }
    case query::DrivingTable::FtsNodes: {
      if (root_kind) {
        TARNEL_ASSIGN_OR_RETURN(all_of_kind, first_registration_scan(pool, *root_kind));
        if (all_of_kind) {
          telemetry.add_queries();
          QueryRows out;
          out.nodes = std::move(*all_of_kind);
          return out;
        }
      }
      const std::string table = root_kind ? schema::fts_kind_table_name(*root_kind) : std::string();
      bool exists = false;
      {
        auto conn = pool.acquire();
        if (!conn.ok()) {
          telemetry.add_errors();
          return base::err(std::move(conn).error());
        }
        TARNEL_ASSIGN_OR_RETURN(found, conn->db().has_table(table));
        exists = found;
      }
      query::AdaptedSql adapted = q.adapt_fts_for_kind(exists, table);
      sql = std::move(adapted.sql);
      binds = std::move(adapted.binds);
      break;
    }
  }

  std::string wrapped = wrap_with_last_accessed(sql);
  coordinator.shape_cache().record(q.shape_hash, wrapped);

  // A blank match text has no hits; FTS5 would refuse it with a syntax error instead.
  if (q.driving_table == query::DrivingTable::FtsNodes && !q.binds.empty()) {
    const auto* match = std::get_if<std::string>(&q.binds[0].value);
    if (match && query::text_query::is_white_space_only(*match)) return QueryRows{};
  }

  std::vector<NodeRow> nodes;
  {
    auto acquired = pool.acquire();
    if (!acquired.ok()) {
      telemetry.add_errors();
      return base::err(std::move(acquired).error());
    }
    std::optional<PooledConnection> conn(std::move(acquired).value());
    auto degraded = [&] {
      conn.reset();  // released before logging: never log while holding a pooled connection
      if (!coordinator.vec_degradation_warned().exchange(true)) {
        log::warn(kTarget, "vector table absent, degrading to non-vector query");
      }
      QueryRows out;
      out.was_degraded = true;
      return out;
    };
    // A kind without vectors yet has no table: looked up first, since preparing a statement on
    // a missing table fails and SQLite logs every such failure as an error.
    if (!vec_table.empty()) {
      auto exists = conn->db().has_virtual_table(vec_table);
      if (!exists.ok()) {
        telemetry.add_errors();
        return base::err(std::move(exists).error());
      }
      if (!exists.value()) return degraded();
    }
    auto prepared = conn->db().prepare_cached(wrapped);
    if (!prepared.ok()) {
      base::SqliteError e = std::move(prepared).error();
      if (is_vec_table_absent(e)) return degraded();
      telemetry.add_errors();
      return base::err(std::move(e));
    }
    base::Stmt stmt = std::move(prepared).value();
    auto bound = bind_values(stmt, binds);
    if (!bound.ok()) {
      telemetry.add_errors();
      return base::err(std::move(bound).error());
    }
    auto rows = collect_node_rows(stmt);
    if (!rows.ok()) {
      telemetry.add_errors();
      return base::err(std::move(rows).error());
    }
    nodes = std::move(rows).value();
  }
  telemetry.add_queries();
  QueryRows out;
  out.nodes = std::move(nodes);
  return out;
}

QueryPlan explain_compiled_read(const ExecutionCoordinator& coordinator,
                                const query::CompiledQuery& q) {
  QueryPlan plan;
  plan.sql = wrap_with_last_accessed(q.sql);
  plan.bind_count = q.binds.size();
  plan.driving_table = q.driving_table;
  plan.shape_hash = q.shape_hash;
  plan.cache_hit = coordinator.shape_cache().contains(q.shape_hash);
  return plan;
}

EngineResult<std::optional<RebuildProgress>> get_property_fts_rebuild_progress(
    ExecutionCoordinator& coordinator, std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(conn, coordinator.pool().acquire());
  TARNEL_ASSIGN_OR_RETURN(
      stmt, conn.db().prepare(
                "SELECT state, rows_total, rows_done, started_at, last_progress_at, error_message "
                "FROM fts_property_rebuild_state WHERE kind = ?1"));
  TARNEL_TRY(stmt.bind_text(1, kind));
  TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
  if (!has_row) return std::optional<RebuildProgress>();
  RebuildProgress p;
  std::optional<int64_t> rows_done;
  std::optional<int64_t> started_at;
  TARNEL_TRY(stmt.read_columns(0, p.state, p.rows_total, rows_done, started_at, p.last_progress_at,
                               p.error_message));
  if (!rows_done || !started_at)
    return base::err(EngineError(stmt.column_type_error(rows_done ? 3 : 2)));
  p.rows_done = *rows_done;
  p.started_at = *started_at;
  return std::optional<RebuildProgress>(std::move(p));
}

EngineResult<GroupedQueryRows> execute_compiled_grouped_read(ExecutionCoordinator& coordinator,
                                                             const query::CompiledGroupedQuery& q) {
  TARNEL_TRY(check_slot_filters(q));
  TARNEL_ASSIGN_OR_RETURN(root_rows, execute_compiled_read(coordinator, q.root));
  GroupedQueryRows out;
  if (root_rows.was_degraded) {
    out.was_degraded = true;
    return out;
  }
  TARNEL_TRY(read_expansions(coordinator.pool(), root_rows.nodes, q, out));
  out.roots = std::move(root_rows.nodes);
  return out;
}

// ---- Coordinator entry points -----------------------------------------------------------------

EngineResult<QueryRows> ExecutionCoordinator::execute_compiled_read(
    const query::CompiledQuery& query) {
  return engine::execute_compiled_read(*this, query);
}

QueryPlan ExecutionCoordinator::explain_compiled_read(const query::CompiledQuery& query) const {
  return engine::explain_compiled_read(*this, query);
}

EngineResult<std::optional<RebuildProgress>>
ExecutionCoordinator::get_property_fts_rebuild_progress(std::string_view kind) {
  return engine::get_property_fts_rebuild_progress(*this, kind);
}

EngineResult<GroupedQueryRows> ExecutionCoordinator::execute_compiled_grouped_read(
    const query::CompiledGroupedQuery& query) {
  return engine::execute_compiled_grouped_read(*this, query);
}

}  // namespace tarnel::engine

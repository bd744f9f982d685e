#include "engine/read_exec.h"

#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "engine/runtime/runtime.h"
#include "engine/text/text.h"
#include "engine/vector/vector.h"
#include "json/writer.h"
#include "query/bind_values.h"
#include "query/text_query.h"
#include "schema/names.h"

namespace tarnel::engine {

namespace {

// The root kind of a compiled query: its second bind when that is text.
const std::string* root_kind_of(const query::CompiledQuery& q) {
  if (q.binds.size() < 2) return nullptr;
  return std::get_if<std::string>(&q.binds[1].value);
}

// The first-registration scan: while a kind's first property-FTS build is pending, building or
// swapping and its table is missing or empty, a full-text query could only find chunk text, so
// it returns every active node of the kind instead. nullopt when that is not the case.
EngineResult<std::optional<std::vector<NodeRow>>> first_registration_scan(ReadPool& pool,
                                                                          const std::string& kind) {
  TARNEL_ASSIGN_OR_RETURN(conn, pool.acquire());
  base::Db& db = conn.db();
  TARNEL_ASSIGN_OR_RETURN(awaits, first_property_build_awaits_rows(db, kind));
  if (!awaits) return std::optional<std::vector<NodeRow>>();
  TARNEL_ASSIGN_OR_RETURN(rows, active_nodes_of_kind(db, kind));
  return std::optional<std::vector<NodeRow>>(std::move(rows));
}

// The chunk ids as a JSON array of strings, for json_each.
std::string chunk_id_list(const std::vector<std::string>& chunk_ids) {
  std::string out = "[";
  json::Writer writer(out, json::InvalidUtf8::Copy);
  for (size_t i = 0; i < chunk_ids.size(); ++i) {
    if (i > 0) writer.raw(',');
    writer.string(chunk_ids[i]);
  }
  out += ']';
  return out;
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

// ---- Execution --------------------------------------------------------------------------------

namespace {

// What a flat read runs: the statement and its binds, and for a vector read the vec0 table it
// looks up first.
struct ReadStatement {
  std::string sql;
  std::vector<query::BindValue> binds;
  std::string vec_table;
  // A full-text read's row checks (search_text::check_arms) and where each goes in `binds`.
  std::unique_ptr<search_text::CheckedArms> checked;
  std::vector<std::pair<size_t, size_t>> check_slots;
};

// A full-text read's statement, adapted to whether the root kind's property table exists, with
// what each arm looks up and checks as a text search's branch has it (search_text::check_arms):
// a trigram table that cannot look the whole text up looks up part of it and checks its rows, and
// so does the chunk index beside it for a text over its count. A root kind "" reads every kind,
// as a search without one does: chunks of every kind and every kind's property table.
EngineResult<query::AdaptedSql> adapted_fts_statement(ReadPool& pool, TelemetryCounters& telemetry,
                                                      FtsTableMemo& memo,
                                                      const query::CompiledQuery& q,
                                                      const std::string* root_kind,
                                                      ReadStatement& out) {
  auto conn = pool.acquire();
  if (!conn.ok()) {
    telemetry.add_errors();
    return base::err(std::move(conn).error());
  }
  base::Db& db = conn->db();
  std::vector<search_text::PropertyArm> arms;
  if (root_kind) {
    query::CompiledSearch search;
    search.root_kind = *root_kind;
    TARNEL_ASSIGN_OR_RETURN(chosen, search_text::choose_property_arms(db, memo, search));
    arms = std::move(chosen);
  }
  const auto* match = q.binds.empty() ? nullptr : std::get_if<std::string>(&q.binds[0].value);
  TARNEL_ASSIGN_OR_RETURN(
      checked, search_text::check_arms(db, memo, q.text_query, match ? *match : std::string(),
                                       std::move(arms)));
  query::FtsArmLookups lookups;
  if (checked->checks.front() != nullptr) {
    lookups.chunk_match = checked->chunk_match;
    lookups.chunk_checked = true;
  }
  if (root_kind && root_kind->empty()) {
    std::vector<query::FtsKindTable> tables;
    for (const search_text::PropertyArm& arm : checked->arms)
      tables.push_back({arm.table, arm.match_text, arm.checked, arm.columns});
    out.checked = std::move(checked);
    std::optional<query::AdaptedSql> every_kind = q.adapt_fts_for_every_kind(tables, lookups);
    if (!every_kind) {
      telemetry.add_errors();
      return base::err(
          EngineError::bridge("a full-text read over every kind found its statement "
                              "in another shape than the compiler writes"));
    }
    return std::move(*every_kind);
  }
  const bool exists = !checked->arms.empty();
  std::string table;
  if (exists) {
    const search_text::PropertyArm& arm = checked->arms.front();
    table = arm.table;
    lookups.property_match = arm.match_text;
    lookups.property_checked = arm.checked;
    lookups.property_columns = arm.columns;
  }
  out.checked = std::move(checked);
  auto adapted = q.adapt_fts_for_kind(exists, table, lookups);
  if (!adapted.ok()) {
    telemetry.add_errors();
    return base::err(EngineError::sqlite(std::move(adapted).error()));
  }
  return std::move(adapted).value();
}

// The statement for the query's driving table.
EngineResult<ReadStatement> read_statement(ReadPool& pool, TelemetryCounters& telemetry,
                                           FtsTableMemo& memo, const query::CompiledQuery& q,
                                           const std::string* root_kind) {
  ReadStatement out;
  query::AdaptedSql adapted;
  switch (q.driving_table) {
    case query::DrivingTable::Nodes:
      out.sql = q.sql;
      out.binds = q.binds;
      return out;
    case query::DrivingTable::VecNodes:
      out.vec_table = root_kind && !root_kind->empty() ? schema::vec_kind_table_name(*root_kind)
                                                       : std::string("vec__unknown");
      adapted = q.adapt_vec_for_chunk_ids();
      break;
    case query::DrivingTable::FtsNodes: {
      TARNEL_ASSIGN_OR_RETURN(fts, adapted_fts_statement(pool, telemetry, memo, q, root_kind, out));
      adapted = std::move(fts);
      break;
    }
  }
  out.sql = std::move(adapted.sql);
  out.binds = std::move(adapted.binds);
  out.check_slots = std::move(adapted.check_slots);
  return out;
}

// A blank match text has no hits; FTS5 would refuse it with a syntax error instead.
bool has_blank_match(const query::CompiledQuery& q) {
  if (q.driving_table != query::DrivingTable::FtsNodes || q.binds.empty()) return false;
  const auto* match = std::get_if<std::string>(&q.binds[0].value);
  return match && query::text_query::is_white_space_only(*match);
}

// The empty, degraded answer of a vector read whose table or module is missing. Called with no
// pooled connection held: it logs.
QueryRows degraded_rows(ExecutionCoordinator& coordinator) {
  if (!coordinator.vec_degradation_warned().exchange(true)) {
    log::warn(log_target::kCoordinator, "vector table absent, degrading to non-vector query");
  }
  QueryRows out;
  out.was_degraded = true;
  return out;
}

// What running the statement came to: its rows, or a vector table found missing.
struct StatementRows {
  std::vector<NodeRow> nodes;
  bool capped = false;  // the nearest live chunks lay deeper than sqlite-vec searches
  bool vec_table_absent = false;
};

// A vector read's first step: the nearest live chunks, bound in place of the query vector.
EngineResult<bool> bind_nearest_chunks(base::Db& db, ReadStatement& statement,
                                       const std::string* root_kind, uint64_t candidate_limit,
                                       StatementRows& out) {
  // A kind without vectors yet has no table: looked up first, since preparing a statement on a
  // missing table fails and SQLite logs every such failure as an error.
  TARNEL_ASSIGN_OR_RETURN(exists, db.has_virtual_table(statement.vec_table));
  if (!exists) {
    out.vec_table_absent = true;
    return false;
  }
  const auto* query_vector = std::get_if<std::string>(&statement.binds[0].value);
  auto nearest =
      nearest_live_chunk_ids(db, root_kind ? *root_kind : std::string(),
                             query_vector ? *query_vector : std::string(), candidate_limit);
  if (!nearest.ok()) {
    base::SqliteError e = std::move(nearest).error();
    if (!is_vec_table_absent(e)) return base::err(std::move(e));
    out.vec_table_absent = true;
    return false;
  }
  out.capped = nearest->capped;
  statement.binds[0] = query::BindValue::text(chunk_id_list(nearest->chunk_ids));
  return true;
}

// Runs the wrapped statement on one pooled connection. The nearest live chunks and the statement
// that goes on from them see one snapshot: the lending's read transaction.
EngineResult<StatementRows> run_statement(ReadPool& pool, TelemetryCounters& telemetry,
                                          ReadStatement& statement, const std::string& wrapped,
                                          const std::string* root_kind, uint64_t candidate_limit) {
  StatementRows out;
  auto conn = pool.acquire();
  auto failed = [&](auto error) -> EngineResult<StatementRows> {
    telemetry.add_errors();
    return base::err(std::move(error));
  };
  if (!conn.ok()) return failed(std::move(conn).error());
  if (!statement.vec_table.empty()) {
    auto bound = bind_nearest_chunks(conn->db(), statement, root_kind, candidate_limit, out);
    if (!bound.ok()) return failed(std::move(bound).error());
    if (!bound.value()) return out;
  }
  auto prepared = conn->db().prepare_cached(wrapped);
  if (!prepared.ok()) {
    base::SqliteError e = std::move(prepared).error();
    if (!is_vec_table_absent(e)) return failed(std::move(e));
    out.vec_table_absent = true;
    return out;
  }
  base::Stmt stmt = std::move(prepared).value();
  if (auto bound = query::bind_values(stmt, statement.binds); !bound.ok())
    return failed(std::move(bound).error());
  for (const auto& [slot, arm] : statement.check_slots) {
    auto bound =
        bind_row_check(stmt, static_cast<int>(slot) + 1, *statement.checked->checks.at(arm));
    if (!bound.ok()) return failed(std::move(bound).error());
  }
  auto rows = collect_node_rows(stmt);
  if (!rows.ok()) return failed(std::move(rows).error());
  out.nodes = std::move(rows).value();
  return out;
}

}  // namespace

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
  // Everything the read looks up and runs: one lending, one snapshot.
  RequestLending lending(pool);
  TARNEL_TRY(coordinator.take_counting_failure(lending));
  const std::string* root_kind = root_kind_of(q);
  if (q.driving_table == query::DrivingTable::FtsNodes && root_kind) {
    TARNEL_ASSIGN_OR_RETURN(all_of_kind, first_registration_scan(pool, *root_kind));
    if (all_of_kind) {
      telemetry.add_queries();
      QueryRows out;
      out.nodes = std::move(*all_of_kind);
      return out;
    }
  }
  TARNEL_ASSIGN_OR_RETURN(
      statement, read_statement(pool, telemetry, coordinator.memo<FtsTableMemo>(), q, root_kind));
  std::string wrapped = wrap_with_last_accessed(statement.sql);
  coordinator.shape_cache().record(q.shape_hash, wrapped);
  if (has_blank_match(q)) return QueryRows{};

  TARNEL_ASSIGN_OR_RETURN(
      ran, run_statement(pool, telemetry, statement, wrapped, root_kind, q.candidate_limit));
  if (ran.vec_table_absent) {
    lending.release();  // never log while holding a pooled connection
    return degraded_rows(coordinator);
  }
  telemetry.add_queries();
  QueryRows out;
  out.nodes = std::move(ran.nodes);
  out.was_degraded = ran.capped;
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

EngineResult<GroupedQueryRows> execute_compiled_grouped_read(ExecutionCoordinator& coordinator,
                                                             const query::CompiledGroupedQuery& q) {
  TARNEL_TRY(check_slot_filters(q));
  TARNEL_ASSIGN_OR_RETURN(root_rows, execute_compiled_read(coordinator, q.root));
  GroupedQueryRows out;
  if (root_rows.was_degraded) {
    out.was_degraded = true;
    return out;
  }
  TARNEL_TRY(
      read_expansions(coordinator.pool(), root_rows.nodes, q, out, kind_has_property_schema));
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

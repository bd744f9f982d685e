#include "engine/vector/search_vector.h"

#include <cmath>
#include <utility>

#include "base/log.h"
#include "base/numeric.h"
#include "engine/graph/graph.h"
#include "engine/vector/vector_rows.h"
#include "json/number.h"
#include "query/bind_values.h"
#include "query/fts_statement.h"
#include "schema/names.h"

namespace tarnel::engine {

namespace {

using query::BindValue;
using query::SearchHit;

constexpr std::string_view kTarget = "tarneldb_engine::coordinator";

// The table a search without a root kind looks in: no kind maps to it, so such a search always
// ends as "table absent".
constexpr std::string_view kUnknownKindTable = "vec__unknown";

SearchRows degraded_empty() {
  SearchRows rows;
  rows.was_degraded = true;
  return rows;
}

struct VectorStatement {
  std::string table;  // the vec0 table searched
  std::string sql;
  std::vector<BindValue> binds;
};

VectorStatement build_vector_statement(const query::CompiledVectorSearch& search) {
  VectorStatement out;
  auto& binds = out.binds;
  binds.push_back(BindValue::text(search.query_text));
  std::string kind_clause;
  if (!search.root_kind.empty()) {
    binds.push_back(BindValue::text(search.root_kind));
    kind_clause = "\n  AND src.kind = ?2";
  }
  const std::string fusable =
      query::fts_statement::fusable_conditions("src", search.fusable_filters, binds);
  const std::string residual =
      query::fts_statement::residual_conditions(search.residual_filters, binds);
  binds.push_back(BindValue::integer(base::saturating_i64(search.limit)));
  const std::string limit_param = "?" + std::to_string(binds.size());

  out.table = search.root_kind.empty() ? std::string(kUnknownKindTable)
                                       : schema::vec_kind_table_name(search.root_kind);
  const std::string& table = out.table;
  std::string& sql = out.sql;
  sql =
      "WITH vector_hits AS (\n"
      "SELECT src.row_id AS row_id, src.logical_id AS logical_id, src.kind AS kind, src.properties "
      "AS properties,"
      " src.source_ref AS source_ref, src.content_ref AS content_ref, src.created_at AS created_at,"
      " vc.distance AS distance, vc.chunk_id AS chunk_id\n"
      "FROM (\n"
      "SELECT chunk_id, distance\n"
      "FROM " +
      table +
      "\n"
      "WHERE embedding MATCH ?1\n"
      "LIMIT " +
      std::to_string(search.limit) +
      "\n"
      ") vc\n"
      "JOIN chunks c ON c.id = vc.chunk_id\n"
      "JOIN nodes src ON src.logical_id = c.node_logical_id AND src.superseded_at IS NULL\n"
      "WHERE 1 = 1";
  sql += kind_clause;
  sql += fusable;
  sql +=
      "\n)\n"
      "SELECT h.row_id, h.logical_id, h.kind, h.properties, h.content_ref, am.last_accessed_at, "
      "h.created_at,"
      " h.distance, h.chunk_id\n"
      "FROM vector_hits h\n"
      "LEFT JOIN node_access_metadata am ON am.logical_id = h.logical_id\n"
      "WHERE 1 = 1";
  sql += residual;
  sql += "\nORDER BY h.distance ASC\nLIMIT " + limit_param;
  return out;
}

base::SqlResult<SearchHit> vector_hit_from_row(const base::Stmt& row, bool attribution_requested) {
  SearchHit hit;
  TARNEL_TRY(read_hit_node(row, 0, hit));
  const double distance = row.column_double(7);
  hit.score = -distance;
  hit.vector_distance = distance;
  hit.modality = query::RetrievalModality::Vector;
  hit.source = query::SearchHitSource::Vector;
  hit.projection_row_id = row.column_opt_text(8);
  if (attribution_requested) hit.attribution = query::HitAttribution{};
  return hit;
}

// How a vector statement ended, decided while the connection is held and acted on (logged)
// after it has been released.
enum class Outcome { Hits, AbsentAtPrepare, AbsentAtRun, Failed };

}  // namespace

std::string embedding_to_json(const std::vector<float>& vec) {
  std::string out = "[";
  char buf[json::kNumberBufferSize];
  for (size_t i = 0; i < vec.size(); ++i) {
    if (i > 0) out += ',';
    if (std::isfinite(vec[i])) {
      out.append(buf, json::format_f32(vec[i], buf));
    } else {
      out += "null";
    }
  }
  out += ']';
  return out;
}

EngineResult<SearchRows> execute_compiled_vector_search(ExecutionCoordinator& coordinator,
                                                        const query::CompiledVectorSearch& search) {
  if (search.limit == 0) return SearchRows{};
  const VectorStatement statement = build_vector_statement(search);
  TelemetryCounters& telemetry = *coordinator.telemetry();

  Outcome outcome = Outcome::Hits;
  base::SqliteError failure;
  std::vector<SearchHit> hits;
  {
    TARNEL_ASSIGN_OR_RETURN(conn, coordinator.lock_connection_counting_failure());
    // A kind without vectors yet has no table: looked up first, since preparing a statement on
    // a missing table fails and SQLite logs every such failure as an error.
    auto exists = conn.db().has_virtual_table(statement.table);
    if (!exists.ok()) {
      failure = std::move(exists).error();
      outcome = Outcome::Failed;
    } else if (!exists.value()) {
      outcome = Outcome::AbsentAtPrepare;
    } else {
      auto stmt = conn.db().prepare_cached(statement.sql);
      if (!stmt.ok()) {
        failure = std::move(stmt).error();
        outcome = is_vec_table_absent(failure) ? Outcome::AbsentAtPrepare : Outcome::Failed;
      } else {
        auto run = [&]() -> base::SqlStatus {
          TARNEL_TRY(query::bind_values(*stmt, statement.binds));
          while (true) {
            TARNEL_ASSIGN_OR_RETURN(has_row, stmt->step());
            if (!has_row) return {};
            TARNEL_ASSIGN_OR_RETURN(hit, vector_hit_from_row(*stmt, search.attribution_requested));
            hits.push_back(std::move(hit));
          }
        };
        auto ran = run();
        if (!ran.ok()) {
          failure = std::move(ran).error();
          outcome = is_vec_table_absent(failure) ? Outcome::AbsentAtRun : Outcome::Failed;
        }
      }
    }
  }  // the connection goes back to the pool before anything is logged

  switch (outcome) {
    case Outcome::Hits: {
      telemetry.add_queries();
      SearchRows rows;
      rows.vector_hit_count = hits.size();
      rows.hits = std::move(hits);
      return rows;
    }
    case Outcome::AbsentAtPrepare:
      if (!coordinator.vec_degradation_warned().exchange(true)) {
        log::warn(kTarget, "vector table absent, degrading vector_search to empty result");
      }
      return degraded_empty();
    case Outcome::AbsentAtRun:
      if (!coordinator.vec_degradation_warned().exchange(true)) {
        log::warn(kTarget,
                  "vector table absent at query time, degrading vector_search to empty result");
      }
      return degraded_empty();
    case Outcome::Failed:
      break;
  }
  telemetry.add_errors();
  return base::err(EngineError::sqlite(std::move(failure)));
}

EngineResult<std::optional<uint64_t>> active_profile_dimensions(ExecutionCoordinator& coordinator) {
  TARNEL_ASSIGN_OR_RETURN(conn, coordinator.lock_connection());
  TARNEL_ASSIGN_OR_RETURN(stmt,
                          conn.db().prepare_cached(
                              "SELECT dimensions FROM vector_embedding_profiles WHERE active = 1"));
  TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
  if (!has_row) return std::optional<uint64_t>{};
  const int64_t dims = stmt.column_int(0);
  if (dims < 0) return std::optional<uint64_t>{};
  return std::optional<uint64_t>{static_cast<uint64_t>(dims)};
}

EngineResult<std::optional<std::string>> enabled_vec_kind_state(ExecutionCoordinator& coordinator,
                                                                std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(conn, coordinator.lock_connection());
  TARNEL_ASSIGN_OR_RETURN(
      stmt,
      conn.db().prepare_cached("SELECT enabled, state FROM vector_index_schemas WHERE kind = ?1"));
  TARNEL_TRY(stmt.bind_text(1, kind));
  TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
  if (!has_row || stmt.column_int(0) != 1) return std::optional<std::string>{};
  return std::optional<std::string>{stmt.column_text(1)};
}

namespace {

// The preconditions both side paths share: an active profile and an enabled index for the kind.
struct VectorPreconditions {
  uint64_t dimensions;
  std::string state;
};

EngineResult<VectorPreconditions> check_preconditions(ExecutionCoordinator& coordinator,
                                                      const std::string& kind) {
  TARNEL_ASSIGN_OR_RETURN(dimensions, active_profile_dimensions(coordinator));
  if (!dimensions) return base::err(EngineError::embedder_not_configured());
  TARNEL_ASSIGN_OR_RETURN(state, enabled_vec_kind_state(coordinator, kind));
  if (!state) return base::err(EngineError::kind_not_vector_indexed(kind));
  return VectorPreconditions{*dimensions, std::move(*state)};
}

query::CompiledVectorSearch unfiltered_search(const std::string& kind, std::string vector_json,
                                              uint64_t limit) {
  query::CompiledVectorSearch search;
  search.root_kind = kind;
  search.query_text = std::move(vector_json);
  search.limit = limit;
  search.attribution_requested = false;
  return search;
}

}  // namespace

EngineResult<SearchRows> execute_compiled_semantic_search(
    ExecutionCoordinator& coordinator, const query::CompiledSemanticSearch& search) {
  TARNEL_ASSIGN_OR_RETURN(pre, check_preconditions(coordinator, search.root_kind));
  const auto& embedder = coordinator.query_embedder();
  if (pre.state == "stale" || !embedder) return degraded_empty();
  auto embedded = embedder->embed_query(search.text);
  if (!embedded.ok()) return degraded_empty();
  const std::vector<float>& vec = embedded.value();
  if (vec.size() != pre.dimensions)
    return base::err(EngineError::dimension_mismatch(pre.dimensions, vec.size()));
  return execute_compiled_vector_search(
      coordinator, unfiltered_search(search.root_kind, embedding_to_json(vec), search.limit));
}

EngineResult<SearchRows> execute_compiled_raw_vector_search(
    ExecutionCoordinator& coordinator, const query::CompiledRawVectorSearch& search) {
  TARNEL_ASSIGN_OR_RETURN(pre, check_preconditions(coordinator, search.root_kind));
  if (search.vec.size() != pre.dimensions) {
    return base::err(EngineError::dimension_mismatch(pre.dimensions, search.vec.size()));
  }
  if (pre.state == "stale") return degraded_empty();
  return execute_compiled_vector_search(
      coordinator,
      unfiltered_search(search.root_kind, embedding_to_json(search.vec), search.limit));
}

}  // namespace tarnel::engine

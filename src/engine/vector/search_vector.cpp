#include "engine/vector/search_vector.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "engine/graph/graph.h"
#include "engine/runtime/runtime.h"
#include "engine/vector/vector_rows.h"
#include "json/number.h"
#include "query/bind_values.h"
#include "query/fts_statement.h"
#include "schema/names.h"

namespace tarnel::engine {

namespace {

using query::BindValue;
using query::SearchHit;

// The table a search without a root kind looks in: no kind maps to it, so such a search always
// ends as "table absent".
constexpr std::string_view kUnknownKindTable = "vec__unknown";

SearchRows degraded_empty() {
  SearchRows rows;
  rows.was_degraded = true;
  return rows;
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

// sqlite-vec's nearest-neighbour search answers at most this many rows.
constexpr uint64_t kDeepestWindow = 4096;
// Stands for the window's size in a vector statement's text; no SQL holds it.
constexpr std::string_view kWindow = "{window}";

// A vector statement whose nearest-neighbour subquery reads a window of the nearest rows, its size
// written into the text as a literal. It yields every row of the window, nearest
// first: the columns of vector_hit_from_row, then whether the chunk's node is active (live) and
// whether the row passes the kind clause and the filters (kept). A vector row whose chunk is gone,
// or whose node has no active version (retired: it keeps its chunks and vectors for a restore),
// is not live.
struct VectorStatement {
  std::string table;  // the vec0 table searched
  std::string text;   // the statement, with kWindow where the window's size goes
  std::vector<BindValue> binds;

  std::string sql(uint64_t window) const {
    return base::replace_all(text, kWindow, std::to_string(window));
  }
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

  out.table = search.root_kind.empty() ? std::string(kUnknownKindTable)
                                       : schema::vec_kind_table_name(search.root_kind);
  out.text =
      "WITH vector_hits AS (\n"
      "SELECT src.row_id AS row_id, src.logical_id AS logical_id, src.kind AS kind, src.properties "
      "AS properties,"
      " src.source_ref AS source_ref, src.content_ref AS content_ref, src.created_at AS created_at,"
      " vc.distance AS distance, vc.chunk_id AS chunk_id,\n"
      "(1 = 1" +
      kind_clause + fusable +
      "\n) AS kept\n"
      "FROM (\n"
      "SELECT chunk_id, distance\n"
      "FROM " +
      out.table +
      "\n"
      "WHERE embedding MATCH ?1\n"
      "LIMIT " +
      std::string(kWindow) +
      "\n"
      ") vc\n"
      "LEFT JOIN chunks c ON c.id = vc.chunk_id\n"
      "LEFT JOIN nodes src ON src.logical_id = c.node_logical_id AND src.superseded_at IS NULL\n"
      ")\n"
      "SELECT h.row_id, h.logical_id, h.kind, h.properties, h.content_ref, am.last_accessed_at, "
      "h.created_at,"
      " h.distance, h.chunk_id, h.row_id IS NOT NULL, (h.kept" +
      residual +
      "\n)\n"
      "FROM vector_hits h\n"
      "LEFT JOIN node_access_metadata am ON am.logical_id = h.logical_id\n"
      "ORDER BY h.distance ASC";
  return out;
}

// The next window after one of `window` rows held only `live` of the `limit` live rows wanted:
// as deep again as the live rows seen so far suggest, and at least twice as deep.
uint64_t next_window(uint64_t window, uint64_t live, uint64_t limit) {
  const uint64_t estimate = live == 0 ? 4 * window : (window * limit + live - 1) / live;
  return std::min(kDeepestWindow, std::max(2 * window, estimate));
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

// The hits of the first `limit` live rows nearest the query, nearest first. A window of `limit`
// rows serves when none of them is dead; otherwise the search runs again over deeper windows
// until `limit` live rows are seen or the table has no more. sqlite-vec cannot go on from where a
// search stopped, so each round starts anew and only the last one counts. `capped` when the
// deepest window still held fewer live rows than wanted and more rows lie behind it.
// `failed_at_prepare` tells a failure to compile a statement from one while running it.
struct NearestHits {
  std::vector<SearchHit> hits;
  bool capped = false;
};

base::SqlResult<NearestHits> nearest_live_hits(base::Db& db, const VectorStatement& statement,
                                               uint64_t limit, bool attribution_requested,
                                               bool& failed_at_prepare) {
  NearestHits out;
  uint64_t window = limit;
  while (true) {
    out.hits.clear();
    auto prepared = db.prepare_cached(statement.sql(window));
    failed_at_prepare = !prepared.ok();
    TARNEL_ASSIGN_OR_RETURN(stmt, std::move(prepared));
    TARNEL_TRY(query::bind_values(stmt, statement.binds));
    uint64_t rows = 0, live = 0;
    while (live < limit) {
      TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
      if (!has_row) break;
      ++rows;
      if (stmt.column_int(9) == 0) continue;
      ++live;
      if (stmt.column_int(10) == 0) continue;
      TARNEL_ASSIGN_OR_RETURN(hit, vector_hit_from_row(stmt, attribution_requested));
      out.hits.push_back(std::move(hit));
    }
    if (live >= limit || rows < window) return out;
    if (window >= kDeepestWindow) {
      out.capped = true;
      return out;
    }
    window = next_window(window, live, limit);
  }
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
  NearestHits nearest;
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
      bool at_prepare = false;
      auto found = nearest_live_hits(conn.db(), statement, search.limit,
                                     search.attribution_requested, at_prepare);
      if (!found.ok()) {
        failure = std::move(found).error();
        outcome = !is_vec_table_absent(failure) ? Outcome::Failed
                  : at_prepare                  ? Outcome::AbsentAtPrepare
                                                : Outcome::AbsentAtRun;
      } else {
        nearest = std::move(found).value();
      }
    }
  }  // the connection goes back to the pool before anything is logged (unless the request it
     // serves holds it: see RequestLending)

  switch (outcome) {
    case Outcome::Hits: {
      telemetry.add_queries();
      SearchRows rows;
      rows.vector_hit_count = nearest.hits.size();
      rows.hits = std::move(nearest.hits);
      rows.was_degraded = nearest.capped;
      return rows;
    }
    case Outcome::AbsentAtPrepare:
      if (!coordinator.vec_degradation_warned().exchange(true)) {
        log::warn(log_target::kCoordinator,
                  "vector table absent, degrading vector_search to empty result");
      }
      return degraded_empty();
    case Outcome::AbsentAtRun:
      if (!coordinator.vec_degradation_warned().exchange(true)) {
        log::warn(log_target::kCoordinator,
                  "vector table absent at query time, degrading vector_search to empty result");
      }
      return degraded_empty();
    case Outcome::Failed:
      break;
  }
  telemetry.add_errors();
  return base::err(EngineError::sqlite(std::move(failure)));
}

base::SqlResult<NearestChunkIds> nearest_live_chunk_ids(base::Db& db, const std::string& kind,
                                                        const std::string& query_vector,
                                                        uint64_t limit) {
  NearestChunkIds out;
  if (limit == 0) return out;
  bool at_prepare = false;
  TARNEL_ASSIGN_OR_RETURN(
      found,
      nearest_live_hits(db, build_vector_statement(unfiltered_search(kind, query_vector, limit)),
                        limit, false, at_prepare));
  out.capped = found.capped;
  for (SearchHit& hit : found.hits) out.chunk_ids.push_back(hit.projection_row_id.value_or(""));
  return out;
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

}  // namespace

EngineResult<SearchRows> execute_compiled_semantic_search(
    ExecutionCoordinator& coordinator, const query::CompiledSemanticSearch& search) {
  RequestLending lending(coordinator.pool());
  TARNEL_TRY(lending.take());
  TARNEL_ASSIGN_OR_RETURN(pre, check_preconditions(coordinator, search.root_kind));
  const auto& embedder = coordinator.query_embedder();
  if (pre.state == "stale" || !embedder) return degraded_empty();
  lending.release();  // an embedder may take its time: no connection is held meanwhile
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
  // The preconditions and the search: one lending, one snapshot.
  RequestLending lending(coordinator.pool());
  TARNEL_TRY(lending.take());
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

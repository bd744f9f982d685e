// Nearest-neighbour searches over a kind's vec0 table: the vector branch of a retrieval plan, and
// the semantic (embed a text first) and raw-vector searches that a compiled query may carry.
//
// A missing vec0 table or vec0 module is not an error: the search returns no hits and reports
// itself degraded, with one warning per engine. Only database failures and the missing
// preconditions of the side paths (no active embedding profile, kind not vector-indexed, a
// vector of the wrong length) are errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/runtime.h"
#include "json/record.h"
#include "query/compile.h"
#include "query/search_plan.h"

namespace tarnel::engine {

// The result of a vector search and of a search plan. The counts are taken over `hits`. Its JSON
// puts the two flags before the counts.
struct SearchRows {
  std::vector<query::SearchHit> hits;
  uint64_t strict_hit_count = 0;   // hits whose match_mode is Strict
  uint64_t relaxed_hit_count = 0;  // hits whose match_mode is Relaxed
  uint64_t vector_hit_count = 0;   // hits whose modality is Vector
  bool fallback_used = false;      // a relaxed text branch ran
  bool was_degraded = false;

  static constexpr auto json_record() {
    using T = SearchRows;
    return json::record("SearchRows", json::required("hits", &T::hits),
                        json::required("was_degraded", &T::was_degraded),
                        json::required("fallback_used", &T::fallback_used),
                        json::required("strict_hit_count", &T::strict_hit_count),
                        json::required("relaxed_hit_count", &T::relaxed_hit_count),
                        json::required("vector_hit_count", &T::vector_hit_count));
  }
};

// The vector as JSON text for a vec0 MATCH: a compact array of each float's shortest round-trip
// decimal form, always with a fraction or exponent ([0.25,1.0]); a value that is not finite is
// written as null. Never fails.
std::string embedding_to_json(const std::vector<float>& vec);

// Runs one vector search: the `limit` nearest chunks of active nodes in the root kind's vec0 table,
// then narrowed by the kind clause and the filters (so a filtered search may return fewer than
// `limit` hits). Rows of retired nodes (kept for a restore) and of chunks that are gone take no
// places: the search looks deeper until it has `limit` live rows or the table has no more, up to
// the 4096 nearest rows, the most sqlite-vec answers; a result cut short there is marked
// degraded. One hit per chunk, nearest first.
//
// A limit of 0 returns an empty, non-degraded result without touching the database. An empty
// root kind, a kind without a vec0 table, or a connection without the vec0 module gives an empty
// degraded result (warning "vector table absent..." once per engine). Fails with the pool's
// error or with Sqlite for any other database failure (errors_total + 1); a success advances
// queries_total by one.
EngineResult<SearchRows> execute_compiled_vector_search(ExecutionCoordinator& coordinator,
                                                        const query::CompiledVectorSearch& search);

// The ids of the `limit` nearest chunks of active nodes of `kind` in its vector table, nearest
// first, for `query_vector` (the text a vec0 MATCH takes), read on `db` as the vector search
// reads them (chunks of other kinds in the table take their places but are left out). `capped`
// when the deepest search sqlite-vec allows still held fewer than `limit` of them. The table must
// exist; fails with SQLite's error.
struct NearestChunkIds {
  std::vector<std::string> chunk_ids;
  bool capped = false;
};
base::SqlResult<NearestChunkIds> nearest_live_chunk_ids(base::Db& db, const std::string& kind,
                                                        const std::string& query_vector,
                                                        uint64_t limit);

// The semantic search of a compiled query: checks that an embedding profile is active
// (EmbedderNotConfigured) and the kind's vector index is enabled (KindNotVectorIndexed); a stale
// index, no query embedder or a failing embedder give an empty degraded result; a vector whose
// length differs from the profile's dimensions fails with DimensionMismatch. Runs the vector
// search without filters and without attribution.
EngineResult<SearchRows> execute_compiled_semantic_search(
    ExecutionCoordinator& coordinator, const query::CompiledSemanticSearch& search);

// The raw-vector search of a compiled query: EmbedderNotConfigured, KindNotVectorIndexed, then
// DimensionMismatch (checked before the index state, so also on a stale index); a stale index
// gives an empty degraded result. Needs no query embedder.
EngineResult<SearchRows> execute_compiled_raw_vector_search(
    ExecutionCoordinator& coordinator, const query::CompiledRawVectorSearch& search);

// The dimensions of the active embedding profile; nullopt when none is active or the stored
// value is negative. Fails with the pool's error or Sqlite.
EngineResult<std::optional<uint64_t>> active_profile_dimensions(ExecutionCoordinator& coordinator);

// The state text of the kind's vector index when its row says enabled = 1; nullopt otherwise.
// Fails with the pool's error or Sqlite.
EngineResult<std::optional<std::string>> enabled_vec_kind_state(ExecutionCoordinator& coordinator,
                                                                std::string_view kind);

}  // namespace tarnel::engine

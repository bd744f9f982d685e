// The vector projection tick and its drain. A tick claims pending vector work through the writer
// thread, sets aside items whose chunk, text or embedding profile changed, embeds the rest in one
// batch outside any transaction and hands vectors, discards and releases back to the writer
// thread. drain_vector_projection (vector.h) runs ticks on the calling thread.
#pragma once

#include <cstdint>
#include <optional>

#include "base/db.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {

// The first claim of a tick takes urgent work (priority >= 1000, at most 64 items); only when
// there is none does the second take up to 32 items of any priority.
inline constexpr int64_t kIncrementalPriority = 1000;
inline constexpr uint64_t kIncrementalClaimLimit = 64;
inline constexpr uint64_t kBackfillClaimLimit = 32;

struct VectorProjectionTickReport {
  uint64_t incremental_processed = 0;  // vectors stored from the first claim
  uint64_t backfill_processed = 0;     // vectors stored from the second claim
  uint64_t failed = 0;                 // discarded: the embedder returned an invalid vector
  uint64_t discarded_stale = 0;        // discarded: chunk gone, text changed, profile changed
  bool embedder_unavailable = false;   // the batch failed or had the wrong number of vectors
  bool idle = false;                   // nothing was pending
};

// One tick on the caller's thread; `admin_db` is an administration connection
// (AdminContext::connect), on which the active embedding profile is read. Every item a tick
// claims leaves 'inflight' before the tick returns: stored, discarded with its reason, or back to
// 'pending' (attempt_count + 1) with "embedder unavailable" or, when the profile lookup or the
// storing fails, with that failure's text; the failure is then returned. Fails with the writer's
// errors (WriterRejected, WriterTimedOut, Sqlite) or the profile lookup's.
EngineResult<VectorProjectionTickReport> run_tick(base::Db& admin_db, WriterActor& writer,
                                                  BatchEmbedder& embedder);

// The active embedding profile's id on `db`; nullopt when none is active. Fails with Sqlite.
base::SqlResult<std::optional<int64_t>> active_embedding_profile_id(base::Db& db);

// Returns every 'inflight' item to 'pending'. Run at open, before the writer takes work: only a
// tick of this engine can hold items, so any found then were left by a process that ended
// mid-tick. Fails with Sqlite.
base::SqlStatus recover_inflight_vector_work(base::Db& db);

}  // namespace tarnel::engine

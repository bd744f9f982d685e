// The three writer messages besides write requests: the last-access touch, the claim of pending
// vector projection work, and the storing of vector projection results. Each runs in its own
// BEGIN IMMEDIATE transaction on the writer's connection, begun in its turn and waiting for the
// write lock as `wait` allows (a default wait tries once), and leaves it in autocommit mode.
// None of them logs or advances a counter: the writer thread does its own bookkeeping
// (writes_total on a committed touch, errors_total on a failed one; nothing for claims/applies).
#pragma once

#include <cstdint>
#include <vector>

#include "base/db.h"
#include "engine/api/write.h"
#include "engine/runtime/error.h"
#include "engine/runtime/write_turn.h"

namespace tarnel::engine::writer {

// Records a last access for each distinct id of `request` (first occurrence order): checks that
// every one names an active node before writing anything, then upserts node_access_metadata
// with `touched_at` (an older time replaces a newer one) and writes one
// "node_last_accessed_touched" audit row per id with metadata {"touched_at":N}.
// REQUIRES: runs on the writer thread; the caller-side checks (non-empty, no blank id,
// provenance) have passed. Fails with InvalidWrite "touch_last_accessed requires an active node
// for logical_id '{}'" for the first id without an active node, Sqlite otherwise; nothing is
// written on failure.
EngineResult<LastAccessTouchReport> handle_touch_last_accessed(
    base::Db& db, const LastAccessTouchRequest& request, const WriteLockWait& wait = {});

// Moves up to `limit` pending work items with priority >= `min_priority` (highest priority,
// then oldest, then lowest id first) to 'inflight' and returns them with their chunk's current
// text (empty and `chunk_missing` when the chunk row is gone). A limit above the largest signed
// 64-bit value is bound as that value. REQUIRES: runs on the writer thread. Fails with Sqlite;
// nothing changes on failure.
EngineResult<std::vector<VectorWorkClaim>> handle_claim_vector_projection(
    base::Db& db, int64_t min_priority, uint64_t limit, const WriteLockWait& wait = {});

// Stores each success's vector in its kind's vec0 table (created with the vector's dimension
// when missing; an existing row of the chunk is replaced) and deletes its work row; marks each
// discard 'discarded' with its error; returns each released id that is still 'inflight' to
// 'pending' with one more attempt and `release_error` (a release sent after a failed or timed-out
// apply must not revive what that apply stored or discarded). REQUIRES: runs on the writer thread;
// the connection has the vec0 module when there are successes. Fails with Sqlite; nothing changes
// on failure.
EngineStatus handle_apply_vector_projection(base::Db& db,
                                            const VectorProjectionApplyRequest& request,
                                            const WriteLockWait& wait = {});

}  // namespace tarnel::engine::writer

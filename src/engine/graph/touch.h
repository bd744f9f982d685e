// The last-access touch, a writer message of its own (the claim and storing of vector projection
// work, the other two, are vector's: vector/vector.h). It runs in its own
// BEGIN IMMEDIATE transaction on the writer's connection, begun in its turn and waiting for the
// write lock as `wait` allows (a default wait tries once), and leaves it in autocommit mode.
// None of them logs or advances a counter: the writer thread does its own bookkeeping
// (writes_total on a committed touch, errors_total on a failed one; nothing for claims/applies).
#pragma once

#include <cstdint>
#include <vector>

#include "base/db.h"
#include "engine/api/write_request.h"
#include "engine/runtime/runtime.h"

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

}  // namespace tarnel::engine::writer

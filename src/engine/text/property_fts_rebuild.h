// The background rebuild of one kind's property FTS table, run on the rebuild thread: the kind's
// active nodes are extracted batch by batch into fts_property_rebuild_staging (each batch its own
// short transaction, so writers wait at most one batch), then one transaction swaps the staged
// rows and positions in for the live ones. While the kind's rebuild is PENDING, BUILDING or
// SWAPPING the writer stages every node of the kind it writes (and drops staged rows of nodes it
// replaces or retires), so the swap takes in what was written meanwhile.
//
// A run belongs to one registration: the claim remembers the state row's started_at, and every
// later step only touches the row while it still carries it. A registration during the run puts
// the row back to PENDING with a new started_at; the run notices at its next step and starts over
// with the schema as now stored, and so does a swap that finds the stored schema changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/db.h"
#include "engine/runtime/runtime.h"
#include "engine/text/rebuild_actor.h"

namespace tarnel::engine {

// The first batch's size and the bounds of the size that follows the measured rate.
inline constexpr uint64_t kRebuildFirstBatch = 5000;
inline constexpr uint64_t kRebuildMinBatch = 100;
inline constexpr uint64_t kRebuildMaxBatch = 50000;

// The next batch size: as many rows as the last batch's rate stages in one second, within the
// bounds; unchanged when the batch took no whole millisecond.
uint64_t next_rebuild_batch_size(uint64_t batch, uint64_t elapsed_ms);

// Carries out one request and records its own outcome: COMPLETE, skipped with a warning when the
// row is no longer PENDING with the request's schema_id, restarted when a registration replaced
// it during the run, or FAILED with the error's text (logged as "rebuild task failed"). When that
// record cannot be written either, it is tried again every kRebuildPollInterval until it is, or
// until `shutdown` is set.
void handle_rebuild_request(base::Db& db, const RebuildRequest& request,
                            const std::atomic<bool>& shutdown);

// Marks the kind's rebuild FAILED with `message`. With `started_at`, only the run of that
// registration is marked (a newer PENDING row is left alone). Commits by itself; fails with
// Sqlite.
EngineStatus mark_rebuild_failed(base::Db& db, std::string_view kind, std::string_view message,
                                 std::optional<int64_t> started_at);

}  // namespace tarnel::engine

// Checks run once per engine open on the coordinator's bootstrapped read-write connection,
// before the read pool and the writer exist: repair a visibly incomplete property full-text
// projection.
#pragma once

#include "base/db.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine::guards {

// Rebuilds every per-kind property FTS table and every position row, in one immediate
// transaction, when a registered kind's table is missing or empty while the kind has active
// nodes, or when a recursive property path is registered and no position row exists (an older
// file, or a crash between a table swap and its positions). An intact projection is only
// counted, never rewritten. Fails with Sqlite; a failure inside the rebuild rolls it back and
// leaves the projection as it was. Logs nothing.
// REQUIRES: `db` is read-write and in autocommit mode.
EngineStatus run_open_time_fts_guards(base::Db& db);

}  // namespace tarnel::engine::guards

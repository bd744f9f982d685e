#include "engine/text/property_fts_rebuild.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "engine/graph/graph.h"
#include "engine/runtime/runtime.h"
#include "engine/text/fts_extract.h"
#include "engine/text/property_fts.h"
#include "schema/fts_keys.h"
#include "schema/names.h"

namespace tarnel::engine {

namespace {

enum class RunOutcome : uint8_t { Completed, Skipped, Restart };

// What the run claimed: its registration (started_at) and the schema text it extracts with.
struct Run {
  std::string kind;
  int64_t schema_id = 0;
  std::optional<int64_t> started_at;  // set once the claim committed
  std::string paths_json;
  std::string separator;
  fts_extract::PropertyFtsSchema schema;
};

base::SqlStatus run_for_kind(base::Db& db, std::string_view sql, std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare(sql));
  TARNEL_TRY(st.bind_text(1, kind));
  return st.run();
}

// Runs an UPDATE of the run's own state row (?1 = kind, ?2 = started_at; extra binds by
// `bind`): false when the row no longer belongs to the run.
template <class Bind>
base::SqlResult<bool> update_own_row(base::Db& db, const Run& run, std::string_view set_clause,
                                     std::string_view state, Bind&& bind) {
  TARNEL_ASSIGN_OR_RETURN(
      st,
      db.prepare("UPDATE fts_property_rebuild_state SET " + std::string(set_clause) +
                 " WHERE kind = ?1 AND started_at = ?2 AND state = '" + std::string(state) + "'"));
  TARNEL_TRY(st.bind(run.kind, *run.started_at));
  TARNEL_TRY(bind(st));
  TARNEL_TRY(st.run());
  return db.changes() > 0;
}

auto no_binds = [](base::Stmt&) -> base::SqlStatus { return {}; };

// Stops the run once the engine shuts down. The row is marked with the stop's own text, the one
// the next open's recovery queues again (recover_interrupted_rebuilds), and the same text the
// failure's record writes after it: a process that ends between the two leaves a rebuild that
// the next open takes up, as one that ends before or after does.
EngineStatus abort_if_shutdown(base::Db& db, const Run& run, const std::atomic<bool>& shutdown) {
  if (!shutdown.load(std::memory_order_acquire)) return {};
  const EngineError stopped = EngineError::bridge("engine shutdown interrupted rebuild");
  TARNEL_TRY(
      run_for_kind(db, "DELETE FROM fts_property_rebuild_staging WHERE kind = ?1", run.kind));
  TARNEL_TRY(mark_rebuild_failed(db, run.kind, stopped.message(), run.started_at));
  return base::err(stopped);
}

// Claims the PENDING row and clears what an earlier run of the kind may have left staged: the
// batches that follow stage every active node again.
EngineResult<bool> claim(base::Db& db, Run& run) {
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  {
    TARNEL_ASSIGN_OR_RETURN(st, db.prepare("UPDATE fts_property_rebuild_state SET state = "
                                           "'BUILDING' WHERE kind = ?1 AND schema_id = ?2 AND "
                                           "state = 'PENDING'"));
    TARNEL_TRY(st.bind(run.kind, run.schema_id));
    TARNEL_TRY(st.run());
  }
  if (db.changes() == 0) {
    TARNEL_TRY(tx.commit());
    return false;
  }
  {
    TARNEL_ASSIGN_OR_RETURN(
        st, db.prepare("SELECT started_at FROM fts_property_rebuild_state WHERE kind = ?1"));
    TARNEL_TRY(st.bind_text(1, run.kind));
    TARNEL_TRY(st.step());
    run.started_at = st.column_int(0);
  }
  TARNEL_TRY(
      run_for_kind(db, "DELETE FROM fts_property_rebuild_staging WHERE kind = ?1", run.kind));
  TARNEL_TRY(tx.commit());
  return true;
}

// The stored schema text of the kind, or nullopt when it has none.
base::SqlResult<std::optional<std::pair<std::string, std::string>>> stored_schema(
    base::Db& db, std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare("SELECT property_paths_json, separator FROM "
                                         "fts_property_schemas WHERE kind = ?1"));
  TARNEL_TRY(st.bind_text(1, kind));
  TARNEL_ASSIGN_OR_RETURN(found, st.step());
  if (!found) return std::optional<std::pair<std::string, std::string>>();
  return std::optional<std::pair<std::string, std::string>>(
      std::make_pair(st.column_text(0), st.column_text(1)));
}

// Stages one batch in its own transaction. A node whose version was replaced or retired since it
// was read is not staged: the writer has staged its new version (or dropped it) already.
EngineResult<bool> stage_batch(base::Db& db, const Run& run, const std::vector<KindBatchNode>& rows,
                               uint64_t staged_total) {
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  TARNEL_ASSIGN_OR_RETURN(
      insert, db.prepare_cached(
                  "INSERT INTO fts_property_rebuild_staging (kind, node_logical_id, text_content, "
                  "positions_blob, columns_json) SELECT ?1, ?2, ?3, ?4, ?5 WHERE EXISTS (SELECT 1 "
                  "FROM nodes WHERE row_id = ?6 AND superseded_at IS NULL) "
                  "ON CONFLICT(kind, node_logical_id) DO UPDATE SET "
                  "text_content = excluded.text_content, positions_blob = excluded.positions_blob, "
                  "columns_json = excluded.columns_json"));
  for (const KindBatchNode& node : rows) {
    insert.reset();
    TARNEL_TRY(projection::bind_staged_row(insert, run.kind, node.logical_id,
                                           fts_extract::parse_properties(node.properties),
                                           run.schema));
    TARNEL_TRY(insert.bind_text(6, node.row_id));
    TARNEL_TRY(insert.run());
  }
  TARNEL_ASSIGN_OR_RETURN(
      own, update_own_row(db, run, "rows_done = ?3, last_progress_at = ?4", "BUILDING",
                          [&](base::Stmt& st) -> base::SqlStatus {
                            TARNEL_TRY(st.bind_int(3, static_cast<int64_t>(staged_total)));
                            return st.bind_int(4, now_unix_ms());
                          }));
  if (!own) return false;  // rolled back: the run starts over
  TARNEL_TRY(tx.commit());
  return true;
}

// Inserts the staged per-column rows into the weighted table.
base::SqlStatus insert_staged_columns(base::Db& db, const Run& run) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare("SELECT node_logical_id, columns_json FROM "
                                         "fts_property_rebuild_staging WHERE kind = ?1 AND "
                                         "columns_json IS NOT NULL"));
  TARNEL_TRY(st.bind_text(1, run.kind));
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) break;
    auto parsed = json::read<json::Value>(st.column_text(1));
    std::vector<std::pair<std::string, std::string>> columns;
    if (parsed.ok() && parsed->kind() == json::Value::Kind::Object) {
      json::Value object = std::move(parsed).value();
      object.normalize();  // member names in byte order
      for (const auto& [name, value] : object.members())
        columns.emplace_back(name,
                             value.kind() == json::Value::Kind::String ? value.as_string() : "");
    }
    TARNEL_TRY(
        projection::insert_property_fts_columns_row(db, run.kind, st.column_text(0), columns));
  }
  return {};
}

// The swap: the staged rows and positions replace the live ones in one transaction.
EngineResult<RunOutcome> swap(base::Db& db, Run& run) {
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  {
    TARNEL_ASSIGN_OR_RETURN(st, db.prepare("SELECT state, schema_id, started_at FROM "
                                           "fts_property_rebuild_state WHERE kind = ?1"));
    TARNEL_TRY(st.bind_text(1, run.kind));
    TARNEL_ASSIGN_OR_RETURN(found, st.step());
    if (!found || st.column_text(0) != "SWAPPING" || st.column_int(1) != run.schema_id ||
        st.column_int(2) != *run.started_at) {
      const bool pending = found && st.column_text(0) == "PENDING";
      log::warn(log_target::kRebuildActor, "rebuild swap skipped because state/schema changed",
                {{"kind", run.kind}, {"schema_id", static_cast<long long>(run.schema_id)}});
      st.reset();
      TARNEL_TRY(tx.commit());
      return pending ? RunOutcome::Restart : RunOutcome::Skipped;
    }
  }
  // An eager registration leaves the state row alone, so the schema text itself is compared: a
  // run must never swap in text extracted under a schema that is no longer stored.
  TARNEL_ASSIGN_OR_RETURN(current, stored_schema(db, run.kind));
  if (!current) {
    return base::err(EngineError::bridge("rebuild: schema for kind '" + run.kind + "' missing"));
  }
  if (current->first != run.paths_json || current->second != run.separator) {
    TARNEL_ASSIGN_OR_RETURN(reset,
                            update_own_row(db, run,
                                           "state = 'PENDING', rows_total = NULL, rows_done = 0, "
                                           "last_progress_at = NULL",
                                           "SWAPPING", no_binds));
    (void)reset;
    TARNEL_TRY(tx.commit());
    return RunOutcome::Restart;
  }

  TARNEL_TRY(projection::ensure_property_fts_table(db, run.kind, run.schema.paths));
  const std::string table = schema::fts_kind_table_name(run.kind);
  TARNEL_TRY(db.exec("DELETE FROM " + table));
  bool per_column = false;
  {
    auto count = db.prepare(
        "SELECT count(*) FROM fts_property_rebuild_staging WHERE kind = ?1 AND columns_json IS "
        "NOT NULL");
    if (count.ok() && count->bind_text(1, run.kind).ok()) {
      auto row = count->step();
      per_column = row.ok() && *row && count->column_int(0) > 0;
    }
  }
  if (per_column) {
    TARNEL_TRY(insert_staged_columns(db, run));
  } else {
    TARNEL_TRY(run_for_kind(db,
                            "INSERT OR REPLACE INTO " + table +
                                "(rowid, node_logical_id, text_content) SELECT " +
                                schema::node_fts_rowid("s.node_logical_id") +
                                ", s.node_logical_id, s.text_content FROM "
                                "fts_property_rebuild_staging s WHERE s.kind = ?1",
                            run.kind));
  }
  TARNEL_TRY(run_for_kind(db, "DELETE FROM fts_node_property_positions WHERE kind = ?1", run.kind));
  {
    TARNEL_ASSIGN_OR_RETURN(positions, db.prepare(projection::kInsertPositionSql));
    TARNEL_ASSIGN_OR_RETURN(st, db.prepare("SELECT node_logical_id, positions_blob FROM "
                                           "fts_property_rebuild_staging WHERE kind = ?1 AND "
                                           "positions_blob IS NOT NULL"));
    TARNEL_TRY(st.bind_text(1, run.kind));
    while (true) {
      TARNEL_ASSIGN_OR_RETURN(row, st.step());
      if (!row) break;
      TARNEL_TRY(
          projection::insert_position_rows(positions, st.column_text(0), run.kind,
                                           projection::parse_staged_positions(st.column_blob(1))));
    }
  }
  TARNEL_TRY(
      run_for_kind(db, "DELETE FROM fts_property_rebuild_staging WHERE kind = ?1", run.kind));
  TARNEL_ASSIGN_OR_RETURN(
      own, update_own_row(db, run, "state = 'COMPLETE', last_progress_at = ?3", "SWAPPING",
                          [](base::Stmt& st) { return st.bind_int(3, now_unix_ms()); }));
  (void)own;  // checked at the start of this transaction
  TARNEL_TRY(tx.commit());
  return RunOutcome::Completed;
}

EngineResult<RunOutcome> run_rebuild(base::Db& db, Run& run, const std::atomic<bool>& shutdown) {
  TARNEL_ASSIGN_OR_RETURN(claimed, claim(db, run));
  if (!claimed) {
    log::warn(log_target::kRebuildActor, "rebuild request skipped because it is no longer pending",
              {{"kind", run.kind}, {"schema_id", static_cast<long long>(run.schema_id)}});
    return RunOutcome::Skipped;
  }

  int64_t total = 0;
  {
    // Scoped: a statement left mid-step would keep a read snapshot open, and the immediate
    // transactions that follow could then not take the write lock.
    TARNEL_ASSIGN_OR_RETURN(count, count_active_nodes_of_kind(db, run.kind));
    total = count;
  }
  {
    TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
    TARNEL_ASSIGN_OR_RETURN(own,
                            update_own_row(db, run, "rows_total = ?3", "BUILDING",
                                           [&](base::Stmt& st) { return st.bind_int(3, total); }));
    if (!own) return RunOutcome::Restart;
    TARNEL_TRY(tx.commit());
  }

  TARNEL_ASSIGN_OR_RETURN(stored, stored_schema(db, run.kind));
  if (!stored) {
    return base::err(EngineError::bridge("rebuild: schema for kind '" + run.kind + "' missing"));
  }
  run.paths_json = std::move(stored->first);
  run.separator = std::move(stored->second);
  run.schema = fts_extract::parse_property_schema_json(run.paths_json, run.separator);

  uint64_t batch = kRebuildFirstBatch;
  uint64_t staged = 0;
  std::string cursor;
  while (true) {
    TARNEL_TRY(abort_if_shutdown(db, run, shutdown));
    TARNEL_ASSIGN_OR_RETURN(rows, active_nodes_of_kind_after(db, run.kind, cursor, batch));
    if (rows.empty()) break;
    const auto started = std::chrono::steady_clock::now();
    cursor = rows.back().logical_id;
    staged += rows.size();
    TARNEL_ASSIGN_OR_RETURN(own, stage_batch(db, run, rows, staged));
    if (!own) return RunOutcome::Restart;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    const uint64_t used = batch;
    batch = next_rebuild_batch_size(batch, ms < 0 ? 0 : static_cast<uint64_t>(ms));
    if (rows.size() < used) break;
  }

  TARNEL_TRY(abort_if_shutdown(db, run, shutdown));
  {
    TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
    TARNEL_ASSIGN_OR_RETURN(
        own, update_own_row(db, run, "state = 'SWAPPING', last_progress_at = ?3", "BUILDING",
                            [](base::Stmt& st) { return st.bind_int(3, now_unix_ms()); }));
    if (!own) return RunOutcome::Restart;
    TARNEL_TRY(tx.commit());
  }
  TARNEL_TRY(abort_if_shutdown(db, run, shutdown));
  return swap(db, run);
}

// The schema_id of the kind's PENDING row, if it has one.
std::optional<int64_t> pending_schema_id(base::Db& db, std::string_view kind) {
  auto st = db.prepare(
      "SELECT schema_id FROM fts_property_rebuild_state WHERE kind = ?1 AND state = 'PENDING'");
  if (!st.ok() || !st->bind_text(1, kind).ok()) return std::nullopt;
  auto row = st->step();
  if (!row.ok() || !*row) return std::nullopt;
  return st->column_int(0);
}

// Records the run's failure. The record is a write too, and can fail for the same cause as the
// run (a full disk, a lock held too long): it is then tried again every poll interval until it
// is written or the engine shuts down (the next open queues the rebuild again), so a stopped run
// does not read BUILDING for longer than its cause lasts.
void record_failure(base::Db& db, const Run& run, const std::string& text,
                    const std::atomic<bool>& shutdown) {
  constexpr auto kSlice = std::chrono::milliseconds(10);
  for (bool warned = false;; warned = true) {
    auto marked = mark_rebuild_failed(db, run.kind, text, run.started_at);
    if (marked.ok()) return;
    if (!db.autocommit()) (void)db.exec("ROLLBACK");
    if (!warned) {
      log::warn(log_target::kRebuildActor, "rebuild failure not recorded yet; trying again",
                {{"kind", run.kind}, {"error", marked.error().message()}});
    }
    for (auto waited = kSlice; waited <= kRebuildPollInterval; waited += kSlice) {
      if (shutdown.load(std::memory_order_acquire)) return;
      std::this_thread::sleep_for(kSlice);
    }
  }
}

}  // namespace

uint64_t next_rebuild_batch_size(uint64_t batch, uint64_t elapsed_ms) {
  if (elapsed_ms == 0) return batch;
  return std::clamp<uint64_t>(batch * 1000 / elapsed_ms, kRebuildMinBatch, kRebuildMaxBatch);
}

EngineStatus mark_rebuild_failed(base::Db& db, std::string_view kind, std::string_view message,
                                 std::optional<int64_t> started_at) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare(started_at
                         ? "UPDATE fts_property_rebuild_state SET state = 'FAILED', error_message "
                           "= ?1, last_progress_at = ?2 WHERE kind = ?3 AND started_at = ?4 AND "
                           "state != 'PENDING'"
                         : "UPDATE fts_property_rebuild_state SET state = 'FAILED', error_message "
                           "= ?1, last_progress_at = ?2 WHERE kind = ?3"));
  TARNEL_TRY(st.bind(message, now_unix_ms(), kind));
  if (started_at) TARNEL_TRY(st.bind_int(4, *started_at));
  TARNEL_TRY(st.run());
  return {};
}

void handle_rebuild_request(base::Db& db, const RebuildRequest& request,
                            const std::atomic<bool>& shutdown) {
  log::info(log_target::kRebuildActor, "rebuild task started",
            {{"kind", request.kind}, {"schema_id", static_cast<long long>(request.schema_id)}});
  Run run;
  run.kind = request.kind;
  run.schema_id = request.schema_id;
  while (true) {
    auto outcome = run_rebuild(db, run, shutdown);
    if (!outcome.ok()) {
      if (!db.autocommit()) (void)db.exec("ROLLBACK");
      const std::string text = outcome.error().message();
      log::error(log_target::kRebuildActor, "rebuild task failed",
                 {{"kind", run.kind}, {"error", text}});
      record_failure(db, run, text, shutdown);
      return;
    }
    if (*outcome != RunOutcome::Restart) break;
    // A registration replaced the one this run worked for: start over under the stored schema.
    const std::optional<int64_t> next = pending_schema_id(db, run.kind);
    if (!next || shutdown.load(std::memory_order_acquire)) return;
    log::info(log_target::kRebuildActor,
              "rebuild restarted because the schema was registered again", {{"kind", run.kind}});
    run = Run{};
    run.kind = request.kind;
    run.schema_id = *next;
  }
  log::info(log_target::kRebuildActor, "rebuild task COMPLETE", {{"kind", run.kind}});
}

}  // namespace tarnel::engine

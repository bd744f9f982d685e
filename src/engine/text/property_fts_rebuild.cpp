#include "engine/text/property_fts_rebuild.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "engine/graph/graph.h"
#include "engine/runtime/runtime.h"
#include "engine/text/fts_extract.h"
#include "engine/text/fts_table_shape.h"
#include "engine/text/property_fts.h"
#include "schema/fts_keys.h"
#include "schema/fts_rename.h"
#include "schema/names.h"
#include "schema/tokenizer.h"

namespace tarnel::engine {

namespace {

enum class RunOutcome : uint8_t { Completed, Skipped, Restart };

// What the run claimed: its registration (started_at), the schema text it extracts with, and
// how its write steps reach the file.
struct Run {
  std::string kind;
  int64_t schema_id = 0;
  std::optional<int64_t> started_at;  // set once the claim committed
  std::string paths_json;
  std::string separator;
  fts_extract::PropertyFtsSchema schema;
  std::string table;  // the table the run builds (rebuild_table_name)
  RebuildWriteSteps steps;
  const std::atomic<bool>* shutdown = nullptr;
};

const EngineError& shutdown_error() {
  static const EngineError stopped = EngineError::bridge("engine shutdown interrupted rebuild");
  return stopped;
}

// How long one try for the turn and the lock lasts before the shutdown flag is looked at again.
constexpr std::chrono::milliseconds kStepSlice{250};

// Begins a write step in the engine's turn. No caller waits for the rebuild, so a turn or lock
// that others keep (the log's restart holding the writes, a long registration) is waited out,
// slice by slice, until the engine shuts down.
EngineResult<TurnTransaction> begin_step(base::Db& db, const Run& run) {
  while (true) {
    auto tx = TurnTransaction::begin(
        db, WriteLockWait{run.steps.turns, std::chrono::steady_clock::now() + kStepSlice});
    if (tx.ok()) return std::move(tx).value();
    if (tx.error().primary_code() != SQLITE_BUSY) return base::err(std::move(tx).error());
    if (run.shutdown->load(std::memory_order_acquire)) return base::err(shutdown_error());
  }
}

// Commits a write step and gives its turn back, then restarts the log when it is due, as the
// writer does after its own commits. Returns the log's frames the step added (0 when nothing
// tells).
EngineResult<uint64_t> commit_step(const Run& run, TurnTransaction tx) {
  const int64_t before = run.steps.checkpointer ? run.steps.checkpointer->wal_frames() : 0;
  TARNEL_TRY(tx.commit());
  {
    TurnTransaction ended = std::move(tx);
  }
  if (!run.steps.checkpointer) return uint64_t{0};
  return restart_log_if_due(*run.steps.checkpointer, before);
}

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
EngineStatus abort_if_shutdown(base::Db& db, const Run& run) {
  if (!run.shutdown->load(std::memory_order_acquire)) return {};
  TARNEL_TRY(
      run_for_kind(db, "DELETE FROM fts_property_rebuild_staging WHERE kind = ?1", run.kind));
  TARNEL_TRY(db.exec("DROP TABLE IF EXISTS " + base::quote_ident(run.table)));
  TARNEL_TRY(mark_rebuild_failed(db, run.kind, shutdown_error().message(), run.started_at));
  return base::err(shutdown_error());
}

// Claims the PENDING row and clears what an earlier run of the kind may have left staged or
// built: the batches that follow stage every active node again.
EngineResult<bool> claim(base::Db& db, Run& run) {
  TARNEL_ASSIGN_OR_RETURN(tx, begin_step(db, run));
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
  TARNEL_TRY(db.exec("DROP TABLE IF EXISTS " + base::quote_ident(run.table)));
  TARNEL_TRY(commit_step(run, std::move(tx)));
  return true;
}

// Creates the empty table the run builds, in the layout of the run's schema and with the kind's
// tokenizer as configured now. Made without the guard of a kind's table: the guard is set when
// the table takes the kind's name.
EngineStatus create_rebuild_table(base::Db& db, const Run& run) {
  auto tokenizer = schema::resolve_fts_tokenizer(db, run.kind);
  if (!tokenizer.ok()) return base::err(EngineError::schema(tokenizer.error()));
  const std::vector<std::string> columns = projection::weighted_column_names(run.schema.paths);
  TARNEL_TRY(db.exec(schema::fts_property_table_ddl(run.table, columns, *tokenizer)));
  return {};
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

// Builds one batch in its own write step: each node's row goes into the run's table, and its
// leaf positions, if any, into the staging table. A node whose version was replaced or retired
// since it was read is left out: the writer has written its new version (or dropped it) already.
// Returns the frames the step added to the log, or nullopt when the row no longer belongs to the
// run (rolled back: the run starts over).
EngineResult<std::optional<uint64_t>> stage_batch(base::Db& db, const Run& run,
                                                  const std::vector<KindBatchNode>& rows,
                                                  uint64_t staged_total) {
  TARNEL_ASSIGN_OR_RETURN(tx, begin_step(db, run));
  TARNEL_ASSIGN_OR_RETURN(
      positions, db.prepare_cached(
                     "INSERT INTO fts_property_rebuild_staging (kind, node_logical_id, "
                     "text_content, positions_blob) SELECT ?1, ?2, '', ?3 WHERE EXISTS (SELECT 1 "
                     "FROM nodes WHERE row_id = ?4 AND superseded_at IS NULL) "
                     "ON CONFLICT(kind, node_logical_id) DO UPDATE SET "
                     "positions_blob = excluded.positions_blob"));
  for (const KindBatchNode& node : rows) {
    const json::Value properties = fts_extract::parse_properties(node.properties);
    const auto extracted = fts_extract::extract_property_fts(properties, run.schema);
    TARNEL_TRY(write_node_row_into(db, run.table, run.schema, node.logical_id, node.row_id,
                                   properties, extracted));
    const std::optional<std::string> blob = projection::staged_positions_json(extracted.positions);
    if (!blob) continue;
    positions.reset();
    TARNEL_TRY(positions.bind(run.kind, node.logical_id, base::Blob{*blob}, node.row_id));
    TARNEL_TRY(positions.run());
  }
  TARNEL_ASSIGN_OR_RETURN(
      own, update_own_row(db, run, "rows_done = ?3, last_progress_at = ?4", "BUILDING",
                          [&](base::Stmt& st) -> base::SqlStatus {
                            TARNEL_TRY(st.bind_int(3, static_cast<int64_t>(staged_total)));
                            return st.bind_int(4, now_unix_ms());
                          }));
  if (!own) return std::optional<uint64_t>();
  TARNEL_ASSIGN_OR_RETURN(frames, commit_step(run, std::move(tx)));
  return std::optional<uint64_t>(frames);
}

// Compares the schema stored now with the one the run extracts with, in the step `tx` has begun
// (a run must never put in text extracted under a schema that is no longer stored): nullopt while
// they are the same; otherwise the run's row, in `state`, goes back to PENDING, the step commits,
// and the run starts over (Restart).
EngineResult<std::optional<RunOutcome>> restart_if_schema_changed(base::Db& db, const Run& run,
                                                                  std::string_view state,
                                                                  TurnTransaction& tx) {
  TARNEL_ASSIGN_OR_RETURN(current, stored_schema(db, run.kind));
  if (!current) {
    return base::err(EngineError::bridge("rebuild: schema for kind '" + run.kind + "' missing"));
  }
  if (current->first == run.paths_json && current->second == run.separator)
    return std::optional<RunOutcome>();
  TARNEL_ASSIGN_OR_RETURN(reset,
                          update_own_row(db, run,
                                         "state = 'PENDING', rows_total = NULL, rows_done = 0, "
                                         "last_progress_at = NULL",
                                         state, no_binds));
  (void)reset;
  TARNEL_TRY(commit_step(run, std::move(tx)));
  return std::optional<RunOutcome>(RunOutcome::Restart);
}

// Builds a kind whose nodes fit one batch in the step `tx` has begun, where its table stands:
// under the write lock no write of the kind's nodes comes between, so every live node is read
// here, and what the writer staged for the run is dropped. The kind's table is kept and emptied
// when its shape is the one the run's schema and the kind's tokenizer call for, and replaced
// (made, when missing) otherwise; every node gets its row, an empty text when it yields none,
// and its positions. Restart when the row no longer belongs to the run or the stored schema is
// no longer the one it read.
EngineResult<RunOutcome> build_in_place(base::Db& db, const Run& run, const RebuildPace& pace,
                                        TurnTransaction tx) {
  TARNEL_ASSIGN_OR_RETURN(changed, restart_if_schema_changed(db, run, "BUILDING", tx));
  if (changed) return *changed;
  TARNEL_ASSIGN_OR_RETURN(
      rows, active_nodes_of_kind_after(db, run.kind, 0, pace.most_nodes_of_one_batch()));
  TARNEL_ASSIGN_OR_RETURN(
      own, update_own_row(db, run,
                          "state = 'COMPLETE', rows_total = ?3, rows_done = ?3, "
                          "last_progress_at = ?4",
                          "BUILDING", [&](base::Stmt& st) -> base::SqlStatus {
                            TARNEL_TRY(st.bind_int(3, static_cast<int64_t>(rows.size())));
                            return st.bind_int(4, now_unix_ms());
                          }));
  if (!own) return RunOutcome::Restart;

  auto tokenizer = schema::resolve_fts_tokenizer(db, run.kind);
  if (!tokenizer.ok()) return base::err(EngineError::schema(tokenizer.error()));
  const std::string table = schema::fts_kind_table_name(run.kind);
  TARNEL_ASSIGN_OR_RETURN(shape, projection::fts_kind_table_shape(db, run.kind));
  if (shape && projection::shape_compatible(
                   *shape, projection::desired_fts_shape(run.schema.paths, *tokenizer))) {
    TARNEL_TRY(db.exec("DELETE FROM " + base::quote_ident(table)));
  } else {
    TARNEL_TRY(projection::create_or_replace_fts_kind_table(
        db, run.kind,
        run.schema.has_weights() ? run.schema.paths : std::vector<fts_extract::PropertyPathEntry>{},
        *tokenizer));
  }
  TARNEL_TRY(run_for_kind(db, "DELETE FROM fts_node_property_positions WHERE kind = ?1", run.kind));
  TARNEL_ASSIGN_OR_RETURN(positions, db.prepare(projection::kInsertPositionSql));
  for (const KindBatchNode& node : rows) {
    const json::Value properties = fts_extract::parse_properties(node.properties);
    const auto extracted = fts_extract::extract_property_fts(properties, run.schema);
    TARNEL_TRY(write_node_row_into(db, table, run.schema, node.logical_id, node.row_id, properties,
                                   extracted));
    TARNEL_TRY(projection::insert_position_rows(positions, node.logical_id, run.kind,
                                                extracted.positions));
  }
  TARNEL_TRY(
      run_for_kind(db, "DELETE FROM fts_property_rebuild_staging WHERE kind = ?1", run.kind));
  TARNEL_TRY(commit_step(run, std::move(tx)));
  return RunOutcome::Completed;
}

// The switch, in one short transaction: the built table takes the kind's table's name (the old
// one is dropped), and the staged positions replace the kind's.
EngineResult<RunOutcome> swap(base::Db& db, Run& run) {
  TARNEL_ASSIGN_OR_RETURN(tx, begin_step(db, run));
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
      TARNEL_TRY(commit_step(run, std::move(tx)));
      return pending ? RunOutcome::Restart : RunOutcome::Skipped;
    }
  }
  TARNEL_ASSIGN_OR_RETURN(changed, restart_if_schema_changed(db, run, "SWAPPING", tx));
  if (changed) return *changed;

  TARNEL_ASSIGN_OR_RETURN(built, db.has_virtual_table(run.table));
  if (!built) {
    return base::err(
        EngineError::bridge("rebuild: the table built for kind '" + run.kind + "' is missing"));
  }
  TARNEL_TRY(switch_in_built_table(db, run.table, run.kind));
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
  TARNEL_TRY(commit_step(run, std::move(tx)));
  return RunOutcome::Completed;
}

EngineResult<RunOutcome> run_rebuild(base::Db& db, Run& run) {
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
  TARNEL_ASSIGN_OR_RETURN(stored, stored_schema(db, run.kind));
  if (!stored) {
    return base::err(EngineError::bridge("rebuild: schema for kind '" + run.kind + "' missing"));
  }
  run.paths_json = std::move(stored->first);
  run.separator = std::move(stored->second);
  run.schema = fts_extract::parse_property_schema_json(run.paths_json, run.separator);
  // A run that shares the log starts with one row and lets the log's share set the pace: a
  // batch of the rate's size can hold far more than the log's bound when texts are long.
  RebuildPace pace(run.steps.checkpointer);
  TARNEL_TRY(abort_if_shutdown(db, run));
  {
    TARNEL_ASSIGN_OR_RETURN(tx, begin_step(db, run));
    TARNEL_ASSIGN_OR_RETURN(in_place, size_kind_build(db, run.kind, pace));
    if (in_place) return build_in_place(db, run, pace, std::move(tx));
    TARNEL_ASSIGN_OR_RETURN(own,
                            update_own_row(db, run, "rows_total = ?3", "BUILDING",
                                           [&](base::Stmt& st) { return st.bind_int(3, total); }));
    if (!own) return RunOutcome::Restart;
    // From this commit on, the writer writes the nodes of the kind into the table too.
    TARNEL_TRY(create_rebuild_table(db, run));
    TARNEL_TRY(commit_step(run, std::move(tx)));
  }

  uint64_t staged = 0;
  int64_t cursor = 0;
  while (true) {
    TARNEL_TRY(abort_if_shutdown(db, run));
    TARNEL_ASSIGN_OR_RETURN(rows, active_nodes_of_kind_after(db, run.kind, cursor, pace.batch()));
    if (rows.empty()) break;
    pace.started();
    cursor = rows.back().rowid;
    staged += rows.size();
    TARNEL_ASSIGN_OR_RETURN(frames, stage_batch(db, run, rows, staged));
    if (!frames) return RunOutcome::Restart;
    if (!pace.finished(rows.size(), *frames)) break;
  }

  TARNEL_TRY(abort_if_shutdown(db, run));
  {
    TARNEL_ASSIGN_OR_RETURN(tx, begin_step(db, run));
    TARNEL_ASSIGN_OR_RETURN(
        own, update_own_row(db, run, "state = 'SWAPPING', last_progress_at = ?3", "BUILDING",
                            [](base::Stmt& st) { return st.bind_int(3, now_unix_ms()); }));
    if (!own) return RunOutcome::Restart;
    TARNEL_TRY(commit_step(run, std::move(tx)));
  }
  TARNEL_TRY(abort_if_shutdown(db, run));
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

uint64_t log_bounded_batch_size(uint64_t rows, uint64_t frames, uint64_t budget_frames) {
  const uint64_t most = std::max<uint64_t>(1, rows * 2);
  if (frames == 0) return most;
  return std::clamp<uint64_t>(rows * budget_frames / frames, 1, most);
}

std::string rebuild_table_name(std::string_view kind) {
  return "fts_rebuild_" + schema::fts_kind_table_name(kind);
}

EngineStatus drop_rebuild_tables(base::Db& db) {
  std::vector<std::string> tables;
  {
    TARNEL_ASSIGN_OR_RETURN(
        st, db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE "
                       "'fts!_rebuild!_%' ESCAPE '!' AND sql LIKE 'CREATE VIRTUAL TABLE%'"));
    while (true) {
      TARNEL_ASSIGN_OR_RETURN(row, st.step());
      if (!row) break;
      tables.push_back(st.column_text(0));
    }
  }
  for (const std::string& table : tables)
    TARNEL_TRY(db.exec("DROP TABLE IF EXISTS " + base::quote_ident(table)));
  return {};
}

std::string registration_table_name(std::string_view kind) {
  return "fts_rebuild_eager_" + schema::fts_kind_table_name(kind);
}

RebuildPace::RebuildPace(const WalCheckpointer* checkpointer)
    : budget_frames_(checkpointer
                         ? static_cast<uint64_t>(std::max<int64_t>(
                               1, checkpointer->options().restart_frames / kRebuildLogShareDivisor))
                         : 0),
      batch_(budget_frames_ ? 1 : kRebuildFirstBatch) {}

namespace {

constexpr uint64_t kPageBytes = 4096;

// The most the index of `nodes` nodes holding `property_bytes` adds to the log.
uint64_t index_log_bytes(uint64_t nodes, uint64_t property_bytes) {
  return property_bytes * kIndexLogBytesPerPropertyByte + nodes * kIndexLogBytesPerNode;
}

}  // namespace

bool RebuildPace::fits_one_batch(uint64_t nodes, uint64_t property_bytes) const {
  if (!budget_frames_) return nodes <= kRebuildFirstBatch;
  return index_log_bytes(nodes, property_bytes) <= budget_frames_ * kPageBytes;
}

uint64_t RebuildPace::most_nodes_of_one_batch() const {
  if (!budget_frames_) return kRebuildFirstBatch;
  return budget_frames_ * kPageBytes / kIndexLogBytesPerNode;
}

void RebuildPace::start_at_size(uint64_t nodes, uint64_t property_bytes) {
  if (!budget_frames_ || nodes == 0) return;
  batch_ = std::max<uint64_t>(
      1, budget_frames_ * kPageBytes * nodes / index_log_bytes(nodes, property_bytes));
}

base::SqlResult<bool> size_kind_build(base::Db& db, std::string_view kind, RebuildPace& pace) {
  TARNEL_ASSIGN_OR_RETURN(size,
                          size_of_active_nodes_of_kind(db, kind, pace.most_nodes_of_one_batch()));
  if (pace.fits_one_batch(size.nodes, size.property_bytes)) return true;
  pace.start_at_size(size.nodes, size.property_bytes);
  return false;
}

bool RebuildPace::finished(uint64_t rows, uint64_t frames) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started_)
                      .count();
  const uint64_t asked = batch_;
  batch_ = next_rebuild_batch_size(batch_, ms < 0 ? 0 : static_cast<uint64_t>(ms));
  if (budget_frames_)
    batch_ = std::min(batch_, log_bounded_batch_size(rows, frames, budget_frames_));
  return rows >= asked;
}

base::SqlStatus switch_in_built_table(base::Db& db, std::string_view built, std::string_view kind) {
  const std::string table = schema::fts_kind_table_name(kind);
  TARNEL_TRY(db.exec("DROP TABLE IF EXISTS " + base::quote_ident(table)));
  TARNEL_TRY(schema::rename_fts_table(db, built, table));
  return db.exec(schema::property_fts_table_guard_sql(table));
}

uint64_t restart_log_if_due(WalCheckpointer& checkpointer, int64_t frames_before) {
  const int64_t after = checkpointer.wal_frames();
  // A log that started over at the step holds the step's frames alone.
  const uint64_t added =
      static_cast<uint64_t>(after >= frames_before ? after - frames_before : after);
  checkpointer.run_if_due();
  return added;
}

base::SqlStatus write_node_row_into(base::Db& db, std::string_view table,
                                    const fts_extract::PropertyFtsSchema& schema,
                                    std::string_view logical_id, std::string_view row_id,
                                    const json::Value& properties,
                                    const fts_extract::PropertyFtsExtraction& extracted) {
  std::vector<std::pair<std::string, std::string>> columns;
  std::vector<std::string> names;
  if (schema.has_weights()) {
    columns = fts_extract::extract_property_fts_columns(properties, schema);
    for (const auto& c : columns) names.push_back(c.first);
  } else {
    columns.emplace_back("text_content", extracted.text.value_or(""));
    names.push_back("text_content");
  }
  // The version is looked at apart so that the insert is of one row: an INSERT ... SELECT opens
  // a statement savepoint, at which FTS5 writes out the rows it holds in memory, so each row
  // would make a segment of the index of its own, to be merged again and again.
  TARNEL_ASSIGN_OR_RETURN(live, is_live_version(db, row_id));
  if (!live) return {};
  const std::string texts = base::join(base::numbered_placeholders(2, columns.size() + 1), ", ");
  TARNEL_ASSIGN_OR_RETURN(
      insert,
      db.prepare_cached("INSERT OR REPLACE INTO " + base::quote_ident(table) +
                        "(rowid, node_logical_id, " + schema::quoted_column_list(names) +
                        ") VALUES (" + schema::node_fts_rowid("?1") + ", ?1, " + texts + ")"));
  TARNEL_TRY(insert.bind_text(1, logical_id));
  for (size_t i = 0; i < columns.size(); ++i)
    TARNEL_TRY(insert.bind_text(static_cast<int>(i + 2), columns[i].second));
  return insert.run();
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
                            const std::atomic<bool>& shutdown, const RebuildWriteSteps& steps) {
  log::info(log_target::kRebuildActor, "rebuild task started",
            {{"kind", request.kind}, {"schema_id", static_cast<long long>(request.schema_id)}});
  const auto fresh_run = [&](int64_t schema_id) {
    Run run;
    run.kind = request.kind;
    run.schema_id = schema_id;
    run.table = rebuild_table_name(request.kind);
    run.steps = steps;
    run.shutdown = &shutdown;
    return run;
  };
  Run run = fresh_run(request.schema_id);
  while (true) {
    auto outcome = run_rebuild(db, run);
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
    run = fresh_run(*next);
  }
  log::info(log_target::kRebuildActor, "rebuild task COMPLETE", {{"kind", run.kind}});
}

}  // namespace tarnel::engine

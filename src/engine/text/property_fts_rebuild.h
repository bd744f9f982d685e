// The background rebuild of one kind's property FTS table, run on the rebuild thread. A kind
// whose nodes fit one batch (RebuildPace::fits_one_batch) is rebuilt in one short write step
// where its table stands. A larger kind's new index is built in a table of its own
// (rebuild_table_name), batch by batch from the kind's active nodes, each batch a short write
// step of its own; the leaf positions of recursive paths are staged in
// fts_property_rebuild_staging. One short transaction then switches the built table in for the
// kind's (a drop and a rename, which write a few pages whatever the index's size) and moves the
// staged positions in. So the log never has to hold the whole index at once: each step takes the
// engine's write turn, and the log is restarted between steps as between the writer's own
// commits (RebuildWriteSteps). Until the switch, searches read the old table.
//
// While the kind's rebuild is PENDING, BUILDING or SWAPPING the writer stages every node of the
// kind it writes (and drops staged rows of nodes it replaces or retires), and once the table
// being built exists it writes the node's row there too, so the switch takes in what was written
// meanwhile.
//
// A run belongs to one registration: the claim remembers the state row's started_at, and every
// later step only touches the row while it still carries it. A registration during the run puts
// the row back to PENDING with a new started_at; the run notices at its next step and starts over
// with the schema as now stored, and so does a switch that finds the stored schema changed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/db.h"
#include "engine/runtime/runtime.h"
#include "engine/text/fts_extract.h"
#include "engine/text/rebuild_actor.h"
#include "json/value.h"

namespace tarnel::engine {

// The first batch's size and the bounds of the size that follows the measured rate.
inline constexpr uint64_t kRebuildFirstBatch = 5000;
inline constexpr uint64_t kRebuildMinBatch = 100;
inline constexpr uint64_t kRebuildMaxBatch = 50000;
// A batch of a rebuild that shares the log aims at this fraction of the log's restart threshold,
// so that the log passes the threshold by little more than one batch before it restarts.
inline constexpr int64_t kRebuildLogShareDivisor = 8;
// The most a byte of a node's properties and a node itself add to the log when the node is
// indexed: measured under the trigram tokenizer (the costliest; the word tokenizers write a third
// of it), with texts of 20 bytes to 10 KB of random words.
inline constexpr uint64_t kIndexLogBytesPerPropertyByte = 12;
inline constexpr uint64_t kIndexLogBytesPerNode = 300;

// The next batch size: as many rows as the last batch's rate stages in one second, within the
// bounds; unchanged when the batch took no whole millisecond.
uint64_t next_rebuild_batch_size(uint64_t batch, uint64_t elapsed_ms);

// The batch size that keeps a batch's share of the log near `budget_frames`: `rows` wrote
// `frames`, so the next batch takes as many rows as the budget holds at that rate, at least one,
// and at most twice `rows` (the rows' texts vary; the size creeps up, it never leaps).
uint64_t log_bounded_batch_size(uint64_t rows, uint64_t frames, uint64_t budget_frames);

// The table a background rebuild of `kind` builds its new index in: named apart from every
// kind's table and from their FTS5 shadow tables (which all begin fts_props_).
std::string rebuild_table_name(std::string_view kind);

// Drops every table a rebuild was building (a process that ended mid-run left it). Each drop
// commits by itself. Fails with Sqlite.
EngineStatus drop_rebuild_tables(base::Db& db);

// Writes the row of node `logical_id` into the FTS table `table` (a table in the layout
// `schema` asks for: one column per path when it has weights, each extracted from `properties`;
// else `extracted`'s text, or the empty text), keyed by the node's active version, replacing the
// row of that key; nothing when `row_id` is not, or no longer, the node's active version. Fails
// with Sqlite.
base::SqlStatus write_node_row_into(base::Db& db, std::string_view table,
                                    const fts_extract::PropertyFtsSchema& schema,
                                    std::string_view logical_id, std::string_view row_id,
                                    const json::Value& properties,
                                    const fts_extract::PropertyFtsExtraction& extracted);

// The table an eager registration of `kind` builds the kind's new index in, named apart from
// rebuild_table_name(kind) and from every kind's table.
std::string registration_table_name(std::string_view kind);

// The sizes of a build's batches, one after the other: paced by their rate
// (next_rebuild_batch_size) and, for a build that shares the log with a restart, held to its
// share of the log, a kRebuildLogShareDivisor-th of the restart threshold (log_bounded_batch_size;
// such a build starts at one row).
class RebuildPace {
 public:
  // `checkpointer`: the restart the build shares the log with; null: none.
  explicit RebuildPace(const WalCheckpointer* checkpointer);

  // Whether a kind of `nodes` live nodes holding `property_bytes` bytes of properties fits one
  // batch: for a build that shares the log, an index that adds no more than one batch's share,
  // at the most a node and its properties add (kIndexLogBytesPerPropertyByte,
  // kIndexLogBytesPerNode); for another, no more nodes than its first batch. Such a kind is built
  // in one short transaction where its table stands, with no table to switch in: a switch
  // renames tables, after which SQLite reads the whole schema again (schema::rename_fts_table),
  // so it costs more the more kinds there are, and only a kind too large for one transaction
  // pays it.
  bool fits_one_batch(uint64_t nodes, uint64_t property_bytes) const;
  // The most nodes fits_one_batch can accept: the size of a kind needs no more read.
  uint64_t most_nodes_of_one_batch() const;
  // A build that shares the log starts with as many nodes of the size of those read (`nodes`
  // holding `property_bytes`) as its share holds, at the most each adds, instead of one.
  void start_at_size(uint64_t nodes, uint64_t property_bytes);
  // The rows the next batch asks for.
  uint64_t batch() const { return batch_; }
  // The batch's rows are read; its work begins.
  void started() { started_ = std::chrono::steady_clock::now(); }
  // After the batch's commit: it held `rows` rows and added `frames` frames to the log. Returns
  // whether a next batch may find rows (a batch that found fewer than it asked for was the last).
  bool finished(uint64_t rows, uint64_t frames);

 private:
  uint64_t budget_frames_;
  uint64_t batch_;
  std::chrono::steady_clock::time_point started_;
};

// Sizes a build of `kind`'s index by its live nodes as the caller's transaction sees them,
// reading no more than one batch can hold: whether they fit one batch of `pace`
// (RebuildPace::fits_one_batch), and if not, `pace` starts at the size of those read
// (RebuildPace::start_at_size). Fails with Sqlite.
base::SqlResult<bool> size_kind_build(base::Db& db, std::string_view kind, RebuildPace& pace);

// Switches the table `built` in for the kind's table, inside the caller's transaction: the
// kind's table is dropped (its pages freed without being written, its guard with it), `built`
// takes its name (schema::rename_fts_table, one read of the whole schema), and the guard of a
// kind's table is set on it.
base::SqlStatus switch_in_built_table(base::Db& db, std::string_view built, std::string_view kind);

// After a step's commit on the checkpointer's connection, outside any transaction: the frames the
// step added to the log (`frames_before`: its length before the step; a log that started over at
// the step holds the step's frames alone), then the log's restart when it is due.
uint64_t restart_log_if_due(WalCheckpointer& checkpointer, int64_t frames_before);

// Carries out one request and records its own outcome: COMPLETE, skipped with a warning when the
// row is no longer PENDING with the request's schema_id, restarted when a registration replaced
// it during the run, or FAILED with the error's text (logged as "rebuild task failed"). When that
// record cannot be written either, it is tried again every kRebuildPollInterval until it is, or
// until `shutdown` is set.
// Each write step goes through `steps` (the engine's turns and the restart of the log).
void handle_rebuild_request(base::Db& db, const RebuildRequest& request,
                            const std::atomic<bool>& shutdown, const RebuildWriteSteps& steps = {});

// Marks the kind's rebuild FAILED with `message`. With `started_at`, only the run of that
// registration is marked (a newer PENDING row is left alone). Commits by itself; fails with
// Sqlite.
EngineStatus mark_rebuild_failed(base::Db& db, std::string_view kind, std::string_view message,
                                 std::optional<int64_t> started_at);

}  // namespace tarnel::engine

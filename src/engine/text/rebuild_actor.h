// The property-FTS rebuild thread ("tarneldb-rebuild"): rebuilds per-kind property FTS tables in
// the background so that registering a property schema does not wait for the rebuild.
//
// Work reaches it two ways: a RebuildRequest on its bounded queue (a wake-up sent when a schema
// is registered) and a poll of fts_property_rebuild_state for PENDING rows: at start, once the
// queue runs empty after requests, and 250 ms after a poll that failed or found a whole batch
// (more may wait). A registration stores its PENDING row before it sends the wake-up, so a
// wake-up that finds the queue full is not lost: the queue holds requests, and the poll after
// them finds the row. That is why a full queue is not an error for the sender. With nothing to
// do the thread sleeps on the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/background_thread.h"
#include "base/bounded_queue.h"
#include "base/db.h"
#include "base/turn_lock.h"
#include "engine/runtime/runtime.h"
#include "schema/bootstrap.h"

namespace tarnel::engine {

// Room in the rebuild queue.
inline constexpr size_t kRebuildQueueCapacity = 64;
// How long after a poll that failed, or that found a whole batch, the thread polls again.
inline constexpr std::chrono::milliseconds kRebuildPollInterval{250};
// The most PENDING rows one poll takes on.
inline constexpr int kRebuildPollBatch = 16;

// A wake-up for one kind's rebuild. It only runs while the kind's state row is PENDING with this
// schema_id, so duplicate or stale requests are harmless.
struct RebuildRequest {
  std::string kind;
  int64_t schema_id = 0;
};

// How the rebuild's commits share the log with the writer's: each write step in the engine's
// write turns, and after each commit the restart of the log that the writer runs after its own
// (wal_checkpoint.h), under the same options and marking the same hold of the writes, so the log
// keeps its bound whoever writes it. No turns: a rebuild that takes no turn and leaves the log
// to SQLite (a test's).
struct RebuildLogShare {
  std::shared_ptr<base::TurnLock> turns;
  std::shared_ptr<WriteHold> hold;
  WalCheckpointOptions options;
};

// What one rebuild's write steps go through, on the rebuild thread: the turns, and the restart
// of the log on the rebuild's connection. Null members: no turn, no restart.
struct RebuildWriteSteps {
  base::TurnLock* turns = nullptr;
  WalCheckpointer* checkpointer = nullptr;
};

using RebuildQueue = base::BoundedQueue<RebuildRequest>;
// Set once at shutdown, never cleared; shared by the actor, its thread and the client.
using ShutdownFlag = std::shared_ptr<std::atomic<bool>>;

// The sending side of the rebuild queue, held by the engine's runtime. It is the queue's only
// sender: releasing it closes the queue, after which the thread polls once more and ends.
class RebuildClient {
 public:
  RebuildClient(std::shared_ptr<RebuildQueue> queue, ShutdownFlag shutdown);
  RebuildClient(RebuildClient&&) noexcept = default;
  RebuildClient& operator=(RebuildClient&&) noexcept;
  RebuildClient(const RebuildClient&) = delete;
  RebuildClient& operator=(const RebuildClient&) = delete;
  ~RebuildClient();

  // Offers `request` without waiting. Returns false when it was queued, true when it was not
  // (queue full, or closed because the rebuild thread has ended); the PENDING row it stands for
  // is then picked up by the thread's poll. Fails with Bridge "engine is shutting down" once the
  // shutdown flag is set.
  EngineResult<bool> try_submit(RebuildRequest request) const;

 private:
  void close();
  std::shared_ptr<RebuildQueue> queue_;
  ShutdownFlag shutdown_;
};

class RebuildActor {
 public:
  // Starts the rebuild thread, which prepares `db` (a read-write connection that the caller
  // opened, so that it reaches the file the caller checked, whatever the name leads to by the
  // time the thread runs) and then serves `queue`. With `locked_file`, it takes the writer's look
  // at the file's names before each piece of work, and does none once they are lost. Fails with
  // Io when the thread cannot be started.
  static EngineResult<std::unique_ptr<RebuildActor>> start(
      base::Db db, schema::SharedSchemaManager schema, std::shared_ptr<RebuildQueue> queue,
      ShutdownFlag shutdown, std::optional<LockedFile> locked_file = std::nullopt,
      RebuildLogShare log_share = {});

  // Sets the shutdown flag, closes the queue (which wakes a waiting thread) and joins the
  // thread. A failure that ended the thread is logged, never rethrown.
  ~RebuildActor();

  RebuildActor(const RebuildActor&) = delete;
  RebuildActor& operator=(const RebuildActor&) = delete;

  bool thread_finished() const { return outcome_->finished.load(std::memory_order_acquire); }

  // Private: use start().
  RebuildActor(ShutdownFlag shutdown, std::shared_ptr<RebuildQueue> queue,
               std::shared_ptr<base::ThreadOutcome> outcome, std::thread thread)
      : shutdown_(std::move(shutdown)),
        queue_(std::move(queue)),
        outcome_(std::move(outcome)),
        thread_(std::move(thread)) {}

 private:
  ShutdownFlag shutdown_;
  std::shared_ptr<RebuildQueue> queue_;
  std::shared_ptr<base::ThreadOutcome> outcome_;
  std::thread thread_;
};

// Queues again the rebuilds that an earlier process did not finish: those it left BUILDING or
// SWAPPING (it died) and those a shutdown stopped (FAILED with the shutdown text, or with
// "interrupted by engine restart", which earlier builds wrote at open). Each goes back to PENDING
// from the start, under the schema stored now, with error_message saying that it was restarted
// ("interrupted by engine restart; restarted at open" or "interrupted by engine shutdown;
// restarted at open"), which stays through to COMPLETE; the thread's first poll runs it. A kind
// whose schema was removed since stays (or becomes) FAILED "interrupted by engine restart".
// Staging rows of every such kind are deleted, and every table a rebuild was building in. Kind by
// kind, each statement on its own; fails with Sqlite at the first failing statement, leaving kinds
// handled before as they became.
EngineStatus recover_interrupted_rebuilds(base::Db& db);

// Runs the (at most 16) oldest PENDING rebuilds (handle_rebuild_request, property_fts_rebuild.h),
// oldest started_at first, ties by kind; stops early when the shutdown flag is set. Returns how
// many it found (16: more may wait). Fails with Sqlite when the rows cannot be read.
EngineResult<int> process_pending_rebuilds(base::Db& db, const std::atomic<bool>& shutdown,
                                           const RebuildWriteSteps& steps = {});

// The rebuild thread's body.
void rebuild_loop(base::Db db, const schema::SchemaManager& schema, RebuildQueue& queue,
                  const std::atomic<bool>& shutdown,
                  const std::optional<LockedFile>& locked_file = std::nullopt,
                  const RebuildLogShare& log_share = {});

// The system clock in Unix milliseconds: 0 before the epoch, saturating at the largest int64.
int64_t now_unix_ms();

}  // namespace tarnel::engine

#include "engine/text/rebuild_actor.h"

#include <chrono>
#include <limits>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "engine/runtime/runtime.h"
#include "engine/text/property_fts_rebuild.h"

namespace tarnel::engine {

namespace {

// What a rebuild stopped by close() or by a crash leaves in error_message, and the notes that
// replace them when the open queues the rebuild again.
constexpr std::string_view kShutdownFailure = "bridge error: engine shutdown interrupted rebuild";
constexpr std::string_view kRestartFailure = "interrupted by engine restart";
constexpr std::string_view kShutdownRestartNote =
    "interrupted by engine shutdown; restarted at open";
constexpr std::string_view kRestartNote = "interrupted by engine restart; restarted at open";

}  // namespace

// ---- Client ------------------------------------------------------------------------------------

RebuildClient::RebuildClient(std::shared_ptr<RebuildQueue> queue, ShutdownFlag shutdown)
    : queue_(std::move(queue)), shutdown_(std::move(shutdown)) {}

RebuildClient& RebuildClient::operator=(RebuildClient&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
    shutdown_ = std::move(other.shutdown_);
  }
  return *this;
}

RebuildClient::~RebuildClient() {
  close();
}

void RebuildClient::close() {
  if (queue_) queue_->close();
  queue_.reset();
}

EngineResult<bool> RebuildClient::try_submit(RebuildRequest request) const {
  if (shutdown_ && shutdown_->load(std::memory_order_acquire))
    return base::err(EngineError::bridge("engine is shutting down"));
  if (!queue_) return true;
  return queue_->try_push(std::move(request)) != base::QueueStatus::Ok;
}

// ---- Actor -------------------------------------------------------------------------------------

EngineResult<std::unique_ptr<RebuildActor>> RebuildActor::start(
    base::Db db, schema::SharedSchemaManager schema, std::shared_ptr<RebuildQueue> queue,
    ShutdownFlag shutdown, std::optional<LockedFile> locked_file, RebuildLogShare log_share) {
  auto outcome = std::make_shared<base::ThreadOutcome>();
  // Shared: the thread's body is a copyable function.
  auto connection = std::make_shared<base::Db>(std::move(db));
  std::thread thread;
  try {
    thread = base::start_named_thread(
        "tarneldb-rebuild", outcome,
        [connection, schema, queue, shutdown, locked_file, log_share]() {
          rebuild_loop(std::move(*connection), *schema, *queue, *shutdown, locked_file, log_share);
        });
  } catch (const std::system_error& e) {
    return base::err(EngineError::io(IoError{e.code().value(), e.what()}));
  }
  return std::make_unique<RebuildActor>(std::move(shutdown), std::move(queue), std::move(outcome),
                                        std::move(thread));
}

RebuildActor::~RebuildActor() {
  shutdown_->store(true, std::memory_order_release);
  // Wakes the thread if it sleeps on the queue; a rebuild under way sees the flag at its next
  // check. Requests still queued are not run, and later ones fail on the flag.
  queue_->close();
  if (thread_.joinable()) thread_.join();
  base::report_thread_failure(*outcome_, log_target::kRebuildActor, "rebuild thread");
}

// ---- Thread ------------------------------------------------------------------------------------

int64_t now_unix_ms() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto ms = duration_cast<milliseconds>(since).count();
  return ms < 0 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(ms);
}

EngineStatus recover_interrupted_rebuilds(base::Db& db) {
  // Whatever was being built is started over: no run survives its process.
  TARNEL_TRY(drop_rebuild_tables(db));
  struct Interrupted {
    std::string kind;
    std::string note;
  };
  std::vector<Interrupted> interrupted;
  {
    // A rebuild left running by a process that died, or stopped by a shutdown (here or in an
    // earlier build, which marked crashes FAILED at open).
    TARNEL_ASSIGN_OR_RETURN(
        stmt, db.prepare("SELECT kind, state = 'FAILED' AND error_message = ?1 FROM "
                         "fts_property_rebuild_state WHERE state IN ('BUILDING', 'SWAPPING') OR "
                         "(state = 'FAILED' AND error_message IN (?1, ?2))"));
    TARNEL_TRY(stmt.bind(kShutdownFailure, kRestartFailure));
    while (true) {
      TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
      if (!has_row) break;
      interrupted.push_back({stmt.column_text(0), stmt.column_int(1) != 0
                                                      ? std::string(kShutdownRestartNote)
                                                      : std::string(kRestartNote)});
    }
  }
  if (interrupted.empty()) return {};
  TARNEL_ASSIGN_OR_RETURN(del,
                          db.prepare("DELETE FROM fts_property_rebuild_staging WHERE kind = ?1"));
  // The registration was acknowledged, so its rebuild runs again from the start, under the
  // schema stored now; error_message keeps the note through to COMPLETE.
  TARNEL_ASSIGN_OR_RETURN(
      requeue, db.prepare("UPDATE fts_property_rebuild_state SET state = 'PENDING', schema_id = "
                          "(SELECT rowid FROM fts_property_schemas WHERE kind = ?1), rows_total = "
                          "NULL, rows_done = 0, error_message = ?2 WHERE kind = ?1 AND EXISTS "
                          "(SELECT 1 FROM fts_property_schemas WHERE kind = ?1)"));
  // A kind whose schema was removed since has nothing left to rebuild.
  TARNEL_ASSIGN_OR_RETURN(
      fail, db.prepare("UPDATE fts_property_rebuild_state SET state = 'FAILED', "
                       "error_message = ?2 WHERE kind = ?1 AND state IN ('BUILDING', 'SWAPPING')"));
  for (const auto& [kind, note] : interrupted) {
    TARNEL_TRY(del.bind_text(1, kind));
    TARNEL_TRY(del.run());
    TARNEL_TRY(requeue.bind(kind, note));
    TARNEL_TRY(requeue.run());
    if (db.changes() > 0) {
      log::info(log_target::kRebuildActor, "interrupted rebuild queued again", {{"kind", kind}});
      continue;
    }
    TARNEL_TRY(fail.bind(kind, kRestartFailure));
    TARNEL_TRY(fail.run());
  }
  return {};
}

EngineResult<int> process_pending_rebuilds(base::Db& db, const std::atomic<bool>& shutdown,
                                           const RebuildWriteSteps& steps) {
  std::vector<RebuildRequest> pending;
  {
    // The poll after a kind is registered reads the whole schema anew, while more may come.
    TARNEL_ASSIGN_OR_RETURN(snapshot, base::Transaction::begin_read(db));
    TARNEL_ASSIGN_OR_RETURN(
        stmt, db.prepare("SELECT kind, schema_id FROM fts_property_rebuild_state "
                         "WHERE state = 'PENDING' ORDER BY started_at, kind LIMIT 16"));
    while (true) {
      TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
      if (!has_row) break;
      pending.push_back(RebuildRequest{stmt.column_text(0), stmt.column_int(1)});
    }
    TARNEL_TRY(snapshot.commit());
  }
  for (const auto& request : pending) {
    if (shutdown.load(std::memory_order_acquire)) break;
    handle_rebuild_request(db, request, shutdown, steps);
  }
  return static_cast<int>(pending.size());
}

namespace {

// The look the writer takes before each message: a rebuild after the database file's name, or
// its -wal or -shm, was lost would commit into a log that no later open finds (every commit is
// refused then anyway). False from then on; the loss's error is logged the first time.
bool still_named(const std::optional<LockedFile>& locked_file, bool& loss_logged) {
  if (!locked_file) return true;
  auto named = check_still_named(*locked_file);
  if (named.ok()) return true;
  if (!loss_logged && locked_file->custody->loss()) {
    loss_logged = true;
    log::error(log_target::kRebuildActor, "rebuild thread: rebuilds stopped",
               {{"error", named.error().message()}});
  }
  return false;
}

}  // namespace

void rebuild_loop(base::Db db, const schema::SchemaManager& schema, RebuildQueue& queue,
                  const std::atomic<bool>& shutdown, const std::optional<LockedFile>& locked_file,
                  const RebuildLogShare& log_share) {
  // Leaving by any path closes the queue, so the client learns that nothing will be read.
  struct QueueCloser {
    RebuildQueue& q;
    ~QueueCloser() { q.close_and_drain(); }
  } closer{queue};

  log::info(log_target::kRebuildActor, "rebuild thread started");
  // The engine's open has brought the schema up to date before it starts this thread.
  auto ready = schema.initialize_writer_connection(db);
  if (!ready.ok()) {
    log::error(log_target::kRebuildActor, "rebuild thread: schema bootstrap failed",
               {{"error", ready.error().message()}});
    return;
  }

  // The rebuild's commits restart the log as the writer's do, in the same turns; a restart that
  // holds the writes lets go once the engine shuts down.
  std::optional<WalCheckpointer> checkpointer;
  if (log_share.turns) {
    checkpointer.emplace(
        db, log_share.turns.get(), log_share.options,
        [&shutdown] { return shutdown.load(std::memory_order_acquire); }, log_share.hold.get());
  }
  const RebuildWriteSteps steps{log_share.turns.get(), checkpointer ? &*checkpointer : nullptr};

  bool loss_logged = false;
  // The thread sleeps until it has work: a request, the queue's close, or the due time of a
  // poll. It polls for PENDING rows at start (rebuilds an earlier process left), once the queue
  // runs empty after requests (a registration whose wake-up found the queue full left its row
  // PENDING before it tried), and a poll interval after a poll that failed or took a whole batch
  // (more may wait).
  bool poll_due = true;
  std::optional<std::chrono::steady_clock::time_point> poll_again_at;
  while (!shutdown.load(std::memory_order_acquire)) {
    if (poll_due && still_named(locked_file, loss_logged)) {
      // A failed poll is not reported: it is tried again after the poll interval.
      auto polled = process_pending_rebuilds(db, shutdown, steps);
      poll_again_at.reset();
      if (!polled.ok() || *polled == kRebuildPollBatch)
        poll_again_at = std::chrono::steady_clock::now() + kRebuildPollInterval;
    }
    poll_due = false;
    std::optional<RebuildRequest> request;
    base::QueueStatus status = base::QueueStatus::Closed;
    if (poll_again_at) {
      status = queue.pop_for(*poll_again_at - std::chrono::steady_clock::now(), request);
    } else if ((request = queue.pop())) {
      status = base::QueueStatus::Ok;
    }
    if (!still_named(locked_file, loss_logged)) {
      if (status == base::QueueStatus::Closed) break;
      continue;
    }
    if (status == base::QueueStatus::Ok) {
      handle_rebuild_request(db, *request, shutdown, steps);
      poll_due = queue.size() == 0;
    } else if (status == base::QueueStatus::TimedOut) {
      poll_due = true;
    } else {
      (void)process_pending_rebuilds(db, shutdown, steps);
      break;
    }
  }
  log::info(log_target::kRebuildActor, "rebuild thread exiting");
}

}  // namespace tarnel::engine

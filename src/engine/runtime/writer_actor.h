// The writer actor: the one thread ("tarneldb-writer") through which every write request,
// last-access touch and vector-projection claim or result of an engine reaches the database, and
// the shared handle (`WriterActor`) through which any other thread talks to it.
//
// A sender checks its request, puts a message with a private reply slot on a bounded queue of
// 256 (waiting, without limit, while the queue is full) and waits a bounded time for the reply.
// The writer thread handles messages one at a time in queue order, each in its own transaction.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/db.h"
#include "base/turn_lock.h"
#include "engine/api/options.h"
#include "engine/api/write_request.h"
#include "engine/runtime/error.h"
#include "engine/runtime/locked_file.h"
#include "engine/runtime/telemetry.h"
#include "engine/runtime/wal_checkpoint.h"
#include "engine/runtime/write_turn.h"
#include "schema/bootstrap.h"

namespace tarnel::engine {

namespace writer {
struct WriterShared;  // queue and thread state of the handle and the thread (writer_thread.h)
}

// Room in the writer queue; a sender waits while this many messages are queued.
inline constexpr size_t kWriterQueueCapacity = 256;
// How long a sender waits for the writer thread's reply.
inline constexpr std::chrono::milliseconds kWriterReplyTimeout{30'000};

// How much sooner than its sender the writer thread gives up waiting for the database's write
// lock (and an administration call for a hold of the writes): enough for the answer to reach the
// sender, who then learns that nothing was written instead of "the write may still commit".
constexpr std::chrono::milliseconds answer_margin(std::chrono::milliseconds reply_timeout) {
  return std::min(std::chrono::milliseconds(1000), reply_timeout / 10);
}

// Request limits checked before a write is queued; a count equal to its limit passes.
inline constexpr size_t kMaxNodes = 10'000;
inline constexpr size_t kMaxEdges = 10'000;
inline constexpr size_t kMaxChunks = 50'000;
inline constexpr size_t kMaxRetires = 10'000;
inline constexpr size_t kMaxRuntimeItems = 10'000;
inline constexpr size_t kMaxOperationalWrites = 10'000;
inline constexpr size_t kMaxTotalItems = 100'000;

// The work the writer thread runs for each kind of message, given by whoever starts the writer:
// the runtime carries messages and answers, the subsystems above it know what a write stores.
// Each runs on the writer thread with its read-write connection in autocommit mode, must leave it
// so, and may wait for the write lock as `wait` allows. Every member must be set.
struct WriterWork {
  // What a write request needs read or computed before its transaction; outside any transaction.
  std::function<EngineStatus(base::Db& db, PreparedWrite& write)> resolve;
  // The resolved write's one transaction.
  std::function<EngineResult<WriteReceipt>(base::Db& db, PreparedWrite& write,
                                           const WriteLockWait& wait)>
      apply;
  std::function<EngineResult<LastAccessTouchReport>(
      base::Db& db, const LastAccessTouchRequest& request, const WriteLockWait& wait)>
      touch;
  std::function<EngineResult<std::vector<VectorWorkClaim>>(
      base::Db& db, int64_t min_priority, uint64_t limit, const WriteLockWait& wait)>
      claim_vector_work;
  std::function<EngineStatus(base::Db& db, const VectorProjectionApplyRequest& request,
                             const WriteLockWait& wait)>
      apply_vector_work;
};

// Adjustments for tests, and what the engine's open has already set up for the thread.
struct WriterOptions {
  // Room in the queue; a test shrinks it to fill the queue with a few messages.
  size_t queue_capacity = kWriterQueueCapacity;
  // The bound on a sender's wait for its reply.
  std::chrono::milliseconds reply_timeout = kWriterReplyTimeout;
  // Runs on the writer thread before each message is handled, outside any fault guard; a test
  // blocks here to stall the writer while it fills the queue, or throws to end the thread the way
  // an internal failure would.
  std::function<void()> before_message;
  // Runs on the writer thread inside the fault guard of each write request, before resolution;
  // a test throws from here to exercise the guard.
  std::function<void(const PreparedWrite&)> inside_write_guard;
  // When and how the writer restarts the WAL; a test lowers the threshold.
  WalCheckpointOptions wal_checkpoint;
  // The file the engine locked: the writer's connection must reach it, and each message is
  // refused once the name no longer leads to it. None: no such checks (a test's writer).
  std::optional<LockedFile> locked_file;
  // The connection the thread writes through, opened by the caller (an engine's open, which then
  // fails when its writer cannot have one, rather than the writes after it). None: the thread
  // opens its own.
  std::shared_ptr<base::Db> connection;
};

class WriterActor;
// The handle is shared: the runtime holds one reference and its admin context a second (as does
// every copy of that context). The writer thread is stopped when the last reference goes.
using SharedWriter = std::shared_ptr<WriterActor>;

class WriterActor {
 public:
  // Creates the queue and starts the writer thread on `path`, which runs `work` for each message.
  // The thread bootstraps its connection (options.connection, or one it opens); if that fails,
  // the thread stays up and answers every message with WriterRejected carrying the failure's
  // display text, so callers learn of it at once. Fails with Io (the OS error) only when the thread
  // cannot be started.
  static EngineResult<SharedWriter> start(const std::string& path,
                                          schema::SharedSchemaManager schema,
                                          SharedTelemetry telemetry, ProvenanceMode provenance_mode,
                                          WriterWork work, WriterOptions options = {});

  // Closes the queue and joins the writer thread, which first answers every queued message. A
  // failure that ended the thread is logged here, never rethrown.
  ~WriterActor();

  WriterActor(const WriterActor&) = delete;
  WriterActor& operator=(const WriterActor&) = delete;

  // Validates `request` (limits, required fields, duplicate row ids, provenance under Require,
  // upsert rules; see writer::validate_write_request), queues it and waits for the receipt.
  // Fails with InvalidWrite for a refused request (nothing queued), WriterRejected when the
  // writer thread is gone or refused the request, WriterTimedOut when no reply came in time
  // (the write may still commit), or the writer thread's error for the write.
  EngineResult<WriteReceipt> submit(WriteRequest request);

  // Checks the touch (at least one id, no blank id, a source_ref under Require) and has the
  // writer thread record it. Errors as for submit.
  EngineResult<LastAccessTouchReport> touch_last_accessed(LastAccessTouchRequest request);

  // Claims up to `limit` pending vector work items of at least `min_priority`.
  EngineResult<std::vector<VectorWorkClaim>> claim_vector_projection(int64_t min_priority,
                                                                     uint64_t limit);

  // Stores the vectors, discards and releases of one vector projection tick.
  EngineStatus apply_vector_projection(VectorProjectionApplyRequest request);

  ProvenanceMode provenance_mode() const { return provenance_mode_; }
  const SharedTelemetry& telemetry() const { return telemetry_; }

  // The turns that the writer thread takes for each transaction; administration work that
  // commits in steps takes them too (write_turn.h).
  base::TurnLock& write_turns() const;

  // Whether the writer thread's restart of the WAL holds the writes now; the administration
  // connections wait for it (admin_wait.h).
  const WriteHold& write_hold() const;

  // The same turns and hold, shared with a thread of the engine that commits beside the writer
  // and restarts the log as it does (the background rebuild).
  std::shared_ptr<base::TurnLock> shared_write_turns() const;
  std::shared_ptr<WriteHold> shared_write_hold() const;

  // The bound on a sender's wait for its reply, which bounds an administration call's wait for
  // a hold too.
  std::chrono::milliseconds reply_timeout() const { return reply_timeout_; }

  // True once the writer thread has ended (it only ends after its queue is closed, or on an
  // internal failure outside a message's guard).
  bool thread_finished() const;

  // For tests: the number of messages waiting in the queue.
  size_t queued_messages_for_testing() const;
  // For tests: the number of senders waiting for room in the full queue.
  size_t waiting_senders_for_testing() const;

  // Private: use start().
  struct PrivateTag {};
  WriterActor(PrivateTag, std::shared_ptr<writer::WriterShared> shared, SharedTelemetry telemetry,
              ProvenanceMode provenance_mode, std::chrono::milliseconds reply_timeout);

 private:
  std::shared_ptr<writer::WriterShared> shared_;
  SharedTelemetry telemetry_;
  ProvenanceMode provenance_mode_;
  std::chrono::milliseconds reply_timeout_;
};

namespace writer {

// The checks of submit before anything is queued, in this order, first failure wins:
// limits, required fields, duplicate row ids (nodes and edges share one set), provenance (only
// under Require), upsert-needs-supersedes for runs, steps and actions. Fails with InvalidWrite.
EngineStatus validate_write_request(const WriteRequest& request, ProvenanceMode provenance_mode);

// Fails with InvalidWrite "ProvenanceMode::Require: missing source_ref on: ..." naming every item
// without a source_ref (unprovenanced_items: nodes, node retires, edges, edge retires, runs,
// steps, actions, operational writes, in that order), separated by ", ".
EngineStatus check_require_provenance(const WriteRequest& request);

// Moves the request's lists into a PreparedWrite and builds node_kinds; resolved parts stay empty.
PreparedWrite prepare_write(WriteRequest&& request);

// The caller-side checks of a touch; fails with InvalidWrite.
EngineStatus validate_touch_request(const LastAccessTouchRequest& request,
                                    ProvenanceMode provenance_mode);

}  // namespace writer
}  // namespace tarnel::engine

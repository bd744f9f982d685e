/*
 * Runs the sender's side of the writer actor. Each public call first refuses at once when the
 * writer thread has ended. It then checks its request on the caller's thread and hands a message
 * carrying a reply sender to exchange, which queues the message and waits for the answer or a
 * timeout. start builds the shared state, gives the queue, turns, hold and the caller's work to
 * writer_loop on a named thread, and wraps the state in the handle; the destructor closes the
 * queue and joins that thread. Refused requests never reach the queue, because their checks run
 * here.
 */
#include "engine/runtime/writer_actor.h"

#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/background_thread.h"
#include "base/bounded_queue.h"
#include "base/log.h"
#include "engine/runtime/log_targets.h"
#include "engine/runtime/writer_thread.h"
#include "query/text_query.h"

namespace tarnel::engine {

namespace {

// Builds a limit message: too_many("nodes", 10001, 10000) gives "too many nodes: 10001 exceeds
// limit of 10000".
std::string too_many(std::string_view what, size_t count, size_t limit) {
  std::string s = "too many ";
  s.append(what)
      .append(": ")
      .append(std::to_string(count))
      .append(" exceeds limit of ")
      .append(std::to_string(limit));
  return s;
}

// Names an operational write as its op's name followed by 'collection:key'; for example,
// collection tasks and key a1 end in 'tasks:a1'.
std::string describe_operational(const OperationalWrite& w) {
  std::string s(operational_op_name(w.op));
  s.append(" '").append(w.collection).append(":").append(w.record_key).append("'");
  return s;
}

// The exchange every sender shares: queue the message, then wait a bounded time for its reply.
// The events the writer thread logged while it handled the message (such as "write committed")
// are passed on here, on the sender's thread, before the answer is returned.
template <typename T, typename MakeMessage>
EngineResult<T> exchange(writer::WriterShared& shared, std::chrono::milliseconds timeout,
                         MakeMessage make) {
  // The reply channel gets the same timeout as the wait below; make is called once and moves the
  // caller's request into the message it returns.
  auto [sender, receiver] = writer::make_reply_channel<EngineResult<T>>(timeout);
  // The push waits while the queue is full; any status but Ok rejects the call with nothing
  // queued.
  if (shared.queue->push(make(std::move(sender))) != base::QueueStatus::Ok)
    return base::err(EngineError::writer_rejected(std::string(writer::kClosedQueueText)));
  switch (receiver.wait_for(timeout)) {
    case writer::ReplyWait::Ready: {
      // The answer and the writer thread's events come out of one take, so events are replayed
      // only for an answer that actually arrived.
      auto [answer, events] = std::move(receiver).take();
      log::replay(std::move(events));
      return std::move(answer);
    }
    // The message may still be handled after the sender stops waiting, so the write it carries may
    // yet commit.
    case writer::ReplyWait::TimedOut:
      return base::err(EngineError::writer_timed_out(std::string(writer::kReplyTimeoutText)));
    // Abandoned is reported as a timeout whose text says nothing was stored, unlike TimedOut.
    case writer::ReplyWait::Abandoned:
      return base::err(
          EngineError::writer_timed_out_not_stored(std::string(writer::kNotStoredText)));
    // Closed leaves the switch for the rejection below, which also covers any value outside these
    // four cases.
    case writer::ReplyWait::Closed:
      break;
  }
  return base::err(EngineError::writer_rejected(std::string(writer::kClosedReplyText)));
}

}  // namespace

// ---- Request checks --------------------------------------------------------------------------

namespace writer {

// Joins every item unprovenanced_items lists: items X and Y give "ProvenanceMode::Require: missing
// source_ref on: X, Y"; an empty list means success.
EngineStatus check_require_provenance(const WriteRequest& r) {
  const std::vector<std::string> missing = unprovenanced_items(r);
  if (missing.empty()) return {};
  std::string text = "ProvenanceMode::Require: missing source_ref on: ";
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i) text.append(", ");
    text.append(missing[i]);
  }
  return base::err(EngineError::invalid_write(std::move(text)));
}

EngineStatus validate_write_request(const WriteRequest& r, ProvenanceMode mode) {
  auto fail = [](std::string text) -> EngineStatus {
    return base::err(EngineError::invalid_write(std::move(text)));
  };

  // Limits. Optional backfills count toward nothing, vector inserts only toward the total.
  const size_t retires = r.node_retires.size() + r.edge_retires.size();
  const size_t runtime_items = r.runs.size() + r.steps.size() + r.actions.size();
  const size_t total = r.nodes.size() + retires + r.edges.size() + r.chunks.size() + runtime_items +
                       r.vec_inserts.size() + r.operational_writes.size();
  // Each list is checked before the total, so a request over both reports the list. For example,
  // 50,000 chunks plus 10,000 each of nodes, edges, retires, runtime items and operational writes
  // make 100,000 and pass; one more vec insert fails on total items.
  if (r.nodes.size() > kMaxNodes) return fail(too_many("nodes", r.nodes.size(), kMaxNodes));
  if (r.edges.size() > kMaxEdges) return fail(too_many("edges", r.edges.size(), kMaxEdges));
  if (r.chunks.size() > kMaxChunks) return fail(too_many("chunks", r.chunks.size(), kMaxChunks));
  if (retires > kMaxRetires) return fail(too_many("retires", retires, kMaxRetires));
  if (runtime_items > kMaxRuntimeItems)
    return fail(too_many("runtime items", runtime_items, kMaxRuntimeItems));
  if (r.operational_writes.size() > kMaxOperationalWrites)
    return fail(too_many("operational writes", r.operational_writes.size(), kMaxOperationalWrites));
  if (total > kMaxTotalItems) return fail(too_many("total items", total, kMaxTotalItems));

  // Required fields, list by list. Blanks count as content: only zero length is empty.
  for (const auto& n : r.nodes) {
    if (n.row_id.empty()) return fail("NodeInsert has empty row_id");
    if (n.logical_id.empty()) return fail("NodeInsert has empty logical_id");
  }
  for (const auto& e : r.edges) {
    if (e.row_id.empty()) return fail("EdgeInsert has empty row_id");
    if (e.logical_id.empty()) return fail("EdgeInsert has empty logical_id");
  }
  for (const auto& c : r.chunks) {
    if (c.id.empty()) return fail("ChunkInsert has empty id");
    if (c.text_content.empty())
      return fail("chunk " + single_quoted(c.id) +
                  " has empty text_content; empty chunks are not allowed");
  }
  for (const auto& x : r.runs)
    if (x.id.empty()) return fail("RunInsert has empty id");
  for (const auto& x : r.steps)
    if (x.id.empty()) return fail("StepInsert has empty id");
  for (const auto& x : r.actions)
    if (x.id.empty()) return fail("ActionInsert has empty id");
  for (const auto& v : r.vec_inserts) {
    if (v.chunk_id.empty()) return fail("VecInsert has empty chunk_id");
    if (v.embedding.empty())
      return fail("VecInsert for chunk " + single_quoted(v.chunk_id) + " has empty embedding");
  }
  for (const auto& o : r.operational_writes) {
    if (o.collection.empty()) return fail("OperationalWrite has empty collection");
    if (o.record_key.empty())
      return fail("OperationalWrite for collection " + single_quoted(o.collection) +
                  " has empty record_key");
    // A Delete needs no payload; every other op needs a non-empty payload_json.
    if (o.op != OperationalWriteOp::Delete && o.payload_json.empty())
      return fail("OperationalWrite " + describe_operational(o) + " has empty payload_json");
  }

  // Row ids are unique across nodes and edges together; logical ids may repeat.
  std::set<std::string_view> row_ids;
  for (const auto& n : r.nodes)
    if (!row_ids.insert(n.row_id).second)
      return fail("duplicate row_id " + single_quoted(n.row_id) + " within the same WriteRequest");
  for (const auto& e : r.edges)
    if (!row_ids.insert(e.row_id).second)
      return fail("duplicate row_id " + single_quoted(e.row_id) + " within the same WriteRequest");

  // Provenance is checked after all structural checks, so a request failing both reports the
  // structural failure.
  if (mode == ProvenanceMode::Require) TARNEL_TRY(check_require_provenance(r));

  // Runs, steps and actions supersede the row named by supersedes_id, so an upsert must name one.
  auto upserts_name_supersedes = [&](const auto& items, std::string_view what) -> EngineStatus {
    for (const auto& x : items) {
      if (x.upsert && !x.supersedes_id)
        return fail(std::string(what) + " " + single_quoted(x.id) +
                    ": upsert=true requires supersedes_id to be set");
    }
    return {};
  };
  TARNEL_TRY(upserts_name_supersedes(r.runs, "run"));
  TARNEL_TRY(upserts_name_supersedes(r.steps, "step"));
  TARNEL_TRY(upserts_name_supersedes(r.actions, "action"));
  return {};
}

PreparedWrite prepare_write(WriteRequest&& r) {
  PreparedWrite w;
  // Assigns only the WriteRequest base of w, moving the request's lists in; PreparedWrite's own
  // members keep their defaults.
  static_cast<WriteRequest&>(w) = std::move(r);
  for (const auto& n : w.nodes) w.node_kinds[n.logical_id] = n.kind;  // the later node wins
  return w;
}

EngineStatus validate_touch_request(const LastAccessTouchRequest& r, ProvenanceMode mode) {
  if (r.logical_ids.empty())
    return base::err(
        EngineError::invalid_write("touch_last_accessed requires at least one logical_id"));
  // Here an id is refused when is_white_space_only accepts it, unlike the write checks, where any
  // non-zero-length string passes.
  for (const auto& id : r.logical_ids) {
    if (query::text_query::is_white_space_only(id))
      return base::err(
          EngineError::invalid_write("touch_last_accessed requires non-empty logical_ids"));
  }
  // source_ref is required only under Require; otherwise it may be absent.
  if (mode == ProvenanceMode::Require && !r.source_ref)
    return base::err(EngineError::invalid_write(
        "touch_last_accessed requires source_ref when ProvenanceMode::Require is active"));
  return {};
}

}  // namespace writer

// ---- The handle ------------------------------------------------------------------------------

EngineResult<SharedWriter> WriterActor::start(const std::string& path,
                                              schema::SharedSchemaManager schema,
                                              SharedTelemetry telemetry,
                                              ProvenanceMode provenance_mode, WriterWork work,
                                              WriterOptions options) {
  // The queue capacity comes from the options; args below takes the queue, turns and hold from
  // this shared state, so the thread reaches them through its own args.
  auto shared = std::make_shared<writer::WriterShared>(options.queue_capacity);
  // telemetry is copied here, not moved, because it is moved into the handle at the end.
  writer::WriterThreadArgs args{path,
                                std::move(schema),
                                telemetry,
                                shared->queue,
                                shared->turns,
                                std::move(work),
                                options.before_message,
                                options.inside_write_guard,
                                options.wal_checkpoint,
                                options.locked_file,
                                std::move(options.connection),
                                shared->hold};
  // A start that throws std::system_error becomes an Io error carrying the OS error code, and no
  // handle is made.
  try {
    shared->thread = base::start_named_thread(
        "tarneldb-writer", shared->outcome,
        [args = std::move(args)]() mutable { writer::writer_loop(std::move(args)); });
  } catch (const std::system_error& e) {
    return base::err(EngineError::io(IoError{e.code().value(), e.what()}));
  }
  return std::make_shared<WriterActor>(PrivateTag{}, std::move(shared), std::move(telemetry),
                                       provenance_mode, options.reply_timeout);
}

WriterActor::WriterActor(PrivateTag, std::shared_ptr<writer::WriterShared> shared,
                         SharedTelemetry telemetry, ProvenanceMode provenance_mode,
                         std::chrono::milliseconds reply_timeout)
    : shared_(std::move(shared)),
      telemetry_(std::move(telemetry)),
      provenance_mode_(provenance_mode),
      reply_timeout_(reply_timeout) {}

// The queue must be closed before joining: the thread ends only after its queue is closed or on an
// internal failure, so joining with the queue open could wait without end.
WriterActor::~WriterActor() {
  // Closing lets the thread answer what is queued and then end.
  shared_->queue->close();
  if (shared_->thread.joinable()) {
    // Joining the current thread throws std::system_error, so when the last reference drops on the
    // writer thread itself, the thread is detached instead.
    if (shared_->thread.get_id() == std::this_thread::get_id()) {
      shared_->thread.detach();  // cannot join ourselves; never happens in practice
    } else {
      shared_->thread.join();
    }
  }
  // Reported after the join, once the thread can no longer change its outcome.
  base::report_thread_failure(*shared_->outcome, log_target::kWriter, "writer thread");
}

bool WriterActor::thread_finished() const {
  // Reads, with acquire ordering, the finished flag of the outcome the thread was started with.
  return shared_->outcome->finished.load(std::memory_order_acquire);
}

base::TurnLock& WriterActor::write_turns() const {
  return *shared_->turns;
}

const WriteHold& WriterActor::write_hold() const {
  return *shared_->hold;
}

// Shared ownership lets another engine thread keep the turns and hold alive without holding the
// handle.
std::shared_ptr<base::TurnLock> WriterActor::shared_write_turns() const {
  return shared_->turns;
}

std::shared_ptr<WriteHold> WriterActor::shared_write_hold() const {
  return shared_->hold;
}

size_t WriterActor::queued_messages_for_testing() const {
  return shared_->queue->size();
}

size_t WriterActor::waiting_senders_for_testing() const {
  return shared_->queue->waiting_senders();
}

// A finished thread no longer reads the queue, so checking first answers at once instead of
// possibly waiting out reply_timeout_ for a message no thread will handle.
EngineResult<WriteReceipt> WriterActor::submit(WriteRequest request) {
  if (thread_finished())
    return base::err(EngineError::writer_rejected(std::string(writer::kExitedText)));
  TARNEL_TRY(writer::validate_write_request(request, provenance_mode_));
  PreparedWrite prepared = writer::prepare_write(std::move(request));
  // The lambda captures prepared by reference and moves it into the message; exchange calls it
  // once.
  return exchange<WriteReceipt>(
      *shared_, reply_timeout_, [&](writer::ReplySender<EngineResult<WriteReceipt>> reply) {
        return writer::WriteMessage{writer::WriteMsg{std::move(prepared), std::move(reply)}};
      });
}

EngineResult<LastAccessTouchReport> WriterActor::touch_last_accessed(
    LastAccessTouchRequest request) {
  if (thread_finished())
    return base::err(EngineError::writer_rejected(std::string(writer::kExitedText)));
  // The touch is checked on the caller's thread, so a refused touch is never queued.
  TARNEL_TRY(writer::validate_touch_request(request, provenance_mode_));
  return exchange<LastAccessTouchReport>(
      *shared_, reply_timeout_,
      [&](writer::ReplySender<EngineResult<LastAccessTouchReport>> reply) {
        return writer::WriteMessage{writer::TouchMsg{std::move(request), std::move(reply)}};
      });
}

EngineResult<std::vector<VectorWorkClaim>> WriterActor::claim_vector_projection(
    int64_t min_priority, uint64_t limit) {
  // Claims have no caller-side checks: min_priority and limit go to the writer thread as given.
  if (thread_finished())
    return base::err(EngineError::writer_rejected(std::string(writer::kExitedText)));
  return exchange<std::vector<VectorWorkClaim>>(
      *shared_, reply_timeout_,
      [&](writer::ReplySender<EngineResult<std::vector<VectorWorkClaim>>> reply) {
        return writer::WriteMessage{writer::ClaimMsg{min_priority, limit, std::move(reply)}};
      });
}

EngineStatus WriterActor::apply_vector_projection(VectorProjectionApplyRequest request) {
  if (thread_finished())
    return base::err(EngineError::writer_rejected(std::string(writer::kExitedText)));
  // The writer answers with writer::Unit; only its error, if any, is kept.
  auto r = exchange<writer::Unit>(
      *shared_, reply_timeout_, [&](writer::ReplySender<EngineResult<writer::Unit>> reply) {
        return writer::WriteMessage{writer::ApplyMsg{std::move(request), std::move(reply)}};
      });
  if (!r.ok()) return base::err(std::move(r).error());
  return {};
}

}  // namespace tarnel::engine

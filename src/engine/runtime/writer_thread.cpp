#include "engine/runtime/writer_thread.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/forced_unwind.h"
#include "base/log.h"
#include "engine/runtime/log_targets.h"
#include "engine/runtime/sqlite.h"
#include "engine/runtime/wal_owner.h"
#include "schema/bootstrap.h"

namespace tarnel::engine::writer {

namespace {

// How long after its start an idle writer first looks at the log's file.
constexpr std::chrono::milliseconds kFirstLookAfter{1000};

// Closes the queue and drops what is left in it when the thread leaves writer_loop by any path,
// so that waiting senders fail instead of blocking on a thread that will never read again.
struct QueueCloser {
  WriterQueue& queue;
  ~QueueCloser() { queue.close_and_drain(); }
};

uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// A message's transaction waits for the write turn and the write lock (administration work that
// holds either, a restart of the log holding the writes) for as long as its sender still waits
// for the answer, less the answer margin. A message whose sender has already given up tries them
// once.
template <typename T>
WriteLockWait lock_wait(base::TurnLock& turns, const ReplySender<T>& reply) {
  return {&turns, reply.lock_until()};
}

// The answer of a message whose transaction could not begin within that wait (SQLite's busy
// error): nothing of it was stored, and its sender is told so as every write that timed out
// before it could be stored is, never with SQLite's "database is locked". (Once begun, the
// transaction holds the write lock: a busy error can only come from the wait for it.)
template <typename R>
R timed_out_when_busy(R result) {
  if (result.ok()) return result;
  const base::SqliteError* sqlite = database_error_of(result.error());
  if (sqlite == nullptr || sqlite->primary_code() != SQLITE_BUSY) return result;
  return base::err(EngineError::writer_timed_out_not_stored(std::string(kNotStoredText)));
}

// Answers the message being handled. The events the writer logged while handling it go with the
// answer, and its sender passes them on, on its own thread, before it returns: a log sink may
// need a lock held by the sender's thread or by threads that compete with it (an interpreter's),
// and the writer must not wait for that while later senders wait for the writer. Events that no
// sender will pass on (it stopped waiting) are collected in `unclaimed`, for the writer itself.
// A success is answered only once the commit is known to be in a file that outlives the
// process: the database file may have lost its name, or its -wal been removed, while the commit
// was under way, and that commit then lives in a log that no later open finds until the engine
// has folded it into the file; a commit refused because of the loss is answered with the loss's
// error (kept_answer).
class Answerer {
 public:
  Answerer(log::Capture& capture, log::KeptEvents& unclaimed,
           const std::optional<LockedFile>& locked_file)
      : capture_(capture), unclaimed_(unclaimed), locked_file_(locked_file) {}

  template <typename T>
  void operator()(ReplySender<T>& reply, std::type_identity_t<T> value) {
    unclaimed_.append(reply.send(kept_answer(locked_file_, std::move(value)), capture_.take()));
  }

 private:
  log::Capture& capture_;
  log::KeptEvents& unclaimed_;
  const std::optional<LockedFile>& locked_file_;
};

// One write request: resolve, apply, count, log, reply. The fault guard turns an exception
// thrown while resolving or applying into a rejected request, so one bad request cannot take
// the writer (and with it every later write of the engine) down.
TARNEL_CATCHES_FORCED_UNWIND void handle_write(
    base::Db& db, const WriterWork& work, WriteMsg& msg, TelemetryCounters& telemetry,
    base::TurnLock& turns, const std::function<void(const PreparedWrite&)>& inside_guard,
    Answerer& answer) {
  const auto start = std::chrono::steady_clock::now();
  PreparedWrite& write = msg.write;
  std::optional<EngineResult<WriteReceipt>> outcome;
  try {
    if (inside_guard) inside_guard(write);
    EngineStatus resolved = work.resolve(db, write);
    if (resolved.ok()) {
      outcome.emplace(timed_out_when_busy(work.apply(db, write, lock_wait(turns, msg.reply))));
    } else {
      outcome.emplace(base::err(std::move(resolved).error()));
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended (pthread_exit): only the unwind may go on
  } catch (...) {
    log::error(log_target::kWriter, "writer thread: panic during resolve_and_apply",
               {{"label", write.label}});
    telemetry.add_errors();
    (void)db.exec("ROLLBACK");
    answer(msg.reply, base::err(EngineError::writer_rejected(std::string(kPanicText))));
    return;
  }

  if (outcome->ok()) {
    const uint64_t rows = write.nodes.size() + write.edges.size() + write.chunks.size();
    telemetry.add_writes();
    telemetry.add_write_rows(rows);
    log::info(log_target::kWriter, "write committed",
              {{"label", write.label},
               {"nodes", static_cast<unsigned long long>(write.nodes.size())},
               {"edges", static_cast<unsigned long long>(write.edges.size())},
               {"chunks", static_cast<unsigned long long>(write.chunks.size())},
               {"duration_ms", static_cast<unsigned long long>(whole_ms_since(start))}});
  } else {
    log::error(log_target::kWriter, "write failed",
               {{"label", write.label}, {"error", outcome->error().message()}});
    telemetry.add_errors();
  }
  answer(msg.reply, std::move(*outcome));
}

void handle_touch(base::Db& db, const WriterWork& work, TouchMsg& msg, TelemetryCounters& telemetry,
                  base::TurnLock& turns, Answerer& answer) {
  auto result = timed_out_when_busy(work.touch(db, msg.request, lock_wait(turns, msg.reply)));
  if (result.ok()) {
    telemetry.add_writes();
  } else {
    telemetry.add_errors();
  }
  answer(msg.reply, std::move(result));
}

void handle_claim(base::Db& db, const WriterWork& work, ClaimMsg& msg, base::TurnLock& turns,
                  Answerer& answer) {
  answer(msg.reply, timed_out_when_busy(work.claim_vector_work(db, msg.min_priority, msg.limit,
                                                               lock_wait(turns, msg.reply))));
}

void handle_apply(base::Db& db, const WriterWork& work, ApplyMsg& msg, base::TurnLock& turns,
                  Answerer& answer) {
  EngineStatus status =
      timed_out_when_busy(work.apply_vector_work(db, msg.request, lock_wait(turns, msg.reply)));
  if (status.ok()) {
    answer(msg.reply, Unit{});
  } else {
    answer(msg.reply, base::err(std::move(status).error()));
  }
}

// Handles one message, keeping what the writer logs meanwhile for its sender (Answerer). False
// when the message was refused because the database's name no longer leads to its file.
bool handle_message(base::Db& db, const WriterThreadArgs& args, WriteMessage& msg,
                    TelemetryCounters& telemetry, base::TurnLock& turns) {
  log::KeptEvents unclaimed;
  std::optional<EngineError> unnamed;
  {
    log::Capture capture;
    Answerer answer(capture, unclaimed, args.locked_file);
    // A few lstat calls per message: a write into a file that its name no longer shows (or that
    // is gone), or into a log that is no longer under its name, could not be read back once the
    // engine closes.
    if (args.locked_file) {
      if (auto named = check_still_named(*args.locked_file); !named.ok()) {
        unnamed.emplace(std::move(named).error());
      }
    }
    if (unnamed) {
      telemetry.add_errors();
      std::visit([&](auto& m) { answer(m.reply, base::err(*unnamed)); }, msg);
    } else if (auto* write = std::get_if<WriteMsg>(&msg)) {
      handle_write(db, args.work, *write, telemetry, turns, args.inside_write_guard, answer);
    } else if (auto* touch = std::get_if<TouchMsg>(&msg)) {
      handle_touch(db, args.work, *touch, telemetry, turns, answer);
    } else if (auto* claim = std::get_if<ClaimMsg>(&msg)) {
      handle_claim(db, args.work, *claim, turns, answer);
    } else if (auto* apply = std::get_if<ApplyMsg>(&msg)) {
      handle_apply(db, args.work, *apply, turns, answer);
    }
    unclaimed.append(capture.take());  // logged after the answer
  }
  log::replay(std::move(unclaimed));
  return !unnamed;
}

// Takes the message up to handle it, or passes over it when its sender has stopped waiting (a
// message queued through a hold of the writes, or behind a long one): that sender was told that
// nothing of it is stored, so nothing may be.
bool take_up(WriteMessage& msg) {
  if (std::visit([](auto& m) { return m.reply.take_up(); }, msg)) return true;
  std::vector<log::Field> fields;
  if (const auto* write = std::get_if<WriteMsg>(&msg))
    fields.emplace_back("label", write->write.label);
  log::info(log_target::kWriter, "message passed over: its sender stopped waiting",
            std::move(fields));
  return false;
}

}  // namespace

void reject_all(WriterQueue& queue, const std::string& text) {
  while (auto msg = queue.pop()) {
    std::visit([&](auto& m) { (void)m.reply.send(base::err(EngineError::writer_rejected(text))); },
               *msg);
  }
}

void writer_loop(WriterThreadArgs args) {
  WriterQueue& queue = *args.queue;
  QueueCloser closer{queue};
  log::info(log_target::kWriter, "writer thread started");

  auto opened = args.connection ? EngineResult<base::Db>(std::move(*args.connection))
                                : open_engine_connection(args.path, args.locked_file, false);
  if (!opened.ok()) {
    std::string text = std::move(opened).error().message();
    log::error(log_target::kWriter, "writer thread: database connection failed", {{"error", text}});
    reject_all(queue, text);
    return;
  }
  base::Db db = std::move(opened).value();

  // The open has bootstrapped the file on its own connection: a second full bootstrap here would
  // look at every kind's full-text table again while the engine already serves calls.
  auto report = args.schema->start_writer_connection(db);
  if (!report.ok()) {
    std::string text = report.error().message();
    log::error(log_target::kWriter, "writer thread: schema bootstrap failed", {{"error", text}});
    reject_all(queue, text);
    return;
  }

  TelemetryCounters& telemetry = *args.telemetry;
  base::TurnLock& turns = *args.turns;
  // A restart that holds the writes lets go once the queue is closed: the engine is closing.
  WalCheckpointer checkpointer(
      db, &turns, args.wal_checkpoint, [&queue] { return queue.closed(); }, args.hold.get());
  // The first look at the log's file comes a second after the start even if no write comes, so
  // that a log another process left long is cut short by a restart.
  std::optional<Clock::time_point> first_look_at = Clock::now() + kFirstLookAfter;
  while (true) {
    std::optional<WriteMessage> msg;
    // The writer sleeps until a message comes, or until the due time of a deferred checkpoint or
    // of its first look. While it is idle, the custody watcher looks after the names, and settles
    // the record of the -wal's file after a checkpoint that another connection (or another
    // library) made; the writer settles it after each message.
    std::optional<Clock::duration> wait = checkpointer.retry_in();
    if (first_look_at) {
      const Clock::duration left = std::max(Clock::duration::zero(), *first_look_at - Clock::now());
      wait = std::min(wait.value_or(left), left);
    }
    if (wait) {
      if (queue.pop_for(*wait, msg) == base::QueueStatus::TimedOut) {
        first_look_at.reset();
        if (!args.locked_file || check_still_named(*args.locked_file).ok())
          checkpointer.run_if_due();
        settle_wal_owner(args.locked_file);
        continue;
      }
    } else {
      msg = queue.pop();
    }
    if (!msg) break;
    if (!take_up(*msg)) continue;
    if (args.before_message) args.before_message();
    if (!handle_message(db, args, *msg, telemetry, turns)) continue;
    msg.reset();  // the reply has been sent: release the message before the checkpoint
    first_look_at.reset();
    checkpointer.run_if_due();
    // After any checkpoint, this one or another connection's: the record of the -wal's file
    // tells the file as it now is.
    settle_wal_owner(args.locked_file);
  }
  log::info(log_target::kWriter, "writer thread shutting down");
}

}  // namespace tarnel::engine::writer

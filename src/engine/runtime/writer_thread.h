// Inside the writer actor: the queue's messages, their single-use reply channels, and the body of
// the writer thread. Only the actor (writer_actor.cpp) and tests of the writer include this.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/background_thread.h"
#include "base/bounded_queue.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/turn_lock.h"
#include "engine/api/write_request.h"
#include "engine/runtime/error.h"
#include "engine/runtime/telemetry.h"
#include "engine/runtime/wal_checkpoint.h"
#include "engine/runtime/writer_actor.h"
#include "schema/bootstrap.h"

namespace tarnel::engine::writer {

// Texts of the errors a sender can get from the exchange itself.
inline constexpr std::string_view kExitedText = "writer thread has exited";
inline constexpr std::string_view kClosedQueueText = "sending on a closed channel";
inline constexpr std::string_view kClosedReplyText = "channel is empty and sending half is closed";
inline constexpr std::string_view kReplyTimeoutText =
    "write timed out waiting for writer thread reply \xE2\x80\x94 the write may still commit";
// The time-out of a message that the writer had not taken up when its sender stopped waiting: the
// writer passes over it, so nothing of it is stored.
inline constexpr std::string_view kNotStoredText =
    "write timed out waiting for writer thread reply \xE2\x80\x94 the write was not stored and "
    "may be sent again";
inline constexpr std::string_view kPanicText = "writer thread panic during resolve_and_apply";

// The reply of a message that answers nothing but success or an error.
struct Unit {};

// ---- Single-use reply channel ----------------------------------------------------------------

using Clock = std::chrono::steady_clock;

template <typename T>
struct ReplyState {
  base::Mutex mu;
  base::CondVar cv;
  std::optional<T> value TARNEL_GUARDED_BY(mu);
  // What the writer thread logged while it handled the message, for the receiver to replay.
  log::KeptEvents events TARNEL_GUARDED_BY(mu);
  bool sender_gone TARNEL_GUARDED_BY(mu) = false;
  // The receiver stopped waiting: nobody will replay events sent from now on.
  bool receiver_gone TARNEL_GUARDED_BY(mu) = false;
  // The writer thread took the message up (take_up): it is handled, and a write may commit.
  // Decided with receiver_gone under the one lock, so that a receiver that stops waiting knows
  // whether its message can still be stored.
  bool taken_up TARNEL_GUARDED_BY(mu) = false;
  // Until when the writer thread may wait for the write lock on this message's behalf.
  Clock::time_point lock_until TARNEL_GUARDED_BY(mu);

  void start_waiting(std::chrono::milliseconds reply_timeout) TARNEL_REQUIRES(mu) {
    lock_until = Clock::now() + reply_timeout - answer_margin(reply_timeout);
  }
};

// TimedOut: the writer had taken the message up (it may still be stored); Abandoned: it had not,
// and now never will.
enum class ReplyWait { Ready, TimedOut, Abandoned, Closed };

// The writer thread's end. Dropping it without sending closes the channel, so the waiting caller
// learns at once that no answer will come. Sending after the caller gave up is harmless.
template <typename T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyState<T>> s) : s_(std::move(s)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // Answers with `value` and the events logged while handling the message, which the receiver
  // replays. Returns the events when the receiver has stopped waiting: they are the caller's to
  // pass on.
  [[nodiscard]] log::KeptEvents send(T value, log::KeptEvents events = {}) {
    return finish(std::move(value), std::move(events));
  }

  // The writer thread takes the message up to handle it: true unless its receiver has already
  // stopped waiting, in which case the writer passes over it (nothing of it may be stored, since
  // its sender was told so).
  bool take_up() {
    if (!s_) return false;
    base::MutexLock lock(s_->mu);
    if (s_->receiver_gone) return false;
    s_->taken_up = true;
    return true;
  }

  // Until when the sender still waits for the answer, less the answer margin; long past once
  // the answer has been sent.
  Clock::time_point lock_until() const {
    if (!s_) return {};
    base::MutexLock lock(s_->mu);
    return s_->lock_until;
  }

 private:
  void close() { (void)finish(std::nullopt, {}); }

  // Stores the reply, if any, and its events (unless the receiver is gone) and marks the sender
  // gone in one step, then wakes the receiver. Returns the events the receiver will not replay.
  log::KeptEvents finish(std::optional<T> value, log::KeptEvents events) {
    if (!s_) return events;
    {
      base::MutexLock lock(s_->mu);
      if (value) s_->value.emplace(std::move(*value));
      if (!s_->receiver_gone) s_->events.append(std::move(events));
      s_->sender_gone = true;
    }
    s_->cv.notify_all();
    s_.reset();
    return events;
  }
  std::shared_ptr<ReplyState<T>> s_;
};

template <typename T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyState<T>> s) : s_(std::move(s)) {}

  // Waits at most `timeout` for the reply (monotonic clock). After a time-out the receiver is
  // gone: a later answer's events stay with the writer thread, and a message not yet taken up
  // never will be (Abandoned).
  ReplyWait wait_for(std::chrono::milliseconds timeout) {
    base::MutexLock lock(s_->mu);
    const auto deadline = Clock::now() + timeout;
    s_->start_waiting(timeout);
    while (!s_->value.has_value() && !s_->sender_gone) {
      if (!s_->cv.wait_until(lock, deadline) && !s_->value.has_value() && !s_->sender_gone) {
        s_->receiver_gone = true;
        return s_->taken_up ? ReplyWait::TimedOut : ReplyWait::Abandoned;
      }
    }
    return s_->value ? ReplyWait::Ready : ReplyWait::Closed;
  }

  // The reply and the events logged while it was made, which the caller replays.
  // REQUIRES: wait_for returned Ready.
  std::pair<T, log::KeptEvents> take() && {
    base::MutexLock lock(s_->mu);
    return {std::move(*s_->value), std::exchange(s_->events, log::KeptEvents{})};
  }

 private:
  std::shared_ptr<ReplyState<T>> s_;
};

// `reply_timeout` is the receiver's coming wait: the writer thread may take the message before
// the receiver starts waiting (the sender is still returning from the queue).
template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel(
    std::chrono::milliseconds reply_timeout) {
  auto s = std::make_shared<ReplyState<T>>();
  {
    base::MutexLock lock(s->mu);
    s->start_waiting(reply_timeout);
  }
  return {ReplySender<T>(s), ReplyReceiver<T>(s)};
}

// ---- Messages --------------------------------------------------------------------------------

struct WriteMsg {
  PreparedWrite write;
  ReplySender<EngineResult<WriteReceipt>> reply;
};
struct TouchMsg {
  LastAccessTouchRequest request;
  ReplySender<EngineResult<LastAccessTouchReport>> reply;
};
struct ClaimMsg {
  int64_t min_priority = 0;
  uint64_t limit = 0;
  ReplySender<EngineResult<std::vector<VectorWorkClaim>>> reply;
};
struct ApplyMsg {
  VectorProjectionApplyRequest request;
  ReplySender<EngineResult<Unit>> reply;
};

using WriteMessage = std::variant<WriteMsg, TouchMsg, ClaimMsg, ApplyMsg>;
using WriterQueue = base::BoundedQueue<WriteMessage>;

// What the handle and the thread share.
struct WriterShared {
  explicit WriterShared(size_t capacity)
      : queue(std::make_shared<WriterQueue>(capacity)),
        outcome(std::make_shared<base::ThreadOutcome>()),
        turns(std::make_shared<base::TurnLock>()),
        hold(std::make_shared<WriteHold>()) {}
  std::shared_ptr<WriterQueue> queue;
  std::shared_ptr<base::ThreadOutcome> outcome;
  // The engine's write turns (write_turn.h), taken by the writer thread for each
  // transaction and by administration work that commits in steps.
  std::shared_ptr<base::TurnLock> turns;
  // Marked by the writer thread while a restart of the WAL holds the writes.
  std::shared_ptr<WriteHold> hold;
  std::thread thread;
};

// ---- The thread body -------------------------------------------------------------------------

struct WriterThreadArgs {
  std::string path;
  schema::SharedSchemaManager schema;
  SharedTelemetry telemetry;
  std::shared_ptr<WriterQueue> queue;
  std::shared_ptr<base::TurnLock> turns;
  WriterWork work;
  std::function<void()> before_message;
  std::function<void(const PreparedWrite&)> inside_write_guard;
  WalCheckpointOptions wal_checkpoint;
  std::optional<LockedFile> locked_file;
  std::shared_ptr<base::Db> connection;  // opened by the caller; null: the thread opens one
  std::shared_ptr<WriteHold> hold;
};

// The writer thread: opens (unless given) and bootstraps its connection (on failure: logs, then
// reject_all), then handles messages until the queue is closed and empty, restarting the WAL
// between two messages once it has grown past its threshold (also while idle, when an attempt
// was deferred).
// With a locked file, each message is refused once check_still_named fails, and its answer is
// given as kept_answer allows.
// On any exit the queue is closed and what is left in it dropped, so no sender waits for a
// thread that is gone.
void writer_loop(WriterThreadArgs args);

// Answers every message with WriterRejected(text) until the queue is closed and empty.
void reject_all(WriterQueue& queue, const std::string& text);

}  // namespace tarnel::engine::writer

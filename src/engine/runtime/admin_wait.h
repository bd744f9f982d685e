// How an administration call waits for the engine's write lock. Its connections write outside
// the writer thread, so SQLite alone keeps them apart from the writer; while the writer's restart
// of the WAL holds the writes (wal_checkpoint.h), it holds SQLite's write lock until the reads in
// flight have ended, which may take longer than the connections' 5-second busy timeout. A write
// waits for that hold for as long as its caller waits for the answer; an administration call waits
// for it within the same bound (the writer's reply bound, less its answer margin, from the call's
// start). A call that meets no hold waits for the lock as every connection does (5 s). A call
// whose wait reaches its bound inside a hold fails at once with a time-out that says why, never
// with SQLite's "database is locked": what it was about to write is not stored.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/db.h"
#include "base/turn_lock.h"
#include "engine/runtime/error.h"
#include "engine/runtime/wal_checkpoint.h"

namespace tarnel::engine {

// The text of an administration call's time-out in a hold (kind WriterTimedOut, not stored).
inline constexpr std::string_view kAdminHeldText =
    "administration call timed out waiting for writes to be allowed: the log's restart holds "
    "writes until the reads in flight end; what the call was about to write was not stored, run "
    "it again";

// One administration call running on this thread (AdminContext::run), from construction to
// destruction; calls may nest (the inner one's bound holds while it runs).
class AdminCallBound {
 public:
  using Clock = std::chrono::steady_clock;

  // `hold`: the engine's hold of the writes (none: no hold is waited for); `deadline`: the end of
  // the call's bound.
  AdminCallBound(const WriteHold* hold, Clock::time_point deadline);
  ~AdminCallBound();
  AdminCallBound(const AdminCallBound&) = delete;
  AdminCallBound& operator=(const AdminCallBound&) = delete;

  // The call running on this thread, if any.
  static AdminCallBound* current();

  const WriteHold* hold() const { return hold_; }
  Clock::time_point deadline() const { return deadline_; }
  // A wait of the call reached the bound inside a hold (or just after one it met).
  void note_gave_up_in_hold() { gave_up_in_hold_ = true; }
  bool gave_up_in_hold() const { return gave_up_in_hold_; }

  // The call's answer: a busy failure after a wait that gave up in a hold is the time-out
  // kAdminHeldText; anything else is returned as it is.
  EngineError answer(EngineError error) const;
  template <typename R>
  R answer(R result) const {
    if (result.ok() || !gave_up_in_hold_) return result;
    return base::err(answer(std::move(result).error()));
  }

 private:
  const WriteHold* hold_;
  Clock::time_point deadline_;
  bool gave_up_in_hold_ = false;
  AdminCallBound* outer_;
};

// The deadline of an administration call starting now, whose engine's writes wait `reply_timeout`
// for their answer.
AdminCallBound::Clock::time_point admin_call_deadline(std::chrono::milliseconds reply_timeout);

// Makes the busy handler of an administration connection `db` one that waits through `hold`: a
// lock taken by another connection is waited for 5 s, as the connections' busy timeout does,
// unless the wait meets a hold of the writes within an administration call; it then goes on until
// the hold has ended and the lock is free, up to the call's bound (or those 5 s, when the call's
// bound ends sooner). While a hold is on, an administration call takes no write lock even where
// SQLite's is free for a moment (between the slices of the restart's wait): its connections find
// it busy and wait as above (the process's write-lock gate, base/database_writes.h, set once as
// this library is loaded). `hold` must outlive `db`.
void wait_through_holds(base::Db& db, const WriteHold& hold);

// The write turn for an administration step, taken by `until` (nullopt past it), or, when the
// wait met a hold of the writes within an administration call, by the call's bound.
std::optional<base::TurnLock::Turn> take_admin_turn(base::TurnLock& turns,
                                                    base::TurnLock::Clock::time_point until);

}  // namespace tarnel::engine

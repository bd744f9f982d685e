#include "engine/runtime/admin_wait.h"

#include <sqlite3.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "base/database_writes.h"
#include "engine/runtime/sqlite.h"
#include "engine/runtime/writer_actor.h"

namespace tarnel::engine {

namespace {

using Clock = AdminCallBound::Clock;

thread_local AdminCallBound* t_current_call = nullptr;

// The wait SQLite's busy handler is in on this thread (one at a time: the handler runs inside the
// statement that waits).
struct BusyWait {
  Clock::time_point start;
  uint64_t holds_begun = 0;
  bool met_hold = false;
};
thread_local BusyWait t_busy_wait;

// Whether a wait that began when `holds_begun` holds had begun has met a hold.
bool met_hold(const WriteHold& hold, uint64_t holds_begun) {
  return hold.held() || hold.holds_begun() != holds_begun;
}

// Called by SQLite on the waiting thread, inside the statement: it only sleeps, or waits on the
// hold's own lock, which its holder never keeps while waiting for anything.
int busy_through_holds(void* arg, int count) {
  const auto& hold = *static_cast<const WriteHold*>(arg);
  AdminCallBound* call = AdminCallBound::current();
  BusyWait& wait = t_busy_wait;
  const auto now = Clock::now();
  if (count == 0) wait = BusyWait{now, hold.holds_begun(), false};
  if (call != nullptr && !wait.met_hold) wait.met_hold = met_hold(hold, wait.holds_begun);
  // A hold never shortens the usual wait: a call far into its bound still waits 5 s for a lock.
  const auto usual = wait.start + std::chrono::milliseconds(kBusyTimeoutMs);
  const auto deadline = wait.met_hold ? std::max(call->deadline(), usual) : usual;
  if (now >= deadline) {
    if (wait.met_hold) call->note_gave_up_in_hold();
    return 0;
  }
  if (wait.met_hold && hold.held()) {
    (void)hold.wait_until_allowed(deadline);
  } else {
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(1), deadline - now));
  }
  return 1;
}

// Whether this thread may take SQLite's WAL write lock now: not inside an administration call
// while its engine's writes are held. The restart holds that lock while it waits, but gives it
// up for a moment between the slices of its wait; a call's write that asked just then would
// otherwise commit inside the hold.
bool write_lock_allowed() {
  const AdminCallBound* call = AdminCallBound::current();
  return call == nullptr || call->hold() == nullptr || !call->hold()->held();
}

// The process's gate from the library's load on, before any call can begin: it refuses nothing
// outside an administration call that meets a hold.
[[maybe_unused]] const bool g_write_lock_gate_set =
    (base::set_wal_write_lock_gate(&write_lock_allowed), true);

}  // namespace

AdminCallBound::AdminCallBound(const WriteHold* hold, Clock::time_point deadline)
    : hold_(hold), deadline_(deadline), outer_(t_current_call) {
  t_current_call = this;
}

AdminCallBound::~AdminCallBound() {
  t_current_call = outer_;
}

AdminCallBound* AdminCallBound::current() {
  return t_current_call;
}

EngineError AdminCallBound::answer(EngineError error) const {
  const base::SqliteError* sqlite = database_error_of(error);
  if (!gave_up_in_hold_ || sqlite == nullptr || sqlite->primary_code() != SQLITE_BUSY) return error;
  return EngineError::writer_timed_out_not_stored(std::string(kAdminHeldText));
}

Clock::time_point admin_call_deadline(std::chrono::milliseconds reply_timeout) {
  return Clock::now() + reply_timeout - answer_margin(reply_timeout);
}

void wait_through_holds(base::Db& db, const WriteHold& hold) {
  sqlite3_busy_handler(db.raw(), &busy_through_holds,
                       const_cast<void*>(static_cast<const void*>(&hold)));
}

std::optional<base::TurnLock::Turn> take_admin_turn(base::TurnLock& turns,
                                                    base::TurnLock::Clock::time_point until) {
  AdminCallBound* call = AdminCallBound::current();
  if (call == nullptr || call->hold() == nullptr) return turns.take_until(until);
  const WriteHold& hold = *call->hold();
  const uint64_t holds_begun = hold.holds_begun();
  std::optional<base::TurnLock::Turn> turn = turns.take_until(until);
  if (turn || !met_hold(hold, holds_begun)) return turn;
  // The hold keeps the turn: wait for it in line again (behind a hold, the line holds only
  // other administration steps), up to the call's bound.
  std::optional<base::TurnLock::Turn> later = turns.take_until(call->deadline());
  if (!later) call->note_gave_up_in_hold();
  return later;
}

}  // namespace tarnel::engine

/*
 * Takes the engine's turn, then begins the SQLite transaction inside it, and joins both in one
 * TurnTransaction; administration steps use take_admin_turn and a plain begin, other writes use
 * take_until and an immediate begin with the same deadline.
 */
#include "engine/runtime/write_turn.h"

#include <utility>

#include "engine/runtime/admin_wait.h"
#include "engine/runtime/sqlite.h"

namespace tarnel::engine {

WriteLockWait admin_step_wait(base::TurnLock* turns) {
  return {turns, std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs),
          true};
}

base::SqlResult<TurnTransaction> TurnTransaction::begin(base::Db& db, const WriteLockWait& wait) {
  // With no turn lock, no turn is waited for, and the nullopt turn is not a failure.
  std::optional<base::TurnLock::Turn> turn = !wait.turns ? std::nullopt
                                             : wait.administration
                                                 ? take_admin_turn(*wait.turns, wait.until)
                                                 : wait.turns->take_until(wait.until);
  if (wait.turns && !turn) {
    return base::err(base::SqliteError{SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY)});
  }
  // An administration connection's own busy handler waits for the lock (wait_through_holds).
  auto tx = wait.administration
                ? base::Transaction::begin(db)
                : base::Transaction::begin_immediate_until(db, wait.until, kBusyTimeoutMs);
  // The turn taken above is released as this returns.
  if (!tx.ok()) return base::err(std::move(tx).error());
  return TurnTransaction(std::move(turn), std::move(tx).value());
}

}  // namespace tarnel::engine

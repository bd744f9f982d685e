#include "engine/runtime/write_turn.h"

#include <utility>

#include "engine/runtime/sqlite.h"

namespace tarnel::engine {

WriteLockWait admin_step_wait(base::TurnLock* turns) {
  return {turns, std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs)};
}

base::SqlResult<TurnTransaction> TurnTransaction::begin(base::Db& db, const WriteLockWait& wait) {
  std::optional<base::TurnLock::Turn> turn =
      wait.turns ? wait.turns->take_until(wait.until) : std::nullopt;
  if (wait.turns && !turn) {
    return base::err(base::SqliteError{SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY)});
  }
  auto tx = base::Transaction::begin_immediate_until(db, wait.until, kBusyTimeoutMs);
  if (!tx.ok()) return base::err(std::move(tx).error());
  return TurnTransaction(std::move(turn), std::move(tx).value());
}

}  // namespace tarnel::engine

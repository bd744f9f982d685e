// Write transactions that take the engine's turn first. The writer thread and administration
// work that commits in steps share one base::TurnLock (owned by the writer actor): each takes its
// turn before "BEGIN IMMEDIATE" and gives it back after the commit, so a write waiting for long
// administration work gets in between two of its steps instead of polling against them.
// Connections that take no turn (other administration calls, the rebuild thread) still meet
// these through SQLite's own lock.
#pragma once

#include <chrono>
#include <optional>

#include "base/db.h"
#include "base/turn_lock.h"

namespace tarnel::engine {

// How long one transaction may wait, for its turn and then for SQLite's write lock together.
struct WriteLockWait {
  base::TurnLock* turns = nullptr;  // none: only SQLite's lock is waited for
  // Default: long past, so the turn and the lock are each tried once.
  std::chrono::steady_clock::time_point until{};
  // An administration step, on an administration connection: the turn and the lock are waited
  // for through a hold of the writes, within the call's bound (admin_wait.h).
  bool administration = false;
};

// The wait of an administration step: the connections' usual busy timeout from now, or through a
// hold of the writes within the call's bound.
WriteLockWait admin_step_wait(base::TurnLock* turns);

// An immediate transaction begun in its turn. Rolled back on destruction unless committed; the
// turn is given back after the transaction has ended either way.
class TurnTransaction {
 public:
  // Fails with SQLite's busy error ("database is locked") when the turn or the lock does not come
  // by `wait.until`, with nothing begun.
  static base::SqlResult<TurnTransaction> begin(base::Db& db, const WriteLockWait& wait);

  TurnTransaction(TurnTransaction&&) noexcept = default;
  TurnTransaction& operator=(TurnTransaction&&) = delete;
  TurnTransaction(const TurnTransaction&) = delete;
  TurnTransaction& operator=(const TurnTransaction&) = delete;
  ~TurnTransaction() = default;

  base::SqlStatus commit() { return tx_.commit(); }
  void rollback() { tx_.rollback(); }

 private:
  TurnTransaction(std::optional<base::TurnLock::Turn> turn, base::Transaction tx)
      : turn_(std::move(turn)), tx_(std::move(tx)) {}

  // Declared first, so destroyed after the transaction.
  std::optional<base::TurnLock::Turn> turn_;
  base::Transaction tx_;
};

}  // namespace tarnel::engine

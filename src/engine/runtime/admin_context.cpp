#include "engine/runtime/admin_context.h"

#include <atomic>

#include "engine/runtime/sqlite.h"

namespace tarnel::engine {

namespace {

std::atomic<AdminConnectionHook> g_connection_hook{nullptr};

void connection_handed_over(base::Db& db) {
  if (AdminConnectionHook hook = g_connection_hook.load()) hook(db);
}

}  // namespace

AdminConnectionHook replace_admin_connection_hook_for_testing(AdminConnectionHook hook) {
  return g_connection_hook.exchange(hook);
}

EngineResult<base::Db> AdminContext::connect() const {
  TARNEL_ASSIGN_OR_RETURN(db, open_connection());
  TARNEL_TRY(set_up_connection(db));
  connection_handed_over(db);
  return db;
}

EngineResult<base::Db> AdminContext::open_connection() const {
  return file_failures_as_io(open_engine_connection(database_path, locked_file, true),
                             database_path);
}

EngineStatus AdminContext::set_up_connection(base::Db& db) const {
  auto ready = schema->initialize_writer_connection(db);
  if (!ready.ok())
    return base::err(
        file_failure_as_io(EngineError::schema(std::move(ready).error()), database_path));
  // After the pragmas, whose busy_timeout would replace it.
  if (writer) wait_through_holds(db, writer->write_hold());
  return {};
}

AdminCallBound::Clock::time_point AdminContext::call_deadline() const {
  return admin_call_deadline(writer ? writer->reply_timeout() : kWriterReplyTimeout);
}

EngineResult<LentAdminConnection> AdminContext::lend() const {
  if (idle_connection) {
    if (std::optional<base::Db> idle = idle_connection->take()) {
      // The same check a new connection gets: a call must not reach a file that its name no
      // longer shows. A refused connection is closed, not kept.
      if (locked_file) TARNEL_TRY(check_still_named(*locked_file));
      // The kept connection need not have come from connect(): the open keeps its own set-up
      // connection for the first call about kinds. A call may write on what it is lent, so each
      // one lent waits through a hold as a new connection does.
      if (writer) wait_through_holds(*idle, writer->write_hold());
      connection_handed_over(*idle);
      return LentAdminConnection(std::move(*idle), idle_connection);
    }
  }
  TARNEL_ASSIGN_OR_RETURN(db, connect());
  return LentAdminConnection(std::move(db), idle_connection);
}

std::optional<base::Db> IdleAdminConnection::take() {
  base::MutexLock lock(mu_);
  std::optional<base::Db> out = std::move(idle_);
  idle_.reset();
  return out;
}

void IdleAdminConnection::give_back(base::Db db) {
  // A statement under way holds a read transaction. (The connection's statements are not looked
  // at one by one: each full-text table it has opened keeps several of its own.)
  if (!db.autocommit() || sqlite3_txn_state(db.raw(), nullptr) != SQLITE_TXN_NONE) return;
  base::MutexLock lock(mu_);
  if (closed_ || idle_) return;
  idle_ = std::move(db);
}

void IdleAdminConnection::close() {
  std::optional<base::Db> dropped;
  base::MutexLock lock(mu_);
  closed_ = true;
  dropped = std::move(idle_);
  idle_.reset();
}

}  // namespace tarnel::engine

// What an administration call needs of an open database: where it is, its schema manager, the
// engine's writer when an engine built the context, and the one connection that calls leave open
// for the next. Every subsystem's administration functions take one of these instead of a
// service object, so that none of them depends on the others to be reached.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/db.h"
#include "base/mutex.h"
#include "engine/runtime/admin_wait.h"
#include "engine/runtime/error.h"
#include "engine/runtime/locked_file.h"
#include "engine/runtime/writer_actor.h"
#include "schema/bootstrap.h"

namespace tarnel::engine {

// The connection that administration calls leave open for the next one. A new connection reads
// the whole schema, which grows with every kind's full-text tables (and reading it costs more
// than in proportion), while an open one reads only the schema changes it made itself. At most
// one is kept. close() drops it and keeps none from then on: the engine calls it as it closes,
// so that no connection of its outlives it.
class IdleAdminConnection {
 public:
  std::optional<base::Db> take() TARNEL_EXCLUDES(mu_);
  // Keeps `db` when none is kept and close() has not been called, and `db` holds no transaction
  // (nor, therefore, a read under way), which would hold the WAL while idle; otherwise closes it.
  void give_back(base::Db db) TARNEL_EXCLUDES(mu_);
  void close() TARNEL_EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  std::optional<base::Db> idle_ TARNEL_GUARDED_BY(mu_);
  bool closed_ TARNEL_GUARDED_BY(mu_) = false;
};

// A connection lent to one administration call by AdminContext::lend; dropped, it is given back.
class LentAdminConnection {
 public:
  LentAdminConnection(base::Db db, std::shared_ptr<IdleAdminConnection> home)
      : db_(std::move(db)), home_(std::move(home)) {}
  LentAdminConnection(LentAdminConnection&&) noexcept = default;
  LentAdminConnection& operator=(LentAdminConnection&&) = delete;
  ~LentAdminConnection() {
    if (home_ && db_.valid()) home_->give_back(std::move(db_));
  }
  base::Db& db() { return db_; }

 private:
  base::Db db_;
  std::shared_ptr<IdleAdminConnection> home_;
};

struct AdminContext {
  std::string database_path;
  schema::SharedSchemaManager schema;
  SharedWriter writer;  // null only in a context an engine did not build
  // The file the engine locked, which every connection must reach; none in a context an engine
  // did not build.
  std::optional<LockedFile> locked_file;
  // Null in a context an engine did not build: lend() then connects anew every time.
  std::shared_ptr<IdleAdminConnection> idle_connection;

  // A new read-write connection with the vector module loaded and the writer's pragmas set (the
  // engine's open has brought the schema up to date). Fails with Sqlite or Schema (Io when SQLite
  // cannot reach the files), or as open_locked_connection when the name no longer leads to the
  // locked file.
  EngineResult<base::Db> connect() const;
  // connect() in its two steps, for a call that must go on with a connection whose set-up met a
  // damaged file: the new connection (failing as connect() does when it cannot be opened), then
  // its set-up (the writer's pragmas and the schema version check, which read the schema and a
  // table of the engine's; failing as connect() does).
  EngineResult<base::Db> open_connection() const;
  EngineStatus set_up_connection(base::Db& db) const;
  // The idle connection when there is one (once the name is checked to lead to the locked file
  // still), else a new one as from connect(); either way its writes wait through a hold of the
  // writes as connect()'s do (wait_through_holds). For the calls about kinds, whose cost would
  // otherwise grow with the number of kinds.
  EngineResult<LentAdminConnection> lend() const;

  // Runs one administration call, `call(*this)`, on the calling thread, where its connections
  // commit, and gives its answer as it may go to the caller. A failure to reach the database's
  // files is the file error it is (file_failure_as_io). The call's writes wait for a hold of the
  // writes within the call's bound (admin_wait.h); one that reached the bound inside a hold is
  // answered with the time-out that says so. A call that tried to commit is
  // answered as kept_answer allows: once the engine has lost its file's name, or its -wal or
  // -shm, a success only once the WAL, with what the call committed, is in the file the engine
  // has, and a failure as the loss, saying that writes are refused. A call that committed
  // nothing (a description, a check, a call that failed before its commit) is answered as it
  // came: it waits for no fold, and a loss it met is told as what was found. (Work a call hands
  // to the writer is answered by the writer, as kept_answer allows.)
  template <typename Call>
  std::invoke_result_t<Call, const AdminContext&> run(Call&& call) const {
    AdminCallBound bound(writer ? &writer->write_hold() : nullptr, call_deadline());
    const uint64_t before = commits_tried_on_this_thread();
    auto result = bound.answer(file_failures_as_io(std::forward<Call>(call)(*this), database_path));
    if (commits_tried_on_this_thread() == before) return result;
    return kept_answer(locked_file, std::move(result));
  }

 private:
  // The end of the bound of a call starting now: the writer's reply bound less its margin.
  AdminCallBound::Clock::time_point call_deadline() const;
};

// For tests: called on the calling thread with each connection handed to an administration call
// (connect, lend), once it is set up. Returns the hook it replaces.
using AdminConnectionHook = void (*)(base::Db& db);
AdminConnectionHook replace_admin_connection_hook_for_testing(AdminConnectionHook hook);

}  // namespace tarnel::engine

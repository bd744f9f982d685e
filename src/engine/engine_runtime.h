// The parts of an open engine, which the engine's face (engine.h) holds. Opening takes the database
// lock, opens the read side, starts the writer, rebuild and vector projection threads, clears
// rebuilds that an earlier process left unfinished, and gives the administration functions their
// context, with the writer, and the rebuild thread's client. Destroying the runtime shuts all of
// that down in a fixed order and releases the lock last.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/api/write_request.h"
#include "engine/runtime/runtime.h"
#include "engine/text/text.h"
#include "engine/vector/vector.h"

namespace tarnel::engine {

class EngineRuntime {
 public:
  // Opens an engine on the database file `path`, in this order: makes sure that the descriptors
  // it will hold can be had (else fails as below, before anything is opened); takes the database
  // lock (fails with DatabaseLocked or Io), after which every connection opens the file by its
  // resolved name; refuses read_pool_size 0 with InvalidConfig "read_pool_size must be >= 1, got
  // 0"; logs "engine opening"; opens the coordinator (schema bootstrap, guards, read pool); makes
  // sqlite-vec available to every later connection; starts the writer; recovers interrupted
  // rebuilds; starts the rebuild thread; makes the admin context and the rebuild client; starts
  // the vector projection thread; logs "engine opened". On failure everything built so far is
  // released in reverse order, then the files the open created are removed and the lock is
  // released, and the failing step's error is returned unchanged, except a failure for want of
  // a file descriptor, wherever it is met: that is Io "no file descriptor left to open {path}
  // ({reason}): an engine holds {descriptors_held} while it is open, and the first engine of a
  // process 3 more; raise the limit of open files (ulimit -n, RLIMIT_NOFILE)" (with the system's
  // limit, fs.file-max, when the whole system is out of them). Every descriptor the engine's
  // connections need, the writer's and the read pool's included, is taken here, so an open that
  // succeeds can write and read. Runs on the calling thread and may take long (migrations).
  static EngineResult<std::unique_ptr<EngineRuntime>> open(
      const std::string& path, ProvenanceMode provenance_mode,
      std::optional<uint64_t> vector_dimension, size_t read_pool_size,
      TelemetryLevel telemetry_level, std::shared_ptr<const QueryEmbedder> query_embedder);

  // The file descriptors an open engine holds with a read pool of `read_pool_size`.
  static size_t descriptors_held(size_t read_pool_size);
  // Those that the engines of a process share, taken by the first (the custody watcher's eventfd,
  // its inotify instance and the process's mount table it watches).
  static constexpr size_t kSharedDescriptors = 3;

  // Shuts down, in this order: drops the runtime's reference to the counters, closes the read
  // pool, drops the rebuild client (which closes the rebuild queue) and the admin context's
  // reference to the writer, drops the writer handle (the writer thread answers what is queued and
  // is joined once every copy of the admin context has let go of its reference too), stops the
  // vector projection thread, stops the rebuild thread, lets the WAL guard go (its connection is
  // the engine's last, so its close may remove the -wal and -shm), releases the lock. A background
  // thread's failure found on the way is logged, never rethrown.
  ~EngineRuntime();

  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;

  // The five counters and the cache statistics of the read connections idle at this moment.
  // Never fails, never waits, resets nothing.
  TelemetrySnapshot telemetry_snapshot() const;

  const SharedTelemetry& telemetry() const { return telemetry_; }
  ExecutionCoordinator& coordinator() const { return *coordinator_; }
  // Runs one administration call of the engine with the admin context (what the administration
  // functions of the subsystems take: the database's path and schema and a second reference to
  // the writer), answered as AdminContext::run answers it: every administration method of the
  // engine goes through here.
  template <typename Call>
  auto administer(Call&& call) const {
    return admin_context_.run(std::forward<Call>(call));
  }
  // The rebuild thread's client, for the property schema registrations that wake it.
  const RebuildClient* rebuild_client() const {
    return rebuild_client_ ? &*rebuild_client_ : nullptr;
  }
  const SharedWriter& writer() const { return writer_; }
  const std::shared_ptr<const QueryEmbedder>& query_embedder() const { return query_embedder_; }

  // Private: use open().
  EngineRuntime(SharedTelemetry telemetry, std::unique_ptr<ExecutionCoordinator> coordinator,
                AdminContext admin_context, RebuildClient rebuild_client, SharedWriter writer,
                std::unique_ptr<VectorProjectionActor> vector_projection_actor,
                std::unique_ptr<RebuildActor> rebuild_actor, std::unique_ptr<WalGuard> wal_guard,
                std::unique_ptr<DatabaseLock> lock,
                std::shared_ptr<const QueryEmbedder> query_embedder);

 private:
  // Tests reach the admin context directly (tests/cpp/engine/fixtures/runtime_access.h); the
  // engine's calls only through administer(), which answers them as AdminContext::run does.
  friend struct EngineRuntimeTestAccess;

  // Released explicitly in the destructor, in this order (not in reverse declaration order).
  SharedTelemetry telemetry_;
  std::unique_ptr<ExecutionCoordinator> coordinator_;
  AdminContext admin_context_;
  std::optional<RebuildClient> rebuild_client_;  // optional only to be dropped at its turn
  SharedWriter writer_;
  std::unique_ptr<VectorProjectionActor> vector_projection_actor_;
  std::unique_ptr<RebuildActor> rebuild_actor_;
  std::unique_ptr<WalGuard> wal_guard_;
  std::unique_ptr<DatabaseLock> lock_;
  std::shared_ptr<const QueryEmbedder> query_embedder_;
};

// For tests: how long the writes of the engines opened from now on wait for their answer, and with
// it the bound of their administration calls (WriterOptions::reply_timeout; zero: its default).
// Returns the one it replaces.
std::chrono::milliseconds replace_reply_timeout_for_testing(std::chrono::milliseconds timeout);

}  // namespace tarnel::engine

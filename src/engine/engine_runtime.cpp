#include "engine/engine_runtime.h"

#include <atomic>
#include <utility>

#include "base/kept_descriptors.h"
#include "base/log.h"
#include "engine/read_side.h"
#include "engine/runtime/runtime.h"
#include "engine/text/text.h"
#include "engine/vector/vector.h"
#include "engine/writer_work.h"

namespace tarnel::engine {

namespace {

std::atomic<std::chrono::milliseconds> g_reply_timeout{std::chrono::milliseconds(0)};

std::string optional_number_text(const std::optional<uint64_t>& n) {
  return n ? "Some(" + std::to_string(*n) + ")" : std::string("None");
}

// Until the open succeeds: on the way out of a failed open, destroyed after every part that open
// built and before the lock, it takes away the files that the open created.
class CreatedFilesOfAnOpen {
 public:
  explicit CreatedFilesOfAnOpen(DatabaseLock& lock) : lock_(&lock) {}
  ~CreatedFilesOfAnOpen() {
    if (lock_ != nullptr) lock_->remove_created_files();
  }
  CreatedFilesOfAnOpen(const CreatedFilesOfAnOpen&) = delete;
  CreatedFilesOfAnOpen& operator=(const CreatedFilesOfAnOpen&) = delete;
  void keep() { lock_ = nullptr; }

 private:
  DatabaseLock* lock_;
};

// Every local below owns what one step built. Returning early destroys them in reverse order of
// construction, which is exactly the undo order: the lock, built first, goes last.
EngineResult<std::unique_ptr<EngineRuntime>> open_runtime(
    const std::string& path, ProvenanceMode provenance_mode,
    std::optional<uint64_t> vector_dimension, size_t read_pool_size, TelemetryLevel telemetry_level,
    std::shared_ptr<const QueryEmbedder> query_embedder) {
  // Before any connection opens: a kind's full-text table made with the "icu" tokenizer cannot
  // be read without it, and a search calls match_snippet and row_check on whichever of the
  // engine's connections serves it.
  TARNEL_TRY(register_text_sql_extensions());
  TARNEL_ASSIGN_OR_RETURN(acquired, DatabaseLock::acquire(path));
  auto lock = std::make_unique<DatabaseLock>(std::move(acquired));
  CreatedFilesOfAnOpen created_files(*lock);
  // Every connection opens the file by its resolved name, so SQLite's -wal and -shm are the ones
  // beside the real file whatever name the caller gave.
  const std::string& file = lock->database_path();
  const std::optional<LockedFile>& locked_file = lock->locked_file();

  if (read_pool_size == 0)
    return base::err(EngineError::invalid_config("read_pool_size must be >= 1, got 0"));

  log::info(log_target::kRuntime, "engine opening",
            {{"path", path},
             {"provenance_mode", provenance_mode_name(provenance_mode)},
             {"vector_dimension", optional_number_text(vector_dimension)},
             {"read_pool_size", static_cast<unsigned long long>(read_pool_size)},
             {"telemetry_level", telemetry_level_name(telemetry_level)}});

  auto telemetry = std::make_shared<TelemetryCounters>();
  schema::SharedSchemaManager schema = std::make_shared<const schema::SchemaManager>();

  // The set-up connection has read the whole schema, at a cost that grows faster than the number
  // of kinds: it stays open to recover interrupted work and then to serve the calls about kinds,
  // so the open reads the schema once on this thread. It has sqlite-vec, as those calls need.
  TARNEL_ASSIGN_OR_RETURN(read_side, open_read_side_keeping_setup(
                                         file, schema, vector_dimension, read_pool_size, telemetry,
                                         query_embedder, locked_file, /*setup_with_vec=*/true));
  std::unique_ptr<ExecutionCoordinator> coordinator = std::move(read_side.coordinator);

  // sqlite-vec is an automatic extension of the process from the set-up connection's open on, so
  // the writer and rebuild connections have vec0 whether or not a vector dimension was given. The
  // anchor stays open as the WAL guard's: from here on, another SQLite copy in the process cannot
  // take the WAL away, and the anchor, closed last, is the engine's last connection.
  TARNEL_ASSIGN_OR_RETURN(anchor, open_engine_connection(file, locked_file, true));
  TARNEL_ASSIGN_OR_RETURN(wal_guard, WalGuard::acquire(file, std::move(anchor), locked_file));
  // From here on, a failed open closes the set-up connection before the anchor, as the close does.
  base::Db setup_db = std::move(read_side.setup_connection);

  WriterOptions writer_options;
  writer_options.locked_file = locked_file;
  writer_options.wal_checkpoint = engine_wal_checkpoint_options();
  if (const auto timeout = g_reply_timeout.load(); timeout.count() > 0)
    writer_options.reply_timeout = timeout;
  // Opened here, not by the thread: an open that succeeds has what its writes need.
  TARNEL_ASSIGN_OR_RETURN(writer_db, open_engine_connection(file, locked_file, false));
  writer_options.connection = std::make_shared<base::Db>(std::move(writer_db));
  TARNEL_ASSIGN_OR_RETURN(writer, WriterActor::start(file, schema, telemetry, provenance_mode,
                                                     writer_work(), std::move(writer_options)));

  // No bootstrap here: the read side's open has already brought the schema up to date.
  auto idle_admin_connection = std::make_shared<IdleAdminConnection>();
  {
    base::Db recovery_db = std::move(setup_db);
    // The check a connection opened here would have had before the recovery writes.
    if (locked_file) TARNEL_TRY(check_still_named(*locked_file));
    TARNEL_TRY(recover_interrupted_rebuilds(recovery_db));
    TARNEL_TRY(recover_inflight_vector_work(recovery_db));
    // Kept for the first call about kinds, which then need not read the whole schema again.
    if (schema->initialize_writer_connection(recovery_db).ok())
      idle_admin_connection->give_back(std::move(recovery_db));
  }

  auto rebuild_queue = std::make_shared<RebuildQueue>(kRebuildQueueCapacity);
  auto shutdown = std::make_shared<std::atomic<bool>>(false);

  // Opened here, not by the thread: once open() has returned, the name may lead elsewhere.
  TARNEL_ASSIGN_OR_RETURN(rebuild_db, open_engine_connection(file, locked_file, false));
  RebuildLogShare log_share{writer->shared_write_turns(), writer->shared_write_hold(),
                            engine_wal_checkpoint_options()};
  TARNEL_ASSIGN_OR_RETURN(
      rebuild_actor, RebuildActor::start(std::move(rebuild_db), schema, rebuild_queue, shutdown,
                                         locked_file, std::move(log_share)));

  // Made after the rebuild thread, so that a failure below drops them first: the client closes
  // the queue (the thread's way out) before the thread is stopped.
  AdminContext admin_context{file, schema, writer, locked_file, std::move(idle_admin_connection)};
  RebuildClient rebuild_client(std::move(rebuild_queue), std::move(shutdown));

  TARNEL_ASSIGN_OR_RETURN(vector_actor, VectorProjectionActor::start());

  // Every connection above was checked as it opened; the name still leads to the locked file as
  // the open ends.
  if (locked_file) TARNEL_TRY(check_still_named(*locked_file));

  log::info(log_target::kRuntime, "engine opened", {{"path", path}});
  created_files.keep();

  return std::make_unique<EngineRuntime>(
      std::move(telemetry), std::move(coordinator), std::move(admin_context),
      std::move(rebuild_client), std::move(writer), std::move(vector_actor),
      std::move(rebuild_actor), std::move(wal_guard), std::move(lock), std::move(query_embedder));
}

// An open short of descriptors fails at whichever file it meets the limit, in that file's words
// (the lock file's, SQLite's for a connection, the -shm's lock): one error says so instead, with
// what an engine needs.
EngineError descriptors_error(const EngineError& error, const std::string& path,
                              size_t read_pool_size) {
  const int shortage = descriptor_shortage(error);
  if (shortage == 0) return error;
  return short_of_descriptors(shortage, path,
                              "an engine holds " +
                                  std::to_string(EngineRuntime::descriptors_held(read_pool_size)) +
                                  " while it is open, and the first engine of a process " +
                                  std::to_string(EngineRuntime::kSharedDescriptors) + " more");
}

}  // namespace

std::chrono::milliseconds replace_reply_timeout_for_testing(std::chrono::milliseconds timeout) {
  return g_reply_timeout.exchange(timeout);
}

EngineResult<std::unique_ptr<EngineRuntime>> EngineRuntime::open(
    const std::string& path, ProvenanceMode provenance_mode,
    std::optional<uint64_t> vector_dimension, size_t read_pool_size, TelemetryLevel telemetry_level,
    std::shared_ptr<const QueryEmbedder> query_embedder) {
  // An open short of descriptors fails before it takes the lock: the files beside the database,
  // the lock file's record and the log among them, stay as they were. One that meets the limit
  // later all the same (another thread took descriptors meanwhile) fails with the same error.
  if (read_pool_size > 0) {
    const size_t needed = descriptors_held(read_pool_size) +
                          (CustodyWatcher::thread_running() ? 0 : kSharedDescriptors);
    if (const int shortage = base::descriptors_short_of(needed))
      return base::err(
          descriptors_error(EngineError::io(IoError{shortage, ""}), path, read_pool_size));
  }
  auto opened = open_runtime(path, provenance_mode, vector_dimension, read_pool_size,
                             telemetry_level, std::move(query_embedder));
  if (opened.ok()) return opened;
  return base::err(descriptors_error(opened.error(), path, read_pool_size));
}

size_t EngineRuntime::descriptors_held(size_t read_pool_size) {
  // Each connection holds the database file and its -wal: the pool's, the set-up connection
  // (kept for administration), the WAL guard's anchor, the writer's and the rebuild thread's.
  // Besides: the lock file; the database file three times more (the owner's lock, the WAL
  // guard's read lock, and a connection closed during the open, whose descriptor stays while
  // other connections lock the file); the -shm twice (SQLite's mapping, the WAL guard's lock).
  constexpr size_t kConnectionsBesidesThePool = 4;
  return 2 * (read_pool_size + kConnectionsBesidesThePool) + 1 + 3 + 2;
}

EngineRuntime::EngineRuntime(
    SharedTelemetry telemetry, std::unique_ptr<ExecutionCoordinator> coordinator,
    AdminContext admin_context, RebuildClient rebuild_client, SharedWriter writer,
    std::unique_ptr<VectorProjectionActor> vector_projection_actor,
    std::unique_ptr<RebuildActor> rebuild_actor, std::unique_ptr<WalGuard> wal_guard,
    std::unique_ptr<DatabaseLock> lock, std::shared_ptr<const QueryEmbedder> query_embedder)
    : telemetry_(std::move(telemetry)),
      coordinator_(std::move(coordinator)),
      admin_context_(std::move(admin_context)),
      rebuild_client_(std::move(rebuild_client)),
      writer_(std::move(writer)),
      vector_projection_actor_(std::move(vector_projection_actor)),
      rebuild_actor_(std::move(rebuild_actor)),
      wal_guard_(std::move(wal_guard)),
      lock_(std::move(lock)),
      query_embedder_(std::move(query_embedder)) {}

EngineRuntime::~EngineRuntime() {
  telemetry_.reset();
  coordinator_.reset();
  rebuild_client_.reset();
  admin_context_.writer.reset();
  admin_context_.idle_connection->close();
  writer_.reset();
  vector_projection_actor_.reset();
  rebuild_actor_.reset();
  wal_guard_.reset();
  lock_.reset();
  query_embedder_.reset();
}

TelemetrySnapshot EngineRuntime::telemetry_snapshot() const {
  TelemetrySnapshot snap = snapshot_counters(*telemetry_);
  snap.add_cache_status(coordinator_->aggregate_cache_status());
  return snap;
}

}  // namespace tarnel::engine

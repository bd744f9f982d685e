#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/db.h"
#include "base/log.h"
#include "engine/engine_runtime.h"
#include "engine/fixtures/engine_temp_dir.h"
#include "engine/fixtures/held_thread.h"
#include "engine/fixtures/open_runtime.h"
#include "engine/fixtures/runtime_access.h"
#include "engine/fixtures/schema_churn.h"
#include "engine/runtime/runtime.h"
#include "engine/text/text.h"

namespace tarnel::engine {
namespace {

using testing_support::ChurnOn;
using testing_support::open_runtime;
using testing_support::read_file;
using testing_support::SchemaChurn;
using testing_support::TempDir;

// ---- Captured log messages
// -----------------------------------------------------------------------

std::mutex g_messages_mu;
std::vector<std::string> g_messages;

void capture_message(const log::Event& ev) {
  std::lock_guard<std::mutex> lock(g_messages_mu);
  g_messages.emplace_back(ev.message);
}

class MessageCapture {
 public:
  MessageCapture() {
    std::lock_guard<std::mutex> lock(g_messages_mu);
    g_messages.clear();
    previous_ = log::replace_sink_for_testing(&capture_message);
  }
  ~MessageCapture() { log::replace_sink_for_testing(previous_); }
  size_t count(const std::string& message) const {
    std::lock_guard<std::mutex> lock(g_messages_mu);
    size_t n = 0;
    for (const auto& m : g_messages) n += (m == message);
    return n;
  }

 private:
  log::Sink previous_;
};

// The OS names of this process's threads.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

size_t engine_threads() {
  size_t n = 0;
  for (const auto& name : thread_names()) n += name.rfind("tarneldb-", 0) == 0;
  return n;
}

TEST(RuntimeTest, OpenHoldsTheLockAndStartsNamedThreadsThatCloseReleases) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  const size_t before = engine_threads();
  MessageCapture logs;
  {
    auto rt = open_runtime(path);
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    const std::string lock_content = read_file(path + ".lock");
    EXPECT_EQ(lock_content.substr(0, lock_content.find('\n')), std::to_string(getpid()));
    // Each thread names itself as it starts; give them a moment. The OS keeps 15 bytes.
    const std::multiset<std::string> expected = {"tarneldb-custod", "tarneldb-rebuil",
                                                 "tarneldb-vector", "tarneldb-writer"};
    std::multiset<std::string> ours;
    for (int i = 0; i < 3000 && ours != expected; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ours.clear();
      for (const auto& name : thread_names())
        if (name.rfind("tarneldb-", 0) == 0) ours.insert(name);
    }
    EXPECT_EQ(ours, expected);

    auto second = open_runtime(path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), EngineErrorKind::DatabaseLocked);
    EXPECT_EQ(*second.error().text(),
              "database already in use (held by pid " + std::to_string(getpid()) +
                  ", by this process: an engine opened here has not been closed): " + path);
    EXPECT_EQ(logs.count("engine opening"), 1u);  // the refused open logged nothing
    EXPECT_EQ(logs.count("engine opened"), 1u);
  }
  EXPECT_EQ(engine_threads(), before);
  EXPECT_EQ(logs.count("writer thread shutting down"), 1u);
  EXPECT_EQ(logs.count("rebuild thread exiting"), 1u);
  EXPECT_EQ(logs.count("vector projection thread exiting"), 1u);

  auto again = open_runtime(path);
  ASSERT_TRUE(again.ok()) << again.error().message();
}

// How many times each engine thread of the process has given up the processor of its own accord
// (it went to sleep and was woken), by the OS's name of the thread.
std::map<std::string, long> engine_thread_wakes() {
  std::map<std::string, long> wakes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("tarneldb-", 0) != 0) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        wakes[name] += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return wakes;
}

// An engine with nothing to do wakes none of its threads (nor the custody thread): each sleeps
// until it has work, a signal, or a due time it knows. Measured over three idle seconds once the
// open's own work is done (the writer's first look at the log's file a second after its start,
// the settle of the file's record after the open's writes); a wake or two of slack per thread.
TEST(RuntimeTest, AnIdleEngineWakesNoThread) {
  TempDir dir;
  auto rt = open_runtime(dir.file("idle.db"));
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::map<std::string, long> before = engine_thread_wakes();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::map<std::string, long> after = engine_thread_wakes();
  ASSERT_EQ(after.size(), 4u);
  for (const auto& [name, wakes] : after) {
    ASSERT_TRUE(before.contains(name)) << name;
    EXPECT_LE(wakes - before.at(name), 2) << name << " woke while its engine was idle";
  }
}

// While alive, counts the connections that read their whole schema on the thread that made this
// counter (a statement of theirs runs there with the schema loaded). SQLite shows neither the
// statement with which it loads a schema nor the moment; the memory a connection holds for its
// schema shows whether it has been loaded.
class SchemaReadsOnThisThread {
 public:
  SchemaReadsOnThisThread() {
    std::lock_guard<std::mutex> lock(mu_);
    thread_ = std::this_thread::get_id();
    loaded_.clear();
    reads_ = 0;
    sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&install));
  }
  ~SchemaReadsOnThisThread() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(&install));
  }
  SchemaReadsOnThisThread(const SchemaReadsOnThisThread&) = delete;
  SchemaReadsOnThisThread& operator=(const SchemaReadsOnThisThread&) = delete;
  int reads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_;
  }

 private:
  static int install(sqlite3* db, char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_CLOSE, &trace, nullptr);
    return SQLITE_OK;
  }
  static int trace(unsigned type, void*, void* p, void*) {
    std::lock_guard<std::mutex> lock(mu_);
    if (type == SQLITE_TRACE_CLOSE) {
      loaded_.erase(static_cast<sqlite3*>(p));
      return 0;
    }
    sqlite3* db = sqlite3_db_handle(static_cast<sqlite3_stmt*>(p));
    int bytes = 0;
    int highest = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_SCHEMA_USED, &bytes, &highest, 0);
    if (std::this_thread::get_id() == thread_ && bytes > 0 && loaded_.insert(db).second) ++reads_;
    return 0;
  }
  static inline std::mutex mu_;
  static inline std::thread::id thread_;
  static inline std::set<sqlite3*> loaded_;
  static inline int reads_ = 0;
};

// Reading the schema costs SQLite more than in proportion to the number of kinds; the opening
// thread reads it once, on the connection that then serves the calls about kinds. (The writer and
// the rebuild thread read it on their own threads.)
TEST(RuntimeTest, OpeningReadsTheSchemaOnceOnTheOpeningThread) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  ASSERT_TRUE(open_runtime(path).ok());  // the schema is made
  SchemaReadsOnThisThread reads;
  auto rt = open_runtime(path);
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  EXPECT_EQ(reads.reads(), 1);
  // The kept connection has read it: the first call about kinds does not read it again.
  auto lent = testing_support::admin_context_of(**rt).lend();
  ASSERT_TRUE(lent.ok()) << lent.error().message();
  ASSERT_TRUE(lent->db().query_int("SELECT count(*) FROM fts_property_schemas").ok());
  EXPECT_EQ(reads.reads(), 1);
}

// A WAL that an earlier process left unfolded (killed, say) is in the database file once the
// open is done, while no other process reads it, as after any last close.
TEST(RuntimeTest, OpenFoldsTheLogAnEarlierProcessLeft) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  ASSERT_TRUE(open_runtime(path).ok());
  {
    auto db = open_connection(path);
    ASSERT_TRUE(db.ok());
    ASSERT_EQ(sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(db->exec("CREATE TABLE left_behind (x); INSERT INTO left_behind VALUES (1)").ok());
  }
  ASSERT_GT(std::filesystem::file_size(path + "-wal"), 0u);
  auto rt = open_runtime(path);
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  // What a process that finds no log beside the file would read.
  std::filesystem::copy_file(path, dir.file("alone.db"));
  auto alone = open_connection(dir.file("alone.db"));
  ASSERT_TRUE(alone.ok());
  auto rows = alone->query_int("SELECT count(*) FROM left_behind");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(**rows, 1);
}

// Kept idle, a connection in a transaction, or with a read under way, would hold the WAL back
// from every checkpoint; statements merely prepared on it hold nothing.
TEST(RuntimeTest, TheIdleAdminConnectionKeepsOnlyAConnectionThatHoldsNoTransaction) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  ASSERT_TRUE(open_runtime(path).ok());
  for (const char* state : {"prepared", "stepped", "in a transaction"}) {
    SCOPED_TRACE(state);
    auto db = open_connection(path);
    ASSERT_TRUE(db.ok());
    auto st = db->prepare("SELECT kind FROM fts_property_schemas UNION ALL SELECT 1");
    ASSERT_TRUE(st.ok());
    if (std::string_view(state) == "stepped") {
      ASSERT_TRUE(*st->step());
    } else if (std::string_view(state) == "in a transaction") {
      ASSERT_TRUE(db->exec("BEGIN").ok());
    }
    IdleAdminConnection idle;
    idle.give_back(std::move(db).value());
    EXPECT_EQ(idle.take().has_value(), std::string_view(state) == "prepared");
  }
}

TEST(RuntimeTest, ReadPoolOfZeroIsRefusedAndLeavesTheLockFree) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  MessageCapture logs;
  auto rt = open_runtime(path, 0);
  ASSERT_FALSE(rt.ok());
  EXPECT_EQ(rt.error().kind(), EngineErrorKind::InvalidConfig);
  EXPECT_EQ(*rt.error().text(), "read_pool_size must be >= 1, got 0");
  EXPECT_EQ(logs.count("engine opening"), 0u);

  auto ok = open_runtime(path, 1);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
}

TEST(RuntimeTest, FailedOpenUndoesWhatItBuilt) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  {
    // A database from a newer engine: the coordinator's bootstrap refuses it.
    auto db = open_connection(path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(
        db->exec(
              "CREATE TABLE tarnel_schema_migrations (version INTEGER PRIMARY KEY, description "
              "TEXT "
              "NOT NULL, applied_at INTEGER NOT NULL DEFAULT 0);"
              "INSERT INTO tarnel_schema_migrations (version, description) VALUES (99, 'future')")
            .ok());
  }
  const size_t before = engine_threads();
  const std::vector<std::string> files = dir.listing();
  auto rt = open_runtime(path);
  ASSERT_FALSE(rt.ok());
  EXPECT_EQ(rt.error().kind(), EngineErrorKind::Schema);
  EXPECT_EQ(engine_threads(), before);
  EXPECT_EQ(dir.listing(), files);  // the lock file it made is gone again
  auto lock = DatabaseLock::acquire(path);
  EXPECT_TRUE(lock.ok());
}

TEST(RuntimeTest, FailedOpenRemovesOnlyTheFilesItCreated) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // there before the open
    std::string path;
    size_t pool;
    EngineErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"directory", {{"sub/x", ""}}, "sub", 2, EngineErrorKind::Sqlite},
      {"not a database",
       {{"junk.db", std::string(4096, 'j')}},
       "junk.db",
       2,
       EngineErrorKind::Schema},
      {"not a database, lock file there",
       {{"junk.db", std::string(4096, 'j')}, {"junk.db.lock", "77"}},
       "junk.db",
       2,
       EngineErrorKind::Schema},
      {"new database, no read pool", {}, "new.db", 0, EngineErrorKind::InvalidConfig},
      {"missing directory", {}, "no/such.db", 2, EngineErrorKind::Io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& [name, content] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
      std::ofstream(dir.file(name)) << content;
    }
    const std::vector<std::string> files = dir.listing();
    auto rt = open_runtime(dir.file(c.path), c.pool);
    ASSERT_FALSE(rt.ok());
    EXPECT_EQ(rt.error().kind(), c.kind) << rt.error().message();
    EXPECT_EQ(dir.listing(), files);
  }
}

TEST(RuntimeTest, FailedRecoveryStopsTheWriterAgainAndFreesTheLock) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  ASSERT_TRUE(open_runtime(path).ok());
  {
    auto db = open_connection(path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("INSERT INTO fts_property_rebuild_state (kind, schema_id, state, "
                         "rows_done, started_at) "
                         "VALUES ('Doc', 1, 'BUILDING', 0, 10);"
                         "CREATE TRIGGER refuse BEFORE UPDATE ON fts_property_rebuild_state "
                         "BEGIN SELECT RAISE(ABORT, 'recovery refused'); END")
                    .ok());
  }
  const size_t before = engine_threads();
  const std::vector<std::string> files = dir.listing();
  MessageCapture logs;
  auto rt = open_runtime(path);
  ASSERT_FALSE(rt.ok());
  EXPECT_EQ(rt.error().kind(), EngineErrorKind::Sqlite);
  EXPECT_EQ(rt.error().detail(), "recovery refused");
  EXPECT_EQ(dir.listing(), files);  // no -wal or -shm left of the failed open
  EXPECT_EQ(logs.count("engine opening"), 1u);
  EXPECT_EQ(logs.count("engine opened"), 0u);
  EXPECT_EQ(logs.count("writer thread started"), 1u);
  EXPECT_EQ(logs.count("writer thread shutting down"), 1u);
  EXPECT_EQ(engine_threads(), before);
  EXPECT_TRUE(DatabaseLock::acquire(path).ok());
}

// The writer may open its connection only once the runtime is gone (its last connection closed,
// and the -wal and -shm removed with it): the files SQLite then makes anew are no loss.
TEST(RuntimeTest, AdminContextCopyKeepsTheWriterRunningAfterTheRuntimeIsReleased) {
  for (bool writer_opens_late : {false, true}) {
    SCOPED_TRACE(writer_opens_late ? "writer opens after the release" : "writer opens first");
    TempDir dir;
    testing_support::HeldThread held("writer thread started", writer_opens_late);
    auto opened = open_runtime(dir.file("a.db"));
    ASSERT_TRUE(opened.ok());
    std::unique_ptr<EngineRuntime> rt = std::move(opened).value();
    AdminContext copy = testing_support::admin_context_of(*rt);
    std::weak_ptr<WriterActor> writer = rt->writer();
    if (writer_opens_late) held.wait_until_held();
    rt.reset();
    held.release();

    ASSERT_FALSE(writer.expired());
    auto claimed = copy.writer->claim_vector_projection(0, 1);
    EXPECT_TRUE(claimed.ok()) << claimed.error().message();
    {
      AdminContext last = std::move(copy);
    }
    EXPECT_TRUE(writer.expired());
  }
}

// A rebuild stopped by a crash (left BUILDING or SWAPPING) or by close() (FAILED with the shutdown
// text, or with the restart text an earlier build wrote) runs again after the next open, under
// the schema stored now; one whose schema was removed since stays FAILED, and other rows stay.
TEST(RuntimeTest, RecoveryQueuesRebuildsInterruptedByAnEarlierProcessAgain) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  ASSERT_TRUE(open_runtime(path).ok());  // create the schema, then close
  auto db = open_connection(path);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(
      db->exec("INSERT INTO fts_property_schemas (kind, property_paths_json) VALUES "
               "('Doc', '[\"$.a\"]'), ('Task', '[\"$.a\"]'), ('Old', '[\"$.a\"]'), "
               "('Bad', '[\"$.a\"]'), ('Note', '[\"$.a\"]');"
               "INSERT INTO fts_property_rebuild_state (kind, schema_id, state, rows_total, "
               "rows_done, started_at, last_progress_at, error_message) VALUES "
               "('Doc', 99, 'BUILDING', 7, 3, 10, 20, NULL), "
               "('Memo', 2, 'SWAPPING', 0, 0, 10, NULL, NULL), "
               "('Note', 3, 'COMPLETE', 1, 1, 10, NULL, NULL), "
               "('Task', 2, 'FAILED', 9, 5, 10, 30, "
               "'bridge error: engine shutdown interrupted rebuild'), "
               "('Old', 3, 'FAILED', 9, 5, 10, 30, 'interrupted by engine restart'), "
               "('Bad', 4, 'FAILED', 9, 5, 10, 30, 'sqlite error: disk I/O error');"
               "INSERT INTO fts_property_rebuild_staging (kind, node_logical_id, "
               "text_content) VALUES ('Doc', 'n1', 'x'), ('Memo', 'n1', 'x'), "
               "('Task', 'n1', 'x'), ('Note', 'n2', 'y')")
          .ok());
  ASSERT_TRUE(recover_interrupted_rebuilds(*db).ok());
  auto st = db->prepare(
      "SELECT r.kind, r.state, coalesce(r.error_message, ''), r.schema_id = coalesce(s.rowid, "
      "r.schema_id), coalesce(r.rows_total, -1), r.rows_done, coalesce(r.last_progress_at, -1) "
      "FROM fts_property_rebuild_state r LEFT JOIN fts_property_schemas s ON s.kind = r.kind "
      "ORDER BY r.kind");
  ASSERT_TRUE(st.ok());
  std::vector<std::string> rows;
  while (*st->step()) {
    std::string row = st->column_text(0);
    for (int c = 1; c < 7; ++c) row += "|" + st->column_text(c);
    rows.push_back(row);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "Bad|FAILED|sqlite error: disk I/O error|1|9|5|30",
                      "Doc|PENDING|interrupted by engine restart; restarted at open|1|-1|0|20",
                      "Memo|FAILED|interrupted by engine restart|1|0|0|-1",
                      "Note|COMPLETE||0|1|1|-1",
                      "Old|PENDING|interrupted by engine restart; restarted at open|1|-1|0|30",
                      "Task|PENDING|interrupted by engine shutdown; restarted at open|1|-1|0|30",
                  }));
  EXPECT_EQ(**db->query_int("SELECT count(*) FROM fts_property_rebuild_staging"), 1);
}

TEST(RuntimeTest, SnapshotCountsAndSkipsBusyReadConnections) {
  TempDir dir;
  auto rt = open_runtime(dir.file("a.db"), 2);
  ASSERT_TRUE(rt.ok());
  TelemetrySnapshot fresh = (*rt)->telemetry_snapshot();
  EXPECT_EQ(fresh.queries_total + fresh.writes_total + fresh.write_rows_total + fresh.errors_total +
                fresh.admin_ops_total,
            0u);

  auto a = (*rt)->coordinator().lock_connection();
  auto b = (*rt)->coordinator().lock_connection();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->index(), b->index());
  ASSERT_TRUE(a->db().exec("SELECT count(*) FROM nodes").ok());
  (*rt)->telemetry()->add_queries(2);
  TelemetrySnapshot busy = (*rt)->telemetry_snapshot();
  EXPECT_EQ(busy.queries_total, 2u);
  EXPECT_EQ(busy.cache_hits, 0);
  EXPECT_EQ(busy.cache_misses, 0);
  EXPECT_EQ(busy.cache_writes, 0);
  EXPECT_EQ(busy.cache_spills, 0);
}

TEST(RuntimeTest, WriterServesWhileAnotherConnectionChangesTheSchemaUnderEachStatement) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  ASSERT_TRUE(open_runtime(path).ok());  // the file, brought up to date and closed
  SchemaChurn churn(ChurnOn{"tarneldb-writer"});
  auto rt = open_runtime(path);
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  // While the open's own writers (recovery, the fold of a leftover log) hold the write lock, the
  // churn skips its changes, so how many come during the open depends on timing; each write's
  // reads before its transaction recompile at least one statement under the churn.
  const int before = churn.changes();
  for (int i = 0; i < 3; ++i) {
    WriteRequest r;
    r.label = "w" + std::to_string(i);
    r.nodes = {NodeInsert{"r" + std::to_string(i), "n" + std::to_string(i), "Doc", "{}",
                          std::nullopt, false, ChunkPolicy::Preserve, std::nullopt}};
    r.chunks = {ChunkInsert{"c" + std::to_string(i), "n" + std::to_string(i), "hello", std::nullopt,
                            std::nullopt, std::nullopt}};
    auto receipt = (*rt)->writer()->submit(r);
    ASSERT_TRUE(receipt.ok()) << receipt.error().message();
  }
  EXPECT_GE(churn.changes() - before, 3);
}

TEST(RuntimeTest, WritesThroughTheRuntimeShowInItsSnapshot) {
  TempDir dir;
  auto rt = open_runtime(dir.file("a.db"), 1, ProvenanceMode::Require);
  ASSERT_TRUE(rt.ok());
  WriteRequest r;
  r.label = "first";
  r.nodes = {NodeInsert{"r1", "n1", "Doc", "{\"title\":\"x\"}", "src", false, ChunkPolicy::Preserve,
                        std::nullopt}};
  r.chunks = {ChunkInsert{"c1", "n1", "hello", std::nullopt, std::nullopt, std::nullopt}};
  auto receipt = (*rt)->writer()->submit(r);
  ASSERT_TRUE(receipt.ok()) << receipt.error().message();
  r.nodes[0].source_ref.reset();
  auto refused = (*rt)->writer()->submit(r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(*refused.error().text(), "ProvenanceMode::Require: missing source_ref on: node 'n1'");

  TelemetrySnapshot snap = (*rt)->telemetry_snapshot();
  EXPECT_EQ(snap.writes_total, 1u);
  EXPECT_EQ(snap.write_rows_total, 2u);
  EXPECT_EQ(snap.errors_total, 0u);
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// The number that the error of an open short of descriptors gives is what an engine takes: all
// of it at open (the writer's connection and the read pool's included), nothing more to write.
TEST(RuntimeTest, AnEngineHoldsTheDescriptorsItSaysItNeeds) {
  TempDir dir;
  auto first = open_runtime(dir.file("first.db"), 1);  // takes the process's shared ones
  ASSERT_TRUE(first.ok()) << first.error().message();
  for (size_t pool : {1, 4}) {
    const std::string path = dir.file("pool" + std::to_string(pool) + ".db");
    const size_t before = open_descriptors();
    auto rt = open_runtime(path, pool);
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    EXPECT_EQ(open_descriptors() - before, EngineRuntime::descriptors_held(pool)) << pool;
    WriteRequest r;
    r.nodes = {
        NodeInsert{"r1", "n1", "Doc", "{}", "src", false, ChunkPolicy::Preserve, std::nullopt}};
    auto receipt = (*rt)->writer()->submit(r);
    ASSERT_TRUE(receipt.ok()) << receipt.error().message();
    EXPECT_EQ(open_descriptors() - before, EngineRuntime::descriptors_held(pool)) << pool;
  }
}

TEST(RuntimeTest, ReadPoolLendsInOrderAndSkipsPoisonedConnections) {
  TempDir dir;
  auto rt = open_runtime(dir.file("a.db"), 3);
  ASSERT_TRUE(rt.ok());
  ExecutionCoordinator& c = (*rt)->coordinator();
  {
    auto first = c.lock_connection();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->index(), 0u);
  }
  c.pool().poison_for_testing(0);
  {
    auto free_one = c.lock_connection();
    ASSERT_TRUE(free_one.ok());
    EXPECT_EQ(free_one->index(), 1u);
    auto other = c.lock_connection();
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->index(), 2u);
  }
  // Every connection poisoned: the read fails.
  c.pool().poison_for_testing(1);
  c.pool().poison_for_testing(2);
  auto none = c.lock_connection();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), EngineErrorKind::Bridge);
  EXPECT_EQ(*none.error().text(), "connection mutex poisoned");
}

TEST(RuntimeTest, ConnectionReleasedDuringAnExceptionIsPoisoned) {
  TempDir dir;
  auto rt = open_runtime(dir.file("a.db"), 2);
  ASSERT_TRUE(rt.ok());
  ExecutionCoordinator& c = (*rt)->coordinator();
  try {
    auto held = c.lock_connection();
    ASSERT_TRUE(held.ok());
    throw std::runtime_error("read failed mid-way");
  } catch (const std::runtime_error&) {
  }
  auto next = c.lock_connection();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->index(), 1u);
}

TEST(RuntimeTest, TokenizerStrategiesFromText) {
  using K = TokenizerStrategy::Kind;
  const std::vector<std::pair<std::string, K>> cases = {
      {"porter unicode61 remove_diacritics 2", K::RecallOptimizedEnglish},
      {"unicode61 remove_diacritics 2", K::PrecisionOptimized},
      {"trigram", K::SubstringTrigram},
      {"Trigram", K::Custom},
      {"icu", K::GlobalCjk},
      {"unicode61 tokenchars '._-$@'", K::SourceCode},
      {"unicode61 tokenchars", K::SourceCode},
      {"unicode61 tokenchar", K::Custom},
      {"", K::Custom},
  };
  for (const auto& [text, kind] : cases) {
    SCOPED_TRACE(text);
    TokenizerStrategy s = TokenizerStrategy::from_str(text);
    EXPECT_EQ(s.kind, kind);
    EXPECT_EQ(s.custom, kind == K::Custom ? text : "");
  }
}

// A forked child that waits, before the engine's own fork handler has let go of what it
// inherited, for as long as the parent keeps the pipe below open. Registered before anything of
// the engine runs (as the program starts), so that in a child this handler runs first.
int g_pause_forked_child_on[2] = {-1, -1};
void pause_forked_child() {
  if (g_pause_forked_child_on[0] < 0) return;
  close(g_pause_forked_child_on[1]);
  char c;
  while (read(g_pause_forked_child_on[0], &c, 1) < 0 && errno == EINTR) {
  }
}
const bool g_pause_registered = pthread_atfork(nullptr, nullptr, &pause_forked_child) == 0;

// Right after a fork the child shares every open file description of its parent's engine until
// its fork handler closes its copies. A close of the engine must let go of its locks itself, so
// that the parent can open the file again at once while such a child lingers.
TEST(RuntimeTest, CloseLetsGoOfItsLocksWhileAForkedChildStillSharesItsDescriptors) {
  ASSERT_TRUE(g_pause_registered);
  TempDir dir;
  const std::string path = dir.file("a.db");
  auto rt = open_runtime(path);
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  WriteRequest r;
  r.label = "before";
  r.nodes = {NodeInsert{"r1", "n1", "Doc", "{}", std::nullopt, false, ChunkPolicy::Preserve,
                        std::nullopt}};
  ASSERT_TRUE((*rt)->writer()->submit(r).ok());

  int pause[2];
  ASSERT_EQ(pipe2(pause, O_CLOEXEC), 0);
  std::copy(pause, pause + 2, g_pause_forked_child_on);
  const pid_t child = fork();
  if (child == 0) _exit(0);
  g_pause_forked_child_on[0] = -1;
  ASSERT_GT(child, 0);

  rt->reset();  // closed while the child holds copies of all its descriptors
  auto reopened = open_runtime(path);
  EXPECT_TRUE(reopened.ok()) << reopened.error().message();
  if (reopened.ok()) {
    auto conn = (*reopened)->coordinator().lock_connection();
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(**conn->db().query_int("SELECT count(*) FROM nodes"), 1);
  }
  close(pause[1]);  // the child goes on, and ends
  close(pause[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tarnel::engine

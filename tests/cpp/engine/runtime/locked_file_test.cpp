#include "engine/runtime/locked_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/db.h"
#include "base/log.h"
#include "engine/engine.h"
#include "engine/fixtures/engine_temp_dir.h"
#include "engine/fixtures/folded.h"
#include "engine/runtime/database_lock.h"
#include "engine/runtime/sqlite.h"
#include "engine/runtime/wal_guard.h"
#include "engine/runtime/writer_actor.h"
#include "engine/writer_work.h"
#include "schema/bootstrap.h"

namespace tarnel::engine {
namespace {

using testing_support::TempDir;
using testing_support::wait_until_folded;

WriteRequest one_node(const std::string& id) {
  WriteRequest r;
  NodeInsert n;
  n.row_id = "row-" + id;
  n.logical_id = id;
  n.kind = "Doc";
  n.properties = "{}";
  n.source_ref = "src";
  r.nodes = {n};
  return r;
}

// The nodes a process would find in the database file alone, with no log beside it: what a
// kill -9 leaves once the -wal is gone from its name.
int64_t nodes_in_the_file_alone(const std::string& file, const std::string& copy) {
  std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
  auto db = open_connection(copy);
  EXPECT_TRUE(db.ok());
  auto n = db->query_int("SELECT count(*) FROM nodes");
  EXPECT_TRUE(n.ok());
  return n.ok() ? n->value_or(-1) : -1;
}

// An engine's custody of its file, reduced to its parts: the lock, the WAL guard and a writer
// whose write work can remove the -wal right after its commit, before the answer.
class CustodyTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto acquired = DatabaseLock::acquire(dir_.file("db.sqlite"));
    ASSERT_TRUE(acquired.ok());
    lock_ = std::make_unique<DatabaseLock>(std::move(acquired).value());
    file_ = lock_->database_path();
    locked_ = lock_->locked_file();
    ASSERT_TRUE(locked_.has_value());
    {
      auto db = open_connection(file_);
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(schema_->bootstrap(*db).ok());
    }
    auto anchor = open_engine_connection(file_, locked_, false);
    ASSERT_TRUE(anchor.ok());
    auto guard = WalGuard::acquire(file_, std::move(anchor).value(), locked_);
    ASSERT_TRUE(guard.ok());
    guard_ = std::move(guard).value();

    WriterWork work = writer_work();
    work.apply = [apply = work.apply, this](base::Db& db, PreparedWrite& write,
                                            const WriteLockWait& wait) {
      auto receipt = apply(db, write, wait);
      if (remove_log_after_commit_.exchange(false)) ::unlink((file_ + "-wal").c_str());
      return receipt;
    };
    WriterOptions options;
    options.locked_file = locked_;
    auto writer = WriterActor::start(file_, schema_, std::make_shared<TelemetryCounters>(),
                                     ProvenanceMode::Warn, std::move(work), std::move(options));
    ASSERT_TRUE(writer.ok());
    writer_ = std::move(writer).value();
  }

  void TearDown() override {
    writer_.reset();
    guard_.reset();
    lock_.reset();
  }

  TempDir dir_;
  schema::SharedSchemaManager schema_ = std::make_shared<const schema::SchemaManager>();
  std::unique_ptr<DatabaseLock> lock_;
  std::string file_;
  std::optional<LockedFile> locked_;
  std::unique_ptr<WalGuard> guard_;
  SharedWriter writer_;
  std::atomic<bool> remove_log_after_commit_{false};
};

const std::string kRemoved =
    ", the write-ahead log of the database this engine opened, was removed while the engine had "
    "it open; writes are refused until the engine is closed and opened again";

// The log goes between a write's commit and its answer. The answer waits for the fold: the
// write is acknowledged only once it is in the database file itself, and refused while a reader
// that began before it keeps its frames from being folded in; the next write is refused either
// way, and the write is in the file once that reader is gone.
TEST_P(CustodyTest, AWriteWhoseLogIsRemovedBeforeItsAnswerIsAcknowledgedOnlyOnceFolded) {
  const bool reader_holds_the_log = GetParam();
  ASSERT_TRUE(writer_->submit(one_node("a")).ok());
  std::optional<base::Db> reader;
  if (reader_holds_the_log) {
    auto opened = open_connection(file_);
    ASSERT_TRUE(opened.ok());
    reader = std::move(opened).value();
    ASSERT_TRUE(reader->exec("BEGIN").ok());
    ASSERT_TRUE(reader->query_int("SELECT count(*) FROM nodes").ok());
  }
  remove_log_after_commit_ = true;
  auto receipt = writer_->submit(one_node("b"));
  const std::string copy = dir_.file("alone.sqlite");
  if (reader_holds_the_log) {
    ASSERT_FALSE(receipt.ok());
    ASSERT_NE(receipt.error().io_error(), nullptr) << receipt.error().message();
    EXPECT_EQ(receipt.error().io_error()->text, file_ + "-wal" + kRemoved);
    ASSERT_TRUE(reader->exec("COMMIT").ok());
    reader.reset();
    // The watcher tries the fold again once a second until the reader has gone.
    wait_until_folded(*locked_);
  } else {
    ASSERT_TRUE(receipt.ok()) << receipt.error().message();
    EXPECT_EQ(nodes_in_the_file_alone(file_, copy), 2);
  }
  auto refused = writer_->submit(one_node("c"));
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(refused.error().io_error(), nullptr) << refused.error().message();
  EXPECT_EQ(refused.error().io_error()->text, file_ + "-wal" + kRemoved);
  EXPECT_EQ(nodes_in_the_file_alone(file_, copy), 2);
  EXPECT_FALSE(std::filesystem::exists(file_ + "-wal"));
}

INSTANTIATE_TEST_SUITE_P(Readers, CustodyTest, ::testing::Bool(), [](const auto& param_info) {
  return param_info.param ? "ReaderHoldsTheLog" : "NoReader";
});

// Holds a thread at its next statement `sql` (before SQLite sees it) until released: the thread
// that arm_this_thread() arms, or any thread but the one that made the hold.
class HeldStatement {
 public:
  enum class Whom { ArmedThread, OtherThreads };
  HeldStatement(std::string sql, Whom whom) {
    sql_() = std::move(sql);
    others_() = whom == Whom::OtherThreads;
    maker_() = std::this_thread::get_id();
    thread_() = std::thread::id();
    reached_() = false;
    holding_() = true;
    previous_ = base::replace_sql_observer_for_testing(&observe);
  }
  ~HeldStatement() {
    release();
    base::replace_sql_observer_for_testing(previous_);
  }
  void arm_this_thread() { thread_() = std::this_thread::get_id(); }
  void wait_until_held() const {
    while (!reached_().load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // False when no thread has come to the statement within 30 seconds.
  bool held_within_30s() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reached_().load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return reached_().load();
  }
  void release() { holding_() = false; }

 private:
  static void observe(sqlite3*, std::string_view sql) {
    if (sql != sql_()) return;
    const std::thread::id me = std::this_thread::get_id();
    if (others_().load() ? me == maker_().load() : me != thread_().load()) return;
    reached_() = true;
    while (holding_().load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  static std::string& sql_() {
    static std::string sql;
    return sql;
  }
  static std::atomic<bool>& others_() {
    static std::atomic<bool> others{false};
    return others;
  }
  static std::atomic<std::thread::id>& maker_() {
    static std::atomic<std::thread::id> thread{};
    return thread;
  }
  static std::atomic<std::thread::id>& thread_() {
    static std::atomic<std::thread::id> thread{};
    return thread;
  }
  static std::atomic<bool>& reached_() {
    static std::atomic<bool> reached{false};
    return reached;
  }
  static std::atomic<bool>& holding_() {
    static std::atomic<bool> holding{true};
    return holding;
  }
  base::SqlObserver previous_;
};

std::unique_ptr<Engine> open_engine(const std::string& file) {
  EngineOptions options;
  options.database_path = file;
  auto engine = Engine::open(options);
  EXPECT_TRUE(engine.ok()) << engine.error().message();
  return engine.ok() ? std::move(engine).value() : nullptr;
}

// Whether `error` is the loss of the engine's -wal.
void expect_the_removed_log(const EngineError& error, const std::string& file) {
  ASSERT_NE(error.io_error(), nullptr) << error.message();
  EXPECT_EQ(error.io_error()->text, file + "-wal" + kRemoved);
}

// An administration call already inside its transaction when the engine loses its log commits
// afterwards: the commit is refused and the call answered with the loss, and nothing of it is in
// the file.
TEST(CommitsAfterALossTest, AnAdministrationCallInsideItsTransactionIsAnsweredWithTheLoss) {
  TempDir dir;
  const std::string file = dir.file("db.sqlite");
  auto engine = open_engine(file);
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(engine->submit_write(one_node("a")).ok());
  WriteRequest retire;
  retire.node_retires.push_back(NodeRetire{"a", std::string("src")});
  ASSERT_TRUE(engine->submit_write(retire).ok());

  HeldStatement held("COMMIT", HeldStatement::Whom::ArmedThread);
  std::optional<EngineResult<LogicalPurgeReport>> purged;
  std::thread caller([&] {
    held.arm_this_thread();
    purged.emplace(engine->purge_logical_id("a"));
  });
  held.wait_until_held();
  ASSERT_EQ(::unlink((file + "-wal").c_str()), 0);
  // The writer's look records the loss now, whatever the watcher has seen yet.
  auto refused = engine->submit_write(one_node("late"));
  ASSERT_FALSE(refused.ok());
  expect_the_removed_log(refused.error(), file);
  held.release();
  caller.join();
  ASSERT_FALSE(purged->ok());
  expect_the_removed_log(purged->error(), file);
  engine.reset();

  auto db = open_connection(file);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db->query_int("SELECT count(*) FROM nodes WHERE logical_id = 'a'")->value_or(-1), 1);
}

// One method of the engine, called for its outcome alone.
struct EngineCall {
  const char* method;
  std::function<EngineStatus(Engine&)> call;
};

template <typename T>
EngineStatus status(EngineResult<T> result) {
  if (result.ok()) return {};
  return base::err(std::move(result).error());
}

// Every administration method that commits is answered as a commit after a loss is: held in its
// transaction while the engine loses its log, it is answered with the loss, saying that writes
// are refused (once the fold is done), whoever wrote the method.
TEST(CommitsAfterALossTest, EveryAdministrationCallThatCommitsIsAnsweredWithTheLoss) {
  OperationalRegisterRequest collection;
  collection.name = "log";
  collection.schema_json = "{}";
  collection.retention_json = R"({"mode":"keep_all"})";
  collection.format_version = 1;
  const std::vector<EngineCall> cases = {
      {"purge_logical_id", [&](Engine& e) { return status(e.purge_logical_id("b")); }},
      {"restore_logical_id", [&](Engine& e) { return status(e.restore_logical_id("b")); }},
      {"excise_source", [&](Engine& e) { return status(e.excise_source("src")); }},
      {"purge_provenance_events",
       [&](Engine& e) {
         return status(e.purge_provenance_events(std::numeric_limits<int64_t>::max(),
                                                 ProvenancePurgeOptions{}));
       }},
      {"register_fts_property_schema",
       [&](Engine& e) {
         return status(e.register_fts_property_schema("Doc", {"$.title"}, std::nullopt,
                                                      FtsRegistrationMode::Eager));
       }},
      {"register_operational_collection",
       [&](Engine& e) { return status(e.register_operational_collection(collection)); }},
      {"rebuild_projections",
       [&](Engine& e) { return status(e.rebuild_projections(ProjectionTarget::Fts)); }},
  };
  for (const EngineCall& c : cases) {
    SCOPED_TRACE(c.method);
    TempDir dir;
    const std::string file = dir.file("db.sqlite");
    auto engine = open_engine(file);
    ASSERT_NE(engine, nullptr);
    for (const char* id : {"a", "b"}) ASSERT_TRUE(engine->submit_write(one_node(id)).ok());
    WriteRequest retire;
    retire.node_retires.push_back(NodeRetire{"b", std::string("src")});
    ASSERT_TRUE(engine->submit_write(retire).ok());

    HeldStatement held("COMMIT", HeldStatement::Whom::ArmedThread);
    std::optional<EngineStatus> answer;
    std::thread caller([&] {
      held.arm_this_thread();
      answer.emplace(c.call(*engine));
    });
    if (!held.held_within_30s()) {
      held.release();
      caller.join();
      FAIL() << "no COMMIT: " << (answer->ok() ? "ok" : answer->error().message());
    }
    ASSERT_EQ(::unlink((file + "-wal").c_str()), 0);
    ASSERT_FALSE(engine->describe_kind("Doc").ok());  // the loss is recorded now
    held.release();
    caller.join();
    ASSERT_FALSE(answer->ok());
    expect_the_removed_log(answer->error(), file);
  }
}

// A call that commits nothing, made after the engine has lost its file's name, is answered at
// once, while the fold is still held, with what was found and nothing about writes.
TEST(CallsAfterALossTest, ACallThatCommitsNothingWaitsForNoFoldAndSpeaksOfNoWrites) {
  TempDir dir;
  const std::string file = dir.file("db.sqlite");
  auto engine = open_engine(file);
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(engine->submit_write(one_node("a")).ok());
  ASSERT_TRUE(engine
                  ->register_fts_property_schema("Doc", {"$.title"}, std::nullopt,
                                                 FtsRegistrationMode::Eager)
                  .ok());
  const std::vector<EngineCall> cases = {
      {"describe_kind", [&](Engine& e) { return status(e.describe_kind("Doc")); }},
      {"current_config", [&](Engine& e) { return status(e.current_config()); }},
      {"list_fts_property_schemas",
       [&](Engine& e) { return status(e.list_fts_property_schemas()); }},
      {"describe_fts_property_schema",
       [&](Engine& e) { return status(e.describe_fts_property_schema("Doc")); }},
      {"get_fts_profile", [&](Engine& e) { return status(e.get_fts_profile("Doc")); }},
      {"get_vec_profile", [&](Engine& e) { return status(e.get_vec_profile("Doc")); }},
      {"get_vec_index_status", [&](Engine& e) { return status(e.get_vec_index_status("Doc")); }},
      {"describe_operational_collection",
       [&](Engine& e) { return status(e.describe_operational_collection("log")); }},
      {"trace_source", [&](Engine& e) { return status(e.trace_source("src")); }},
      {"check_integrity", [&](Engine& e) { return status(e.check_integrity()); }},
      {"check_semantics", [&](Engine& e) { return status(e.check_semantics()); }},
  };

  // The custody watcher's fold, its checkpoint through the anchor.
  HeldStatement fold("PRAGMA wal_checkpoint(TRUNCATE)", HeldStatement::Whom::OtherThreads);
  ASSERT_EQ(::rename(file.c_str(), dir.file("moved.sqlite").c_str()), 0);
  for (const EngineCall& c : cases) {
    SCOPED_TRACE(c.method);
    EngineStatus answer = c.call(*engine);
    ASSERT_FALSE(answer.ok());
    ASSERT_NE(answer.error().io_error(), nullptr) << answer.error().message();
    ASSERT_EQ(answer.error().io_error()->text,
              file +
                  " no longer names the database file this engine opened (it was moved, "
                  "replaced or removed)");
  }
  // The watcher has come to the fold meanwhile, and is held there still.
  fold.wait_until_held();
  fold.release();
  engine.reset();
}

// Holds the rebuild thread as it starts, until released, and then keeps the first event that
// tells what it did with the work queued meanwhile: run it, or stop.
class RebuildWatch {
 public:
  RebuildWatch() { previous_ = log::replace_sink_for_testing(&sink); }
  ~RebuildWatch() {
    release();
    log::replace_sink_for_testing(previous_);
  }
  void release() { holding_() = false; }
  // The event, or empty when none came within 30 seconds.
  std::string outcome() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done_().load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done_().load() ? std::string(outcome_()) : std::string();
  }

 private:
  static void sink(const log::Event& event) {
    if (event.message == "rebuild thread started") {
      while (holding_().load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if ((event.message == "rebuild task started" ||
                event.message == "rebuild thread: rebuilds stopped") &&
               !done_().load()) {
      outcome_() = std::string(event.message);
      done_() = true;
    }
  }
  static std::atomic<bool>& holding_() {
    static std::atomic<bool> holding{true};
    return holding;
  }
  static std::atomic<bool>& done_() {
    static std::atomic<bool> done{false};
    return done;
  }
  static std::string& outcome_() {
    static std::string outcome;
    return outcome;
  }
  log::Sink previous_;
};

// The rebuild thread takes the writer's look before its work: a rebuild queued before the loss
// commits nothing after it (its commits would go into a log that no later open finds), and is
// still pending in the file for the next open.
TEST(CommitsAfterALossTest, TheRebuildThreadCommitsNothingAfterALoss) {
  TempDir dir;
  const std::string file = dir.file("db.sqlite");
  RebuildWatch rebuild;
  auto engine = open_engine(file);
  ASSERT_NE(engine, nullptr);
  WriteRequest write = one_node("a");
  write.nodes[0].properties = R"({"title":"x"})";
  ASSERT_TRUE(engine->submit_write(write).ok());
  ASSERT_TRUE(engine
                  ->register_fts_property_schema("Doc", {"$.title"}, std::nullopt,
                                                 FtsRegistrationMode::Async)
                  .ok());
  ASSERT_EQ(::unlink((file + "-wal").c_str()), 0);
  auto refused = engine->submit_write(one_node("late"));
  ASSERT_FALSE(refused.ok());
  expect_the_removed_log(refused.error(), file);
  rebuild.release();
  EXPECT_EQ(rebuild.outcome(), "rebuild thread: rebuilds stopped");
  engine.reset();

  auto db = open_connection(file);
  ASSERT_TRUE(db.ok());
  auto state = db->prepare("SELECT state FROM fts_property_rebuild_state WHERE kind = 'Doc'");
  ASSERT_TRUE(state.ok());
  auto row = state->step();
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(state->column_text(0), "PENDING");
}

}  // namespace
}  // namespace tarnel::engine

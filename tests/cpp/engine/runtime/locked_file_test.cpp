#include "engine/runtime/locked_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/db.h"
#include "engine/fixtures/engine_temp_dir.h"
#include "engine/runtime/database_lock.h"
#include "engine/runtime/sqlite.h"
#include "engine/runtime/wal_guard.h"
#include "engine/runtime/writer_actor.h"
#include "engine/writer_work.h"
#include "schema/bootstrap.h"

namespace tarnel::engine {
namespace {

using testing_support::TempDir;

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
    auto writer =
        WriterActor::start(file_, schema_, std::make_shared<TelemetryCounters>(),
                           ProvenanceMode::Warn, std::move(work), nullptr, std::move(options));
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

}  // namespace
}  // namespace tarnel::engine

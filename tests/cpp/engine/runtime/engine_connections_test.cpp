// Every connection of an engine reaches the locked file and only it: opened through its
// descriptor's identity, never creating a file, and reading on from the file once its name has
// moved.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/db.h"
#include "base/log.h"
#include "base/sqlite_descriptor.h"
#include "engine/engine_runtime.h"
#include "engine/fixtures/engine_temp_dir.h"
#include "engine/fixtures/folded.h"
#include "engine/fixtures/held_thread.h"
#include "engine/fixtures/open_runtime.h"
#include "engine/fixtures/runtime_access.h"
#include "engine/runtime/database_lock.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {
namespace {

using testing_support::open_runtime;
using testing_support::TempDir;

bool exists(const std::string& path) {
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

void write_node(EngineRuntime& rt, const std::string& id) {
  WriteRequest r;
  r.label = "w";
  r.nodes = {
      NodeInsert{"row-" + id, id, "Doc", "{}", "s", false, ChunkPolicy::Preserve, std::nullopt}};
  auto receipt = rt.writer()->submit(r);
  ASSERT_TRUE(receipt.ok()) << receipt.error().message();
}

// ---- SQLite's descriptor ----

TEST(EngineConnectionsTest, SqliteDescriptorIsTheFileTheConnectionOpened) {
  TempDir dir;
  auto a = open_connection(dir.file("a.db"));
  auto b = open_connection(dir.file("b.db"));
  ASSERT_TRUE(a.ok() && b.ok());
  auto fd_a = base::sqlite_database_descriptor(a->raw());
  auto fd_b = base::sqlite_database_descriptor(b->raw());
  ASSERT_TRUE(fd_a && fd_b);
  EXPECT_TRUE(base::same_file(base::identity_of(*fd_a), base::identity_of(dir.file("a.db"))));
  EXPECT_TRUE(base::same_file(base::identity_of(*fd_b), base::identity_of(dir.file("b.db"))));
  EXPECT_FALSE(base::same_file(base::identity_of(*fd_a), base::identity_of(*fd_b)));
  auto memory = open_connection(":memory:");
  ASSERT_TRUE(memory.ok());
  EXPECT_EQ(base::sqlite_database_descriptor(memory->raw()), std::nullopt);
  EXPECT_EQ(base::sqlite_database_descriptor(a->raw(), "no_such_schema"), std::nullopt);
}

// ---- a swap of the name undone between SQLite's open and the check ----

struct SwapPaths {
  std::string name, aside, impostor;
};
SwapPaths g_swap;

// Puts the impostor at the name while SQLite opens it, and the locked file back right after.
void swap_during_the_open(OpenMoment moment) {
  if (moment == OpenMoment::BeforeSqliteOpens) {
    ASSERT_EQ(std::rename(g_swap.name.c_str(), g_swap.aside.c_str()), 0);
    ASSERT_EQ(std::rename(g_swap.impostor.c_str(), g_swap.name.c_str()), 0);
  } else {
    ASSERT_EQ(std::rename(g_swap.name.c_str(), g_swap.impostor.c_str()), 0);
    ASSERT_EQ(std::rename(g_swap.aside.c_str(), g_swap.name.c_str()), 0);
  }
}

class OpenMomentHookScope {
 public:
  explicit OpenMomentHookScope(OpenMomentHook hook)
      : previous_(replace_open_moment_hook_for_testing(hook)) {}
  ~OpenMomentHookScope() { replace_open_moment_hook_for_testing(previous_); }

 private:
  OpenMomentHook previous_;
};

TEST(EngineConnectionsTest, AConnectionToAFileSwappedInWhileSqliteOpenedIsRefused) {
  TempDir dir;
  g_swap = {dir.file("a.db"), dir.file("aside.db"), dir.file("other.db")};
  ASSERT_TRUE(open_connection(g_swap.impostor).ok());
  for (ConnectionAccess access : {ConnectionAccess::ReadWrite, ConnectionAccess::ReadOnly}) {
    auto lock = DatabaseLock::acquire(g_swap.name);
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    const std::optional<LockedFile> file = lock->locked_file();
    ASSERT_TRUE(file);
    {
      OpenMomentHookScope hook(&swap_during_the_open);
      auto opened = open_locked_connection(*file, false, access);
      ASSERT_FALSE(opened.ok()) << "a connection to the impostor was handed out";
      EXPECT_EQ(opened.error().kind(), EngineErrorKind::Io);
      EXPECT_NE(opened.error().message().find("no longer names the database file"),
                std::string::npos)
          << opened.error().message();
    }
    // The name leads to the locked file again, but it did not all along: the engine holds the
    // file lost until it is closed, as the error says.
    EXPECT_FALSE(check_still_named(*file).ok());
    EXPECT_FALSE(open_locked_connection(*file, false, access).ok());
  }
}

// ---- no connection creates a file ----

TEST(EngineConnectionsTest, ARenameRightAfterOpenLeavesNoNewFileUnderTheOldName) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  const std::string moved = dir.file("moved.db");
  {
    // Held at its first log event, before it touches the database.
    testing_support::HeldThread held("rebuild thread started");
    auto rt = open_runtime(path, 2);
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    held.wait_until_held();
    ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
    held.release();
    rt->reset();  // joins the rebuild thread after its first poll
  }
  EXPECT_FALSE(exists(path)) << "a new database was made under the old name";
}

// ---- reads after the name has moved ----

struct MoveCase {
  const char* name;
  std::function<void(const TempDir&)> move;
};

TEST(EngineConnectionsTest, EveryPooledConnectionReadsOnFromTheFileAfterItsNameMoved) {
  const MoveCase cases[] = {
      {"rename",
       [](const TempDir& d) {
         std::filesystem::rename(d.file("data/a.db"), d.file("data/moved.db"));
       }},
      {"delete", [](const TempDir& d) { std::filesystem::remove(d.file("data/a.db")); }},
      {"new folder",
       [](const TempDir& d) {
         std::filesystem::rename(d.file("data"), d.file("old"));
         std::filesystem::create_directory(d.file("data"));
       }},
  };
  constexpr size_t kPool = 4;
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directory(dir.file("data"));
    auto rt = open_runtime(dir.file("data/a.db"), kPool);
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    for (const char* id : {"a", "b", "c"}) write_node(**rt, id);
    c.move(dir);
    // The custody watcher notices the move and folds the log, removing the -wal and -shm under
    // the old name while they are still the engine's: the folder is compared once that is done.
    const std::optional<LockedFile>& locked = testing_support::admin_context_of(**rt).locked_file;
    ASSERT_TRUE(locked.has_value());
    testing_support::wait_until_folded(*locked);
    ASSERT_EQ(locked->custody->state(), FileCustody::State::Folded);
    const std::vector<std::string> after_move = dir.listing();

    // Every connection of the pool at once, so each one reads.
    std::vector<PooledConnection> held;
    for (size_t i = 0; i < kPool; ++i) {
      auto lent = (*rt)->coordinator().lock_connection();
      ASSERT_TRUE(lent.ok()) << lent.error().message();
      held.push_back(std::move(lent).value());
    }
    for (PooledConnection& conn : held) {
      SCOPED_TRACE("connection " + std::to_string(conn.index()));
      auto n = conn.db().query_int("SELECT count(*) FROM nodes");
      ASSERT_TRUE(n.ok()) << n.error().message;
      EXPECT_EQ(*n, 3);
    }
    held.clear();
    EXPECT_EQ(dir.listing(), after_move) << "a read made a file";
  }
}

// ---- the locks on the database file ----

// SQLite's locks on the database file go through one descriptor per file, opened by whichever
// connection locks first. A read-only one first must not leave the last read-write connection
// unable to take the exclusive lock with which its close folds the log and removes it.
TEST(EngineConnectionsTest, AReadOnlyConnectionLockingFirstLeavesTheLastCloseAbleToFoldTheLog) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  {
    auto setup = open_connection(path);
    ASSERT_TRUE(setup.ok());
    ASSERT_TRUE(setup->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)").ok());
  }
  ASSERT_FALSE(exists(path + "-wal"));
  auto reader = open_readonly_connection(path);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(reader->query_int("SELECT count(*) FROM t").ok());  // the first lock
  {
    auto writer = open_existing_connection(path);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (1)").ok());
    *reader = base::Db();  // the reader goes first; the writer's close is the last
  }
  EXPECT_FALSE(exists(path + "-wal")) << "the last close could not fold the log";
  auto check = open_readonly_connection(path);
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(**check->query_int("SELECT count(*) FROM t"), 1);
}

}  // namespace
}  // namespace tarnel::engine

#include "engine/runtime/wal_owner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/engine_runtime.h"
#include "engine/fixtures/engine_temp_dir.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {
namespace {

using testing_support::TempDir;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WalOwnerTest, TheRecordIsReadOnlyWhenWhole) {
  const WalOwner owner{{2049, 131}, 8192, 1765843200123456789, true};
  const std::string line = wal_owner_line(owner);
  std::string other_sum = line;
  other_sum[line.size() - 2] = other_sum[line.size() - 2] == '0' ? '1' : '0';
  std::string other_size = line;
  other_size.replace(other_size.find(" 8192 "), 6, " 8193 ");
  const struct {
    std::string content;
    bool read;
  } cases[] = {
      {"4242\n" + line, true},
      {"4242\n" + line + "ttled 0badc0de\n", true},  // a longer old record's tail after the newline
      {"4242\n" + line.substr(0, line.size() - 1), false},  // cut before its newline
      {"4242\n" + line.substr(0, line.size() / 2), false},
      {"4242\n" + other_sum, false},
      {"4242\n" + other_size, false},  // torn in the middle: the sum no longer fits
      {"4242", false},                 // written before the record existed
      {"", false},
      {line, false},  // no holder's line
  };
  for (const auto& c : cases) {
    const std::optional<WalOwner> read = parse_wal_owner(c.content);
    EXPECT_EQ(read.has_value(), c.read) << c.content;
    if (read && c.read) {
      EXPECT_EQ(*read, owner);
    }
  }
  WalOwner writing = owner;
  writing.settled = false;
  EXPECT_EQ(parse_wal_owner("1\n" + wal_owner_line(writing)), writing);
  // The holder's process id stays readable on the first line.
  EXPECT_EQ(parse_lock_holder("4242\n" + line), 4242u);
}

EngineResult<std::unique_ptr<EngineRuntime>> open_engine(const std::string& path) {
  return EngineRuntime::open(path, ProvenanceMode::Warn, std::nullopt, 2, TelemetryLevel::Counters,
                             nullptr);
}

void write_rows(EngineRuntime& rt, int count) {
  for (int i = 0; i < count; ++i) {
    WriteRequest r;
    r.label = "w";
    r.nodes = {NodeInsert{"r" + std::to_string(i), "n" + std::to_string(i), "Doc",
                          R"({"pad":")" + std::string(3000, 'x') + R"("})", std::nullopt, false,
                          ChunkPolicy::Preserve, std::nullopt}};
    if (!rt.writer()->submit(r).ok()) _exit(3);
  }
}

int64_t stored_rows(EngineRuntime& rt) {
  auto conn = rt.coordinator().lock_connection();
  if (!conn.ok()) return -1;
  auto n = conn->db().query_int("SELECT count(*) FROM nodes");
  return n.ok() && *n ? **n : -1;
}

// Where a child process holds still, in the middle of writing the database file.
int g_held_to = -1;
int g_hold_at = 0;
std::atomic<int> g_writes{0};
void hold_the_writer() {
  if (++g_writes != g_hold_at) return;
  (void)!write(g_held_to, "h", 1);
  for (;;) pause();
}

enum class Checkpoint { PassiveByAnotherConnection, Truncate, LastClose };

// A child writes rows and is killed in the middle of a checkpoint, once the database file has
// been written and before the record could be settled: the file differs from the record's last
// settled state, and the next open must go on as after any crash.
TEST(WalOwnerTest, AProcessKilledInTheMiddleOfACheckpointReopensWithEveryRow) {
  const struct {
    Checkpoint checkpoint;
    int hold_at;  // the database file's write after which the child holds
  } cases[] = {
      {Checkpoint::PassiveByAnotherConnection, 1},
      {Checkpoint::PassiveByAnotherConnection, 5},
      {Checkpoint::Truncate, 3},
      {Checkpoint::LastClose, 1},
      {Checkpoint::LastClose, 4},
  };
  constexpr int kRows = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.checkpoint) * 100 + c.hold_at);
    TempDir dir;
    const std::string path = dir.file("a.db");
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(held[0]);
      auto rt = open_engine(path);
      if (!rt.ok()) _exit(2);
      write_rows(**rt, kRows);
      g_held_to = held[1];
      g_hold_at = c.hold_at;
      replace_database_written_hook_for_testing(&hold_the_writer);
      if (c.checkpoint == Checkpoint::LastClose) {
        rt->reset();
      } else {
        auto db = open_connection(path);
        if (!db.ok()) _exit(4);
        (void)db->exec(c.checkpoint == Checkpoint::Truncate ? "PRAGMA wal_checkpoint(TRUNCATE)"
                                                            : "PRAGMA wal_checkpoint(PASSIVE)");
      }
      _exit(5);  // never held
    }
    close(held[1]);
    char c_byte = 0;
    const bool was_held = read(held[0], &c_byte, 1) == 1;
    close(held[0]);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(was_held) << "child status " << status;
    const std::optional<WalOwner> record = parse_wal_owner(read_file(path + ".lock"));
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->settled);

    auto rt = open_engine(path);
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    EXPECT_EQ(stored_rows(**rt), kRows);
  }
}

// Another SQLite library checkpointing into the file announces nothing: the next settle finds
// the file changed under a settled record and records it as it is, so that a crash after it is
// not taken for a file put in place.
TEST(WalOwnerTest, ASettledRecordFollowsAFileChangedWithoutAnAnnouncedWrite) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  auto lock = DatabaseLock::acquire(path);
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  auto record = std::dynamic_pointer_cast<WalOwnerRecord>(
      base::database_write_watch(lock->locked_file()->identity));
  ASSERT_TRUE(record);
  std::ofstream(path, std::ios::app) << "written by another library";
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  record->settle();
  const std::optional<WalOwner> settled = parse_wal_owner(read_file(path + ".lock"));
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->settled);
  EXPECT_EQ(settled->size, 26);
  EXPECT_EQ(settled->mtime_ns, 1234567890000000005);
}

// A clean close leaves a record that tells the file as it is, and the next open takes it.
TEST(WalOwnerTest, ACleanCloseSettlesTheRecordOnTheFileAsItIs) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  {
    auto rt = open_engine(path);
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    write_rows(**rt, 5);
  }
  const std::optional<WalOwner> record = parse_wal_owner(read_file(path + ".lock"));
  ASSERT_TRUE(record);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(record->settled);
  EXPECT_EQ(record->file, (base::FileIdentity{st.st_dev, st.st_ino}));
  EXPECT_EQ(record->size, st.st_size);
  auto rt = open_engine(path);
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  EXPECT_EQ(stored_rows(**rt), 5);
}

bool insert_rows(base::Db& db, int count) {
  return db
      .exec("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
            std::to_string(count) + ") INSERT INTO t SELECT randomblob(3000) FROM c")
      .ok();
}

// A database is known by how SQLite opens it, not by its name: a checkpoint into one named like
// another database's log or journal is announced too, so a process killed in it or after it,
// with writes in its log, reopens with every row.
TEST(WalOwnerTest, ADatabaseKilledInOrAfterACheckpointReopensWhateverItsName) {
  constexpr int kRows = 20;
  constexpr int kLater = 5;  // committed after the checkpoint, in the log alone
  for (const char* name : {"trade.db", "trade-journal", "notes-wal", "x-shm"}) {
    for (const bool in_the_checkpoint : {true, false}) {
      SCOPED_TRACE(std::string(name) + (in_the_checkpoint ? ", killed in" : ", killed after"));
      TempDir dir;
      const std::string path = dir.file(name);
      int held[2];
      ASSERT_EQ(pipe(held), 0);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(held[0]);
        auto lock = DatabaseLock::acquire(path);
        if (!lock.ok()) _exit(2);
        auto record = std::dynamic_pointer_cast<WalOwnerRecord>(
            base::database_write_watch(lock->locked_file()->identity));
        auto db = open_connection(path);
        if (!record || !db.ok()) _exit(3);
        if (!db->exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x)").ok() ||
            !insert_rows(*db, kRows))
          _exit(4);
        record->settle(/*now=*/true);  // the record tells the file as it is before the checkpoint
        g_held_to = held[1];
        if (in_the_checkpoint) {
          g_hold_at = 1;
          replace_database_written_hook_for_testing(&hold_the_writer);
        }
        if (!db->exec("PRAGMA wal_checkpoint(TRUNCATE)").ok()) _exit(5);
        if (in_the_checkpoint) _exit(6);  // never held: the checkpoint's writes were not seen
        if (!insert_rows(*db, kLater)) _exit(7);
        (void)!write(held[1], "h", 1);
        for (;;) pause();
      }
      close(held[1]);
      char c_byte = 0;
      const bool was_held = read(held[0], &c_byte, 1) == 1;
      close(held[0]);
      kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(was_held) << "child status " << status;
      ASSERT_TRUE(std::filesystem::exists(path + "-wal"));

      auto lock = DatabaseLock::acquire(path);
      ASSERT_TRUE(lock.ok()) << lock.error().message();
      auto db = open_connection(path);
      ASSERT_TRUE(db.ok());
      auto rows = db->query_int("SELECT count(*) FROM t");
      ASSERT_TRUE(rows.ok() && *rows);
      EXPECT_EQ(**rows, in_the_checkpoint ? kRows : kRows + kLater);
    }
  }
}

}  // namespace
}  // namespace tarnel::engine

#include "engine/runtime/wal_owner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/engine_files.h"
#include "base/log.h"
#include "engine/engine_runtime.h"
#include "engine/fixtures/engine_temp_dir.h"
#include "engine/fixtures/open_runtime.h"
#include "engine/runtime/runtime.h"
#include "engine/runtime/wal_decision.h"
#include "test_support/sanitized.h"

namespace tarnel::engine {
namespace {

using testing_support::open_runtime;
using testing_support::read_file;
using testing_support::TempDir;

// A record's line with its check sum (FNV-1a of the text, 8 hex digits) and newline.
std::string with_sum(const std::string& text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  char sum[16];
  std::snprintf(sum, sizeof sum, " %08x\n", h);
  return text + sum;
}

TEST(WalOwnerTest, TheRecordIsReadOnlyWhenWhole) {
  const WalOwner owner{{2049, 131}, 8192, {{0, 4096, 0x0123456789abcdefull}, {4096, 4096, 42}}};
  const std::string line = wal_owner_line(owner);
  std::string other_sum = line;
  other_sum[line.size() - 2] = other_sum[line.size() - 2] == '0' ? '1' : '0';
  std::string other_size = line;
  other_size.replace(other_size.find(" 8192 "), 6, " 8193 ");
  // The record of the release before (no version: the file told by its device and inode), and
  // one of a later version, each whole with its check sum.
  const std::string first_version = with_sum("wal-of 2049 131 8192 1765843200123456789 settled");
  std::string other_version = line.substr(0, line.rfind(' '));
  other_version.replace(other_version.find(" v2 "), 4, " v3 ");
  other_version = with_sum(other_version);
  const struct {
    std::string content;
    bool read;
  } cases[] = {
      {"4242\n" + line, true},
      {"4242\n" + line + "ttled 0badc0de\n", true},  // a longer old record's tail after the newline
      {"4242\n" + with_sum(line.substr(0, line.rfind(' '))), true},
      {"4242\n" + first_version, false},
      {"4242\n" + other_version, false},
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
  WalOwner empty = owner;
  empty.ranges.clear();
  EXPECT_EQ(parse_wal_owner("1\n" + wal_owner_line(empty)), empty);
  // The holder's process id stays readable on the first line.
  EXPECT_EQ(parse_lock_holder("4242\n" + line), 4242u);
}

void write_rows(EngineRuntime& rt, int count, int first = 0) {
  testing_support::write_padded_rows(rt, first, count);
}

int64_t stored_rows(EngineRuntime& rt) {
  auto conn = rt.coordinator().lock_connection();
  if (!conn.ok()) return -1;
  auto n = conn->db().query_int("SELECT count(*) FROM nodes");
  return n.ok() && *n ? **n : -1;
}

// A database with three rows of its own at `path`, closed cleanly: another file than the ones
// the tests kill a process in, or the state a backup keeps.
void make_another_database(const std::string& path) {
  auto rt = open_runtime(path);
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  write_rows(**rt, 3, 1000);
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
// The same, counting the moments after each write of the database file whose record the engine
// keeps (before the record can be settled again).
void hold_the_writer_after_a_write(base::FileOp op, int, const char*) {
  if (op == base::FileOp::Written) hold_the_writer();
}

// Forks a child that tells the parent through `held` when it holds still (hold_the_writer, or a
// write of its own to g_held_to); the child (0) has the pipe's read end closed. -1 on failure.
pid_t fork_to_hold(int held[2]) {
  if (pipe(held) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(held[0]);
    g_held_to = held[1];
  }
  return child;
}

// Copies the folder `from` whole over `to` (as cp -a, tar -x or rsync without --delete do).
void copy_folder(const std::string& from, const std::string& to) {
  std::filesystem::copy(
      from, to,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

// The parent's side of a held child: waits for the child to say it holds still (false when it
// ended first), then kills it and reaps it, leaving its status in `status`.
bool killed_once_held(int held[2], pid_t child, int& status) {
  close(held[1]);
  char c_byte = 0;
  const bool was_held = read(held[0], &c_byte, 1) == 1;
  close(held[0]);
  kill(child, SIGKILL);
  status = 0;
  return waitpid(child, &status, 0) == child && was_held;
}

enum class Checkpoint { PassiveByAnotherConnection, Truncate, LastClose };

// A child writes rows and is killed in the middle of a checkpoint, once the database file has
// been written and before the record could be settled: the file differs from the record's last
// settled state in pages the log holds, and the next open must go on as after any crash; a
// backup put in its place at that moment is still refused.
TEST(WalOwnerTest, AProcessKilledInTheMiddleOfACheckpointReopensWithEveryRow) {
  TempDir backups;
  const std::string backup = backups.file("backup.db");
  ASSERT_NO_FATAL_FAILURE(make_another_database(backup));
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
    const pid_t child = fork_to_hold(held);
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto rt = open_runtime(path);
      if (!rt.ok()) _exit(2);
      write_rows(**rt, kRows);
      g_hold_at = c.hold_at;
      base::replace_file_event_hook_for_testing(&hold_the_writer_after_a_write);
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
    int status = 0;
    ASSERT_TRUE(killed_once_held(held, child, status)) << "child status " << status;
    ASSERT_TRUE(parse_wal_owner(read_file(path + ".lock")));

    // The record tells the file at this moment too: the same folder with a backup in place of
    // the file is refused.
    TempDir other;
    copy_folder(dir.path(), other.path());
    std::filesystem::copy_file(backup, other.file("a.db"),
                               std::filesystem::copy_options::overwrite_existing);
    auto refused = open_runtime(other.file("a.db"));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("refusing to open"), std::string::npos);

    auto rt = open_runtime(path);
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
  record->settle();
  const std::optional<WalOwner> settled = parse_wal_owner(read_file(path + ".lock"));
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->size, 26);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(differs_from(fd, *settled, path + "-wal"), std::nullopt);
  close(fd);
}

// A clean close that leaves no log leaves the holder's process id and the mark of the file as it
// left it, which a reader of the record's version alone takes for no record; the next open takes
// the file.
TEST(WalOwnerTest, ACleanCloseLeavesTheProcessIdAndItsMark) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  {
    auto rt = open_runtime(path);
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    write_rows(**rt, 5);
    const std::optional<WalOwner> live = parse_wal_owner(read_file(path + ".lock"));
    ASSERT_TRUE(live);
    EXPECT_FALSE(live->closed);
  }
  const std::string content = read_file(path + ".lock");
  EXPECT_EQ(parse_lock_holder(content), static_cast<uint32_t>(getpid()));
  const std::optional<WalOwner> mark = parse_wal_owner(content);
  ASSERT_TRUE(mark);
  EXPECT_TRUE(mark->closed);
  EXPECT_EQ(mark->size, static_cast<int64_t>(std::filesystem::file_size(path)));
  EXPECT_NE(content.find("\nwal-of v2-closed "), std::string::npos) << content;
  auto rt = open_runtime(path);
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  EXPECT_EQ(stored_rows(**rt), 5);
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void put_big_endian(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// A -wal of 4096-byte pages whose frames carry its header's salts: (page number, image, the
// database's length in pages when the frame ends a commit, else 0).
std::string log_of(const std::vector<std::tuple<uint32_t, std::string, uint32_t>>& frames) {
  std::string wal(32, '\0');
  put_big_endian(wal, 0, 0x377f0682);
  put_big_endian(wal, 4, 3007000);
  put_big_endian(wal, 8, 4096);
  put_big_endian(wal, 16, 0x11223344);
  put_big_endian(wal, 20, 0x55667788);
  for (const auto& [number, image, commit] : frames) {
    std::string frame(24, '\0');
    put_big_endian(frame, 0, number);
    put_big_endian(frame, 4, commit);
    put_big_endian(frame, 8, 0x11223344);
    put_big_endian(frame, 12, 0x55667788);
    wal += frame + image;
  }
  return wal;
}

// The decision at open knows the file by its size and content alone: a record whose device and
// inode are not the file's (the file copied, moved to another file system, or its file system
// mounted under another device number) lets it open when its content is as recorded, or as a
// checkpoint of its log leaves it (pages the log holds, the file grown by them or cut to a
// commit's length), and a file of the same device and inode whose content differs is refused.
TEST(WalOwnerTest, TheDecisionTellsTheFileByItsContentNotItsDeviceOrInode) {
  const auto page = [](char c) { return std::string(4096, c); };
  const std::string pages = page('a') + page('b') + page('c') + page('d');
  const auto changed_at = [&](size_t at) {
    std::string out = pages;
    out[at] = 'z';
    return out;
  };
  // The log written since: page 2 again, page 5 (the file grows to 5 pages), a commit of 2
  // pages, then one that leaves it 3 pages long.
  const std::string log =
      log_of({{2, page('B'), 0}, {5, page('E'), 5}, {2, page('b'), 2}, {3, page('c'), 3}});
  const struct {
    std::string now;      // the file's content at the open
    bool device_kept;     // the record names the file's own device and inode
    const char* refusal;  // what the refusal says, or null when the open goes on
  } cases[] = {
      {pages, false, nullptr},
      {pages, true, nullptr},
      {page('a') + page('B') + page('c') + page('d'), false, nullptr},  // the log's page 2
      {pages + page('E'), false, nullptr},                              // grown by the log's page 5
      {pages + page('\0'), false, nullptr},         // made that long, page 5 not written yet
      {pages.substr(0, 3 * 4096), false, nullptr},  // cut to the last commit's 3 pages
      {changed_at(4096 + 7), true,
       "its bytes 4096 to 8191 are neither what the engine left there nor any version"},
      {changed_at(7), false, "its bytes 0 to 4095 are neither"},
      {changed_at(3 * 4096 + 1), true, "its bytes 12288 to 16383 are neither"},
      {pages + "e", true, "it is 16385 bytes long; the engine left it 16384 bytes long"},
      {pages.substr(0, 2 * 4096), false, "it is 8192 bytes long"},  // an earlier commit's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now.size() * 10 + c.device_kept);
    TempDir dir;
    const std::string path = dir.file("a.db");
    write_bytes(path, pages);
    write_bytes(path + "-wal", log);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const base::FileIdentity own = *base::identity_of(fd);
    const std::optional<WalOwner> owner =
        wal_owner_of(fd, c.device_kept ? own : base::FileIdentity{own.device + 7, own.inode + 1000},
                     {{4096, 4096, 0}});
    close(fd);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->ranges.size(), 3u);  // the first page, the last, the one written
    write_bytes(path, c.now);
    const EngineStatus decided =
        refuse_a_log_of_another_file(path, path, "4242\n" + wal_owner_line(*owner));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(decided.ok()) << decided.error().message();
      continue;
    }
    ASSERT_FALSE(decided.ok());
    const std::string message = decided.error().message();
    EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
    EXPECT_NE(message.find("gives up every write acknowledged since"), std::string::npos)
        << message;
  }
}

// Every run of the log carries page 1, and the open id in it, from its first commit on, whatever
// that commit changed (here one row updated in place): a run the log starts after any checkpoint
// tells which open wrote it.
TEST(WalOwnerTest, EveryRunOfTheLogCarriesPageOneFromItsFirstCommit) {
  for (const std::string checkpoint : {"TRUNCATE", "RESTART", "PASSIVE"}) {
    SCOPED_TRACE(checkpoint);
    TempDir dir;
    const std::string path = dir.file("a.db");
    auto db = open_connection(path);
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(db->exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x INTEGER); "
                         "INSERT INTO t VALUES (1); PRAGMA application_id = 7")
                    .ok());
    ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(" + checkpoint + ")").ok());
    const auto open_ids = [&] {
      return read_wal_run(path + "-wal", [](int64_t) { return std::vector<uint32_t>{}; }).open_ids;
    };
    ASSERT_TRUE(db->exec("UPDATE t SET x = 2").ok());
    EXPECT_EQ(open_ids(), std::vector<uint32_t>{7});
    // The run's later commits write what they change alone.
    ASSERT_TRUE(db->exec("UPDATE t SET x = 3").ok());
    EXPECT_EQ(open_ids(), std::vector<uint32_t>{7});
  }
}

// A record that cannot be settled once the file has changed is cut away, not left to tell the
// file as it was after its log has started over.
// A database file of two pages, and a lock file in memory whose bytes can be sealed against
// writes, so that it can only be cut short.
struct SealableLockFile {
  TempDir dir;
  const std::string path = dir.file("a.db");
  int db_fd = -1;
  int lock_fd = memfd_create("lock", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  SealableLockFile() {
    write_bytes(path, std::string(8192, 'a'));
    db_fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~SealableLockFile() {
    close(lock_fd);
    close(db_fd);
  }
  std::string content() const {
    std::string out(1024, '\0');
    const ssize_t n = pread(lock_fd, out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }
  bool seal_writes() const { return fcntl(lock_fd, F_ADD_SEALS, F_SEAL_WRITE) == 0; }
};

TEST(WalOwnerTest, ARecordThatCannotBeSettledIsCut) {
  SealableLockFile files;
  const int db_fd = files.db_fd;
  ASSERT_GE(db_fd, 0);
  ASSERT_GE(files.lock_fd, 0);
  auto record = WalOwnerRecord::start(files.lock_fd, db_fd, "4242", files.path);
  ASSERT_TRUE(record);
  ASSERT_TRUE(parse_wal_owner(files.content()));
  ASSERT_TRUE(files.seal_writes());
  // A complete checkpoint: a page, then the file cut to its length.
  for (const base::DatabaseWrite write :
       {base::DatabaseWrite{4096, 4096, false}, base::DatabaseWrite{8192, 0, true}}) {
    record->before_write(write);
    ASSERT_EQ(pwrite(db_fd, std::string(4096, 'b').data(), 4096, 4096), 4096);
    record->after_write(write);
  }
  EXPECT_EQ(files.content(), "4242\n");  // the newline: not a lock file of the release before
  record->stop();
}

// Where a child process stops: at the second of the checkpoints its writes bring.
std::atomic<int> g_database_writes{0};
void count_database_writes(base::FileOp op, int, const char*) {
  if (op == base::FileOp::Written) ++g_database_writes;
}

enum class Checkpointed { ByAnotherConnection, InAWrite };
enum class Restored { CopiedOverTheName, RenamedOntoIt };

std::map<std::string, std::string> files_in(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    out[entry.path().filename().string()] = read_file(entry.path().string());
  return out;
}

// A process killed right after a checkpoint, its own or another connection's, leaves a record
// that tells the file: a backup then put in place is refused, and every file stays as it is.
TEST(WalOwnerTest, ABackupRestoredAfterAKillRightAfterACheckpointIsRefused) {
  for (Checkpointed checkpointed : {Checkpointed::ByAnotherConnection, Checkpointed::InAWrite}) {
    for (Restored restored : {Restored::CopiedOverTheName, Restored::RenamedOntoIt}) {
      SCOPED_TRACE(static_cast<int>(checkpointed) * 10 + static_cast<int>(restored));
      TempDir dir;
      const std::string path = dir.file("a.db");
      const std::string backup = dir.file("backup.db");
      ASSERT_NO_FATAL_FAILURE(make_another_database(backup));
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto rt = open_runtime(path);
        if (!rt.ok()) _exit(2);
        write_rows(**rt, 20);
        base::replace_file_event_hook_for_testing(&count_database_writes);
        if (checkpointed == Checkpointed::ByAnotherConnection) {
          auto db = open_connection(path);
          if (!db.ok()) _exit(4);
          (void)db->exec("PRAGMA wal_checkpoint(PASSIVE)");
          raise(SIGKILL);
        }
        // Steady writes: each commit past a thousand frames of log checkpoints it.
        for (int i = 0, checkpoints = 0; i < 20000; ++i) {
          const int before = g_database_writes.load();
          write_rows(**rt, 1, 20 + i);
          if (g_database_writes.load() != before && ++checkpoints == 2) raise(SIGKILL);
        }
        _exit(5);  // never checkpointed
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      ASSERT_GT(std::filesystem::file_size(path + "-wal"), 0u);
      if (restored == Restored::CopiedOverTheName) {
        std::filesystem::copy_file(backup, path, std::filesystem::copy_options::overwrite_existing);
      } else {
        std::filesystem::copy_file(backup, path + ".new");
        std::filesystem::rename(path + ".new", path);
      }
      const auto before = files_in(dir.path());
      auto rt = open_runtime(path);
      ASSERT_FALSE(rt.ok()) << "the backup opened with the log of another file";
      EXPECT_NE(rt.error().message().find("refusing to open " + path), std::string::npos)
          << rt.error().message();
      EXPECT_EQ(files_in(dir.path()), before);
    }
  }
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
      const pid_t child = fork_to_hold(held);
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto lock = DatabaseLock::acquire(path);
        if (!lock.ok()) _exit(2);
        auto record = std::dynamic_pointer_cast<WalOwnerRecord>(
            base::database_write_watch(lock->locked_file()->identity));
        auto db = open_connection(path);
        if (!record || !db.ok()) _exit(3);
        if (!db->exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x)").ok() ||
            !insert_rows(*db, kRows))
          _exit(4);
        record->settle();  // the record tells the file as it is before the checkpoint
        if (in_the_checkpoint) {
          g_hold_at = 1;
          base::replace_file_event_hook_for_testing(&hold_the_writer_after_a_write);
        }
        if (!db->exec("PRAGMA wal_checkpoint(TRUNCATE)").ok()) _exit(5);
        if (in_the_checkpoint) _exit(6);  // never held: the checkpoint's writes were not seen
        if (!insert_rows(*db, kLater)) _exit(7);
        (void)!write(held[1], "h", 1);
        for (;;) pause();
      }
      int status = 0;
      ASSERT_TRUE(killed_once_held(held, child, status)) << "child status " << status;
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

// Whether a test that kills a process at each of its moments tries this one: every moment when
// TARNEL_EVERY_MOMENT is set, else the first four and every `stride`th.
bool moment_tried(int moment, int stride) {
  return std::getenv("TARNEL_EVERY_MOMENT") != nullptr || moment <= 4 || moment % stride == 0;
}

// Holds a child at its `g_hold_at`th "schema migration applied" event, the migration's frames in
// the log and not yet in the file.
void hold_at_a_migration(const log::Event& event) {
  if (event.message == "schema migration applied") hold_the_writer();
}

enum class FirstOpenHeld { AtADatabaseWrite, AtAMigration };

// A process killed anywhere in the first open of a new file (its migrations, the writes that make
// page 1 outside the log, its checkpoints) leaves a file that opens with nothing refused, in
// place and carried whole elsewhere.
TEST(WalOwnerTest, AFirstOpenKilledAtAnyMomentLeavesAFileThatOpens) {
  for (const FirstOpenHeld held_at :
       {FirstOpenHeld::AtADatabaseWrite, FirstOpenHeld::AtAMigration}) {
    int tried = 0;
    for (int moment = 1;; ++moment) {
      if (!moment_tried(moment, held_at == FirstOpenHeld::AtADatabaseWrite ? 20 : 8)) continue;
      SCOPED_TRACE(static_cast<int>(held_at) * 1000 + moment);
      TempDir dir;
      const std::string path = dir.file("a.db");
      int held[2];
      const pid_t child = fork_to_hold(held);
      ASSERT_GE(child, 0);
      if (child == 0) {
        g_hold_at = moment;
        if (held_at == FirstOpenHeld::AtADatabaseWrite) {
          base::replace_file_event_hook_for_testing(&hold_the_writer_after_a_write);
        } else {
          log::replace_sink_for_testing(&hold_at_a_migration);
        }
        auto rt = open_runtime(path);
        if (!rt.ok()) _exit(2);
        rt->reset();
        _exit(5);  // past the open and its close
      }
      int status = 0;
      const bool was_held = killed_once_held(held, child, status);
      if (!was_held) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
        ASSERT_GT(moment, 2);
        std::printf("first open: killed at %d moments\n", tried);
        break;
      }
      ++tried;
      TempDir carried;
      copy_folder(dir.path(), carried.path());
      for (const std::string& at : {path, carried.file("a.db")}) {
        auto rt = open_runtime(at);
        ASSERT_TRUE(rt.ok()) << at << ": " << rt.error().message();
        write_rows(**rt, 2);
        EXPECT_EQ(stored_rows(**rt), 2);
      }
    }
  }
}

// The warnings logged in this process.
std::mutex g_warnings_mu;
std::vector<std::string> g_warnings;
void keep_warnings(const log::Event& event) {
  if (event.level != log::Level::Warn) return;
  std::lock_guard lock(g_warnings_mu);
  g_warnings.push_back(log::render(event));
}
bool warned_of_a_log_left() {
  std::lock_guard lock(g_warnings_mu);
  for (const std::string& w : g_warnings)
    if (w.find("write-ahead log left beside the database file") != std::string::npos) return true;
  return false;
}

// A child that writes rows and is killed with them in the log alone; `checkpointed_first` rows
// are folded into the file before.
void killed_with_rows_in_the_log(const std::string& path, int checkpointed_first, int in_log) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto rt = open_runtime(path);
    if (!rt.ok()) _exit(2);
    write_rows(**rt, checkpointed_first);
    if (checkpointed_first > 0) {
      auto db = open_connection(path);
      if (!db.ok() || !db->exec("PRAGMA wal_checkpoint(TRUNCATE)").ok()) _exit(4);
    }
    write_rows(**rt, in_log, checkpointed_first);
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(wal_holds_frames(path + "-wal"));
}

enum class LeftALog {
  ReaderInThisProcess,     // a read-only connection held across close()
  ReaderInAnotherProcess,  // the same, in another process
  OpenFailedAfterAKill,    // an open that failed before SQLite opened the file
  DiskFullAfterAKill,      // the close's checkpoint cannot grow the file
};

// A close that cannot fold the log into the file and remove it says so, and leaves the record of
// the file the log belongs to: a backup put in place afterwards is refused, and stays as it was.
TEST(WalOwnerTest, ACloseThatLeavesALogKeepsTheRecordAndSaysSo) {
  for (const LeftALog left : {LeftALog::ReaderInThisProcess, LeftALog::ReaderInAnotherProcess,
                              LeftALog::OpenFailedAfterAKill, LeftALog::DiskFullAfterAKill}) {
    SCOPED_TRACE(static_cast<int>(left));
    TempDir dir;
    const std::string path = dir.file("a.db");
    const std::string backup = dir.file("backup.db");
    ASSERT_NO_FATAL_FAILURE(make_another_database(backup));
    {
      std::lock_guard lock(g_warnings_mu);
      g_warnings.clear();
    }
    log::Sink sink = log::replace_sink_for_testing(&keep_warnings);
    std::optional<base::Db> reader;
    pid_t reader_process = -1;
    int go[2] = {-1, -1};
    bool warned = false;
    switch (left) {
      case LeftALog::ReaderInThisProcess:
      case LeftALog::ReaderInAnotherProcess: {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        auto rt = open_runtime(path);
        ASSERT_TRUE(rt.ok()) << rt.error().message();
        write_rows(**rt, 20);
        if (left == LeftALog::ReaderInThisProcess) {
          auto db = open_readonly_connection(path);
          ASSERT_TRUE(db.ok());
          ASSERT_TRUE(db->query_int("SELECT count(*) FROM nodes").ok());
          reader = std::move(*db);
        } else {
          reader_process = fork();
          ASSERT_GE(reader_process, 0);
          if (reader_process == 0) {
            close(go[1]);
            auto db = open_readonly_connection(path);
            if (!db.ok() || !db->query_int("SELECT count(*) FROM nodes").ok()) _exit(2);
            char c = 0;
            (void)!write(ready[1], "r", 1);
            (void)!read(go[0], &c, 1);
            _exit(0);
          }
          char c = 0;
          ASSERT_EQ(read(ready[0], &c, 1), 1);
        }
        close(ready[0]);
        close(ready[1]);
        rt->reset();
        warned = warned_of_a_log_left();
        break;
      }
      case LeftALog::OpenFailedAfterAKill:
        killed_with_rows_in_the_log(path, 0, 20);
        ASSERT_TRUE(DatabaseLock::acquire(path).ok());  // and released at once
        warned = warned_of_a_log_left();
        break;
      case LeftALog::DiskFullAfterAKill: {
        killed_with_rows_in_the_log(path, 200, 20);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          // No file may grow past the database's size: the log takes a few frames more, the
          // checkpoint that would fold them in cannot extend the file.
          signal(SIGXFSZ, SIG_IGN);
          const rlim_t limit = std::filesystem::file_size(path);
          const struct rlimit fsize{limit, limit};
          if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) _exit(2);
          {
            auto rt = open_runtime(path);
            if (!rt.ok()) _exit(3);
            write_rows(**rt, 1, 5000);
          }
          _exit(warned_of_a_log_left() ? 0 : 7);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << status;
        warned = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        break;
      }
    }
    log::replace_sink_for_testing(sink);
    EXPECT_TRUE(wal_holds_frames(path + "-wal"));
    EXPECT_TRUE(parse_wal_owner(read_file(path + ".lock")));
    EXPECT_TRUE(warned);
    // The reader goes (it could not fold the log either), then a backup is put in place.
    reader.reset();
    if (reader_process > 0) {
      close(go[1]);
      int status = 0;
      ASSERT_EQ(waitpid(reader_process, &status, 0), reader_process);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    if (go[0] >= 0) close(go[0]);
    if (go[1] >= 0 && reader_process <= 0) close(go[1]);
    ASSERT_TRUE(wal_holds_frames(path + "-wal"));
    std::filesystem::copy_file(backup, path, std::filesystem::copy_options::overwrite_existing);
    const auto before = files_in(dir.path());
    auto rt = open_runtime(path);
    EXPECT_FALSE(rt.ok()) << "the backup opened with the log of another file";
    if (rt.ok()) continue;
    EXPECT_NE(rt.error().message().find("refusing to open " + path), std::string::npos)
        << rt.error().message();
    EXPECT_EQ(files_in(dir.path()), before);
  }
}

// Sets the soft limit of open files so that exactly `free` descriptors below it are unused.
bool leave_descriptors_free(int free) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  rlim_t soft = 0;
  for (; free > 0 || fcntl(static_cast<int>(soft), F_GETFD) != -1; ++soft) {
    if (fcntl(static_cast<int>(soft), F_GETFD) == -1) --free;
  }
  limit.rlim_cur = soft;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The lock of an open after a kill, taken and let go with few descriptors free (the open's own
// check of its descriptors comes first, but another thread may take them in between): the lock
// file keeps the record of the file the log belongs to, and the log stays as it was. Short of
// the lock file's descriptor and the two the decision reads with, the acquire fails with the
// shortage before it writes anything (it wrote the process id alone over the record, with the
// log left unjudged); a close that cannot open the log to read it keeps the record (it wrote the
// mark of a clean close beside a log holding frames). Either way a backup put in place later
// opened with the log applied to it.
TEST(WalOwnerTest, ALockShortOfDescriptorsKeepsTheRecordOfTheFileTheLogBelongsTo) {
#if TARNEL_SANITIZED
  // Their runtimes open descriptors of their own at moments of their choosing (a pipe to check
  // memory, /proc/self/maps for a thread's stack), so how many are free is not the test's to hold.
  GTEST_SKIP() << "the sanitizers' runtimes take descriptors of their own";
#endif
  TempDir dir;
  const std::string path = dir.file("a.db");
  ASSERT_NO_FATAL_FAILURE(killed_with_rows_in_the_log(path, 0, 20));
  const std::string log = read_file(path + "-wal");
  enum Outcome { Released = 0, Short = 1 };
  const struct {
    int free_at_acquire;  // -1: as many as the test has
    bool none_free_at_release;
    Outcome outcome;
  } cases[] = {
      {0, false, Short},    {1, false, Short},    {2, false, Short},
      {3, false, Released}, {-1, true, Released},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free_at_acquire);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.free_at_acquire >= 0 && !leave_descriptors_free(c.free_at_acquire)) _exit(3);
      int code = 2;
      {
        auto lock = DatabaseLock::acquire(path);
        if (lock.ok()) code = Released;
        if (!lock.ok() && lock.error().kind() == EngineErrorKind::Io &&
            descriptor_shortage(lock.error()) == EMFILE)
          code = Short;
        if (c.none_free_at_release && !leave_descriptors_free(0)) _exit(3);
      }
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.outcome);
    const std::optional<WalOwner> record = parse_wal_owner(read_file(path + ".lock"));
    ASSERT_TRUE(record) << read_file(path + ".lock");
    EXPECT_FALSE(record->closed);
    EXPECT_EQ(read_file(path + "-wal"), log);
  }
  auto rt = open_runtime(path);
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  EXPECT_EQ(stored_rows(**rt), 20);
}

// The first record an open writes fails (a full disk, say): the lock file then holds no mark of
// an earlier life's clean close, which would tell the next open that this very file was left
// with no log while this life's log grows beside it.
TEST(WalOwnerTest, AFirstRecordThatCannotBeWrittenLeavesNoMarkOfAnEarlierLife) {
  SealableLockFile files;
  ASSERT_GE(files.db_fd, 0);
  ASSERT_GE(files.lock_fd, 0);
  auto earlier = WalOwnerRecord::start(files.lock_fd, files.db_fd, "1111", files.path);
  ASSERT_TRUE(earlier);
  earlier->stop();
  const std::optional<WalOwner> mark = parse_wal_owner(files.content());
  ASSERT_TRUE(mark && mark->closed) << files.content();
  ASSERT_TRUE(files.seal_writes());
  auto record = WalOwnerRecord::start(files.lock_fd, files.db_fd, "4242", files.path);
  ASSERT_TRUE(record);
  EXPECT_EQ(files.content(), "");
  record->stop();
  EXPECT_EQ(files.content(), "");
}

enum class Crashed {
  RowsInTheLogAlone,
  InACheckpointsFirstWrite,
  InACheckpointsFifthWrite,
  AfterTheLogStartedOver,  // the open's id is in the file, the log holds later rows alone
};

// A folder backup of a stopped service (its file and its lock file, holding the mark of a clean
// close) restored over the folder of the same service killed later, whose log stays beside the
// name: the open refuses, and changes nothing.
TEST(WalOwnerTest, AFolderBackupRestoredOverACrashedFolderIsRefused) {
  for (const Crashed crashed :
       {Crashed::RowsInTheLogAlone, Crashed::InACheckpointsFirstWrite,
        Crashed::InACheckpointsFifthWrite, Crashed::AfterTheLogStartedOver}) {
    SCOPED_TRACE(static_cast<int>(crashed));
    TempDir svc;
    TempDir backup;
    const std::string path = svc.file("app.db");
    ASSERT_NO_FATAL_FAILURE(make_another_database(path));
    ASSERT_FALSE(std::filesystem::exists(path + "-wal"));
    copy_folder(svc.path(), backup.path());
    int held[2];
    const pid_t child = fork_to_hold(held);
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto rt = open_runtime(path);
      if (!rt.ok()) _exit(2);
      write_rows(**rt, 40);
      if (crashed == Crashed::AfterTheLogStartedOver) {
        auto db = open_connection(path);
        if (!db.ok() || !db->exec("PRAGMA wal_checkpoint(TRUNCATE)").ok()) _exit(3);
        write_rows(**rt, 3, 40);
      }
      if (crashed == Crashed::RowsInTheLogAlone || crashed == Crashed::AfterTheLogStartedOver) {
        (void)!write(held[1], "h", 1);
        for (;;) pause();
      }
      g_hold_at = crashed == Crashed::InACheckpointsFirstWrite ? 1 : 5;
      base::replace_file_event_hook_for_testing(&hold_the_writer_after_a_write);
      auto db = open_connection(path);
      if (!db.ok()) _exit(4);
      (void)db->exec("PRAGMA wal_checkpoint(PASSIVE)");
      _exit(5);  // never held
    }
    int status = 0;
    ASSERT_TRUE(killed_once_held(held, child, status)) << "child status " << status;
    ASSERT_TRUE(wal_holds_frames(path + "-wal"));
    {
      // Carried whole instead, the crashed folder opens with every row.
      TempDir carried;
      copy_folder(svc.path(), carried.path());
      auto rt = open_runtime(carried.file("app.db"));
      ASSERT_TRUE(rt.ok()) << rt.error().message();
      EXPECT_EQ(stored_rows(**rt), crashed == Crashed::AfterTheLogStartedOver ? 46 : 43);
    }
    // Restored the way tar -x, cp -a backup/. svc/ or rsync without --delete restore: the
    // backup's files replace theirs, the log and the -shm stay.
    copy_folder(backup.path(), svc.path());
    const auto before = files_in(svc.path());
    auto rt = open_runtime(path);
    EXPECT_FALSE(rt.ok()) << "the backup opened with the log of another file: "
                          << (rt.ok() ? stored_rows(**rt) : -1) << " rows";
    if (rt.ok()) continue;
    EXPECT_NE(rt.error().message().find("closed with no log left"), std::string::npos)
        << rt.error().message();
    EXPECT_EQ(files_in(svc.path()), before);
  }
}

}  // namespace
}  // namespace tarnel::engine

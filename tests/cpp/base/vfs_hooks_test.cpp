#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/db.h"

namespace tarnel::base {
namespace {

// A database in WAL mode, in a folder of its own, with one row in table t.
std::string fresh_wal_database(Db& db) {
  char tmpl[] = "/tmp/tarnel-shm-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/s.db";
  auto opened = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(opened.ok());
  db = std::move(opened).value();
  EXPECT_TRUE(
      db.exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1)").ok());
  return path;
}

// What a second SQLite copy in this process does: record locks on the -shm file.
bool record_lock(int fd, short type, off_t start) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = 1;
  return fcntl(fd, F_SETLK, &lock) == 0;
}

TEST(VfsHooksTest, ARecordLockOfThisProcessOnTheWalWriteLockHoldsWritesBack) {
  ASSERT_TRUE(ensure_sqlite_configured());
  Db db;
  const std::string path = fresh_wal_database(db);
  int shm = open((path + "-shm").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(shm, 0);
  ASSERT_TRUE(record_lock(shm, F_WRLCK, 120));  // the WAL write lock

  auto held = db.exec("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().primary_code(), SQLITE_BUSY);
  // Nor can the record lock be had while SQLite holds its own: it holds the dead man switch.
  EXPECT_FALSE(record_lock(shm, F_WRLCK, 128));

  ASSERT_TRUE(record_lock(shm, F_UNLCK, 120));
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)").ok());
  EXPECT_EQ(**db.query_int("SELECT count(*) FROM t"), 2);
  close(shm);
  db = Db();
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

// Whether this process has the file open or mapped.
bool reaches(const std::string& file) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == file) return true;
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with(" " + file)) return true;
  }
  return false;
}

TEST(VfsHooksTest, AForkedChildLetsGoOfTheShmFile) {
  ASSERT_TRUE(ensure_sqlite_configured());
  Db db;
  const std::string path = fresh_wal_database(db);
  const std::string shm = std::filesystem::canonical(path + "-shm").string();
  ASSERT_TRUE(reaches(shm));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(reaches(shm) ? 1 : 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(reaches(shm));  // the parent keeps it
  EXPECT_EQ(**db.query_int("SELECT count(*) FROM t"), 1);
  db = Db();
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

}  // namespace
}  // namespace tarnel::base

#include "base/kept_descriptors.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/db.h"
#include "base/file_identity.h"
#include "base/file_locks.h"

namespace tarnel::base {
namespace {

bool record_lock(int fd, short type, off_t start, off_t length) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return fcntl(fd, F_SETLK, &lock) == 0;
}

// Whether a lock that `fd`'s description does not own lies on the range: a record lock of this
// process among them, which open-file-description locks conflict with.
bool locked_by_another_owner(int fd, off_t start, off_t length) {
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = start;
  probe.l_len = length;
  return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// This process's descriptors of `file`, counted without /proc.
int descriptors_of(const FileIdentity& file) {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += same_file(identity_of(fd), file);
  return n;
}

// Hides /proc from this process (a child of the test) in a mount namespace of its own.
bool hide_proc() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
}

enum Outcome : int {
  kDatabaseLockLost = 1,
  kShmLockLost = 2,
  kUnbounded = 4,
  kLeftOpen = 8,
  kSkipped = 64,
};

// Runs in a child. A reader of another SQLite copy in this process holds record locks on the
// database file (its shared range) and the -shm file (the dead man switch) while this SQLite
// opens and closes connections to the file: its closes must leave those locks in place, keep
// at most as many descriptors of the file as were open at once, and leave none once the reader
// has let go.
int other_copy_keeps_its_locks(const std::string& path, bool without_proc) {
  if (without_proc && !hide_proc()) return kSkipped;
  const std::optional<FileIdentity> file = identity_of(path);
  auto first = Db::open(path, SQLITE_OPEN_READWRITE);
  if (!first.ok() || !first->exec("SELECT count(*) FROM t").ok()) return 100;
  const int other_db = open(path.c_str(), O_RDWR | O_CLOEXEC);
  const int other_shm = open((path + "-shm").c_str(), O_RDWR | O_CLOEXEC);
  if (other_db < 0 || other_shm < 0 ||
      !record_lock(other_db, F_RDLCK, kSharedRangeStart, kSharedRangeLength) ||
      !record_lock(other_shm, F_RDLCK, kShmDeadManSwitch, 1)) {
    return 101;
  }
  for (int i = 0; i < 20; ++i) {
    auto more = Db::open(path, SQLITE_OPEN_READWRITE);
    if (!more.ok() || !more->exec("SELECT count(*) FROM t").ok()) return 102;
  }
  first = Db();
  int outcome = 0;
  if (!locked_by_another_owner(other_db, kSharedRangeStart, kSharedRangeLength))
    outcome |= kDatabaseLockLost;
  if (!locked_by_another_owner(other_shm, kShmDeadManSwitch, 1)) outcome |= kShmLockLost;
  // The reader's own, and at most the three open at once: two connections' and the one their
  // locks are taken through.
  if (descriptors_of(*file) > 4) outcome |= kUnbounded;
  close(other_db);
  close(other_shm);
  {
    auto last = Db::open(path, SQLITE_OPEN_READWRITE);
    if (!last.ok() || !last->exec("SELECT count(*) FROM t").ok()) return 103;
  }
  if (descriptors_of(*file) != 0) outcome |= kLeftOpen;
  return outcome;
}

// Runs `body` in a forked child, which must exit with 0 or say that it skipped.
template <typename Body>
void expect_child_passes(Body body) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(body());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkipped) {
    std::cout << "skipped: no mount namespace of its own to hide /proc in\n";
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(KeptDescriptorsTest, ClosesLeaveTheRecordLocksOfAnotherSqliteCopyWithOrWithoutProc) {
  ASSERT_TRUE(ensure_sqlite_configured());
  for (const bool without_proc : {false, true}) {
    SCOPED_TRACE(without_proc ? "without /proc" : "with /proc");
    char tmpl[] = "/tmp/tarnel-fork-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/k.db";
    {
      auto db = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(
          db->exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1)").ok());
    }
    expect_child_passes([&] { return other_copy_keeps_its_locks(path, without_proc); });
    std::filesystem::remove_all(tmpl);
  }
}

// Runs in a child without /proc. The descriptors kept of `moved`, a database moved away while
// another SQLite copy's lock held them open, cannot be reopened through /proc: the file at their
// old name is another one, on which that copy holds a lock too, so each descriptor of it opened
// there would stay. Closes of a third file's connections must open nothing there.
int name_leading_elsewhere_is_not_opened(const std::string& dir) {
  if (!hide_proc()) return kSkipped;
  const std::string at_name = dir + "/a.db", moved = dir + "/moved.db", third = dir + "/c.db";
  for (const std::string& path : {at_name, third}) {
    auto db = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db.ok() || !db->exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x)").ok()) return 100;
  }
  const int other_moved = open(at_name.c_str(), O_RDWR | O_CLOEXEC);
  if (other_moved < 0 || !record_lock(other_moved, F_RDLCK, kSharedRangeStart, kSharedRangeLength))
    return 101;
  {
    auto db = Db::open(at_name, SQLITE_OPEN_READWRITE);
    if (!db.ok() || !db->exec("SELECT count(*) FROM t").ok()) return 102;
  }
  close(other_moved);  // its descriptors stay kept: none can be reopened once the name moves on
  if (rename(at_name.c_str(), moved.c_str()) != 0) return 103;
  const int other_new = open(at_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (other_new < 0 || !record_lock(other_new, F_RDLCK, 0, 1)) return 104;
  const std::optional<FileIdentity> now_at_name = identity_of(other_new);
  for (int i = 0; i < 10; ++i) {
    auto db = Db::open(third, SQLITE_OPEN_READWRITE);
    if (!db.ok() || !db->exec("INSERT INTO t VALUES (1)").ok()) return 105;
  }
  return descriptors_of(*now_at_name) == 1 ? 0 : kUnbounded;
}

TEST(KeptDescriptorsTest, WithoutProcAKeptDescriptorIsNeverReopenedByANameThatLeadsElsewhere) {
  ASSERT_TRUE(ensure_sqlite_configured());
  char tmpl[] = "/tmp/tarnel-kept-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  expect_child_passes([&] { return name_leading_elsewhere_is_not_opened(tmpl); });
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace tarnel::base

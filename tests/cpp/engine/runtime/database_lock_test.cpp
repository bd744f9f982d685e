/*
 * Tests DatabaseLock::acquire and parse_lock_holder. Acquiring writes the holder's pid into
 * "<canonical path>.lock", and later openers are refused with a DatabaseLocked error that names
 * the holder when its id parses. The tests build their files inside a TempDir and compare
 * dir.listing() before and after, so a refused acquire must leave nothing behind. The lock is
 * released when its object is destroyed and stays held when moved. remove_created_files deletes
 * only what did not exist when the lock was taken.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/fixtures/engine_temp_dir.h"
#include "engine/runtime/database_lock.h"

namespace tarnel::engine {
namespace {

using testing_support::read_file;
using testing_support::TempDir;

// Truncating means shorter content fully replaces longer content, and an empty string leaves an
// empty file that acquire may take over.
void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The holder's line of a lock file; the record of the -wal's file follows it.
std::string holder_line(const std::string& path) {
  // With no newline, find returns npos and substr keeps the whole content.
  const std::string content = read_file(path);
  return content.substr(0, content.find('\n'));
}

// canonical resolves symlinks and dot segments and throws if the path is missing, so it is only
// used once the file exists.
std::string real(const std::string& path) {
  return std::filesystem::canonical(path).string();
}

TEST(DatabaseLockTest, HolderWritesItsPidAndExcludesASecondOpenerInTheSameProcess) {
  TempDir dir;
  std::string db = dir.file("a.db");
  std::string pid = std::to_string(getpid());
  // Content of digits only is taken over by acquire, unlike "abc" further down, which makes
  // acquire refuse.
  write_file(db + ".lock", "12345678901234567890");  // longer than any pid: must not leave digits
  {
    auto first = DatabaseLock::acquire(db);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->lock_path(), real(db) + ".lock");
    EXPECT_EQ(holder_line(db + ".lock"), pid);

    // Same process and same path: the recorded pid equals getpid(), so the message adds that an
    // engine opened here is still open.
    auto second = DatabaseLock::acquire(db);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), EngineErrorKind::DatabaseLocked);
    EXPECT_EQ(second.error().message(),
              "database locked: database already in use (held by pid " + pid +
                  ", by this process: an engine opened here has not been closed): " + db);

    // Another process's id is named alone.
    write_file(db + ".lock", "4294967295");
    // 4294967295 is the largest value parse_lock_holder accepts, and since it is not this process,
    // no "by this process" clause follows.
    auto other = DatabaseLock::acquire(db);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(*other.error().text(), "database already in use (held by pid 4294967295): " + db);

    // A holder id that does not parse is left out of the message.
    write_file(db + ".lock", "abc");
    auto third = DatabaseLock::acquire(db);
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(*third.error().text(), "database already in use: " + db);
  }
  // Dropping released the lock; the file stays with its content, which, not being a process id,
  // is not the engine's to overwrite.
  EXPECT_EQ(read_file(db + ".lock"), "abc");
  // A lock file that is neither empty nor a pid is not overwritten: acquire fails with an Io error
  // telling the user to remove it, and the file still holds "abc" afterwards.
  auto refused = DatabaseLock::acquire(db);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "io error: failed to open lock file " + real(db) +
                ".lock: it holds something other than a process id; with no process using " + db +
                ", remove " + real(db) + ".lock and open again");
  EXPECT_EQ(read_file(db + ".lock"), "abc");
  // Emptying the file is enough for acquire to take it again and write this pid.
  write_file(db + ".lock", "");
  auto again = DatabaseLock::acquire(db);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(holder_line(db + ".lock"), pid);
  // Moving the lock keeps it held.
  DatabaseLock moved = std::move(again).value();
  EXPECT_FALSE(DatabaseLock::acquire(db).ok());
}

TEST(DatabaseLockTest, MissingDirectoryIsAnIoError) {
  TempDir dir;
  std::string db = dir.file("no/such/a.db");
  auto lock = DatabaseLock::acquire(db);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().kind(), EngineErrorKind::Io);
  // The path in this message is the one given, not canonicalised, and the system's text for the
  // missing directory is appended.
  EXPECT_EQ(lock.error().message(),
            "io error: failed to open lock file " + db + ".lock: No such file or directory");
}

TEST(DatabaseLockTest, EveryOtherNameOfAHeldFileIsRefusedBeforeAnythingIsCreated) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("data").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(dir.file("names").c_str(), 0777), 0);
  auto first = DatabaseLock::acquire(dir.file("data/m.db"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  // database_path is canonical, so the temp dir itself is resolved in the expected value.
  const std::string db = real(dir.path()) + "/data/m.db";
  EXPECT_EQ(first->database_path(), db);
  EXPECT_EQ(first->lock_path(), db + ".lock");
  ASSERT_EQ(link(db.c_str(), dir.file("names/hard.db").c_str()), 0);
  ASSERT_EQ(symlink(db.c_str(), dir.file("names/soft.db").c_str()), 0);
  ASSERT_EQ(symlink("../data/m.db", dir.file("names/relative-soft.db").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("data").c_str(), dir.file("linked").c_str()), 0);

  const std::string held_by = " (held by pid " + std::to_string(getpid()) +
                              ", by this process: an engine opened here has not been closed)";
  struct Case {
    const char* what;
    std::string path;
    std::string holder;  // a hard link has its own lock file, which names no holder
  };
  // Every case reaches the held file by another name; all but the hard link canonicalise to db and
  // so find the first holder's pid in db.lock.
  const std::vector<Case> cases = {
      {"hard link", dir.file("names/hard.db"), ""},
      {"symbolic link", dir.file("names/soft.db"), held_by},
      {"relative symbolic link", dir.file("names/relative-soft.db"), held_by},
      {"linked directory", dir.file("linked/m.db"), held_by},
      {"dot-dot", dir.file("names/../data/./m.db"), held_by},
      {"relative path", std::filesystem::relative(db).string(), held_by},
  };
  // Snapshot taken once: no refused name may create a database, lock file or link anywhere in the
  // tree.
  const std::vector<std::string> before = dir.listing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto second = DatabaseLock::acquire(c.path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), EngineErrorKind::DatabaseLocked);
    EXPECT_EQ(*second.error().text(), "database already in use" + c.holder + ": " + c.path);
    EXPECT_EQ(dir.listing(), before);
  }
  // Refused openers never touch the holder's record.
  EXPECT_EQ(holder_line(db + ".lock"), std::to_string(getpid()));
}

TEST(DatabaseLockTest, OpenersRacingOnANewFileByTwoNamesLockItOnce) {
  TempDir dir;
  // link.db leads to new.db, which does not exist yet, so both threads race to create the same
  // file under two names.
  ASSERT_EQ(symlink("new.db", dir.file("link.db").c_str()), 0);  // leads to a missing file
  // Twenty rounds repeat the race so that different interleavings are tried.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> taken{0};
    std::vector<std::optional<DatabaseLock>> held(2);
    std::vector<std::thread> openers;
    for (int i = 0; i < 2; ++i) {
      openers.emplace_back([&, i] {
        auto lock = DatabaseLock::acquire(dir.file(i == 0 ? "new.db" : "link.db"));
        if (lock.ok()) {
          ++taken;
          held[i].emplace(std::move(lock).value());
        } else {
          EXPECT_EQ(lock.error().kind(), EngineErrorKind::DatabaseLocked);
        }
      });
    }
    for (auto& t : openers) t.join();
    // Exactly one thread wins each round, whichever name it used.
    EXPECT_EQ(taken.load(), 1);
    for (auto& h : held) {
      if (!h) continue;
      EXPECT_EQ(h->database_path(), real(dir.path()) + "/new.db");
      // The winner removes what it created, as a failed open would.
      h->remove_created_files();
    }
    held.clear();
    // The new database goes with the winner's failed open. The lock file stays when the refused
    // opener made it: it was never that opener's to remove, since the winner held it.
    std::vector<std::string> left = dir.listing();
    std::erase(left, "new.db.lock");
    // Only the symlink remains, so the next round again starts with new.db missing.
    EXPECT_EQ(left, std::vector<std::string>{"link.db"});
  }
}

TEST(DatabaseLockTest, RemovingCreatedFilesTakesOnlyWhatDidNotExistBefore) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> before;  // files made before acquire
    std::vector<std::pair<std::string, std::string>> later;   // files that appear while held
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"new database: all of it goes", {}, {{"a.db-wal", "frames"}, {"a.db-shm", "x"}}, {}},
      {"older database and lock file stay",
       {{"a.db", ""}, {"a.db.lock", "77"}},
       {},
       {"a.db", "a.db.lock"}},
      {"older database, new lock file", {{"a.db", ""}}, {}, {"a.db"}},
      {"empty -wal and its -shm go",
       {{"a.db", ""}},
       {{"a.db-wal", ""}, {"a.db-shm", "x"}},
       {"a.db"}},
      {"a -wal with frames stays, and its -shm",
       {{"a.db", ""}},
       {{"a.db-wal", "frames"}, {"a.db-shm", "x"}},
       {"a.db", "a.db-shm", "a.db-wal"}},
      {"older -wal, -shm and journal stay",
       {{"a.db", ""}, {"a.db-wal", ""}, {"a.db-shm", "x"}, {"a.db-journal", "j"}},
       {},
       {"a.db", "a.db-journal", "a.db-shm", "a.db-wal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& [name, content] : c.before) write_file(dir.file(name), content);
    // acquire records which of the database's files already exist; remove_created_files compares
    // against that record later.
    auto lock = DatabaseLock::acquire(dir.file("a.db"));
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    for (const auto& [name, content] : c.later) write_file(dir.file(name), content);
    lock->remove_created_files();
    std::vector<std::string> left = c.left;
    EXPECT_EQ(dir.listing(), left);
    // An older database stays locked until the object goes; a refused opener leaves no trace.
    if (!left.empty()) {
      EXPECT_FALSE(DatabaseLock::acquire(dir.file("a.db")).ok());
      EXPECT_EQ(dir.listing(), left);
    }
  }
}

TEST(DatabaseLockTest, HolderPidParsing) {
  // Leading whitespace, a trailing newline, a leading '+' and leading zeros are accepted. A value
  // above 4294967295, a '-', inner spaces, a lone '+', empty input and a leading non-digit byte
  // all give nullopt.
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {"4242", 4242u},
      {"  123\n", 123u},
      {"+42", 42u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"12 34", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"\xff"
       "12",
       std::nullopt},
  };
  for (const auto& [content, expected] : cases) {
    // The content is traced so that a failing case is shown by its input.
    SCOPED_TRACE(content);
    EXPECT_EQ(parse_lock_holder(content), expected);
  }
}

}  // namespace
}  // namespace tarnel::engine

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fixtures/engine_temp_dir.h"
#include "engine/runtime/database_lock.h"

namespace tarnel::engine {
namespace {

using testing_support::TempDir;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

TEST(DatabaseLockTest, HolderWritesItsPidAndExcludesASecondOpenerInTheSameProcess) {
  TempDir dir;
  std::string db = dir.file("a.db");
  std::string pid = std::to_string(getpid());
  write_file(db + ".lock", "12345678901234567890");  // longer than any pid: must not leave digits
  {
    auto first = DatabaseLock::acquire(db);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->lock_path(), db + ".lock");
    EXPECT_EQ(read_file(db + ".lock"), pid);

    auto second = DatabaseLock::acquire(db);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), EngineErrorKind::DatabaseLocked);
    EXPECT_EQ(second.error().message(),
              "database locked: database already in use (held by pid " + pid + "): " + db);

    // A holder id that does not parse is left out of the message.
    write_file(db + ".lock", "abc");
    auto third = DatabaseLock::acquire(db);
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(*third.error().text(), "database already in use: " + db);
  }
  // Dropping released the lock; the file stays with its content.
  EXPECT_EQ(read_file(db + ".lock"), "abc");
  auto again = DatabaseLock::acquire(db);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(read_file(db + ".lock"), pid);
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
  EXPECT_EQ(lock.error().message(),
            "io error: failed to open lock file " + db + ".lock: No such file or directory");
}

TEST(DatabaseLockTest, HolderPidParsing) {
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
    SCOPED_TRACE(content);
    EXPECT_EQ(parse_lock_holder(content), expected);
  }
}

}  // namespace
}  // namespace tarnel::engine

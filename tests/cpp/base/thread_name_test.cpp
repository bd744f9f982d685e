/*
 * Checks that os_thread_name cuts a name to at most fifteen bytes of whole UTF-8 characters,
 * stopping at an embedded NUL, and that a thread naming itself reads back that cut name.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/thread_name.h"

namespace tarnel::base {
namespace {

TEST(ThreadNameTest, OsNameKeepsAtMostFifteenBytesOfWholeCharacters) {
  // In the straddling case the two-byte character would take bytes 15 and 16, so it is dropped
  // whole and 14 bytes remain.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tarneldb-writer", "tarneldb-writer"},  // exactly 15 bytes
      {"tarneldb-rebuild", "tarneldb-rebuil"},
      {"tarneldb-vector-projection", "tarneldb-vector"},
      {"abcdefghijklmn\xc3\xa9xyz", "abcdefghijklmn"},  // a two-byte character straddles the limit
      {"abcdefghijklm\xc3\xa9xyz", "abcdefghijklm\xc3\xa9"},  // ends exactly at the limit
      {std::string("ab\0cd", 5), "ab"},
      {"", ""},
  };
  for (const auto& [full, os] : cases) {
    SCOPED_TRACE(full);
    EXPECT_EQ(os_thread_name(full), os);
  }
}

TEST(ThreadNameTest, SetsTheCallingThreadsName) {
  std::string seen;
  bool ok = false;
  std::thread t([&] {
    ok = set_current_thread_name("tarneldb-vector-projection");
    seen = current_thread_name();
  });
  t.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(seen, "tarneldb-vector");
}

}  // namespace
}  // namespace tarnel::base

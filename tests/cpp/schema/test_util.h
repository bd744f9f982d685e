// Helpers shared by the schema tests: a scratch database file per test and small query helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/db.h"
#include "base/log.h"
#include "test_support/db_rows.h"
#include "test_support/temp_dir.h"

namespace tarnel::schema::testing {

// A fresh directory, removed with everything in it when the object goes away.
using ScratchDir = ::tarnel::test_support::TempDir;

inline base::Db open_rw(const std::string& path) {
  auto db = base::Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message);
  return std::move(db).value();
}

inline void exec_ok(base::Db& db, const std::string& sql) {
  auto s = db.exec(sql);
  ASSERT_TRUE(s.ok()) << sql << ": " << s.error().message;
}

// Every row of `sql`, each row its columns' texts joined with "|" (NULL as "NULL").
using ::tarnel::test_support::rows;

// The single value of a one-row, one-column query as text.
inline std::string scalar(base::Db& db, const std::string& sql) {
  auto r = rows(db, sql);
  return r.empty() ? "<no row>" : r.front();
}

// Collects log events (rendered) while alive.
class LogCapture {
 public:
  LogCapture() {
    prev_ = log::replace_sink_for_testing(&LogCapture::sink);
    events().clear();
  }
  ~LogCapture() { log::replace_sink_for_testing(prev_); }
  static std::vector<std::pair<log::Level, std::string>>& events() {
    static std::vector<std::pair<log::Level, std::string>> e;
    return e;
  }
  // Rendered texts of the events whose message starts with `prefix`.
  std::vector<std::string> matching(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& [lvl, text] : events())
      if (text.starts_with(prefix)) out.push_back(text);
    return out;
  }

 private:
  static void sink(const log::Event& ev) { events().emplace_back(ev.level, log::render(ev)); }
  log::Sink prev_;
};

}  // namespace tarnel::schema::testing

// Helpers shared by the schema tests: a scratch database file per test and small query helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/db.h"
#include "base/log.h"

namespace tarnel::schema::testing {

// A fresh directory, removed with everything in it when the object goes away.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnel-schema-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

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
inline std::vector<std::string> rows(base::Db& db, const std::string& sql) {
  std::vector<std::string> out;
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().message);
  if (!st.ok()) return out;
  for (;;) {
    auto r = st->step();
    EXPECT_TRUE(r.ok()) << sql;
    if (!r.ok() || !*r) break;
    std::string line;
    for (int c = 0; c < st->column_count(); ++c) {
      if (c) line += "|";
      line += st->is_null(c) ? "NULL" : st->column_text(c);
    }
    out.push_back(line);
  }
  return out;
}

// The single value of a one-row, one-column query as text.
inline std::string scalar(base::Db& db, const std::string& sql) {
  auto r = rows(db, sql);
  return r.empty() ? "<no row>" : r.front();
}

// Collects log events (rendered) while alive.
class LogCapture {
 public:
  LogCapture() { prev_ = log::replace_sink_for_testing(&LogCapture::sink); events().clear(); }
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

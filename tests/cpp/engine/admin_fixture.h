// An open engine runtime on a scratch file for tests of administration operations: writes go
// through the real writer thread, admin operations through the runtime's AdminService, and a
// separate connection reads the file back.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/runtime.h"
#include "write_fixture.h"

namespace tarnel::engine::testing_support {

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir_.file("admin.db");
    auto rt = EngineRuntime::open(path, ProvenanceMode::Warn, std::nullopt, 1,
                                  TelemetryLevel::Counters, nullptr);
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    runtime = std::move(rt).value();
    auto opened = open_connection(path);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db = std::move(opened).value();
  }

  const AdminService& admin() const { return runtime->admin().service(); }

  void write(WriteRequest request) {
    auto receipt = runtime->writer()->submit(std::move(request));
    ASSERT_TRUE(receipt.ok()) << receipt.error().message();
  }

  void exec(const std::string& sql) {
    auto s = db.exec(sql);
    ASSERT_TRUE(s.ok()) << sql << ": " << s.error().message;
  }

  std::vector<std::string> rows(const std::string& sql) {
    return ::tarnel::test_support::rows(db, sql);
  }

  int64_t count(const std::string& sql) {
    auto v = db.query_int(sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error().message);
    return v.ok() ? v->value_or(-1) : -1;
  }

  // The row count of every table of the file (FTS5 and vec0 shadow tables included).
  std::map<std::string, int64_t> table_counts() {
    std::map<std::string, int64_t> out;
    for (const std::string& name :
         rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
      auto v = db.query_int("SELECT count(*) FROM " + base::quote_ident(name));
      out[name] = v.ok() ? v->value_or(-1) : -2;
    }
    return out;
  }

  // A latest_state collection registered by hand (no filter fields, contract or indexes).
  void register_latest_state(const std::string& name) {
    exec("INSERT INTO operational_collections (name, kind, schema_json, retention_json) VALUES ('" +
         name + "', 'latest_state', '{}', '{}')");
  }

  TempDir dir_;
  std::string path;
  std::unique_ptr<EngineRuntime> runtime;
  base::Db db;
};

inline NodeInsert node_from(std::string source, std::string row_id, std::string logical_id,
                            std::string kind = "Doc", std::string properties = "{}") {
  NodeInsert n = node(std::move(row_id), std::move(logical_id), std::move(kind),
                      std::move(properties), /*upsert=*/true);
  n.source_ref = std::move(source);
  return n;
}

inline EdgeInsert edge_from(std::string source, std::string row_id, std::string logical_id,
                            std::string from, std::string to) {
  return EdgeInsert{std::move(row_id), std::move(logical_id),
                    std::move(from),   std::move(to),
                    "links",           "{}",
                    std::move(source), true};
}

}  // namespace tarnel::engine::testing_support

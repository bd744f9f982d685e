// A bootstrapped scratch database with the vec0 module, on which tests run the writer's
// transactions directly (no writer thread), plus small builders for request items.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/db.h"
#include "engine/core/sqlite.h"
#include "engine/writer/actor.h"
#include "engine/writer/apply.h"
#include "engine/writer/resolve.h"
#include "engine/writer/types.h"
#include "schema/bootstrap.h"
#include "temp_dir.h"
#include "test_support/db_rows.h"

namespace tarnel::engine::testing_support {

class WriteDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = register_vec_extension();
    ASSERT_TRUE(reg.ok()) << reg.error().message;
    // A new file on every call: a test may call SetUp again for a fresh database per case.
    db_path = dir_.file("test" + std::to_string(files_++) + ".db");
    auto opened = open_connection(db_path);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db = std::move(opened).value();
    auto boot = schema::SchemaManager().bootstrap(db);
    ASSERT_TRUE(boot.ok()) << boot.error().message();
  }

  // The writer thread's path for one request, minus the thread: prepare, resolve, apply.
  EngineResult<WriteReceipt> write(WriteRequest request) {
    PreparedWrite prepared = writer::prepare_write(std::move(request));
    EngineStatus resolved = writer::resolve_write(db, prepared);
    if (!resolved.ok()) return base::err(std::move(resolved).error());
    return writer::apply_write(db, prepared);
  }

  // Like write, for requests that must commit.
  WriteReceipt write_ok(WriteRequest request) {
    auto r = write(std::move(request));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : WriteReceipt{};
  }

  void exec(const std::string& sql) {
    auto s = db.exec(sql);
    ASSERT_TRUE(s.ok()) << sql << ": " << s.error().message;
  }

  // Every row of `sql`, each row its columns joined with "|" (NULL as "NULL").
  std::vector<std::string> rows(const std::string& sql) {
    return ::tarnel::test_support::rows(db, sql);
  }

  int64_t count(const std::string& sql) {
    auto v = db.query_int(sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error().message);
    return v.ok() ? v->value_or(-1) : -1;
  }

  // The row count of every table of the file (shadow tables of FTS5 and vec0 included).
  std::map<std::string, int64_t> table_counts() {
    std::map<std::string, int64_t> out;
    for (const std::string& name :
         rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
      auto v = db.query_int("SELECT count(*) FROM " + base::quote_ident(name));
      out[name] =
          v.ok() ? v->value_or(-1) : -2;  // -2: the table is a virtual one that cannot be counted
    }
    return out;
  }

  void add_property_schema(const std::string& kind, const std::string& paths_json,
                           const std::string& separator = " ") {
    auto st = db.prepare(
        "INSERT INTO fts_property_schemas (kind, property_paths_json, separator) VALUES (?1, ?2, "
        "?3)");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_text(1, kind).ok() && st->bind_text(2, paths_json).ok() &&
                st->bind_text(3, separator).ok());
    ASSERT_TRUE(st->run().ok());
  }

  TempDir dir_;
  int files_ = 0;
  std::string db_path;
  base::Db db;
};

inline NodeInsert node(std::string row_id, std::string logical_id, std::string kind,
                       std::string properties = "{}", bool upsert = false,
                       ChunkPolicy policy = ChunkPolicy::Preserve) {
  NodeInsert n;
  n.row_id = std::move(row_id);
  n.logical_id = std::move(logical_id);
  n.kind = std::move(kind);
  n.properties = std::move(properties);
  n.source_ref = "src";
  n.upsert = upsert;
  n.chunk_policy = policy;
  return n;
}

inline ChunkInsert chunk(std::string id, std::string node_logical_id, std::string text) {
  ChunkInsert c;
  c.id = std::move(id);
  c.node_logical_id = std::move(node_logical_id);
  c.text_content = std::move(text);
  return c;
}

}  // namespace tarnel::engine::testing_support

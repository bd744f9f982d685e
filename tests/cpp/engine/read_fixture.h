// A small database for read-side tests: bootstrapped through the coordinator's own open, filled
// with plain SQL on a separate read-write connection, read through the coordinator's pool.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/db.h"
#include "base/log.h"
#include "engine/core/sqlite.h"
#include "engine/read/coordinator.h"
#include "engine/read/read_exec.h"
#include "engine/temp_dir.h"
#include "query/compile.h"
#include "schema/fts_keys.h"

namespace tarnel::engine::testing_support {

// Collects every log event as "message field=value ..." while alive.
class LogCapture {
 public:
  // The events list is shared by every LogCapture, so it is cleared under the lock before this
  // capture's sink goes in. The sink that was there before is kept so the destructor can put it
  // back.
  LogCapture() {
    std::lock_guard<std::mutex> lock(mu());
    events().clear();
    previous_ = log::replace_sink_for_testing(&capture);
  }
  // Puts back the sink that was installed when this capture began. Stored events stay in the
  // shared list until the next capture clears them.
  ~LogCapture() { log::replace_sink_for_testing(previous_); }

  // Returns a copy taken under the lock, so a test can walk it while other threads keep logging.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu());
    return events();
  }
  size_t count_starting_with(const std::string& prefix) const {
    size_t n = 0;
    // rfind(prefix, 0) matches only at position 0, so this is a starts-with test: prefix "read"
    // counts "read.done x=1" but not "slow read". Each bool adds 0 or 1.
    for (const std::string& line : lines()) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  // Called for every event before it is stored; lets a test look at the world from inside a
  // log call.
  static inline void (*on_event)(const log::Event&) = nullptr;

 private:
  // Function-local statics give every LogCapture and the static capture callback one mutex and one
  // list, built on first use.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& events() {
    static std::vector<std::string> e;
    return e;
  }
  // on_event runs before mu() is taken, so a hook may call lines() or log again without blocking
  // on the lock.
  static void capture(const log::Event& ev) {
    if (on_event) on_event(ev);
    std::lock_guard<std::mutex> lock(mu());
    events().push_back(log::render(ev));
  }
  log::Sink previous_;
};

// vector_dimension also picks how the read-write connection is opened. pool_size and embedder go
// straight to ExecutionCoordinator::open.
struct ReadDbOptions {
  std::optional<uint64_t> vector_dimension;
  size_t pool_size = 2;
  std::shared_ptr<const QueryEmbedder> embedder;
};

// The coordinator's pool plus a read-write connection for filling the database.
class ReadDb {
 public:
  // The coordinator's own open sets up the file first, and only then is the read-write connection
  // opened on the same path. A failure at either step marks the test failed, but construction goes
  // on.
  explicit ReadDb(ReadDbOptions options = {}) {
    path_ = dir_.file("read.db");
    auto opened = ExecutionCoordinator::open(path_, std::make_shared<schema::SchemaManager>(),
                                             options.vector_dimension, options.pool_size,
                                             telemetry_, options.embedder);
    if (!opened.ok()) ADD_FAILURE() << opened.error().message();
    coordinator_ = std::move(opened).value();
    auto rw = options.vector_dimension ? open_connection_with_vec(path_) : open_connection(path_);
    if (!rw.ok()) ADD_FAILURE() << rw.error().message;
    rw_ = std::move(rw).value();
  }

  ExecutionCoordinator& coord() { return *coordinator_; }
  // Reads go through the coordinator and its pool, never through rw_.
  EngineResult<QueryRows> read(const query::CompiledQuery& q) {
    return execute_compiled_read(*coordinator_, q);
  }
  QueryPlan explain(const query::CompiledQuery& q) {
    return explain_compiled_read(*coordinator_, q);
  }
  base::Db& rw() { return rw_; }
  ReadPool& pool() { return coordinator_->pool(); }
  TelemetryCounters& telemetry() { return *telemetry_; }
  const std::string& path() const { return path_; }

  // A failed ASSERT returns only from this helper. The calling test keeps running unless it checks
  // for a fatal failure.
  void exec(const std::string& sql) {
    auto r = rw_.exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().message << "\n" << sql;
  }

  // Runs `sql` with text parameters; nullopt binds NULL.
  void run(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
    // Parameters bind in vector order and 1-based: params[0] fills ?1, params[1] fills ?2.
    auto stmt = rw_.prepare(sql);
    ASSERT_TRUE(stmt.ok()) << stmt.error().message << "\n" << sql;
    for (size_t i = 0; i < params.size(); ++i) {
      const int idx = static_cast<int>(i + 1);
      auto bound = params[i] ? stmt->bind_text(idx, *params[i]) : stmt->bind_null(idx);
      ASSERT_TRUE(bound.ok());
    }
    auto ran = stmt->run();
    ASSERT_TRUE(ran.ok()) << ran.error().message << "\n" << sql;
  }

  // Writes an active version (no superseded_at) with created_at 100. node("n1", "Doc") stores
  // row_id "row-n1", logical_id "n1", kind "Doc", properties "{}" and a NULL content_ref.
  void node(const std::string& id, const std::string& kind, const std::string& properties = "{}",
            std::optional<std::string> content_ref = std::nullopt) {
    run("INSERT INTO nodes (row_id, logical_id, kind, properties, created_at, content_ref) "
        "VALUES (?1, ?2, ?3, ?4, 100, ?5)",
        {"row-" + id, id, kind, properties, content_ref});
  }

  // The "old-row-" prefix lets this row share a logical id with node(id). Its times 50 and 60 both
  // fall before the active row's 100.
  void retired_node(const std::string& id, const std::string& kind) {
    run("INSERT INTO nodes (row_id, logical_id, kind, properties, created_at, superseded_at) "
        "VALUES (?1, ?2, ?3, '{}', 50, 60)",
        {"old-row-" + id, id, kind});
  }

  // confidence_sql is spliced into the SQL text rather than bound, so it must be an SQL expression
  // such as "0.5". It defaults to NULL.
  void edge(const std::string& id, const std::string& source, const std::string& target,
            const std::string& label, const std::string& properties = "{}",
            std::optional<std::string> source_ref = std::nullopt,
            const std::string& confidence_sql = "NULL") {
    run("INSERT INTO edges (row_id, logical_id, source_logical_id, target_logical_id, kind, "
        "properties, created_at, "
        "source_ref, confidence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 100, ?7, " +
            confidence_sql + ")",
        {"erow-" + id, id, source, target, label, properties, source_ref});
  }

  // Stores `at` as both last_accessed_at and updated_at.
  void touch(const std::string& id, int64_t at) {
    exec("INSERT INTO node_access_metadata (logical_id, last_accessed_at, updated_at) VALUES ('" +
         id + "', " + std::to_string(at) + ", " + std::to_string(at) + ")");
  }

  // A chunk of a node with its chunk full-text row.
  void chunk(const std::string& id, const std::string& node_id, const std::string& kind,
             const std::string& text) {
    // Adds two rows: the chunk itself, then its full-text row. The full-text rowid is computed in
    // SQL by schema::chunk_fts_rowid from the same ?1 chunk id.
    run("INSERT INTO chunks (id, node_logical_id, text_content, created_at) VALUES (?1, ?2, ?3, "
        "100)",
        {id, node_id, text});
    run("INSERT INTO fts_nodes (rowid, chunk_id, node_logical_id, kind, text_content) VALUES (" +
            schema::chunk_fts_rowid("?1") + ", ?1, ?2, ?3, ?4)",
        {id, node_id, kind, text});
  }

  void property_schema(const std::string& kind, const std::string& paths_json) {
    run("INSERT INTO fts_property_schemas (kind, property_paths_json) VALUES (?1, ?2)",
        {kind, paths_json});
  }

 private:
  // dir_ is declared first, so it exists before the constructor body builds path_ from it. It is
  // also destroyed last, after rw_ and coordinator_ have been torn down.
  TempDir dir_;
  std::string path_;
  SharedTelemetry telemetry_ = std::make_shared<TelemetryCounters>();
  std::unique_ptr<ExecutionCoordinator> coordinator_;
  base::Db rw_;
};

// On failure this records a non-fatal failure and returns a default CompiledQuery, so the test
// keeps going.
inline query::CompiledQuery compile(const query::QueryAst& ast) {
  auto compiled = query::compile::compile_query(ast);
  EXPECT_TRUE(compiled.ok()) << (compiled.ok() ? "" : compiled.error().message());
  return compiled.ok() ? std::move(compiled).value() : query::CompiledQuery{};
}

// Keeps row order, so a test can compare both the ids and their order.
inline std::vector<std::string> logical_ids(const std::vector<NodeRow>& rows) {
  std::vector<std::string> out;
  for (const NodeRow& r : rows) out.push_back(r.logical_id);
  return out;
}

}  // namespace tarnel::engine::testing_support

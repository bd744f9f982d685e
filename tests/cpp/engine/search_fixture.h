// A small searchable database for the search tests: a bootstrapped temp file, rows written with
// plain SQL the way the writer stores them, and a coordinator over it built with a chosen
// tokenizer map and query embedder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/db.h"
#include "base/log.h"
#include "engine/core/embedder.h"
#include "engine/core/sqlite.h"
#include "engine/projection/fts_extract.h"
#include "engine/read/coordinator.h"
#include "engine/temp_dir.h"
#include "json/number.h"
#include "query/compile.h"
#include "query/search.h"
#include "schema/bootstrap.h"
#include "schema/fts_keys.h"
#include "schema/names.h"
#include "schema/vector_profile.h"

namespace tarnel::engine::testing_support {

// Builds a throwaway search database and the objects around it. SearchDb owns a temp directory, a
// bootstrapped connection and a per-kind map of parsed property schemas, so rows inserted through
// node, chunk, property_schema and index_properties land in the same file that coordinator() later
// opens through a read pool. Every coordinator shares the fixture's schema manager and telemetry
// counters. property_schema must run for a kind before index_properties, which looks the kind up
// in that map to choose between the per-column and single-text layouts. FakeEmbedder and
// LogMessages stand in for the query embedder and the log sink, and the free helpers build
// text-search ASTs and compiled searches and read hit ids.
inline constexpr const char* kEnglish = "porter unicode61 remove_diacritics 2";

class SearchDb {
 public:
  // Failures here are recorded with EXPECT, so construction goes on and later steps see whatever
  // state resulted; the vec extension is registered before the connection below is opened.
  explicit SearchDb(bool with_vec = false) : schema_(std::make_shared<schema::SchemaManager>()) {
    if (with_vec) {
      auto reg = register_vec_extension();
      EXPECT_TRUE(reg.ok()) << (reg.ok() ? "" : reg.error().message);
    }
    auto opened = open_connection(dir_.file("search.db"));
    EXPECT_TRUE(opened.ok());
    db_ = std::move(opened).value();
    // schema_ is the same manager later handed to the read pool and the coordinator, so the writer
    // side and the read side share one bootstrapped schema state.
    auto boot = schema_->bootstrap(db_);
    EXPECT_TRUE(boot.ok());
  }

  base::Db& db() { return db_; }

  // ASSERT inside a helper returns only from the helper, so the calling test keeps running after a
  // failure here; the SQL text is printed to show which statement broke.
  void exec(const std::string& sql) {
    auto r = db_.exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().message << "\n" << sql;
  }

  // Runs `sql` with text binds.
  void run(const std::string& sql, const std::vector<std::optional<std::string>>& binds) {
    // Binds are positional and 1-based: binds[i] goes to ?(i+1), so a vector of three values fills
    // ?1, ?2 and ?3.
    auto stmt = db_.prepare(sql);
    ASSERT_TRUE(stmt.ok()) << stmt.error().message << "\n" << sql;
    for (size_t i = 0; i < binds.size(); ++i)
      ASSERT_TRUE(stmt->bind_opt_text(static_cast<int>(i + 1), binds[i]).ok());
    auto done = stmt->run();
    ASSERT_TRUE(done.ok()) << done.error().message;
  }

  // An active node version. `row_id` defaults to "{logical_id}-r1".
  void node(const std::string& logical_id, const std::string& kind,
            const std::string& properties = "{}", int64_t created_at = 100,
            std::optional<std::string> content_ref = std::nullopt,
            std::optional<std::string> source_ref = std::nullopt,
            std::optional<std::string> row_id = std::nullopt) {
    // created_at is spliced into the SQL as a literal while the text values go through binds; with
    // no row_id, logical id d1 gets row d1-r1, and ?5 is source_ref and ?6 content_ref, matching
    // the column list rather than this method's parameter order.
    run("INSERT INTO nodes (row_id, logical_id, kind, properties, created_at, source_ref, "
        "content_ref) "
        "VALUES (?1, ?2, ?3, ?4, " +
            std::to_string(created_at) + ", ?5, ?6)",
        {row_id.value_or(logical_id + "-r1"), logical_id, kind, properties, source_ref,
         content_ref});
  }

  // A chunk with its chunk full-text row.
  void chunk(const std::string& chunk_id, const std::string& logical_id, const std::string& kind,
             const std::string& text) {
    run("INSERT INTO chunks (id, node_logical_id, text_content, created_at) VALUES (?1, ?2, ?3, "
        "100)",
        {chunk_id, logical_id, text});
    // The full-text rowid is computed in SQL from the chunk id by chunk_fts_rowid, so ?1 feeds
    // both that expression and the chunk_id column.
    run("INSERT INTO fts_nodes (rowid, chunk_id, node_logical_id, kind, text_content) VALUES (" +
            schema::chunk_fts_rowid("?1") + ", ?1, ?2, ?3, ?4)",
        {chunk_id, logical_id, kind, text});
  }

  // Registers a property schema for `kind` and creates its table in the layout the schema asks
  // for (one column per path when a path has a weight). `register_schema` false creates only the
  // table, as a kind whose schema row went missing.
  void property_schema(const std::string& kind, const std::string& paths_json,
                       const std::string& tokenizer = kEnglish, bool register_schema = true) {
    if (register_schema) {
      run("INSERT INTO fts_property_schemas (kind, property_paths_json, separator) VALUES (?1, ?2, "
          "' ')",
          {kind, paths_json});
    }
    // Parsed with the same single-space separator that the registered row stores, so the
    // extraction done later matches what the stored schema describes.
    const auto parsed = fts_extract::parse_property_schema_json(paths_json, " ");
    std::vector<std::string> columns;
    // Only weighted schemas get one column per path; otherwise columns stays empty and the table
    // must offer the single text_content column that the else branch of index_properties writes.
    if (parsed.has_weights()) {
      for (const auto& p : parsed.paths) {
        columns.push_back(
            schema::fts_column_name(p.path, p.mode == fts_extract::PathMode::Recursive));
      }
    }
    exec(schema::fts_property_table_ddl(schema::fts_kind_table_name(kind), columns, tokenizer));
    // Kept even when register_schema is false, so index_properties can still fill the table of a
    // kind that has no schema row.
    schemas_[kind] = parsed;
  }

  // Indexes a node's properties into its kind's table (and positions) as the writer does;
  // returns the property row id.
  int64_t index_properties(const std::string& kind, const std::string& logical_id,
                           const std::string& properties) {
    // at() throws std::out_of_range when property_schema was not called for this kind first.
    const auto& schema = schemas_.at(kind);
    const json::Value value = fts_extract::parse_properties(properties);
    const std::string table = schema::fts_kind_table_name(kind);
    if (schema.has_weights()) {
      const auto cols = fts_extract::extract_property_fts_columns(value, schema);
      std::vector<std::string> names;
      // binds[0] is the logical id, used by both the rowid expression and node_logical_id; each
      // extracted column adds one bind and its placeholder, so two columns give binds {id, t1, t2}
      // and params "?1, ?2, ?3".
      std::vector<std::optional<std::string>> binds{logical_id};
      std::string params = "?1";
      for (const auto& [name, text] : cols) {
        names.push_back(name);
        binds.push_back(text);
        params += ", ?" + std::to_string(binds.size());
      }
      run("INSERT INTO " + table + " (rowid, node_logical_id, " +
              schema::quoted_column_list(names) + ") VALUES (" + schema::node_fts_rowid("?1") +
              ", " + params + ")",
          binds);
    } else {
      // Single-text layout: one concatenated text, an empty string when nothing was extracted,
      // plus one positions row per extracted leaf with its start and end offsets and leaf path.
      const auto extracted = fts_extract::extract_property_fts(value, schema);
      run("INSERT INTO " + table + " (rowid, node_logical_id, text_content) VALUES (" +
              schema::node_fts_rowid("?1") + ", ?1, ?2)",
          {logical_id, extracted.text.value_or("")});
      // Read before the position inserts, because each of those inserts changes last_insert_rowid.
      const int64_t rowid = db_.last_insert_rowid();
      for (const auto& pos : extracted.positions) {
        run("INSERT INTO fts_node_property_positions (node_logical_id, kind, start_offset, "
            "end_offset, leaf_path) "
            "VALUES (?1, ?2, " +
                std::to_string(pos.start_offset) + ", " + std::to_string(pos.end_offset) + ", ?3)",
            {logical_id, kind, pos.leaf_path});
      }
      return rowid;
    }
    // In the weighted branch nothing runs after the property insert, so the last inserted row id
    // is still the property row's.
    return db_.last_insert_rowid();
  }

  // Records an access for the node with both last_accessed_at and updated_at set to at.
  void touch(const std::string& logical_id, int64_t at) {
    run("INSERT INTO node_access_metadata (logical_id, last_accessed_at, updated_at) VALUES (?1, " +
            std::to_string(at) + ", " + std::to_string(at) + ")",
        {logical_id});
  }

  // The kind's vec0 table for `dims` floats, an active embedding profile of those dimensions and
  // an enabled vector index for the kind in `state`.
  void vector_kind(const std::string& kind, size_t dims, const std::string& state = "fresh") {
    // ensure_vec_kind_profile makes the kind's vec0 table; the profile row uses INSERT OR IGNORE,
    // so a repeat call leaves an existing row in place instead of failing on a constraint.
    auto made = schema::ensure_vec_kind_profile(db_, kind, dims);
    ASSERT_TRUE(made.ok());
    exec(
        "INSERT OR IGNORE INTO vector_embedding_profiles (profile_name, model_identity, "
        "model_version, dimensions, "
        "active, created_at) VALUES ('p', 'fake', '1', " +
        std::to_string(dims) + ", 1, 1)");
    run("INSERT INTO vector_index_schemas (kind, enabled, source_mode, state, created_at, "
        "updated_at) "
        "VALUES (?1, 1, 'chunks', ?2, 1, 1)",
        {kind, state});
  }

  void vector(const std::string& kind, const std::string& chunk_id, const std::vector<float>& v) {
    // The vector is stored as JSON array text with commas only between elements, so three floats
    // give "[a,b,c]" and an empty vector gives "[]".
    std::string json = "[";
    char buf[json::kNumberBufferSize];
    for (size_t i = 0; i < v.size(); ++i)
      json += (i ? "," : "") + std::string(buf, json::format_f32(v[i], buf));
    json += "]";
    run("INSERT INTO " + schema::vec_kind_table_name(kind) +
            " (chunk_id, embedding) VALUES (?1, ?2)",
        {chunk_id, json});
  }

  // Each call opens a new read pool and a new coordinator on the same file but shares schema_ and
  // telemetry_, so counters keep accumulating across coordinators made from one SearchDb.
  std::unique_ptr<ExecutionCoordinator> coordinator(
      std::map<std::string, TokenizerStrategy> strategies = {},
      std::shared_ptr<const QueryEmbedder> embedder = nullptr, size_t pool_size = 2) {
    auto pool =
        ReadPool::open(dir_.file("search.db"), pool_size, *schema_, /*vector_enabled=*/false);
    EXPECT_TRUE(pool.ok());
    return std::make_unique<ExecutionCoordinator>(
        dir_.file("search.db"), schema_, std::move(pool).value(), telemetry_, std::move(embedder),
        std::move(strategies), false);
  }

  TelemetryCounters& telemetry() { return *telemetry_; }

 private:
  TempDir dir_;
  schema::SharedSchemaManager schema_;
  base::Db db_;
  SharedTelemetry telemetry_ = std::make_shared<TelemetryCounters>();
  // Parsed property schemas by kind, filled by property_schema and read by index_properties.
  std::map<std::string, fts_extract::PropertyFtsSchema> schemas_;
};

// A query embedder that returns a fixed vector (or fails) and counts its calls.
class FakeEmbedder : public QueryEmbedder {
 public:
  explicit FakeEmbedder(std::vector<float> vec, bool fail = false)
      : vec_(std::move(vec)), fail_(fail) {}
  // Counts the call and records the text before deciding whether to fail, so a failing embedder
  // still counts as called; both members are mutable so this const override can update them.
  EmbedderResult<std::vector<float>> embed_query(std::string_view text) const override {
    ++calls;
    {
      std::lock_guard<std::mutex> lock(mu_);
      last_text = std::string(text);
    }
    if (fail_) return base::err(EmbedderError::failed("model offline"));
    return vec_;
  }
  // The reported dimension count is the fixed vector's length, e.g. 4 for {1,0,0,0} and 0 for the
  // empty vector a failing embedder is given.
  QueryEmbedderIdentity identity() const override { return {"fake", "1", vec_.size(), "none"}; }
  uint64_t max_tokens() const override { return 512; }

  mutable std::atomic<int> calls{0};
  mutable std::string last_text;

 private:
  std::vector<float> vec_;
  bool fail_;
  mutable std::mutex mu_;
};

// Captures log messages while alive.
class LogMessages {
 public:
  // The buffer and mutex are function-local statics shared by every instance, so a new instance
  // clears whatever an earlier one captured; the previous sink is kept and restored by the
  // destructor.
  LogMessages() {
    std::lock_guard<std::mutex> lock(mu());
    messages().clear();
    previous_ = log::replace_sink_for_testing(&capture);
  }
  ~LogMessages() { log::replace_sink_for_testing(previous_); }
  // Counts exact matches against rendered messages, so the expected text must include every
  // rendered field.
  size_t count(const std::string& message) const {
    std::lock_guard<std::mutex> lock(mu());
    size_t n = 0;
    for (const auto& m : messages()) n += (m == message);
    return n;
  }
  // Returns a copy taken under the lock, so callers can iterate it while capture keeps appending.
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mu());
    return messages();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& messages() {
    static std::vector<std::string> v;
    return v;
  }
  // Renders each event to text with log::render and appends it under the shared lock.
  static void capture(const log::Event& ev) {
    std::lock_guard<std::mutex> lock(mu());
    messages().push_back(log::render(ev));
  }
  log::Sink previous_;
};

// The logical ids of hits, in order.
inline std::vector<std::string> ids_of(const std::vector<query::SearchHit>& hits) {
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.node.logical_id);
  return ids;
}

// A text-search AST over `root_kind` with `filters` after the search step.
inline query::QueryAst text_search_ast(const std::string& root_kind, const std::string& text,
                                       uint64_t limit, std::vector<query::Predicate> filters = {}) {
  query::QueryAst ast;
  ast.root_kind = root_kind;
  ast.steps.push_back(query::QueryStep::TextSearch{query::TextQuery::parse(text), limit});
  for (auto& f : filters) ast.steps.emplace_back(std::move(f));
  return ast;
}

// The strict branch alone, as the compiler builds it.
// How many times the statements cached on the coordinator's first pooled connection were prepared
// again after their first preparation.
inline int statements_prepared_again(ExecutionCoordinator& coordinator) {
  // Walks every statement still prepared on the locked connection with sqlite3_next_stmt and sums
  // SQLITE_STMTSTATUS_REPREPARE; the final 0 reads the counter without resetting it, and -1 marks
  // a connection that could not be locked, which no real count can equal.
  auto conn = coordinator.lock_connection();
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return -1;
  int count = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn->db().raw(), nullptr); s;
       s = sqlite3_next_stmt(conn->db().raw(), s)) {
    count += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 0);
  }
  return count;
}

// Compiles the same AST that text_search_ast builds, but with compile_search, which returns one
// CompiledSearch rather than a plan.
inline query::CompiledSearch strict_search(const std::string& root_kind, const std::string& text,
                                           uint64_t limit,
                                           std::vector<query::Predicate> filters = {}) {
  auto compiled =
      query::compile::compile_search(text_search_ast(root_kind, text, limit, std::move(filters)));
  EXPECT_TRUE(compiled.ok());
  return std::move(compiled).value();
}

}  // namespace tarnel::engine::testing_support

// Every statement the engine compiles while it serves per-item requests is planned with EXPLAIN
// QUERY PLAN at the moment it is compiled (on the engine's own connection, inside the engine's
// transaction), and no plan may read a table of the file whole unless the statement is one whose
// job is to read that table whole. The statements are collected from the engine itself, through
// base::Db's observer, so a statement added later is checked without being listed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/db.h"
#include "engine/admin/admin.h"
#include "engine/audit/audit.h"
#include "engine/fixtures/runtime_access.h"
#include "engine/fixtures/vector_fixture.h"
#include "engine/graph/graph.h"
#include "engine/operational/operational.h"
#include "engine/search.h"
#include "engine/text/text.h"
#include "json/reader.h"
#include "query/compile.h"
#include "query/search_plan.h"
#include "query/text_query.h"

namespace tarnel::engine {
namespace {

using query::Predicate;
using query::QueryAst;
using query::QueryStep;
using testing_support::chunk;
using testing_support::node;
using testing_support::ScriptedEmbedder;
using testing_support::TempDir;

// One table read whole by a plan row of a statement.
struct Scan {
  std::string table;     // the table's name in the schema
  std::string detail;    // the plan row
  bool per_row = false;  // inside a correlated subquery or the inner loop of a join
};

// What planning one statement found.
struct Planned {
  std::vector<std::string> details;  // every plan row
  std::vector<Scan> scans;           // rows that read a table of the file whole
  std::string error;                 // why the statement could not be planned
  std::set<std::string> operations;  // the operations during which it was compiled
  // Plan rows that build an automatic index, on a table, a subquery or a CTE alike: SQLite
  // builds it from a whole read of what it indexes each time the statement runs, and logs a
  // warning for each statement that plans one.
  std::vector<std::string> automatic;
};

// The operation the test thread is driving. Statements compiled on the engine's own threads (the
// writer, the rebuild and vector threads) carry the default, which no allowance names.
thread_local std::string t_operation = "engine thread";

class Operation {
 public:
  explicit Operation(std::string name) : previous_(std::exchange(t_operation, std::move(name))) {}
  ~Operation() { t_operation = previous_; }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

 private:
  std::string previous_;
};

// ---- Reading the SQL text ----------------------------------------------------------------------

bool ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// The words, quoted identifiers and punctuation of `sql`; string literals and comments dropped.
std::vector<std::string> tokens(std::string_view sql) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '\'') {
      size_t j = i + 1;
      while (j < sql.size() && !(sql[j] == '\'' && (j + 1 >= sql.size() || sql[j + 1] != '\'')))
        j += sql[j] == '\'' ? 2 : 1;
      out.emplace_back("'");
      i = j + 1;
    } else if (c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      std::string name;
      size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == close) {
          if (j + 1 < sql.size() && sql[j + 1] == close && close != ']') {
            name += close;
            j += 2;
            continue;
          }
          break;
        }
        name += sql[j++];
      }
      out.push_back(name);
      i = j + 1;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (ident_char(c)) {
      size_t j = i;
      while (j < sql.size() && ident_char(sql[j])) ++j;
      out.emplace_back(sql.substr(i, j - i));
      i = j;
    } else {
      out.emplace_back(1, c);
      ++i;
    }
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Words that may follow a table name in a FROM clause without being its alias.
bool clause_word(const std::string& word) {
  static const std::set<std::string> words = {
      "WHERE",   "JOIN",    "LEFT",   "INNER",     "CROSS",     "OUTER",  "NATURAL",
      "ON",      "USING",   "ORDER",  "GROUP",     "LIMIT",     "SET",    "AS",
      "INDEXED", "NOT",     "UNION",  "EXCEPT",    "INTERSECT", "WINDOW", "HAVING",
      "VALUES",  "DEFAULT", "SELECT", "RETURNING", "FULL",      "RIGHT",  "MATCH"};
  return words.count(upper(word)) > 0;
}

// The aliases `sql` gives tables: "FROM nodes n", "JOIN chunks AS c", "UPDATE edges AS e".
std::map<std::string, std::string> aliases(std::string_view sql) {
  const std::vector<std::string> t = tokens(sql);
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    const std::string word = upper(t[i]);
    if (word != "FROM" && word != "JOIN" && word != "UPDATE" && word != "INTO" && t[i] != ",")
      continue;
    size_t j = i + 1;
    const std::string table = t[j];
    if (table == "(") continue;
    if (j + 2 < t.size() && t[j + 1] == ".") j += 2;  // schema-qualified
    const std::string name = t[j];
    size_t k = j + 1;
    if (k < t.size() && t[k] == "(") {  // a table-valued function: skip its arguments
      int depth = 0;
      for (; k < t.size(); ++k) {
        if (t[k] == "(") ++depth;
        if (t[k] == ")" && --depth == 0) break;
      }
      ++k;
    }
    if (k < t.size() && upper(t[k]) == "AS") ++k;
    if (k < t.size() && !t[k].empty() && ident_char(t[k][0]) && !clause_word(t[k]))
      out[t[k]] = name;
  }
  return out;
}

// The statements of a text that may hold several (as exec takes them).
std::vector<std::string> statements(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ';') continue;
    const std::string candidate(text.substr(start, i + 1 - start));
    if (!sqlite3_complete(candidate.c_str())) continue;
    out.push_back(candidate);
    start = i + 1;
  }
  const std::string rest(text.substr(start));
  if (rest.find_first_not_of(" \t\r\n;") != std::string::npos) out.push_back(rest);
  return out;
}

bool is_schema_change(const std::string& sql) {
  const std::vector<std::string> t = tokens(sql);
  if (t.empty()) return false;
  const std::string first = upper(t[0]);
  return first == "CREATE" || first == "DROP" || first == "ALTER";
}

// ---- Planning on the engine's connection -------------------------------------------------------

// The type ("table") and SQL of a schema object named `name`, as `db` sees it now.
std::optional<std::pair<std::string, std::string>> schema_object(sqlite3* db,
                                                                 const std::string& name) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT type, sql FROM sqlite_master WHERE name = ?1", -1, &st,
                         nullptr) != SQLITE_OK)
    return std::nullopt;
  sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  std::optional<std::pair<std::string, std::string>> out;
  if (sqlite3_step(st) == SQLITE_ROW) {
    auto text = [&](int col) {
      const auto* p = sqlite3_column_text(st, col);
      return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    };
    out = std::make_pair(text(0), text(1));
  }
  sqlite3_finalize(st);
  return out;
}

// Whether a virtual table's plan row ("SCAN t VIRTUAL TABLE INDEX n:str") reads the table whole.
// FTS5 marks what it uses in the index string: M (a MATCH), L or G (a pattern), = (a rowid),
// < or > (a rowid range). vec0's first character is its plan: 1 a scan, 2 a point lookup by key,
// 3 a KNN query, which compares the query with every vector of the table: that is the vector
// search itself (vec0 keeps no other index), so it counts as the statement's job, not a scan.
bool virtual_scan_reads_all(const std::string& create_sql, const std::string& detail) {
  const size_t at = detail.find("VIRTUAL TABLE INDEX ");
  if (at == std::string::npos) return true;
  const size_t colon = detail.find(':', at);
  const std::string idx = colon == std::string::npos ? "" : detail.substr(colon + 1);
  const std::string module = upper(create_sql);
  if (module.find("USING FTS5") != std::string::npos)
    return idx.find_first_of("MLG=<>") == std::string::npos;
  if (module.find("USING VEC0") != std::string::npos)
    return idx.empty() || (idx[0] != '2' && idx[0] != '3');
  return true;
}

// Index prefixes whose values each stand for a large part of their table: a search through one
// of them reads that part whole. The vector work queue by state (one state holds every item) and
// the live nodes by kind (a store may hold one kind only).
const std::vector<std::string> kUnselectiveIndexes = {"INDEX idx_vpw_schedule (state=?",
                                                      "INDEX idx_nodes_kind_active (kind=?"};

// Plans one statement on `db`. A plan row that reads a table of the file whole (a SCAN that is
// neither a lookup into a virtual table nor of a subquery, a CTE or a table-valued function; an
// automatic index; a search through an unselective index) becomes a Scan naming the table.
Planned plan_statement(sqlite3* db, const std::string& sql) {
  Planned out;
  sqlite3_stmt* st = nullptr;
  const std::string explain = "EXPLAIN QUERY PLAN " + sql;
  if (sqlite3_prepare_v2(db, explain.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out.error = sqlite3_errmsg(db);
    return out;
  }
  struct Row {
    int parent;
    std::string detail;
  };
  std::map<int, Row> rows;  // by id; ids grow in plan order
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto* p = sqlite3_column_text(st, 3);
    out.details.emplace_back(p ? reinterpret_cast<const char*>(p) : "");
    rows[sqlite3_column_int(st, 0)] = Row{sqlite3_column_int(st, 1), out.details.back()};
  }
  sqlite3_finalize(st);
  auto is_loop = [](const std::string& d) {
    return d.rfind("SCAN ", 0) == 0 || d.rfind("SEARCH ", 0) == 0;
  };
  // A loop runs once per row of something else when a correlated subquery holds it or when an
  // earlier loop of the same level (the outer loop of a join) comes before it.
  auto per_row = [&](int id) {
    const int parent = rows[id].parent;
    for (const auto& [other, row] : rows) {
      if (other >= id) break;
      if (row.parent == parent && is_loop(row.detail)) return true;
    }
    for (int at = parent; rows.count(at); at = rows[at].parent) {
      if (rows[at].detail.rfind("CORRELATED ", 0) == 0) return true;
    }
    return false;
  };
  const auto names = aliases(sql);
  for (const auto& [id, row] : rows) {
    const std::string& detail = row.detail;
    // An automatic index is built from a whole read of its table, each time the statement runs.
    const bool automatic = detail.find("AUTOMATIC") != std::string::npos;
    if (automatic) out.automatic.push_back(detail);
    const bool unselective = std::any_of(
        kUnselectiveIndexes.begin(), kUnselectiveIndexes.end(),
        [&](const std::string& index) { return detail.find(index) != std::string::npos; });
    if (detail.rfind("SCAN ", 0) != 0 && !automatic && !unselective) continue;
    const size_t start = detail.find(' ') + 1;
    const size_t end = detail.find(' ', start);
    const std::string shown = detail.substr(start, end == std::string::npos ? end : end - start);
    const auto alias = names.find(shown);
    const std::string table = alias == names.end() ? shown : alias->second;
    const auto object = schema_object(db, table);
    if (!object || object->first != "table") continue;  // a CTE, a subquery, a function
    const bool is_virtual = detail.find("VIRTUAL TABLE") != std::string::npos;
    if (is_virtual && !virtual_scan_reads_all(object->second, detail)) continue;
    out.scans.push_back(Scan{table, detail, per_row(id)});
  }
  return out;
}

// Every statement compiled by any connection while installed, planned once per text.
class PlanRecorder {
 public:
  PlanRecorder() {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = this;
    previous_ = base::replace_sql_observer_for_testing(&PlanRecorder::observe);
  }
  ~PlanRecorder() {
    base::replace_sql_observer_for_testing(previous_);
    std::lock_guard<std::mutex> lock(mu_);
    current_ = nullptr;
  }
  PlanRecorder(const PlanRecorder&) = delete;
  PlanRecorder& operator=(const PlanRecorder&) = delete;

  std::map<std::string, Planned> planned() const {
    std::lock_guard<std::mutex> lock(mu_);
    return planned_;
  }

 private:
  static void observe(sqlite3* db, std::string_view text) {
    for (const std::string& sql : statements(text)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (current_ == nullptr) return;
        auto seen = current_->planned_.find(sql);
        if (seen != current_->planned_.end()) {
          seen->second.operations.insert(t_operation);
          continue;
        }
      }
      Planned p = plan_statement(db, sql);
      p.operations.insert(t_operation);
      std::lock_guard<std::mutex> lock(mu_);
      if (current_ != nullptr) current_->planned_.emplace(sql, std::move(p));
    }
  }

  static std::mutex mu_;
  static PlanRecorder* current_;
  base::SqlObserver previous_ = nullptr;
  std::map<std::string, Planned> planned_;
};

std::mutex PlanRecorder::mu_;
PlanRecorder* PlanRecorder::current_ = nullptr;

// ---- What may read a table whole ---------------------------------------------------------------

// Small tables whose size the stored data does not grow: one row per kind, collection, profile
// or registered schema, or a handful of fixed rows.
const std::set<std::string> kSmallFixedTables = {
    "fts_property_schemas",        // one row per kind with a property schema
    "fts_property_rebuild_state",  // one row per kind being rebuilt
    "projection_profiles",         // one row per kind and facet
    "projection_table_registry",   // one row per projection table
    "vector_index_schemas",        // one row per vector-indexed kind
    "vector_embedding_profiles",   // one row per embedder ever configured
    "vector_embedding_contracts",  // one row per kind
    "vector_profiles",             // one row per kind
    "operational_collections",     // one row per registered collection
    "tarnel_schema_migrations",    // one row per migration
    "fts_row_keys",                // one row: when the file's full-text rows were keyed
};

// Operations whose job is to read whole tables: each statement they compile may read a table
// whole once (its outer loop), but a loop it runs per row must still be a lookup.
const std::map<std::string, std::string> kWholeTableOperations = {
    {"open", "creates and upgrades the schema and rebuilds missing projections, over every row"},
    {"register_fts_property_schema",
     "an eager registration fills the kind's table from every node"},
    {"configure_vec_kind", "queues every live chunk of the kind for embedding"},
    {"check_integrity", "counts every row of each table that breaks a rule"},
    {"check_semantics", "counts every row of each table that breaks a rule"},
    {"get_vec_index_status", "counts the kind's pending vector work"},
    {"describe_kind", "counts the kind's nodes, chunks and vectors"},
    {"purge_provenance_events", "deletes audit rows by age across the log and counts those left"},
};

// A statement (its whole text matching `sql`) allowed to read a table whose name starts with
// `table` whole, also per row, and why.
struct WholeTableRead {
  std::string sql;
  std::string table;
  std::string reason;
};

const std::vector<WholeTableRead> kWholeTableReads = {
    {R"(DELETE FROM fts_nodes)", "fts_nodes", "excision rebuilds the chunk full-text table whole"},
    {R"(INSERT OR REPLACE INTO fts_nodes \(rowid, [^)]*\) SELECT .* FROM chunks c JOIN nodes .*)",
     "chunks", "excision rebuilds the chunk full-text table whole"},
    {R"(DELETE FROM "fts_props_\w+")", "fts_props_",
     "excision rebuilds every property full-text table whole"},
    {R"(SELECT logical_id, properties FROM nodes WHERE kind = \?1 AND superseded_at IS NULL)",
     "nodes", "filling a kind's property table whole reads every live node of the kind"},
    {R"(SELECT count\(\*\) FROM nodes WHERE kind = \?1 AND superseded_at IS NULL)", "nodes",
     "a background rebuild counts the kind's live nodes once, for its progress"},
    {R"(SELECT logical_id, properties, row_id, rowid FROM nodes WHERE kind = \?1 AND superseded_at IS NULL AND rowid > \?2 ORDER BY rowid LIMIT \?3)",
     "nodes",
     "each batch of a property index build reads the next range of the kind's live nodes in the "
     "index, from where the last batch ended"},
    {R"(SELECT octet_length\(properties\) FROM nodes WHERE kind = \?1 AND superseded_at IS NULL LIMIT \?2)",
     "nodes",
     "a property index build is sized by at most one batch's live nodes of the kind, each length "
     "read from its row's header"},
    {R"(SELECT work_id FROM vector_projection_work WHERE state = 'pending' .* LIMIT \?2)",
     "vector_projection_work",
     "takes the head of the work queue in the index's order, a batch at a time"},
};

bool allowed(const std::string& sql, const Planned& p, const Scan& scan, std::set<size_t>& used) {
  if (kSmallFixedTables.count(scan.table)) return true;
  for (size_t i = 0; i < kWholeTableReads.size(); ++i) {
    const WholeTableRead& w = kWholeTableReads[i];
    if (scan.table.rfind(w.table, 0) == 0 && std::regex_match(sql, std::regex(w.sql))) {
      used.insert(i);
      return true;
    }
  }
  if (scan.per_row) return false;
  return std::all_of(p.operations.begin(), p.operations.end(),
                     [](const std::string& op) { return kWholeTableOperations.count(op) > 0; });
}

// ---- Driving the engine ------------------------------------------------------------------------

class StatementPlansTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = register_vec_extension();
    ASSERT_TRUE(reg.ok()) << reg.error().message;
    recorder_ = std::make_unique<PlanRecorder>();
    embedder_ = std::make_shared<ScriptedEmbedder>(4);
    Operation op("open");
    auto opened = EngineRuntime::open(path_, ProvenanceMode::Warn, std::nullopt, 2,
                                      TelemetryLevel::Counters, embedder_);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    runtime_ = std::move(opened).value();
  }
  void TearDown() override {
    runtime_.reset();
    recorder_.reset();
  }

  const AdminContext& admin_context() const { return testing_support::admin_context_of(*runtime_); }

  void submit(WriteRequest r) {
    auto receipt = runtime_->writer()->submit(std::move(r));
    ASSERT_TRUE(receipt.ok()) << receipt.error().message();
  }

  // Runs `call` as the operation `what`; it must succeed.
  template <typename F>
  void ok(const std::string& what, F call) {
    Operation op(what);
    auto r = call();
    EXPECT_TRUE(r.ok()) << what << ": " << (r.ok() ? "" : r.error().message());
  }

  // A Doc with two chunks, a 4-float vector per chunk, and a property text.
  WriteRequest doc(const std::string& id, const std::string& source, int version,
                   ChunkPolicy policy = ChunkPolicy::Replace) {
    WriteRequest r;
    r.label = "doc";
    NodeInsert n = node(
        id + "-v" + std::to_string(version), id, "Doc",
        R"({"title":"title )" + id + R"(","status":"open","n":)" + std::to_string(version) + "}",
        /*upsert=*/version > 0, policy);
    n.source_ref = source;
    r.nodes.push_back(std::move(n));
    for (int c = 0; c < 2; ++c) {
      const std::string cid = id + "-v" + std::to_string(version) + "-c" + std::to_string(c);
      r.chunks.push_back(chunk(cid, id, "chunk text " + id + " number " + std::to_string(c)));
      r.vec_inserts.push_back(VecInsert{cid, {1.0f, float(c), float(version), 0.5f}});
    }
    return r;
  }

  void populate() {
    ok("register_fts_property_schema", [&] {
      return engine::register_fts_property_schema(admin_context(), runtime_->rebuild_client(),
                                                  "Doc", {"$.title", "$.status"}, std::nullopt);
    });
    OperationalRegisterRequest log;
    log.name = "log";
    log.kind = OperationalCollectionKind::AppendOnlyLog;
    log.schema_json = "{}";
    log.format_version = 1;
    log.retention_json = R"({"mode":"keep_last","max_rows":50})";
    log.filter_fields_json = R"([{"name":"actor","type":"string","modes":["exact","prefix"]},)"
                             R"({"name":"ts","type":"timestamp","modes":["range"]}])";
    log.secondary_indexes_json =
        R"([{"kind":"append_only_field_time","name":"by_actor","field":"actor",)"
        R"("value_type":"string","time_field":"ts"}])";
    ok("register_operational_collection",
       [&] { return engine::register_operational_collection(admin_context(), log); });
    OperationalRegisterRequest state;
    state.name = "state";
    state.kind = OperationalCollectionKind::LatestState;
    state.schema_json = "{}";
    state.format_version = 1;
    state.retention_json = R"({"mode":"keep_all"})";
    state.secondary_indexes_json =
        R"([{"kind":"latest_state_field","name":"by_status","field":"status",)"
        R"("value_type":"string"}])";
    ok("register_operational_collection",
       [&] { return engine::register_operational_collection(admin_context(), state); });

    for (int i = 0; i < 20; ++i) {
      const std::string id = "d" + std::to_string(i);
      WriteRequest r = doc(id, "src" + std::to_string(i % 4), 0, ChunkPolicy::Preserve);
      if (i > 0) {
        r.edges.push_back(EdgeInsert{"e" + std::to_string(i) + "-v0", "e" + std::to_string(i),
                                     "d" + std::to_string(i - 1), id, "links", R"({"w":1})",
                                     "src" + std::to_string(i % 4), false});
      }
      r.runs.push_back(
          RunInsert{"run" + std::to_string(i), "job", "done", "{}", "src", false, std::nullopt});
      r.steps.push_back(StepInsert{"step" + std::to_string(i), "run" + std::to_string(i), "s",
                                   "done", "{}", "src", false, std::nullopt});
      r.actions.push_back(ActionInsert{"act" + std::to_string(i), "step" + std::to_string(i), "a",
                                       "done", "{}", "src", false, std::nullopt});
      r.operational_writes.push_back(OperationalWrite::append(
          "log", "k" + std::to_string(i),
          R"({"actor":"a)" + std::to_string(i % 3) + R"(","ts":)" + std::to_string(100 + i) + "}",
          "src"));
      r.operational_writes.push_back(
          OperationalWrite::put("state", "k" + std::to_string(i % 5),
                                R"({"status":"s)" + std::to_string(i) + R"("})", "src"));
      submit(std::move(r));
    }
  }

  void per_item_writes() {
    // Upserts that replace and that keep chunks, with vectors, edges and runs superseding.
    submit(doc("d1", "src1", 1, ChunkPolicy::Replace));
    submit(doc("d2", "src2", 1, ChunkPolicy::Preserve));
    WriteRequest edge_upsert;
    edge_upsert.edges.push_back(
        EdgeInsert{"e2-v1", "e2", "d1", "d2", "links", R"({"w":2})", "src2", true});
    edge_upsert.runs.push_back(
        RunInsert{"run1-b", "job", "done", "{}", "src", false, std::string("run1")});
    edge_upsert.steps.push_back(
        StepInsert{"step1-b", "run1-b", "s", "done", "{}", "src", false, std::string("step1")});
    edge_upsert.actions.push_back(
        ActionInsert{"act1-b", "step1-b", "a", "done", "{}", "src", false, std::string("act1")});
    edge_upsert.runs.push_back(
        RunInsert{"run2-b", "job", "again", "{}", "src", true, std::string("run2")});
    submit(std::move(edge_upsert));
    // A vector for a chunk written by an earlier request.
    WriteRequest late_vec;
    late_vec.vec_inserts.push_back(VecInsert{"d3-v0-c0", {0.f, 1.f, 2.f, 3.f}});
    submit(std::move(late_vec));
    // Retires.
    WriteRequest retire;
    retire.node_retires.push_back(NodeRetire{"d5", std::string("src1")});
    retire.edge_retires.push_back(EdgeRetire{"e7", std::string("src3")});
    submit(std::move(retire));
    // Operational mutations of both kinds.
    WriteRequest ops;
    ops.operational_writes.push_back(
        OperationalWrite::append("log", "k1", R"({"actor":"a1","ts":500})", "src"));
    ops.operational_writes.push_back(
        OperationalWrite::put("state", "k1", R"({"status":"closed"})", "src"));
    ops.operational_writes.push_back(OperationalWrite::del("state", "k2", "src"));
    submit(std::move(ops));
    // Last access.
    ok("touch_last_accessed", [&] {
      return runtime_->writer()->touch_last_accessed(
          LastAccessTouchRequest{{"d1", "d2"}, 1000, "src"});
    });
  }

  void per_id_admin() {
    ok("trace_source", [&] { return engine::trace_source(admin_context(), "src1"); });
    ok("restore_logical_id", [&] { return engine::restore_logical_id(admin_context(), "d5"); });
    WriteRequest retire;
    retire.node_retires.push_back(NodeRetire{"d6", std::string("src2")});
    submit(std::move(retire));
    ok("purge_logical_id", [&] { return engine::purge_logical_id(admin_context(), "d6"); });
    // A source that wrote one document of its own.
    submit(doc("x1", "only-x", 0, ChunkPolicy::Preserve));
    ok("excise_source", [&] { return engine::excise_source(admin_context(), "only-x"); });
    ok("describe_kind", [&] { return engine::describe_kind(admin_context(), "Doc"); });
    ok("get_vec_index_status",
       [&] { return engine::get_vec_index_status(admin_context(), "Doc"); });
    ok("describe_operational_collection",
       [&] { return engine::describe_operational_collection(admin_context(), "log"); });
    ok("trace_operational_collection",
       [&] { return trace_operational_collection(admin_context(), "state", std::string("k1")); });
    ok("get_property_fts_rebuild_progress",
       [&] { return runtime_->coordinator().get_property_fts_rebuild_progress("Doc"); });
  }

  void vectors() {
    ok("configure_embedding",
       [&] { return engine::configure_embedding(admin_context(), *embedder_, true); });
    ok("configure_vec_kind",
       [&] { return engine::configure_vec_kind(admin_context(), "Doc", VectorSource::Chunks); });
    ok("drain_vector_projection", [&] {
      return engine::drain_vector_projection(admin_context(), *embedder_, DrainTimeout(10000));
    });
    submit(doc("d4", "src4", 1, ChunkPolicy::Replace));  // replaces chunks with pending work
  }

  void reads() {
    ExecutionCoordinator& c = runtime_->coordinator();
    auto flat = [&](QueryAst ast, const std::string& what) {
      auto compiled = query::compile::compile_query(ast);
      ASSERT_TRUE(compiled.ok()) << what;
      ok(what, [&] { return c.execute_compiled_read(*compiled); });
    };
    flat(QueryAst{"Doc", {QueryStep(Predicate::LogicalIdEq{"d1"})}, {}, {}, 10}, "by id");
    flat(QueryAst{"Doc",
                  {QueryStep(Predicate::LogicalIdEq{"d1"}),
                   QueryStep::Traverse{"links", query::TraverseDirection::Out, 2, std::nullopt}},
                  {},
                  {},
                  10},
         "traverse");
    // A walk limit far beyond the store must not make the planner read every node instead.
    flat(QueryAst{"Doc",
                  {QueryStep(Predicate::LogicalIdEq{"d1"}),
                   QueryStep::Traverse{"links", query::TraverseDirection::Out, 50, std::nullopt}},
                  {},
                  {},
                  10000000},
         "traverse with a large limit");
    flat(QueryAst{"Doc",
                  {QueryStep::TextSearch{query::TextQuery::parse("chunk"), 5},
                   QueryStep(Predicate::SourceRefEq{"src1"})},
                  {},
                  {},
                  5},
         "text search read");
    // Each fused filter after a text search step, with a root kind and over every kind: the
    // candidates are joined to their nodes, and a filter on an indexed node column must not
    // make the planner start from the nodes and index the candidates.
    const std::vector<std::pair<std::string, Predicate>> fused = {
        {"kind", Predicate::KindEq{"Doc"}},
        {"content ref", Predicate::ContentRefEq{"c"}},
        {"content ref not null", Predicate::ContentRefNotNull{}},
        {"json", Predicate::JsonPathFusedEq{"$.status", "open"}},
    };
    for (const auto& [name, filter] : fused) {
      for (const std::string root : {"Doc", ""}) {
        flat(QueryAst{root,
                      {QueryStep::TextSearch{query::TextQuery::parse("chunk"), 5},
                       QueryStep(filter)},
                      {},
                      {},
                      5},
             "text search read by " + name + (root.empty() ? " over every kind" : ""));
      }
    }
    flat(QueryAst{"Doc", {QueryStep::RawVectorSearch{{1.f, 0.f, 0.f, 0.5f}, 5}}, {}, {}, 5},
         "raw vector");
    flat(QueryAst{"Doc", {QueryStep::SemanticSearch{"chunk", 5}}, {}, {}, 5}, "semantic");
    flat(QueryAst{"Doc", {QueryStep::VectorSearch{"[1.0,0.0,0.0,0.5]", 5}}, {}, {}, 5},
         "vector search step");

    auto grouped = query::compile::compile_grouped_query(
        QueryAst{"Doc",
                 {QueryStep(Predicate::LogicalIdEq{"d3"})},
                 {query::ExpansionSlot{"next", query::TraverseDirection::Out, "links", 2,
                                       std::nullopt, std::nullopt}},
                 {query::EdgeExpansionSlot{"edges", query::TraverseDirection::In, "links", 1,
                                           std::nullopt, std::nullopt}},
                 10});
    ASSERT_TRUE(grouped.ok());
    ok("grouped", [&] { return c.execute_compiled_grouped_read(*grouped); });

    for (const std::string text : {"chunk", "title", "nothingmatches"}) {
      QueryAst ast{"Doc", {QueryStep::TextSearch{query::TextQuery::parse(text), 5}}, {}, {}, 5};
      auto plan = query::compile::compile_search_plan(ast);
      ASSERT_TRUE(plan.ok());
      ok("text search " + text, [&] { return execute_compiled_search_plan(c, *plan); });
      QueryAst retrieval{"Doc", {QueryStep::Search{text, 5}}, {}, {}, 5};
      auto rplan = query::compile::compile_retrieval_plan(retrieval);
      ASSERT_TRUE(rplan.ok());
      ok("search " + text, [&] { return execute_retrieval_plan(c, *rplan, text); });
    }

    // A search with fused filters samples its matches, counts them, and ranks inside FTS5 or
    // scans them joined and filtered; a sample of one match makes every way run, and the chunk
    // hits' snippets are looked up one by one.
    SearchRankingOptions sampled;
    sampled.sample_rows = 1;
    sampled.lookup_cost = 0;
    for (FilteredWay way : {FilteredWay::ByCost, FilteredWay::Ranked, FilteredWay::Scan}) {
      sampled.filtered_way = way;
      set_search_ranking_for_testing(c, sampled);
      for (uint64_t limit : {uint64_t{1}, uint64_t{5}}) {
        QueryAst ast{"Doc",
                     {QueryStep::TextSearch{query::TextQuery::parse("chunk OR title"), limit},
                      QueryStep(Predicate::JsonPathFusedEq{"$.status", "open"}),
                      QueryStep(Predicate::SourceRefEq{"src1"})},
                     {},
                     {},
                     limit};
        auto plan = query::compile::compile_search_plan(ast);
        ASSERT_TRUE(plan.ok());
        ok("filtered text search", [&] { return execute_compiled_search_plan(c, *plan); });
      }
    }
    set_search_ranking_for_testing(c, SearchRankingOptions{});

    auto filters = json::read<std::vector<OperationalFilterClause>>(
        R"([{"mode":"exact","field":"actor","value":"a1"}])");
    ASSERT_TRUE(filters.ok());
    ok("operational read by index",
       [&] { return read_operational_collection(c, OperationalReadRequest{"log", *filters, 10}); });
    auto ranged = json::read<std::vector<OperationalFilterClause>>(
        R"([{"mode":"range","field":"ts","lower":100,"upper":110}])");
    ASSERT_TRUE(ranged.ok());
    ok("operational read by filter values",
       [&] { return read_operational_collection(c, OperationalReadRequest{"log", *ranged, 10}); });
  }

  // Per-collection administration: each works on one collection's rows, found by its name.
  void collections() {
    const int64_t now = 2000000000;
    ok("plan_operational_retention", [&] {
      return plan_operational_retention(admin_context(), now, std::nullopt, std::nullopt);
    });
    ok("run_operational_retention", [&] {
      return run_operational_retention(admin_context(), now, std::nullopt, std::nullopt, false);
    });
    ok("compact_operational_collection",
       [&] { return compact_operational_collection(admin_context(), "log", false); });
    ok("purge_operational_collection",
       [&] { return purge_operational_collection(admin_context(), "log", 105); });
    ok("rebuild_operational_current",
       [&] { return rebuild_operational_current(admin_context(), std::string("state")); });
    ok("rebuild_operational_secondary_indexes",
       [&] { return rebuild_operational_secondary_indexes(admin_context(), "log"); });
    ok("update_operational_collection_validation", [&] {
      return engine::update_operational_collection_validation(
          admin_context(), "log", R"({"format_version":1,"mode":"report_only"})");
    });
    ok("validate_operational_collection_history",
       [&] { return validate_operational_collection_history(admin_context(), "log"); });
    ok("update_operational_collection_filters", [&] {
      return engine::update_operational_collection_filters(
          admin_context(), "log", R"([{"name":"actor","type":"string","modes":["exact"]}])");
    });
    ok("disable_operational_collection",
       [&] { return engine::disable_operational_collection(admin_context(), "state"); });
    ok("purge_provenance_events", [&] {
      return engine::purge_provenance_events(admin_context(), 1, ProvenancePurgeOptions{});
    });
  }

  // A property schema registered for a kind that already has nodes, built by the rebuild thread
  // while a write to the kind is staged for it.
  void background_rebuild() {
    for (int i = 0; i < 10; ++i) {
      WriteRequest r;
      NodeInsert n = node("note" + std::to_string(i) + "-v0", "note" + std::to_string(i), "Note",
                          R"({"body":"note body )" + std::to_string(i) + R"("})");
      r.nodes.push_back(std::move(n));
      submit(std::move(r));
    }
    ok("register_fts_property_schema_with_entries (async)", [&] {
      return engine::register_fts_property_schema_with_entries(
          admin_context(), runtime_->rebuild_client(), "Note",
          {FtsPropertyPathSpec{"$.body", std::nullopt, fts_extract::PathMode::Scalar}},
          std::nullopt, {}, FtsRegistrationMode::Async);
    });
    WriteRequest upsert;
    upsert.nodes.push_back(node("note1-v1", "note1", "Note", R"({"body":"changed"})", true));
    submit(std::move(upsert));
    for (int i = 0; i < 1000; ++i) {
      auto progress = runtime_->coordinator().get_property_fts_rebuild_progress("Note");
      ASSERT_TRUE(progress.ok());
      if (*progress && (*progress)->state == "COMPLETE") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the rebuild of Note did not complete";
  }

  // A kind too large for one batch, with a recursive path: built batch by batch and switched in,
  // by the rebuild thread and by a registration that fills the table before it returns.
  void batched_builds() {
    // Nodes whose index is more than a batch's share of the log (4 MiB) can hold.
    constexpr int kBulkNodes = 5000;
    const std::string words(100, 'w');
    WriteRequest r;
    for (int i = 0; i < kBulkNodes; ++i) {
      const std::string id = "bulk" + std::to_string(i);
      r.nodes.push_back(
          node(id + "-v0", id, "Bulk", R"({"tags":{"a":")" + words + R"(","b":"y"}})"));
    }
    submit(std::move(r));
    const std::vector<FtsPropertyPathSpec> tags = {
        FtsPropertyPathSpec{"$.tags", std::nullopt, fts_extract::PathMode::Recursive}};
    ok("register_fts_property_schema_with_entries (async)", [&] {
      return engine::register_fts_property_schema_with_entries(
          admin_context(), runtime_->rebuild_client(), "Bulk", tags, std::nullopt, {},
          FtsRegistrationMode::Async);
    });
    bool complete = false;
    for (int i = 0; i < 3000 && !complete; ++i) {
      auto progress = runtime_->coordinator().get_property_fts_rebuild_progress("Bulk");
      ASSERT_TRUE(progress.ok());
      complete = *progress && (*progress)->state == "COMPLETE";
      if (!complete) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(complete) << "the rebuild of Bulk did not complete";
    ok("register_fts_property_schema", [&] {
      return engine::register_fts_property_schema_with_entries(
          admin_context(), runtime_->rebuild_client(), "Bulk", tags, std::nullopt, {},
          FtsRegistrationMode::Eager);
    });
  }

  void checks() {
    ok("check_integrity", [&] { return engine::check_integrity(admin_context()); });
    ok("check_semantics", [&] { return engine::check_semantics(admin_context()); });
  }

  TempDir dir_;
  std::string path_ = dir_.file("plans.db");
  std::unique_ptr<PlanRecorder> recorder_;
  std::shared_ptr<ScriptedEmbedder> embedder_;
  std::unique_ptr<EngineRuntime> runtime_;
};

TEST_F(StatementPlansTest, PerItemStatementsLookRowsUpInsteadOfReadingTablesWhole) {
  populate();
  per_item_writes();
  vectors();
  per_id_admin();
  reads();
  collections();
  background_rebuild();
  batched_builds();
  checks();

  const auto planned = recorder_->planned();
  std::set<size_t> used;
  size_t checked = 0;
  for (const auto& [sql, p] : planned) {
    if (!p.error.empty()) {
      // A schema script is planned before its first statements have made the tables that the
      // later ones name; schema changes read no rows per item.
      if (is_schema_change(sql)) continue;
      ADD_FAILURE() << "not planned: " << p.error << "\n" << sql;
      continue;
    }
    ++checked;
    for (const std::string& detail : p.automatic)
      ADD_FAILURE() << "builds an automatic index (" << detail << "):\n" << sql;
    for (const Scan& scan : p.scans) {
      std::string ops;
      for (const std::string& op : p.operations) ops += " " + op;
      EXPECT_TRUE(allowed(sql, p, scan, used))
          << "reads " << scan.table << " whole" << (scan.per_row ? " per row" : "") << " ("
          << scan.detail << ") in" << ops << ":\n"
          << sql;
    }
  }
  for (size_t i = 0; i < kWholeTableReads.size(); ++i) {
    EXPECT_TRUE(used.count(i)) << "listed but never run: " << kWholeTableReads[i].sql;
  }
  // The switch renames the built table into place, in the background and in a registration.
  const std::set<std::string> switched = {"engine thread", "register_fts_property_schema"};
  EXPECT_TRUE(std::any_of(planned.begin(), planned.end(), [&](const auto& statement) {
    return statement.first.starts_with("UPDATE sqlite_master SET name") &&
           std::includes(statement.second.operations.begin(), statement.second.operations.end(),
                         switched.begin(), switched.end());
  })) << "a kind was not built batch by batch and switched in both ways";
  EXPECT_GT(checked, 100u);
}

}  // namespace
}  // namespace tarnel::engine

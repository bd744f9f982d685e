/*
 * Tests the engine's single writer thread and the checks a request passes before it is queued. The
 * validation tests call writer::validate_write_request, validate_touch_request, prepare_write and
 * resolve_write directly, using tables of cases that pin exact error texts. WriterActorTest starts
 * a WriterActor on a temporary SQLite file and drives it through submit, touch_last_accessed and
 * the vector projection calls. WriterOptions hooks (before_message, inside_write_guard,
 * reply_timeout, queue_capacity) hold, break or bound the writer, and Gate, Arrivals, Senders and
 * eventually line up sender threads against it. Telemetry counters and rows read back over a
 * second connection show what was actually stored, and WriterLogTest swaps the log sink to check
 * which thread receives the writer's events.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/db.h"
#include "base/log.h"
#include "engine/fixtures/engine_temp_dir.h"
#include "engine/runtime/sqlite.h"
#include "engine/runtime/writer_actor.h"
#include "engine/write.h"
#include "engine/writer_work.h"
#include "schema/bootstrap.h"

namespace tarnel::engine {
namespace {

using testing_support::TempDir;

// ---- Request builders ------------------------------------------------------------------------

NodeInsert doc_node(std::string row_id, std::string logical_id,
                    std::optional<std::string> source_ref = "src") {
  // Builds a node of kind "Doc" with empty JSON properties. source_ref defaults to "src", so the
  // node carries provenance unless a test passes std::nullopt (missing) or "" (present but empty).
  NodeInsert n;
  n.row_id = std::move(row_id);
  n.logical_id = std::move(logical_id);
  n.kind = "Doc";
  n.properties = "{}";
  n.source_ref = std::move(source_ref);
  return n;
}

// The endpoints are fixed at "a" and "b", which validation accepts. Tests that commit edges
// overwrite them with stored or co-submitted nodes.
EdgeInsert edge(std::string row_id, std::string logical_id,
                std::optional<std::string> source_ref = "src") {
  EdgeInsert e;
  e.row_id = std::move(row_id);
  e.logical_id = std::move(logical_id);
  e.source_logical_id = "a";
  e.target_logical_id = "b";
  e.kind = "cites";
  e.properties = "{}";
  e.source_ref = std::move(source_ref);
  return e;
}

// The default text is non-empty because validation rejects a chunk whose text_content is empty.
ChunkInsert doc_chunk(std::string id, std::string node_logical_id, std::string text = "some text") {
  ChunkInsert c;
  c.id = std::move(id);
  c.node_logical_id = std::move(node_logical_id);
  c.text_content = std::move(text);
  return c;
}

// With upsert=true, validation also needs supersedes_id, which this builder leaves unset. Tests
// that want an upsert to pass set it afterwards.
RunInsert run(std::string id, bool upsert = false, std::optional<std::string> source_ref = "src") {
  RunInsert r;
  r.id = std::move(id);
  r.kind = "job";
  r.status = "ok";
  r.properties = "{}";
  r.upsert = upsert;
  r.source_ref = std::move(source_ref);
  return r;
}

// run_id is fixed at "r1". Validation only looks at the step's own id, upsert flag and source_ref.
StepInsert step(std::string id, bool upsert = false,
                std::optional<std::string> source_ref = "src") {
  StepInsert s;
  s.id = std::move(id);
  s.run_id = "r1";
  s.kind = "step";
  s.status = "ok";
  s.properties = "{}";
  s.upsert = upsert;
  s.source_ref = std::move(source_ref);
  return s;
}

// step_id is fixed at "s1", in the same way as run_id for steps.
ActionInsert action(std::string id, bool upsert = false,
                    std::optional<std::string> source_ref = "src") {
  ActionInsert a;
  a.id = std::move(id);
  a.step_id = "s1";
  a.kind = "act";
  a.status = "ok";
  a.properties = "{}";
  a.upsert = upsert;
  a.source_ref = std::move(source_ref);
  return a;
}

// Calls make with each index from 0 to n-1, in order. Reserving first avoids repeated regrowth for
// counts as large as the 50001 chunks used below.
template <typename T, typename Make>
std::vector<T> many(size_t n, Make make) {
  std::vector<T> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(make(i));
  return out;
}

// Each node gets a distinct row id ("r0", "r1", ...), so a limit case is never failed by the
// duplicate row_id check instead.
std::vector<NodeInsert> nodes(size_t n) {
  return many<NodeInsert>(
      n, [](size_t i) { return doc_node("r" + std::to_string(i), "n" + std::to_string(i)); });
}

// ---- Validation before queueing
// ------------------------------------------------------------------

struct ValidationCase {
  // Shown through SCOPED_TRACE, so a failing assertion names its case.
  std::string name;
  // Builds the request only when the case runs, so the table of very large requests is not held in
  // memory all at once.
  std::function<WriteRequest()> make;
  // Passed to the validator. Only the provenance cases use Require.
  ProvenanceMode mode;
  std::string expected;  // empty: accepted
};

// Limits are probed on both sides of each boundary, for example 10000 nodes pass and 10001 fail.
// Later cases pin each per-item check and the order in which overlapping failures are reported.
TEST(WriterValidationTest, RequestChecksInOrderWithExactTexts) {
  using PM = ProvenanceMode;
  const std::vector<ValidationCase> cases = {
      {"10000 nodes pass",
       [] {
         WriteRequest r;
         // Exactly at the limit: the node limit is inclusive.
         r.nodes = nodes(10000);
         return r;
       },
       PM::Warn, ""},
      {"10001 nodes",
       [] {
         WriteRequest r;
         r.nodes = nodes(10001);
         return r;
       },
       PM::Warn, "too many nodes: 10001 exceeds limit of 10000"},
      {"nodes checked before edges",
       [] {
         WriteRequest r;
         r.nodes = nodes(10001);
         // Both nodes and edges are over their limits, but only the node error is reported.
         // Validation stops at its first failure.
         r.edges =
             many<EdgeInsert>(10001, [](size_t i) { return edge("e" + std::to_string(i), "e"); });
         return r;
       },
       PM::Warn, "too many nodes: 10001 exceeds limit of 10000"},
      {"10001 edges",
       [] {
         WriteRequest r;
         r.edges =
             many<EdgeInsert>(10001, [](size_t i) { return edge("e" + std::to_string(i), "e"); });
         return r;
       },
       PM::Warn, "too many edges: 10001 exceeds limit of 10000"},
      {"50001 chunks",
       [] {
         WriteRequest r;
         r.chunks = many<ChunkInsert>(
             50001, [](size_t i) { return doc_chunk("c" + std::to_string(i), "n"); });
         return r;
       },
       PM::Warn, "too many chunks: 50001 exceeds limit of 50000"},
      {"node and edge retires add up",
       [] {
         WriteRequest r;
         // Neither count reaches 10000 alone. The limit applies to the sum of node and edge
         // retires, 6000 + 5000 = 11000.
         r.node_retires.resize(6000, NodeRetire{"n", "src"});
         r.edge_retires.resize(5000, EdgeRetire{"e", "src"});
         return r;
       },
       PM::Warn, "too many retires: 11000 exceeds limit of 10000"},
      {"runs, steps and actions add up",
       [] {
         WriteRequest r;
         // Runs, steps and actions share one limit: 4000 + 4000 + 2001 = 10001.
         r.runs = many<RunInsert>(4000, [](size_t i) { return run("r" + std::to_string(i)); });
         r.steps = many<StepInsert>(4000, [](size_t i) { return step("s" + std::to_string(i)); });
         r.actions =
             many<ActionInsert>(2001, [](size_t i) { return action("a" + std::to_string(i)); });
         return r;
       },
       PM::Warn, "too many runtime items: 10001 exceeds limit of 10000"},
      {"10001 operational writes",
       [] {
         WriteRequest r;
         r.operational_writes.resize(10001, OperationalWrite::append("c", "k", "{}", "src"));
         return r;
       },
       PM::Warn, "too many operational writes: 10001 exceeds limit of 10000"},
      {"100000 vector inserts pass",
       [] {
         WriteRequest r;
         // Vector inserts hit only the overall "total items" limit, which admits exactly 100000.
         r.vec_inserts.resize(100000, VecInsert{"c", {1.0f}});
         return r;
       },
       PM::Warn, ""},
      {"100001 vector inserts",
       [] {
         WriteRequest r;
         r.vec_inserts.resize(100001, VecInsert{"c", {1.0f}});
         return r;
       },
       PM::Warn, "too many total items: 100001 exceeds limit of 100000"},
      {"backfills count toward no limit",
       [] {
         WriteRequest r;
         // Optional backfills are accepted even at 200000, twice the total limit, so they do not
         // count toward it.
         r.optional_backfills.resize(200000);
         return r;
       },
       PM::Warn, ""},
      {"node without row_id",
       [] {
         WriteRequest r;
         r.nodes = {doc_node("", "n")};
         return r;
       },
       PM::Warn, "NodeInsert has empty row_id"},
      {"node without logical_id",
       [] {
         WriteRequest r;
         r.nodes = {doc_node("r", "")};
         return r;
       },
       PM::Warn, "NodeInsert has empty logical_id"},
      {"blank ids are not empty",
       [] {
         WriteRequest r;
         // The node check rejects only the empty string; whitespace-only ids pass. Touch requests
         // are stricter (see TouchChecks).
         r.nodes = {doc_node(" ", " ")};
         return r;
       },
       PM::Warn, ""},
      {"edge without row_id",
       [] {
         WriteRequest r;
         r.edges = {edge("", "e")};
         return r;
       },
       PM::Warn, "EdgeInsert has empty row_id"},
      {"edge without logical_id",
       [] {
         WriteRequest r;
         r.edges = {edge("r", "")};
         return r;
       },
       PM::Warn, "EdgeInsert has empty logical_id"},
      {"chunk without id",
       [] {
         WriteRequest r;
         r.chunks = {doc_chunk("", "n")};
         return r;
       },
       PM::Warn, "ChunkInsert has empty id"},
      {"chunk without text",
       [] {
         WriteRequest r;
         // Unlike the empty-id errors, this message names the offending chunk by its id.
         r.chunks = {doc_chunk("c1", "n", "")};
         return r;
       },
       PM::Warn, "chunk 'c1' has empty text_content; empty chunks are not allowed"},
      {"run without id",
       [] {
         WriteRequest r;
         r.runs = {run("")};
         return r;
       },
       PM::Warn, "RunInsert has empty id"},
      {"step without id",
       [] {
         WriteRequest r;
         r.steps = {step("")};
         return r;
       },
       PM::Warn, "StepInsert has empty id"},
      {"action without id",
       [] {
         WriteRequest r;
         r.actions = {action("")};
         return r;
       },
       PM::Warn, "ActionInsert has empty id"},
      {"vector without chunk id",
       [] {
         WriteRequest r;
         r.vec_inserts = {VecInsert{"", {1.0f}}};
         return r;
       },
       PM::Warn, "VecInsert has empty chunk_id"},
      {"vector without values",
       [] {
         WriteRequest r;
         // The message names the chunk the vector belongs to.
         r.vec_inserts = {VecInsert{"c9", {}}};
         return r;
       },
       PM::Warn, "VecInsert for chunk 'c9' has empty embedding"},
      {"operational write without collection",
       [] {
         WriteRequest r;
         r.operational_writes = {OperationalWrite::put("", "k", "{}", "s")};
         return r;
       },
       PM::Warn, "OperationalWrite has empty collection"},
      {"operational write without record key",
       [] {
         WriteRequest r;
         r.operational_writes = {OperationalWrite::put("audit", "", "{}", "s")};
         return r;
       },
       PM::Warn, "OperationalWrite for collection 'audit' has empty record_key"},
      {"append without payload",
       [] {
         WriteRequest r;
         r.operational_writes = {OperationalWrite::append("audit", "k1", "", "s")};
         return r;
       },
       PM::Warn, "OperationalWrite append 'audit:k1' has empty payload_json"},
      {"put without payload",
       [] {
         WriteRequest r;
         r.operational_writes = {OperationalWrite::put("state", "k2", "", "s")};
         return r;
       },
       PM::Warn, "OperationalWrite put 'state:k2' has empty payload_json"},
      {"delete needs no payload",
       [] {
         WriteRequest r;
         // Delete is the only operational write that needs no payload.
         r.operational_writes = {OperationalWrite::del("state", "k2", "s")};
         return r;
       },
       PM::Warn, ""},
      {"node and edge share a row id",
       [] {
         WriteRequest r;
         // Row ids are checked across nodes and edges together, so a node and an edge cannot reuse
         // one.
         r.nodes = {doc_node("row-1", "n")};
         r.edges = {edge("row-1", "e")};
         return r;
       },
       PM::Warn, "duplicate row_id 'row-1' within the same WriteRequest"},
      {"repeated logical ids are allowed",
       [] {
         WriteRequest r;
         // Two rows with one logical id are allowed; they are two versions of the same node.
         r.nodes = {doc_node("r1", "n"), doc_node("r2", "n")};
         return r;
       },
       PM::Warn, ""},
      {"require lists every unprovenanced item in walk order",
       [] {
         // Fields are filled in the reverse of the expected message order. The listed order
         // therefore comes from the validator's walk: nodes, node retires, edges, edge retires,
         // runs, steps, actions, operational writes. The chunk is left out of the list even though
         // it has no source_ref field to fill.
         WriteRequest r;
         r.operational_writes = {OperationalWrite::del("state", "k", std::nullopt)};
         r.actions = {action("a1", false, std::nullopt)};
         r.steps = {step("s1", false, std::nullopt)};
         r.runs = {run("r1", false, std::nullopt)};
         r.edge_retires = {EdgeRetire{"e2", std::nullopt}};
         r.edges = {edge("er", "e1", std::nullopt)};
         r.node_retires = {NodeRetire{"n2", std::nullopt}};
         r.nodes = {doc_node("nr", "n1", std::nullopt)};
         r.chunks = {doc_chunk("c1", "n1")};
         return r;
       },
       PM::Require,
       "ProvenanceMode::Require: missing source_ref on: node 'n1', node retire 'n2', edge 'e1', "
       "edge retire 'e2', "
       "run 'r1', step 's1', action 'a1', operational delete 'state:k'"},
      {"require accepts chunks and an empty source_ref",
       [] {
         WriteRequest r;
         // Under Require only std::nullopt counts as missing; an empty source_ref passes. Chunks
         // and vector inserts need none.
         r.nodes = {doc_node("nr", "n1", "")};
         r.chunks = {doc_chunk("c1", "n1")};
         r.vec_inserts = {VecInsert{"c1", {0.5f}}};
         return r;
       },
       PM::Require, ""},
      {"warn lets unprovenanced items through",
       [] {
         WriteRequest r;
         r.nodes = {doc_node("nr", "n1", std::nullopt)};
         return r;
       },
       PM::Warn, ""},
      {"provenance is checked before upserts",
       [] {
         WriteRequest r;
         // This run is an upsert without supersedes_id and also lacks source_ref. Only the
         // provenance error is reported, so provenance is checked first.
         r.runs = {run("r1", true, std::nullopt)};
         return r;
       },
       PM::Require, "ProvenanceMode::Require: missing source_ref on: run 'r1'"},
      {"run upsert needs supersedes_id",
       [] {
         WriteRequest r;
         r.runs = {run("r1", true)};
         return r;
       },
       PM::Warn, "run 'r1': upsert=true requires supersedes_id to be set"},
      {"step upsert needs supersedes_id",
       [] {
         WriteRequest r;
         r.steps = {step("s1", true)};
         return r;
       },
       PM::Warn, "step 's1': upsert=true requires supersedes_id to be set"},
      {"action upsert needs supersedes_id",
       [] {
         WriteRequest r;
         r.actions = {action("a1", true)};
         return r;
       },
       PM::Warn, "action 'a1': upsert=true requires supersedes_id to be set"},
      {"upsert with supersedes_id passes",
       [] {
         WriteRequest r;
         r.runs = {run("r2", true)};
         // Setting supersedes_id is enough for the upsert check; the value is not looked up here.
         r.runs[0].supersedes_id = "r1";
         return r;
       },
       PM::Warn, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineStatus s = writer::validate_write_request(c.make(), c.mode);
    if (c.expected.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      // ASSERT rather than EXPECT, so the error is never read from a status that turned out ok.
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind(), EngineErrorKind::InvalidWrite);
      EXPECT_EQ(*s.error().text(), c.expected);
    }
  }
}

// Touch ids are rejected when empty or made only of blank characters, unlike node ids. An empty
// source_ref satisfies Require, just as it does for writes.
TEST(WriterValidationTest, TouchChecks) {
  struct Case {
    std::vector<std::string> ids;
    std::optional<std::string> source_ref;
    ProvenanceMode mode;
    std::string expected;
  };
  // Each case gives ids, source_ref, mode and the expected text; an empty expected text means the
  // request is accepted.
  const std::vector<Case> cases = {
      {{}, "s", ProvenanceMode::Warn, "touch_last_accessed requires at least one logical_id"},
      {{"a", " \t"},
       "s",
       ProvenanceMode::Warn,
       "touch_last_accessed requires non-empty logical_ids"},
      {{"\xC2\xA0\xE3\x80\x80"},
       "s",
       ProvenanceMode::Warn,
       "touch_last_accessed requires non-empty logical_ids"},
      {{""}, "s", ProvenanceMode::Warn, "touch_last_accessed requires non-empty logical_ids"},
      {{"a"},
       std::nullopt,
       ProvenanceMode::Require,
       "touch_last_accessed requires source_ref when ProvenanceMode::Require is active"},
      {{"a"}, "", ProvenanceMode::Require, ""},
      {{"a"}, std::nullopt, ProvenanceMode::Warn, ""},
  };
  for (const auto& c : cases) {
    // The middle field is the access time. Its value plays no part in these checks.
    LastAccessTouchRequest r{c.ids, 5, c.source_ref};
    EngineStatus s = writer::validate_touch_request(r, c.mode);
    if (c.expected.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(*s.error().text(), c.expected);
    }
  }
}

// The two nodes share logical id n1. The kind recorded for n1 is the later one's, "Memo".
// Provenance warnings follow the walk order nodes, edges, steps, operational writes, not the order
// the fields were set. Only the first n1 lacks source_ref, so n1 is warned about once.
TEST(WriterValidationTest, PreparedWriteKeepsTheLaterKindOfARepeatedNodeAndWarnsInWalkOrder) {
  WriteRequest r;
  r.label = "batch";
  r.nodes = {doc_node("r1", "n1", std::nullopt), doc_node("r2", "n1", "src")};
  r.nodes[1].kind = "Memo";
  r.edges = {edge("r3", "e1", std::nullopt)};
  r.operational_writes = {OperationalWrite::append("log", "k", "{}", std::nullopt)};
  r.steps = {step("s1", false, std::nullopt)};
  r.optional_backfills.resize(3);
  // The request is moved in. Its label and optional_backfills come back unchanged on the
  // PreparedWrite.
  PreparedWrite w = writer::prepare_write(std::move(r));
  EXPECT_EQ(w.label, "batch");
  EXPECT_EQ(w.node_kinds.at("n1"), "Memo");
  EXPECT_EQ(w.optional_backfills.size(), 3u);
  EXPECT_EQ(provenance_warnings(w),
            (std::vector<std::string>{"node 'n1' has no source_ref", "edge 'e1' has no source_ref",
                                      "step 's1' has no source_ref",
                                      "operational append 'log:k' has no source_ref"}));
}

// ---- The writer thread
// ---------------------------------------------------------------------------

// A gate the writer thread waits at before each message, so a test can fill the queue.
class Gate {
 public:
  // Counts this arrival and wakes wait_until_parked before blocking. Once open_ is set, this and
  // every later call return at once, so the writer is held only for the first message it reaches.
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    // The predicate guards against spurious wakeups and against notifications meant for
    // wait_until_parked.
    cv_.wait(lock, [&] { return open_; });
  }
  // Waits (generously) until the writer is parked at the gate.
  bool wait_until_parked() {
    std::unique_lock<std::mutex> lock(mu_);
    // Gives up after 30 seconds and returns false, so a writer that never parks fails the test
    // instead of hanging it.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ > 0; });
  }
  // The gate never closes again; a test gets exactly one held message per Gate.
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Only ever grows. wait_until_parked asks only whether any arrival happened.
  int waiting_ = 0;
  bool open_ = false;
};

// Polls `done` for up to 30 seconds; for states reached by other threads.
bool eventually(const std::function<bool()>& done) {
  // 3000 polls 10 ms apart make about 30 seconds. The final check after the loop catches a state
  // reached during the last sleep.
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Counts threads that reached a point; a test waits (generously) until enough have.
class Arrivals {
 public:
  // Notifies under the lock, so a waiter cannot miss the increment between its check and its wait.
  void arrive() {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  // Returns false if fewer than n threads arrived within 30 seconds.
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t count_ = 0;
};

// The sender threads of one test, joined however the test ends. The gate is opened first, so no
// sender is left waiting on a writer held at it.
class Senders {
 public:
  explicit Senders(Gate& gate) : gate_(gate) {}
  // Also runs when an ASSERT returns early from the test. Opening the gate first lets the writer
  // answer the senders, so join can finish.
  ~Senders() {
    gate_.open();
    join();
  }
  template <typename F>
  void start(F body) {
    // The thread starts at once. The body runs concurrently with the test from here on.
    threads_.emplace_back(std::move(body));
  }
  void join() {
    // Skips threads already joined, so an explicit join() followed by the destructor is harmless.
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  Gate& gate_;
  std::vector<std::thread> threads_;
};

class WriterActorTest : public ::testing::Test {
 protected:
  // Opens db.sqlite in this test's temporary directory with the default writer_work(). The
  // writer's file is the same one arrange() opens.
  SharedWriter start(WriterOptions options = {}, ProvenanceMode mode = ProvenanceMode::Warn) {
    auto w = WriterActor::start(dir_.file("db.sqlite"), schema_, telemetry_, mode, writer_work(),
                                std::move(options));
    EXPECT_TRUE(w.ok());
    return std::move(w).value();
  }

  // Another connection holding the write lock, as long administration work does, once the writer
  // has written once (so its own start-up is over).
  base::Db hold_write_lock(WriterActor& writer) {
    // Submitted and answered before the lock is taken, so the writer's start-up cannot be what
    // waits on the lock.
    WriteRequest first;
    first.nodes = {doc_node("r0", "n0")};
    EXPECT_TRUE(writer.submit(std::move(first)).ok());
    base::Db other = arrange();
    // BEGIN IMMEDIATE takes SQLite's write lock on the other connection. It stays held until the
    // caller commits on the returned Db.
    EXPECT_TRUE(other.exec("BEGIN IMMEDIATE").ok());
    return other;
  }

  // A bootstrapped connection for arranging the database before the writer starts.
  base::Db arrange() {
    // Bootstraps the schema on its own connection. Tests use it both to seed rows before start()
    // and to read results after the writer is released.
    auto db = open_connection(dir_.file("db.sqlite"));
    EXPECT_TRUE(db.ok());
    EXPECT_TRUE(schema_->bootstrap(*db).ok());
    return std::move(db).value();
  }

  // Each test gets its own directory, so databases never carry over between tests.
  TempDir dir_;
  // Shared with the writer. Its bootstrap is the one arrange() also runs.
  schema::SharedSchemaManager schema_ = std::make_shared<const schema::SchemaManager>();
  // Shared with the writer. Tests read writes_total, write_rows_total and errors_total from it.
  SharedTelemetry telemetry_ = std::make_shared<TelemetryCounters>();
};

// The parent directory does not exist, so opening fails. The expected text is taken from the same
// failing open rather than written out, so it matches whatever the platform reports.
TEST_F(WriterActorTest, WriterThatCannotOpenItsDatabaseRejectsEveryMessageWithTheOpenError) {
  const std::string path = dir_.file("missing-dir/db.sqlite");
  auto expected_open = open_connection(path);
  ASSERT_FALSE(expected_open.ok());
  const std::string expected = EngineError(expected_open.error()).message();

  // Starting succeeds even though the database cannot be opened. The open error is instead
  // returned to each message.
  auto w = WriterActor::start(path, schema_, telemetry_, ProvenanceMode::Warn, writer_work());
  ASSERT_TRUE(w.ok());
  SharedWriter writer = std::move(w).value();

  WriteRequest r;
  r.nodes = {doc_node("r1", "n1")};
  auto receipt = writer->submit(std::move(r));
  ASSERT_FALSE(receipt.ok());
  EXPECT_EQ(receipt.error().kind(), EngineErrorKind::WriterRejected);
  EXPECT_EQ(*receipt.error().text(), expected);

  auto touch = writer->touch_last_accessed(LastAccessTouchRequest{{"n1"}, 1, "s"});
  ASSERT_FALSE(touch.ok());
  EXPECT_EQ(*touch.error().text(), expected);
  auto claim = writer->claim_vector_projection(0, 1);
  ASSERT_FALSE(claim.ok());
  EXPECT_EQ(*claim.error().text(), expected);
  auto apply = writer->apply_vector_projection({});
  ASSERT_FALSE(apply.ok());
  EXPECT_EQ(*apply.error().text(), expected);
  // Rejections caused by the failed open are not counted as errors.
  EXPECT_EQ(telemetry_->errors_total.load(), 0u);
}

// Seeds a migrations table that claims version 99 before the writer starts, so the writer's
// bootstrap meets a schema newer than it knows.
TEST_F(WriterActorTest, WriterThatCannotBootstrapRejectsWithTheSchemaError) {
  {
    auto db = open_connection(dir_.file("db.sqlite"));
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(
        db->exec(
              "CREATE TABLE tarnel_schema_migrations (version INTEGER PRIMARY KEY, description "
              "TEXT "
              "NOT NULL, applied_at INTEGER NOT NULL DEFAULT 0);"
              "INSERT INTO tarnel_schema_migrations (version, description) VALUES (99, 'future')")
            .ok());
  }
  SharedWriter writer = start();
  auto claim = writer->claim_vector_projection(0, 1);
  ASSERT_FALSE(claim.ok());
  EXPECT_EQ(claim.error().kind(), EngineErrorKind::WriterRejected);
  EXPECT_EQ(*claim.error().text(),
            "database schema version 99 is newer than engine version 26; upgrade the engine");
}

// Captures log messages of level error or warn.
std::mutex g_problems_mu;
std::vector<std::string> g_problems;
// Keeps events whose level compares at or below Warn and renders them to text. The lock is needed
// because the writer thread may log while the test thread reads.
void capture_problems(const log::Event& ev) {
  if (ev.level > log::Level::Warn) return;
  std::lock_guard<std::mutex> lock(g_problems_mu);
  g_problems.push_back(log::render(ev));
}

// before_message throws on the first message, which ends the writer thread.
TEST_F(WriterActorTest, WriterThreadEndedByAFailureIsReportedAtReleaseNotRethrown) {
  WriterOptions options;
  options.before_message = [] { throw std::runtime_error("writer broke"); };
  SharedWriter writer = start(std::move(options));

  // The message being handled when the thread failed gets no answer; later senders learn the
  // thread is gone.
  auto first = writer->claim_vector_projection(0, 1);
  ASSERT_FALSE(first.ok());
  // This message had been taken up when the thread failed. Its sender sees the reply channel
  // closed, not the thrown text.
  EXPECT_EQ(*first.error().text(), "channel is empty and sending half is closed");
  // The thread ends asynchronously. The next submit is only expected to say so once
  // thread_finished reports it.
  ASSERT_TRUE(eventually([&] { return writer->thread_finished(); }));
  WriteRequest r;
  r.nodes = {doc_node("r1", "n1")};
  auto later = writer->submit(std::move(r));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().kind(), EngineErrorKind::WriterRejected);
  EXPECT_EQ(*later.error().text(), "writer thread has exited");

  // Cleared before the sink is swapped. The sink is restored before the comparison, so later
  // logging does not touch g_problems.
  g_problems.clear();
  log::Sink previous = log::replace_sink_for_testing(&capture_problems);
  // Releasing the writer joins the failed thread. The failure is logged once as an error and is
  // not thrown out of reset().
  EXPECT_NO_THROW(writer.reset());
  log::replace_sink_for_testing(previous);
  EXPECT_EQ(
      g_problems,
      (std::vector<std::string>{"writer thread panicked during shutdown error=writer broke"}));
}

// Holds the writer at the gate on its first message, fills the queue behind it, and checks that
// one more sender blocks until the writer drains the queue.
TEST_F(WriterActorTest, FullQueueBlocksSendersUntilTheWriterDrainsIt) {
  Gate gate;
  WriterOptions options;
  options.before_message = [&] { gate.wait(); };
  // Long enough that no sender times out while the gate holds the writer; every sender is expected
  // to get an answer.
  options.reply_timeout = std::chrono::minutes(5);
  SharedWriter writer = start(std::move(options));

  // One message held by the writer at the gate, a full queue, and one sender beyond it.
  constexpr size_t kSenders = 1 + kWriterQueueCapacity + 1;
  Arrivals started;
  std::atomic<size_t> answered{0};
  std::atomic<size_t> failed{0};
  auto send = [&] {
    started.arrive();
    // Claiming on an empty database is a cheap message that succeeds, so any failure here points
    // at the queue.
    auto r = writer->claim_vector_projection(0, 1);
    (r.ok() ? answered : failed)++;
  };
  Senders senders(gate);
  senders.start(send);
  // The first message must be held before the others are sent. Otherwise the writer could take up
  // a second message and the queue would never be full.
  ASSERT_TRUE(gate.wait_until_parked());
  for (size_t i = 1; i < kSenders; ++i) senders.start(send);
  // Every sender thread has started, but this alone does not show their calls reached the queue;
  // the next check does.
  ASSERT_TRUE(started.wait_for(kSenders));
  // The last sender is inside the queue waiting for room, not merely late.
  ASSERT_TRUE(eventually([&] {
    return writer->queued_messages_for_testing() == kWriterQueueCapacity &&
           writer->waiting_senders_for_testing() == 1;
  }));
  // While the gate is closed, no call has returned in either way.
  EXPECT_EQ(answered.load() + failed.load(), 0u);

  // From here the writer handles the held message and then the queued ones. The waiting sender
  // gets room and is answered too.
  gate.open();
  senders.join();
  EXPECT_EQ(answered.load(), kSenders);
  EXPECT_EQ(failed.load(), 0u);
  EXPECT_EQ(writer->waiting_senders_for_testing(), 0u);
}

// A message the writer has taken up may still be stored after its sender stopped waiting; one
// still in the queue when its sender stopped waiting never is: the writer passes over it, and its
// sender is told so. Before, the queued one was stored too, after its sender had been told only
// that it may still commit.
TEST_F(WriterActorTest, ReplyTimeoutTellsWhetherTheWriteMayStillCommit) {
  // Shows the two timeout outcomes: a message already taken up may still commit, while messages
  // still queued when their senders gave up are never done.
  Gate gate;
  WriterOptions options;
  options.before_message = [&] { gate.wait(); };
  // reply_timeout is shortened so the calls below time out while the writer stays held at the
  // gate.
  options.reply_timeout = std::chrono::seconds(2);  // past the writer's start: it takes n1 up
  SharedWriter writer = start(std::move(options));

  WriteRequest r;
  r.nodes = {doc_node("r1", "n1")};
  // Returns only when the reply timeout expires, because the writer holds this message at the
  // gate.
  auto receipt = writer->submit(std::move(r));  // taken up, then held at the gate
  ASSERT_TRUE(gate.wait_until_parked());
  ASSERT_FALSE(receipt.ok());
  EXPECT_EQ(receipt.error().kind(), EngineErrorKind::WriterTimedOut);
  // not_stored() is false because the writer had already taken the message up.
  EXPECT_FALSE(receipt.error().not_stored());
  EXPECT_EQ(
      *receipt.error().text(),
      "write timed out waiting for writer thread reply \xE2\x80\x94 the write may still commit");
  // Pins the byte length of the text as well as its content.
  EXPECT_EQ(receipt.error().text()->size(), 78u);

  // Queued behind it, each kind of message, all waiting at once: nothing of them is done.
  const std::string not_stored =
      "write timed out waiting for writer thread reply \xE2\x80\x94 the write was not stored and "
      "may be sent again";
  // One slot per message kind, written by its own sender thread and read only after every thread
  // has joined.
  std::vector<std::optional<EngineError>> errors(3);
  std::vector<std::thread> senders;
  senders.emplace_back([&] {
    WriteRequest queued;
    queued.nodes = {doc_node("r2", "n2")};
    // The submit is expected to fail, so error() is read from a failed result.
    errors[0] = writer->submit(std::move(queued)).error();
  });
  senders.emplace_back([&] {
    errors[1] = writer->touch_last_accessed(LastAccessTouchRequest{{"n1"}, 5, "s"}).error();
  });
  senders.emplace_back([&] { errors[2] = writer->claim_vector_projection(0, 1).error(); });
  for (std::thread& t : senders) t.join();
  for (const std::optional<EngineError>& e : errors) {
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), EngineErrorKind::WriterTimedOut);
    EXPECT_TRUE(e->not_stored());
    EXPECT_EQ(*e->text(), not_stored);
    // message() prefixes the text with the kind and a "(not stored)" marker.
    EXPECT_EQ(e->message(), "write timed out (not stored): " + not_stored);
  }

  gate.open();
  // The writer takes the three queued messages, finds their senders gone and drops them, which
  // empties the queue.
  EXPECT_TRUE(eventually([&] { return writer->queued_messages_for_testing() == 0; }));
  writer.reset();  // joined: every message taken from the queue is done with
  // Only n1, the message taken up before the timeout, was committed.
  EXPECT_EQ(telemetry_->writes_total.load(), 1u);
  base::Db db = arrange();
  EXPECT_EQ(db.query_int("SELECT count(*) FROM nodes WHERE logical_id = 'n1'")->value_or(-1), 1);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM nodes WHERE logical_id = 'n2'")->value_or(-1), 0);
}

// Long administration work holds the write lock on its own connection. A write waits for it as
// long as its sender waits for the answer, not just the connections' busy timeout.
TEST_F(WriterActorTest, WriteWaitsForALockHeldLongerThanTheBusyTimeout) {
  // hold_write_lock commits one write first, so writes_total starts at 1 here.
  SharedWriter writer = start();
  base::Db other = hold_write_lock(*writer);
  std::optional<EngineResult<WriteReceipt>> receipt;
  std::thread sender([&] {
    WriteRequest r;
    r.nodes = {doc_node("r1", "n1")};
    receipt.emplace(writer->submit(std::move(r)));
  });
  // Sleeps 500 ms past the busy timeout, so a writer relying only on the busy timeout would
  // already have failed. The default reply timeout must outlast this sleep for the receipt to be
  // ok.
  std::this_thread::sleep_for(std::chrono::milliseconds(kBusyTimeoutMs + 500));
  ASSERT_TRUE(other.exec("COMMIT").ok());
  sender.join();
  ASSERT_TRUE(receipt->ok()) << receipt->error().message();
  // The setup write plus the one that waited for the lock.
  EXPECT_EQ(telemetry_->writes_total.load(), 2u);
}

// The write lock, or the engine's write turn, held past the senders' wait (by long administration
// work): the writer gives up on each message just before its sender would, and the sender learns
// that nothing was stored and that it may send it again, as when its message timed out in the
// queue, whichever kind of message it is. Before, they failed with SQLite's "database is locked".
TEST_F(WriterActorTest, LockOrTurnHeldPastTheSendersWaitFailsEveryMessageAsNotStored) {
  // Runs the same scenario twice. Once SQLite's write lock is held on another connection; once the
  // writer's own write turn is held by this thread.
  const std::string not_stored =
      "write timed out waiting for writer thread reply \xE2\x80\x94 the write was not stored and "
      "may be sent again";
  base::Db other = arrange();
  auto count = [&](const std::string& sql) { return other.query_int(sql)->value_or(-1); };
  // Each pass uses its own suffix, so the rows checked after the second pass are not confused with
  // those of the first.
  for (const std::string s : {"lock", "turn"}) {
    SCOPED_TRACE("the write " + s + " held");
    WriterOptions options;
    options.reply_timeout = std::chrono::seconds(1);
    // A fresh writer for each pass, with a one-second reply timeout so the senders give up
    // quickly.
    SharedWriter writer = start(std::move(options));
    WriteRequest first;
    first.nodes = {doc_node("r0" + s, "n0" + s)};
    // Committed before anything is blocked; this also stores the node n0 that the touch below
    // names.
    ASSERT_TRUE(writer->submit(std::move(first)).ok());
    if (s == "lock") {
      ASSERT_TRUE(other.exec("BEGIN IMMEDIATE").ok());
    }
    // Takes the writer's write turn with no deadline, so the call waits as long as needed. The
    // writer cannot take the turn back until turn.reset().
    std::optional<base::TurnLock::Turn> turn =
        s == "turn" ? writer->write_turns().take_until(base::TurnLock::Clock::time_point::max())
                    : std::nullopt;
    // Snapshot, so each pass counts only its own errors.
    const uint64_t errors_before = telemetry_->errors_total.load();

    // Each kind of message that begins a transaction, all waiting at once.
    std::vector<std::optional<EngineError>> errors(3);
    std::vector<std::thread> senders;
    senders.emplace_back([&] {
      WriteRequest r;
      r.nodes = {doc_node("r1" + s, "n1" + s)};
      errors[0] = writer->submit(std::move(r)).error();
    });
    senders.emplace_back([&] {
      errors[1] = writer->touch_last_accessed(LastAccessTouchRequest{{"n0" + s}, 5, "s"}).error();
    });
    senders.emplace_back([&] { errors[2] = writer->claim_vector_projection(0, 1).error(); });
    for (std::thread& t : senders) t.join();
    // The turn and the lock are released only after every sender has its answer, so all three
    // timed out while blocked.
    turn.reset();
    if (s == "lock") {
      ASSERT_TRUE(other.exec("COMMIT").ok());
    }
    for (const std::optional<EngineError>& e : errors) {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->kind(), EngineErrorKind::WriterTimedOut) << e->message();
      EXPECT_TRUE(e->not_stored());
      ASSERT_NE(e->text(), nullptr);
      EXPECT_EQ(*e->text(), not_stored);
    }
    EXPECT_EQ(telemetry_->errors_total.load() - errors_before, 2u);  // the write and the touch

    // The next write goes through; the refused ones never show up.
    WriteRequest next;
    next.nodes = {doc_node("r2" + s, "n2" + s)};
    // The writer serves again once the lock or turn is free.
    ASSERT_TRUE(writer->submit(std::move(next)).ok());
    EXPECT_EQ(count("SELECT count(*) FROM nodes WHERE logical_id = 'n1" + s + "'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM nodes WHERE logical_id = 'n2" + s + "'"), 1);
    // No touch left a row in either pass.
    EXPECT_EQ(count("SELECT count(*) FROM node_access_metadata"), 0);
  }
}

// The fault is raised inside the guarded write for one label only. The request has nothing else,
// so the rejection comes solely from the hook.
TEST_F(WriterActorTest, FaultWhileHandlingAWriteIsRejectedAndTheWriterKeepsServing) {
  WriterOptions options;
  options.inside_write_guard = [](const PreparedWrite& w) {
    if (w.label == "explode") throw std::runtime_error("boom");
  };
  SharedWriter writer = start(std::move(options));

  WriteRequest r;
  r.label = "explode";
  auto receipt = writer->submit(std::move(r));
  ASSERT_FALSE(receipt.ok());
  EXPECT_EQ(receipt.error().kind(), EngineErrorKind::WriterRejected);
  // The thrown text is not passed on; the sender gets a fixed text instead.
  EXPECT_EQ(*receipt.error().text(), "writer thread panic during resolve_and_apply");
  EXPECT_EQ(telemetry_->errors_total.load(), 1u);

  // The same thread then answers the next message normally, and claiming on an empty database
  // returns no work.
  auto claim = writer->claim_vector_projection(0, 1);
  ASSERT_TRUE(claim.ok()) << claim.error().message();
  EXPECT_TRUE(claim->empty());
  EXPECT_FALSE(writer->thread_finished());
}

// The fault guard catches failures, not the forced unwind of a thread the system ends
// (pthread_exit): that one must go on, or the process aborts.
TEST_F(WriterActorTest, WriterThreadEndedByTheSystemUnwindsThroughTheFaultGuard) {
  WriterOptions options;
  // pthread_exit ends the writer thread from inside the guarded write; this is not an exception
  // the guard should turn into a rejection.
  options.inside_write_guard = [](const PreparedWrite&) { pthread_exit(nullptr); };
  SharedWriter writer = start(std::move(options));

  auto receipt = writer->submit(WriteRequest{});
  ASSERT_FALSE(receipt.ok());
  // The sender sees the reply channel closed, the same text as when the thread ended by a thrown
  // failure.
  EXPECT_EQ(*receipt.error().text(), "channel is empty and sending half is closed");
  ASSERT_TRUE(eventually([&] { return writer->thread_finished(); }));
  // The ended thread was not counted as a write error.
  EXPECT_EQ(telemetry_->errors_total.load(), 0u);
  EXPECT_NO_THROW(writer.reset());
}

// Seeds four operational collections: one disabled, one of an unknown kind, one append_only_log
// and one latest_state. Every request below then fails while the writer resolves it against the
// database, after validation has passed.
TEST_F(WriterActorTest, ResolveFailuresAreCountedAndWriteNothing) {
  {
    base::Db db = arrange();
    ASSERT_TRUE(
        db.exec("INSERT INTO operational_collections (name, kind, schema_json, retention_json, "
                "disabled_at) "
                "VALUES ('off', 'mystery', '{}', '{}', 1), ('odd', 'mystery', '{}', '{}', NULL), "
                "('log', 'append_only_log', '{}', '{}', NULL), ('state', 'latest_state', '{}', "
                "'{}', NULL)")
            .ok());
  }
  // Started after the collections are seeded, so its bootstrap finds them in place.
  SharedWriter writer = start();

  struct Case {
    std::string name;
    std::function<WriteRequest()> make;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"chunk of a node that exists nowhere",
       [] {
         WriteRequest r;
         r.chunks = {doc_chunk("c1", "ghost")};
         return r;
       },
       "chunk 'c1' references node_logical_id 'ghost' that is not present in this write request or "
       "the database (v1 "
       "limitation: chunks and their nodes must be submitted together or the node must already "
       "exist)"},
      {"retire and chunk of one node, even with a new version",
       [] {
         WriteRequest r;
         r.nodes = {doc_node("r2", "n1")};
         r.node_retires = {NodeRetire{"n1", "src"}};
         r.chunks = {doc_chunk("c1", "n1")};
         return r;
       },
       "chunk 'c1' references node_logical_id 'n1' which is being retired in the same "
       "WriteRequest; retire and chunk "
       "insertion for the same node must not be combined"},
      {"unregistered collection fails on its first write",
       [] {
         // Both appends go to the same unregistered collection. The error names the collection
         // once, since resolution stops at the first write.
         WriteRequest r;
         r.operational_writes = {OperationalWrite::append("audit", "k1", "{}", "s"),
                                 OperationalWrite::append("audit", "k2", "{}", "s")};
         return r;
       },
       "operational collection 'audit' is not registered"},
      {"disabled is reported before an unknown kind",
       [] {
         WriteRequest r;
         // "off" has both a disabled_at time and an unknown kind. The disabled error is the one
         // reported.
         r.operational_writes = {OperationalWrite::append("off", "k", "{}", "s")};
         return r;
       },
       "operational collection 'off' is disabled"},
      {"unknown kind",
       [] {
         WriteRequest r;
         r.operational_writes = {OperationalWrite::append("odd", "k", "{}", "s")};
         return r;
       },
       "unknown operational collection kind 'mystery'"},
      {"append to latest_state",
       [] {
         WriteRequest r;
         r.operational_writes = {OperationalWrite::append("state", "k", "{}", "s")};
         return r;
       },
       "operational collection 'state' is latest_state and only accepts Put/Delete"},
      {"delete on append_only_log",
       [] {
         WriteRequest r;
         r.operational_writes = {OperationalWrite::del("log", "k", "s")};
         return r;
       },
       "operational collection 'log' is append_only_log and only accepts Append"},
      // Reads filter with SQLite's JSON functions, which one unparsable row would fail.
      {"node properties that are not JSON, after a good node",
       [] {
         WriteRequest r;
         // The good node "good" and its chunk come before the bad node. The final row counts show
         // that none of it was stored: the request fails as a whole.
         r.nodes = {doc_node("r1", "good"), doc_node("r2", "bad")};
         r.nodes[1].properties = "{\"title\":";
         r.chunks = {doc_chunk("c1", "good")};
         return r;
       },
       "node 'bad' has properties that are not valid JSON"},
      {"empty node properties",
       [] {
         WriteRequest r;
         r.nodes = {doc_node("r1", "empty")};
         r.nodes[0].properties = "";
         return r;
       },
       "node 'empty' has properties that are not valid JSON"},
      {"edge properties that are not JSON",
       [] {
         WriteRequest r;
         r.edges = {edge("r1", "e1")};
         r.edges[0].properties = "{'single': 'quotes'}";
         return r;
       },
       "edge 'e1' has properties that are not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The writer stays usable after each failure, so one writer serves every case.
    auto receipt = writer->submit(c.make());
    ASSERT_FALSE(receipt.ok());
    EXPECT_EQ(receipt.error().kind(), EngineErrorKind::InvalidWrite);
    EXPECT_EQ(*receipt.error().text(), c.expected);
  }
  // Each resolve failure adds one to errors_total, and none is counted as a write.
  EXPECT_EQ(telemetry_->errors_total.load(), cases.size());
  EXPECT_EQ(telemetry_->writes_total.load(), 0u);
  // Released before reading, so the writer's thread has ended before the counts are taken.
  writer.reset();

  base::Db db = arrange();
  EXPECT_EQ(**db.query_int("SELECT count(*) FROM nodes"), 0);
  EXPECT_EQ(**db.query_int("SELECT count(*) FROM edges"), 0);
  EXPECT_EQ(**db.query_int("SELECT count(*) FROM chunks"), 0);
  EXPECT_EQ(**db.query_int("SELECT count(*) FROM operational_mutations"), 0);
}

// Three nodes, two edges wired n1->n2 and n2->n3, five chunks, four runs and two optional
// backfills, committed in one request.
TEST_F(WriterActorTest, CommittedWriteIsCountedAndItsReceiptCarriesProvenanceWarnings) {
  SharedWriter writer = start();
  WriteRequest r;
  r.label = "ingest";
  r.nodes = {doc_node("r1", "n1", std::nullopt), doc_node("r2", "n2"), doc_node("r3", "n3")};
  r.edges = {edge("r4", "e1"), edge("r5", "e2", std::nullopt)};
  r.edges[0].source_logical_id = "n1";
  r.edges[0].target_logical_id = "n2";
  r.edges[1].source_logical_id = "n2";
  r.edges[1].target_logical_id = "n3";
  // The index i maps to node 1 + i % 3, so chunks 0 to 4 go to n1, n2, n3, n1, n2; every chunk
  // names a node in the same request.
  r.chunks = many<ChunkInsert>(5, [](size_t i) {
    return doc_chunk("c" + std::to_string(i), "n" + std::to_string(1 + i % 3));
  });
  r.runs = many<RunInsert>(4, [](size_t i) { return run("run" + std::to_string(i)); });
  r.optional_backfills.resize(2);
  auto receipt = writer->submit(std::move(r));
  ASSERT_TRUE(receipt.ok()) << receipt.error().message();
  EXPECT_EQ(receipt->label, "ingest");
  EXPECT_EQ(receipt->optional_backfill_count, 2u);
  const std::vector<std::string> expected = {"node 'n1' has no source_ref",
                                             "edge 'e2' has no source_ref"};
  EXPECT_EQ(receipt->provenance_warnings, expected);
  // With no other warnings, the general warnings list equals the provenance warnings.
  EXPECT_EQ(receipt->warnings, expected);
  EXPECT_EQ(telemetry_->writes_total.load(), 1u);
  // 3 nodes + 2 edges + 5 chunks = 10. The four runs add nothing to this counter.
  EXPECT_EQ(telemetry_->write_rows_total.load(), 10u);  // nodes, edges and chunks; not runs
  EXPECT_EQ(telemetry_->errors_total.load(), 0u);

  // A later chunk may name a node that is already stored.
  WriteRequest more;
  more.chunks = {doc_chunk("c9", "n2")};
  ASSERT_TRUE(writer->submit(std::move(more)).ok());
  // One more chunk row, naming n2, which the first write stored.
  EXPECT_EQ(telemetry_->write_rows_total.load(), 11u);
}

// 8 threads each submit 25 writes of one node and one chunk, all at once, through one writer.
TEST_F(WriterActorTest, ManyThreadsSubmittingAtOnceAllGetReceipts) {
  SharedWriter writer = start();
  constexpr int kThreads = 8;
  constexpr int kWritesEach = 25;
  std::atomic<int> receipts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWritesEach; ++i) {
        // The thread and loop index make every label, row id, logical id and chunk id unique
        // across all 200 writes.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        WriteRequest r;
        r.label = id;
        r.nodes = {doc_node("row-" + id, "node-" + id)};
        r.chunks = {doc_chunk("chunk-" + id, "node-" + id)};
        if (writer->submit(std::move(r)).ok()) ++receipts;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every one of the 8 x 25 = 200 submits returned a receipt.
  EXPECT_EQ(receipts.load(), kThreads * kWritesEach);
  EXPECT_EQ(telemetry_->writes_total.load(), uint64_t(kThreads * kWritesEach));
  // Two rows per write, one node and one chunk, so 400.
  EXPECT_EQ(telemetry_->write_rows_total.load(), uint64_t(2 * kThreads * kWritesEach));
  writer.reset();
  base::Db db = arrange();
  // All 200 logical ids are distinct, so no node superseded another.
  EXPECT_EQ(**db.query_int("SELECT count(*) FROM nodes WHERE superseded_at IS NULL"),
            kThreads * kWritesEach);
}

// Started in Require mode, so a touch without source_ref is refused before it reaches the writer.
TEST_F(WriterActorTest, TouchesAreCountedAsWritesOrErrors) {
  SharedWriter writer = start({}, ProvenanceMode::Require);
  WriteRequest r;
  r.nodes = {doc_node("r1", "a"), doc_node("r2", "b")};
  ASSERT_TRUE(writer->submit(std::move(r)).ok());

  // An empty source_ref satisfies Require. "a" is listed twice but counted once, giving 2 touched
  // ids, and touched_at echoes the time given.
  auto report = writer->touch_last_accessed(LastAccessTouchRequest{{"a", "b", "a"}, 1700, ""});
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->touched_logical_ids, 2u);
  EXPECT_EQ(report->touched_at, 1700);
  // The node write plus the successful touch.
  EXPECT_EQ(telemetry_->writes_total.load(), 2u);

  // One inactive id fails the whole touch, even though "a" exists.
  auto missing = writer->touch_last_accessed(LastAccessTouchRequest{{"a", "ghost"}, 1800, "s"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(*missing.error().text(),
            "touch_last_accessed requires an active node for logical_id 'ghost'");
  EXPECT_EQ(telemetry_->errors_total.load(), 1u);

  auto refused = writer->touch_last_accessed(LastAccessTouchRequest{{"a"}, 1900, std::nullopt});
  ASSERT_FALSE(refused.ok());
  // The refusal happens in validation, so errors_total does not change.
  EXPECT_EQ(telemetry_->errors_total.load(), 1u);  // refused before reaching the writer
}

// Calls resolve_write on the arranging connection with no writer running. A stored "Memo" node and
// a property schema for "Doc" on $.title are seeded first.
TEST_F(WriterActorTest, ResolutionFillsChunkAndPropertyRows) {
  base::Db db = arrange();
  ASSERT_TRUE(db.exec("INSERT INTO nodes (row_id, logical_id, kind, properties, created_at) VALUES "
                      "('old', 'stored', 'Memo', '{}', 1);"
                      "INSERT INTO fts_property_schemas (kind, property_paths_json) VALUES ('Doc', "
                      "'[\"$.title\"]')")
                  .ok());
  WriteRequest r;
  r.nodes = {doc_node("r1", "n1"), doc_node("r2", "n2"), doc_node("r3", "m1")};
  r.nodes[0].properties = R"({"title":"hello"})";
  r.nodes[1].properties = R"({"other":"x"})";  // no text from the schema's paths: no row
  r.nodes[2].kind = "Memo";                    // a kind without a property schema
  r.nodes[2].properties = R"({"title":"skipped"})";
  // c1 names a node in this request; c2 names the stored node, so its kind has to come from the
  // database.
  r.chunks = {doc_chunk("c1", "n1", "alpha"), doc_chunk("c2", "stored", "beta")};
  PreparedWrite w = writer::prepare_write(std::move(r));
  // resolve_write fills the derived rows in place on the PreparedWrite.
  ASSERT_TRUE(writer::resolve_write(db, w).ok());

  ASSERT_EQ(w.fts_rows.size(), 2u);
  EXPECT_EQ(w.fts_rows[0].kind, "Doc");   // from the request
  EXPECT_EQ(w.fts_rows[1].kind, "Memo");  // from the stored node
  EXPECT_EQ(w.fts_rows[1].text_content, "beta");
  // Only n1 yields a property row: n2 has no title and m1's kind has no property schema.
  ASSERT_EQ(w.property_fts_rows.size(), 1u);
  EXPECT_EQ(w.property_fts_rows[0].node_logical_id, "n1");
  EXPECT_EQ(w.property_fts_rows[0].text_content, "hello");
  EXPECT_TRUE(w.property_fts_rows[0].columns.empty());
}

// Dropping the last reference closes the queue; the writer then answers, in queue order, every
// message queued before the close, and a sender still waiting for room learns at once.
TEST_F(WriterActorTest, ReleasingTheLastReferenceAnswersQueuedMessagesFirst) {
  // A capacity of 3 makes the full queue small: one message held at the gate, three queued, and
  // one sender waiting for room.
  constexpr size_t kCapacity = 3;
  Gate gate;
  // Appended on the writer thread and read only after reset() has ended that thread.
  std::vector<std::string> handled;  // labels in the order the writer handled them
  WriterOptions options;
  options.queue_capacity = kCapacity;
  options.before_message = [&] { gate.wait(); };
  options.inside_write_guard = [&](const PreparedWrite& w) { handled.push_back(w.label); };
  SharedWriter writer = start(std::move(options));
  std::weak_ptr<WriterActor> weak = writer;
  // The senders hold no reference, as the vector drain calls a writer it does not own.
  WriterActor* actor = writer.get();

  // Message 0 held at the gate, 1..kCapacity queued one after another, then one more that waits.
  constexpr size_t kWaiting = kCapacity + 1;
  auto label = [](size_t i) { return "w" + std::to_string(i); };
  // One slot per sender (w0 to w4), each written by its own thread and read after senders.join().
  std::vector<std::optional<EngineResult<WriteReceipt>>> results(kWaiting + 1);
  Arrivals refused;
  Senders senders(gate);
  auto send = [&](size_t i) {
    senders.start([&, i] {
      WriteRequest r;
      r.label = label(i);
      r.nodes = {doc_node("row-" + label(i), label(i))};
      // A blocking call. Message 0 waits at the gate, messages 1 to 3 wait in the queue, and
      // message 4 waits for room.
      results[i] = actor->submit(std::move(r));
      if (i == kWaiting) refused.arrive();
    });
  };
  send(0);
  ASSERT_TRUE(gate.wait_until_parked());
  for (size_t i = 1; i <= kCapacity; ++i) {
    send(i);
    // Each message is queued before the next is sent, so queue order equals label order.
    ASSERT_TRUE(eventually([&] { return actor->queued_messages_for_testing() == i; }));
  }
  send(kWaiting);
  // The fifth sender is blocked inside submit waiting for room, not just not yet started.
  ASSERT_TRUE(eventually([&] { return actor->waiting_senders_for_testing() == 1; }));

  // The writer stays held until the release has closed the queue, which the waiting sender sees.
  bool refused_in_time = false;
  // Opens the gate only after the waiting sender has been refused, or after 30 seconds. The
  // refusal therefore cannot depend on the writer draining the queue.
  std::thread releaser([&] {
    refused_in_time = refused.wait_for(1);
    gate.open();
  });
  writer.reset();  // returns once the writer thread has ended
  releaser.join();
  senders.join();

  // The writer object was destroyed once reset() returned.
  EXPECT_TRUE(weak.expired());
  ASSERT_TRUE(refused_in_time);
  ASSERT_TRUE(results[kWaiting].has_value());
  ASSERT_FALSE(results[kWaiting]->ok());
  EXPECT_EQ(results[kWaiting]->error().kind(), EngineErrorKind::WriterRejected);
  // The sender waiting for room never got into the queue and is told the queue closed.
  EXPECT_EQ(*results[kWaiting]->error().text(), "sending on a closed channel");
  std::vector<std::string> expected;
  for (size_t i = 0; i <= kCapacity; ++i) {
    SCOPED_TRACE(label(i));
    expected.push_back(label(i));
    ASSERT_TRUE(results[i].has_value());
    ASSERT_TRUE(results[i]->ok()) << results[i]->error().message();
    EXPECT_EQ((*results[i])->label, label(i));
  }
  // Handled in label order, so the queued messages were answered in queue order.
  EXPECT_EQ(handled, expected);
  // The held message plus the three queued ones committed.
  EXPECT_EQ(telemetry_->writes_total.load(), kCapacity + 1);
}

// ---- The writer's log events
// -----------------------------------------------------------------------

// The events the sink received: each message, and whether it came on the sending thread.
std::mutex g_events_mu;
// Each rendered event, with true when it arrived on the test's own thread.
std::vector<std::pair<std::string, bool>> g_events;
std::thread::id g_sending_thread;
// The flag compares the caller's thread with the one SetUp recorded. The lock guards against the
// writer thread recording at the same time.
void record_events(const log::Event& ev) {
  std::lock_guard<std::mutex> lock(g_events_mu);
  g_events.emplace_back(log::render(ev), std::this_thread::get_id() == g_sending_thread);
}
// Recorded directly rather than through the sink, marking the moment the test's call returned;
// every event expected before it must come first in g_events.
void note_returned() {
  record_events({log::Level::Info, "test", "call returned", nullptr, "", 0});
}
// The events whose text starts with `prefix` (and "call returned"), in the order received.
std::vector<std::pair<std::string, bool>> events_starting(std::string_view prefix) {
  std::lock_guard<std::mutex> lock(g_events_mu);
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& [text, on_sender] : g_events) {
    if (text.starts_with(prefix) || text == "call returned") out.emplace_back(text, on_sender);
  }
  return out;
}

class WriterLogTest : public WriterActorTest {
 protected:
  // Recorded before the sink is swapped, so every event is compared against the test's main
  // thread, which makes all the calls.
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_events_mu);
    g_events.clear();
    g_sending_thread = std::this_thread::get_id();
    previous_ = log::replace_sink_for_testing(&record_events);
  }
  // Restores the previous sink, so later tests log as before.
  void TearDown() override { log::replace_sink_for_testing(previous_); }

  // The writer's work, each kind of message logging first what it does.
  SharedWriter start_logging(WriterOptions options = {}) {
    // Starts from the default work and wraps three of its functions.
    WriterWork work = writer_work();
    // The init-capture copies the original function before work.touch is reassigned. Capturing
    // work by reference instead would make the wrapper call itself.
    work.touch = [touch = work.touch](base::Db& db, const LastAccessTouchRequest& r,
                                      const WriteLockWait& wait) {
      log::info("test::work", "touching");
      return touch(db, r, wait);
    };
    work.claim_vector_work = [claim = work.claim_vector_work](base::Db& db, int64_t min_priority,
                                                              uint64_t limit,
                                                              const WriteLockWait& wait) {
      log::info("test::work", "claiming");
      return claim(db, min_priority, limit, wait);
    };
    work.apply_vector_work = [apply = work.apply_vector_work](base::Db& db,
                                                              const VectorProjectionApplyRequest& r,
                                                              const WriteLockWait& wait) {
      log::info("test::work", "applying");
      return apply(db, r, wait);
    };
    // Same database file and schema as start(), but with the wrapped work.
    auto w = WriterActor::start(dir_.file("db.sqlite"), schema_, telemetry_, ProvenanceMode::Warn,
                                std::move(work), std::move(options));
    EXPECT_TRUE(w.ok());
    return std::move(w).value();
  }

  log::Sink previous_ = nullptr;
};

// The events the writer logs while it handles a message travel with the answer and reach the
// sink on the sender's thread before its call returns, for every kind of message and for
// SQLite's own messages on the writer's connection: the writer never waits for a sink (one that
// needs a lock of the sender's, such as an interpreter's) while senders wait for the writer.
TEST_F(WriterLogTest, EventsOfAMessageReachTheSinkOnItsSendersThreadBeforeTheCallReturns) {
  // Each case clears the events, makes one call on the main thread, then marks its return. The
  // writer's events for that call must come before the mark and be flagged as arriving on the main
  // thread.
  SharedWriter writer = start_logging();
  auto write_node = [&](std::string logical_id) {
    WriteRequest r;
    r.label = "w-" + logical_id;
    // The suffix comes from writes_total, so the repeat write of "a" gets a different row id from
    // the first. Its failure then comes from the stored logical id, not from a repeated row id.
    r.nodes = {doc_node("row-" + logical_id + std::to_string(telemetry_->writes_total.load()),
                        logical_id)};
    return writer->submit(std::move(r)).ok();
  };
  struct Case {
    std::string name;
    std::function<bool()> call;  // true when the call succeeds
    std::string prefix;          // the events looked for
    std::vector<std::pair<std::string, bool>> expected;
  };
  const std::vector<Case> cases = {
      {"write",
       [&] { return write_node("a"); },
       "write committed",
       {{"write committed label=w-a nodes=1 edges=0 chunks=0 duration_ms=", true},
        {"call returned", true}}},
      {"touch",
       [&] { return writer->touch_last_accessed(LastAccessTouchRequest{{"a"}, 5, "s"}).ok(); },
       "touching",
       {{"touching", true}, {"call returned", true}}},
      {"claim",
       [&] { return writer->claim_vector_projection(0, 1).ok(); },
       "claiming",
       {{"claiming", true}, {"call returned", true}}},
      {"apply",
       [&] { return writer->apply_vector_projection({}).ok(); },
       "applying",
       {{"applying", true}, {"call returned", true}}},
      // The second node with the same logical id fails its insert: SQLite logs the abort.
      {"a failed write and SQLite's message",
       [&] { return !write_node("a"); },
       "",
       {{"abort at", true}, {"write failed", true}, {"call returned", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(g_events_mu);
      g_events.clear();
    }
    // Every call, including the deliberately failing write, is expected to behave as its case
    // states.
    ASSERT_TRUE(c.call());
    note_returned();
    std::vector<std::pair<std::string, bool>> seen = events_starting(c.prefix);
    if (c.prefix.empty()) {  // keep the events named by the expectation
      std::erase_if(seen, [&](const auto& e) {
        return std::none_of(c.expected.begin(), c.expected.end(),
                            [&](const auto& x) { return e.first.starts_with(x.first); });
      });
    }
    // Exactly the expected events, no more, and in the expected order relative to "call returned".
    ASSERT_EQ(seen.size(), c.expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i].first.starts_with(c.expected[i].first)) << seen[i].first;
      EXPECT_EQ(seen[i].second, c.expected[i].second) << seen[i].first;
    }
  }
}

// A sender that stopped waiting replays nothing: the writer passes the events on itself.
TEST_F(WriterLogTest, EventsOfAMessageWhoseSenderGaveUpAreLoggedByTheWriter) {
  // The sender gives up while the writer is held, so the writer itself must log the commit events.
  Gate gate;
  WriterOptions options;
  options.before_message = [&] { gate.wait(); };
  options.reply_timeout =
      std::chrono::seconds(2);  // past the writer's start: it takes the message up
  // The timeout matches the one used for writes above: long enough for the writer to take the
  // message up before the sender gives up.
  SharedWriter writer = start_logging(std::move(options));

  WriteRequest r;
  r.label = "late";
  // An empty request with only a label. It returns by timing out while held at the gate.
  auto receipt = writer->submit(std::move(r));
  ASSERT_TRUE(gate.wait_until_parked());
  ASSERT_FALSE(receipt.ok());
  EXPECT_EQ(receipt.error().kind(), EngineErrorKind::WriterTimedOut);
  gate.open();
  // The commit is logged on the writer thread after the gate opens, so the test polls for it.
  ASSERT_TRUE(eventually([] { return !events_starting("write committed label=late").empty(); }));
  // false: the event reached the sink on the writer thread, not the sender's.
  EXPECT_FALSE(events_starting("write committed label=late")[0].second);
}

}  // namespace
}  // namespace tarnel::engine

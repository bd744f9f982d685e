#include "engine/read_exec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "engine/fixtures/read_fixture.h"
#include "engine/fixtures/schema_churn.h"
#include "engine/runtime/runtime.h"
#include "engine/text/text.h"
#include "engine/vector/vector.h"
#include "schema/names.h"
#include "schema/vector_profile.h"

namespace tarnel::engine {
namespace {

using query::QueryAst;
using query::QueryStep;
using query::TextQuery;
using testing_support::ChurnOn;
using testing_support::compile;
using testing_support::LogCapture;
using testing_support::logical_ids;
using testing_support::ReadDb;
using testing_support::SchemaChurn;

std::vector<NodeRow> sorted(std::vector<NodeRow> rows) {
  std::sort(rows.begin(), rows.end(),
            [](const NodeRow& a, const NodeRow& b) { return a.logical_id < b.logical_id; });
  return rows;
}

QueryAst text_search(const std::string& kind, const std::string& text, uint64_t limit = 10) {
  return QueryAst{kind,
                  {QueryStep(QueryStep::TextSearch{TextQuery::parse(text), limit})},
                  {},
                  {},
                  std::nullopt};
}

QueryAst vector_step(const std::string& kind, const std::string& vector_json) {
  return QueryAst{kind, {QueryStep(QueryStep::VectorSearch{vector_json, 5})}, {}, {}, std::nullopt};
}

TEST(ReadExecTest, NodeRowsCarryContentRefAndLastAccessTime) {
  ReadDb db;
  db.node("a", "Doc", R"({"n":1})", "blob://a");
  db.node("b", "Doc");
  db.retired_node("c", "Doc");
  db.node("x", "Note");
  db.touch("a", 1700000000);

  auto rows = db.read(compile(QueryAst{"Doc", {}, {}, {}, std::nullopt}));
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(sorted(rows->nodes), (std::vector<NodeRow>{
                                     {"row-a", "a", "Doc", R"({"n":1})", "blob://a", 1700000000},
                                     {"row-b", "b", "Doc", "{}", std::nullopt, std::nullopt},
                                 }));
  EXPECT_FALSE(rows->was_degraded);
  EXPECT_TRUE(rows->runs.empty() && rows->steps.empty() && rows->actions.empty());
  EXPECT_EQ(db.telemetry().queries_total.load(), 1u);
  EXPECT_EQ(db.telemetry().errors_total.load(), 0u);
}

// A plain read (no full-text or vector branch) while another connection changes the schema each
// time a pooled connection compiles a statement, as a thread registering kinds without pause can.
TEST(ReadExecTest, AReadServesWhileAnotherConnectionChangesTheSchemaUnderEachStatement) {
  SchemaChurn churn(ChurnOn{});
  ReadDb db;
  db.node("a", "Doc");
  db.node("b", "Doc");
  auto rows = db.read(compile(QueryAst{"Doc", {}, {}, {}, std::nullopt}));
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->nodes.size(), 2u);
  EXPECT_GT(churn.changes(), 1);
}

TEST(ReadExecTest, TraversalsFollowActiveEdgesInBothDirections) {
  ReadDb db;
  for (const char* id : {"a", "b", "c", "d"}) db.node(id, "Doc");
  db.edge("e1", "a", "b", "cites");
  db.edge("e2", "b", "c", "cites");
  db.edge("e3", "a", "d", "mentions");
  db.run(
      "INSERT INTO edges (row_id, logical_id, source_logical_id, target_logical_id, kind, "
      "properties, created_at, "
      "superseded_at) VALUES ('old', 'e4', 'c', 'd', 'cites', '{}', 1, 2)",
      {});

  struct Case {
    query::TraverseDirection direction;
    std::string start;
    uint64_t depth;
    std::vector<std::string> expected;  // the start node is part of the walk
  };
  const std::vector<Case> cases = {
      {query::TraverseDirection::Out, "a", 2, {"a", "b", "c"}},
      {query::TraverseDirection::Out, "a", 1, {"a", "b"}},
      {query::TraverseDirection::In, "c", 5, {"a", "b", "c"}},
      {query::TraverseDirection::In, "a", 3, {"a"}},
      {query::TraverseDirection::Out, "c", 3, {"c"}},  // the retired edge c -> d is not followed
  };
  for (const Case& c : cases) {
    QueryAst ast{"Doc",
                 {QueryStep(query::Predicate::LogicalIdEq{c.start}),
                  QueryStep(QueryStep::Traverse{"cites", c.direction, c.depth, std::nullopt})},
                 {},
                 {},
                 std::nullopt};
    auto rows = db.read(compile(ast));
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(logical_ids(sorted(rows->nodes)), c.expected) << c.start << " depth " << c.depth;
  }
}

TEST(ReadExecTest, TraversalsOfDenseGraphsCountNodesNotPaths) {
  // Eight nodes with an edge between every two of them and a tail k07 -> z: nine nodes within
  // two hops of k00 but hundreds of paths, so a limit counted in paths cut the walk short.
  ReadDb db;
  db.exec("BEGIN");
  std::vector<std::string> all;
  for (int i = 0; i < 8; ++i) {
    all.push_back("k0" + std::to_string(i));
    db.node(all.back(), "Doc");
  }
  db.node("z", "Doc");
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      if (i != j) db.edge(std::to_string(i) + std::to_string(j), all[i], all[j], "cites");
    }
  }
  db.edge("7z", "k07", "z", "cites");
  db.exec("COMMIT");
  const std::vector<std::string> one_hop = all;
  all.push_back("z");

  struct Case {
    uint64_t depth;
    uint64_t final_limit;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {1, 20, one_hop}, {2, 20, all}, {50, 20, all}, {50, 9, all}, {50, 1000000000, all}};
  for (const Case& c : cases) {
    QueryAst ast{"Doc",
                 {QueryStep(query::Predicate::LogicalIdEq{"k00"}),
                  QueryStep(QueryStep::Traverse{"cites", query::TraverseDirection::Out, c.depth,
                                                std::nullopt})},
                 {},
                 {},
                 c.final_limit};
    auto rows = db.read(compile(ast));
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(logical_ids(sorted(rows->nodes)), c.expected)
        << "depth " << c.depth << " final_limit " << c.final_limit;
  }
  // A small final_limit keeps the start node and the nearest ones.
  QueryAst ast{
      "Doc",
      {QueryStep(query::Predicate::LogicalIdEq{"k00"}),
       QueryStep(QueryStep::Traverse{"cites", query::TraverseDirection::Out, 50, std::nullopt})},
      {},
      {},
      5};
  auto rows = db.read(compile(ast));
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(logical_ids(sorted(rows->nodes)),
            (std::vector<std::string>{"k00", "k01", "k02", "k03", "k04"}));
}

TEST(ReadExecTest, MissingVectorTableDegradesAndWarnsOncePerEngine) {
  ReadDb db;
  db.node("a", "Doc");
  LogCapture logs;
  for (const std::string kind : {"Doc", "", "Doc"}) {
    auto rows = db.read(compile(vector_step(kind, "[0.5,0.5]")));
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_TRUE(rows->nodes.empty());
    EXPECT_TRUE(rows->was_degraded) << "kind '" << kind << "'";
  }
  // The flag is shared with the vector search, which therefore stays silent too.
  query::CompiledVectorSearch search;
  search.root_kind = "Doc";
  search.query_text = "[0.5,0.5]";
  search.limit = 3;
  auto hits = execute_compiled_vector_search(db.coord(), search);
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->was_degraded);

  // The missing table is looked up, not run into: SQLite logs no failed statement.
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"vector table absent, degrading to non-vector query"});
  EXPECT_EQ(db.telemetry().queries_total.load(), 0u);
  EXPECT_EQ(db.telemetry().errors_total.load(), 0u);
}

TEST(ReadExecTest, ExplainShowsTheWrappedCompiledSqlAndWhetherTheShapeRan) {
  ReadDb db;
  const query::CompiledQuery vec = compile(vector_step("Doc", "[1,0]"));
  const QueryPlan before = db.explain(vec);
  EXPECT_EQ(before.sql, wrap_with_last_accessed(vec.sql));
  EXPECT_NE(before.sql.find("vec_nodes_active"), std::string::npos);
  EXPECT_EQ(before.bind_count, vec.binds.size());
  EXPECT_EQ(before.driving_table, query::DrivingTable::VecNodes);
  EXPECT_EQ(before.shape_hash, vec.shape_hash);
  EXPECT_FALSE(before.cache_hit);

  ASSERT_TRUE(db.read(vec).ok());  // degraded, but it reached the shape cache
  EXPECT_TRUE(db.explain(vec).cache_hit);
  // Another query of the same shape (other compared values) hits too; another shape does not.
  EXPECT_TRUE(db.explain(compile(vector_step("Doc", "[0,1]"))).cache_hit);
  EXPECT_FALSE(db.explain(compile(text_search("Doc", "x"))).cache_hit);
}

TEST(ReadExecTest, CoordinatorEntryPointsShareTheEnginesShapeCache) {
  ReadDb db;
  db.node("a", "Doc");
  db.node("b", "Doc");
  db.edge("ab", "a", "b", "cites");
  ExecutionCoordinator& coord = db.coord();
  const query::CompiledQuery q = compile(
      QueryAst{"Doc", {QueryStep(query::Predicate::LogicalIdEq{"a"})}, {}, {}, std::nullopt});
  EXPECT_FALSE(coord.explain_compiled_read(q).cache_hit);
  auto rows = coord.execute_compiled_read(q);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(logical_ids(rows->nodes), std::vector<std::string>{"a"});
  EXPECT_TRUE(coord.explain_compiled_read(q).cache_hit);

  auto grouped = query::compile::compile_grouped_query(
      QueryAst{"Doc",
               {QueryStep(query::Predicate::LogicalIdEq{"a"})},
               {query::ExpansionSlot{"out", query::TraverseDirection::Out, "cites", 1, std::nullopt,
                                     std::nullopt}},
               {},
               std::nullopt});
  ASSERT_TRUE(grouped.ok());
  auto expanded = coord.execute_compiled_grouped_read(*grouped);
  ASSERT_TRUE(expanded.ok()) << expanded.error().message();
  EXPECT_EQ(logical_ids(expanded->expansions.at(0).roots.at(0).nodes),
            std::vector<std::string>{"b"});
  auto progress = coord.get_property_fts_rebuild_progress("Doc");
  ASSERT_TRUE(progress.ok());
  EXPECT_FALSE(progress->has_value());
}

TEST(ShapeCacheTest, ClearsWholeWhenFullAndLogsOutsideItsLock) {
  ShapeCache cache;
  for (uint64_t h = 1; h <= ShapeCache::kCapacity; ++h) cache.record(query::ShapeHash{h}, "sql");
  EXPECT_EQ(cache.size(), ShapeCache::kCapacity);

  // Inside the log call, another thread looks at the cache's lock: a log event can wait for the
  // interpreter lock, whose holder may be an explain waiting for this lock.
  static ShapeCache* watched = nullptr;
  static std::atomic<int> locked_during_log{-1};
  watched = &cache;
  LogCapture logs;
  LogCapture::on_event = [](const log::Event& ev) {
    if (ev.message != "shape cache full, clearing") return;
    std::thread probe([] { locked_during_log = watched->is_locked_for_testing() ? 1 : 0; });
    probe.join();
  };
  cache.record(query::ShapeHash{999999}, "latest");
  LogCapture::on_event = nullptr;

  EXPECT_EQ(logs.lines(), std::vector<std::string>{"shape cache full, clearing evicted=4096"});
  EXPECT_EQ(locked_during_log.load(), 0);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains(query::ShapeHash{999999}));
  EXPECT_FALSE(cache.contains(query::ShapeHash{1}));
}

TEST(ReadExecTest, TextSearchMatchesChunksAndBlankQueriesHaveNoRows) {
  ReadDb db;
  db.node("a", "Doc", R"({"title":"alpha"})");
  db.node("b", "Doc", R"({"title":"beta"})");
  db.chunk("ca", "a", "Doc", "hello world");
  db.chunk("cb", "b", "Doc", "another text");

  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {{"hello", {"a"}}, {"", {}}, {"   ", {}}, {"missing", {}}};
  auto run_cases = [&](const char* setting) {
    for (const Case& c : cases) {
      const query::CompiledQuery q = compile(text_search("Doc", c.text));
      auto rows = db.read(q);
      ASSERT_TRUE(rows.ok()) << setting << " '" << c.text << "': " << rows.error().message();
      EXPECT_EQ(logical_ids(sorted(rows->nodes)), c.expected) << setting << " '" << c.text << "'";
      EXPECT_FALSE(rows->was_degraded);
    }
  };
  run_cases("chunks only");
  // With the kind's property table the statement keeps its property arm.
  db.property_schema("Doc", R"(["$.title"])");
  auto filled = projection::insert_property_fts_rows_for_kind(db.rw(), "Doc");
  ASSERT_TRUE(filled.ok()) << filled.error().message;
  run_cases("with property table");
  auto beta = db.read(compile(text_search("Doc", "beta")));
  ASSERT_TRUE(beta.ok());
  EXPECT_EQ(logical_ids(beta->nodes), std::vector<std::string>{"b"});

  // The blank query leaves the compiled statement as it is: it would match the empty text.
  const query::CompiledQuery blank = compile(text_search("Doc", ""));
  EXPECT_EQ(std::get<std::string>(blank.binds[0].value), "");
  EXPECT_NE(db.explain(blank).sql.find("MATCH ?1"), std::string::npos);
  EXPECT_EQ(db.telemetry().errors_total.load(), 0u);
}

TEST(ReadExecTest, PendingFirstRegistrationReturnsEveryActiveNodeOfTheKind) {
  ReadDb db;
  db.node("a", "Doc", R"({"title":"alpha"})");
  db.node("b", "Doc", R"({"title":"beta"})");
  db.retired_node("c", "Doc");
  db.node("x", "Note", R"({"title":"alpha"})");
  db.property_schema("Doc", R"(["$.title"])");

  struct Case {
    std::string state;
    int first_registration;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"PENDING", 1, {"a", "b"}}, {"BUILDING", 1, {"a", "b"}}, {"SWAPPING", 1, {"a", "b"}},
      {"FAILED", 1, {}},          {"COMPLETE", 1, {}},         {"PENDING", 0, {}},
  };
  // final limit 1 and the text "alpha": neither applies while the first build is pending.
  QueryAst ast = text_search("Doc", "alpha");
  ast.final_limit = 1;
  for (const Case& c : cases) {
    db.run(
        "INSERT OR REPLACE INTO fts_property_rebuild_state (kind, schema_id, state, started_at, "
        "is_first_registration) VALUES ('Doc', 1, ?1, 0, " +
            std::to_string(c.first_registration) + ")",
        {c.state});
    const uint64_t queries_before = db.telemetry().queries_total.load();
    auto rows = db.read(compile(ast));
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(logical_ids(sorted(rows->nodes)), c.expected)
        << c.state << " " << c.first_registration;
    EXPECT_FALSE(rows->was_degraded);
    EXPECT_EQ(db.telemetry().queries_total.load(), queries_before + 1);
  }

  // Once the table holds rows, the same query is a text match again, even while pending.
  db.run("UPDATE fts_property_rebuild_state SET state = 'PENDING', is_first_registration = 1", {});
  ASSERT_TRUE(projection::insert_property_fts_rows_for_kind(db.rw(), "Doc").ok());
  auto rows = db.read(compile(ast));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(logical_ids(rows->nodes), std::vector<std::string>{"a"});
}

TEST(ReadExecTest, ReadsSeeOnlyCommittedData) {
  ReadDb db;
  db.node("a", "Doc");
  const query::CompiledQuery q = compile(QueryAst{"Doc", {}, {}, {}, std::nullopt});
  db.exec("BEGIN IMMEDIATE");
  db.node("b", "Doc");
  auto during = db.read(q);
  ASSERT_TRUE(during.ok()) << during.error().message();
  EXPECT_EQ(logical_ids(during->nodes), std::vector<std::string>{"a"});
  db.exec("COMMIT");
  auto after = db.read(q);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(logical_ids(sorted(after->nodes)), (std::vector<std::string>{"a", "b"}));
}

TEST(ReadExecTest, StatementFailuresAreCountedAndReturnedAsSqlite) {
  ReadDb db;
  db.node("a", "Doc", "{}");
  db.exec("UPDATE nodes SET properties = x'00' WHERE logical_id = 'a'");  // a blob, not text
  auto rows = db.read(compile(QueryAst{"Doc", {}, {}, {}, std::nullopt}));
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind(), EngineErrorKind::Sqlite);
  EXPECT_NE(rows.error().message().find("properties"), std::string::npos) << rows.error().message();
  EXPECT_EQ(db.telemetry().errors_total.load(), 1u);
  EXPECT_EQ(db.telemetry().queries_total.load(), 0u);

  query::CompiledQuery short_of_binds = compile(QueryAst{"Doc", {}, {}, {}, std::nullopt});
  short_of_binds.binds.clear();
  auto unbound = db.read(short_of_binds);
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error().kind(), EngineErrorKind::Sqlite);
  EXPECT_EQ(db.telemetry().errors_total.load(), 2u);
}

TEST(ReadPoolTest, LendsTheFirstFreeConnectionSkipsPoisonedOnesAndOtherwiseWaitsForAnyReleased) {
  ReadDb db(testing_support::ReadDbOptions{std::nullopt, 3, nullptr});
  ReadPool& pool = db.pool();
  {
    auto first = pool.acquire();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->index(), 0u);
    auto second = pool.acquire();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->index(), 1u);

    // Every connection busy: a read waits, and takes whichever is released first.
    auto third = pool.acquire();
    ASSERT_TRUE(third.ok());
    std::atomic<size_t> waited_for{99};
    std::thread waiter([&] {
      auto c = pool.acquire();
      waited_for = c.ok() ? c->index() : 98;
    });
    // Released only once the reader waits, so that it cannot find the connection free.
    while (pool.waiting_readers() == 0) std::this_thread::yield();
    EXPECT_EQ(waited_for.load(), 99u);
    {
      auto released = std::move(second).value();
    }
    waiter.join();
    EXPECT_EQ(waited_for.load(), 1u);
    EXPECT_EQ(pool.waiting_readers(), 0u);
  }

  pool.poison_for_testing(0);
  std::optional<PooledConnection> skipped(std::move(pool.acquire()).value());
  EXPECT_EQ(skipped->index(), 1u);
  std::optional<PooledConnection> other(std::move(pool.acquire()).value());
  EXPECT_EQ(other->index(), 2u);

  // A connection released while an exception unwinds is poisoned and handed to no one: the
  // waiting read gets the next healthy one.
  std::atomic<size_t> waited_for{99};
  std::thread waiter([&] {
    auto c = pool.acquire();
    waited_for = c.ok() ? c->index() : 98;
  });
  while (pool.waiting_readers() == 0) std::this_thread::yield();
  try {
    std::optional<PooledConnection> failing = std::move(other);
    other.reset();
    throw std::runtime_error("read failed mid-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(pool.waiting_readers(), 1u);
  skipped.reset();
  waiter.join();
  EXPECT_EQ(waited_for.load(), 1u);

  // Every connection poisoned: a read fails at once and says so.
  pool.poison_for_testing(1);
  LogCapture logs;
  auto refused = pool.acquire();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "bridge error: connection mutex poisoned");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"read pool: connection mutex poisoned"});
}

// A read waiting in line while the last healthy connection is poisoned is refused, not left
// waiting for a connection that never comes.
TEST(ReadPoolTest, AWaitingReadIsRefusedWhenTheLastHealthyConnectionIsPoisoned) {
  ReadDb db(testing_support::ReadDbOptions{std::nullopt, 1, nullptr});
  ReadPool& pool = db.pool();
  std::optional<PooledConnection> held(std::move(pool.acquire()).value());
  std::optional<EngineErrorKind> failed;
  std::thread waiter([&] {
    auto c = pool.acquire();
    if (!c.ok()) failed = c.error().kind();
  });
  while (pool.waiting_readers() == 0) std::this_thread::yield();
  try {
    std::optional<PooledConnection> failing = std::move(held);
    held.reset();
    throw std::runtime_error("read failed mid-way");
  } catch (const std::runtime_error&) {
  }
  waiter.join();
  EXPECT_EQ(failed, EngineErrorKind::Bridge);
}

// One connection is held by a long read (held here until the end), while the others turn over:
// the reads waiting in line are each served by the next connection released, whichever it is, in
// the order they came, and a read that came later never goes first.
TEST(ReadPoolTest, WaitingReadsTakeTheNextReleasedConnectionInTheOrderTheyCame) {
  ReadDb db(testing_support::ReadDbOptions{std::nullopt, 3, nullptr});
  ReadPool& pool = db.pool();
  std::optional<PooledConnection> long_read(std::move(pool.acquire()).value());
  ASSERT_EQ(long_read->index(), 0u);
  std::optional<PooledConnection> b(std::move(pool.acquire()).value());
  std::optional<PooledConnection> c(std::move(pool.acquire()).value());

  // Four reads come one after the other (each waits before the next starts); each keeps its
  // connection until told to let it go.
  constexpr size_t kReads = 4;
  struct Read {
    std::promise<size_t> served;  // the connection it got
    std::promise<void> done;      // let it go
    std::thread thread;
  };
  std::vector<Read> reads(kReads);
  std::mutex order_mu;
  std::vector<size_t> order;
  for (size_t i = 0; i < kReads; ++i) {
    Read& r = reads[i];
    std::shared_future<void> done = r.done.get_future().share();
    r.thread = std::thread([&pool, &r, &order_mu, &order, done, i] {
      auto conn = pool.acquire();
      {
        std::lock_guard<std::mutex> lock(order_mu);
        order.push_back(i);
      }
      r.served.set_value(conn.ok() ? conn->index() : 99);
      done.wait();
    });
    while (pool.waiting_readers() < i + 1) std::this_thread::yield();
  }
  std::vector<std::future<size_t>> served;
  for (Read& r : reads) served.push_back(r.served.get_future());
  // Turns a read that is never served into a failure rather than a hang.
  auto got = [&](size_t i) -> std::optional<size_t> {
    if (served[i].wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return std::nullopt;
    return served[i].get();
  };

  c.reset();  // the first read in line gets it
  EXPECT_EQ(got(0), 2u);
  b.reset();
  EXPECT_EQ(got(1), 1u);
  reads[0].done.set_value();  // its connection goes to the third read
  EXPECT_EQ(got(2), 2u);
  reads[1].done.set_value();
  EXPECT_EQ(got(3), 1u);
  EXPECT_EQ(pool.waiting_readers(), 0u);

  long_read.reset();
  for (size_t i = 2; i < kReads; ++i) reads[i].done.set_value();
  for (Read& r : reads) r.thread.join();
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3}));
}

// A read that waits for the first connection gets it before a read that comes when it is
// released: otherwise, with dozens of reader threads, a waiting read could lose it again and
// again to the reads that keep coming.
TEST(ReadPoolTest, AReadWaitingForTheFirstConnectionGetsItBeforeAReadThatComesLater) {
  ReadDb db(testing_support::ReadDbOptions{std::nullopt, 1, nullptr});
  ReadPool& pool = db.pool();
  std::optional<PooledConnection> held(std::move(pool.acquire()).value());
  std::atomic<int> order{0};
  int waiting_read_came = 0;
  std::thread waiting([&] {
    auto conn = pool.acquire();
    waiting_read_came = ++order;
  });
  while (pool.waiting_readers() == 0) std::this_thread::yield();

  held.reset();
  int later_read_came = 0;
  {
    auto later = pool.acquire();  // would find the connection free before the waiting read wakes
    later_read_came = ++order;
    EXPECT_TRUE(later.ok());
  }
  waiting.join();
  EXPECT_EQ(waiting_read_came, 1);
  EXPECT_EQ(later_read_came, 2);
}

TEST(ReadExecTest, RebuildProgressIsAbsentWithoutARow) {
  ReadDb db;
  auto none = get_property_fts_rebuild_progress(db.coord(), "Doc");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  db.exec(
      "INSERT INTO fts_property_rebuild_state (kind, schema_id, state, rows_total, rows_done, "
      "started_at, "
      "last_progress_at, error_message) VALUES ('Doc', 3, 'BUILDING', 10, 4, 1000, NULL, 'slow')");
  auto some = get_property_fts_rebuild_progress(db.coord(), "Doc");
  ASSERT_TRUE(some.ok()) << some.error().message();
  EXPECT_EQ(**some, (RebuildProgress{"BUILDING", 10, 4, 1000, std::nullopt, "slow"}));
}

TEST(ReadExecTest, VecTableAbsenceIsToldByTheErrorText) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"no such table: vec_doc_0123456789", true},
      {"no such module: vec0", true},
      {"no such table: vec_embedding_old", false},
      {"no such table: nodes", false},
      {"", false},
  };
  for (const auto& [message, absent] : cases) {
    EXPECT_EQ(is_vec_table_absent(base::SqliteError{SQLITE_ERROR, message}), absent) << message;
  }
}

// ---- Vector side paths --------------------------------------------------------------------

// Maps a few words to fixed two-dimensional vectors and counts its calls.
class WordEmbedder : public QueryEmbedder {
 public:
  EmbedderResult<std::vector<float>> embed_query(std::string_view text) const override {
    ++calls;
    static const std::map<std::string, std::vector<float>, std::less<>> vectors = {
        {"north", {0.0f, 1.0f}}, {"east", {1.0f, 0.0f}}, {"three", {1.0f, 1.0f, 1.0f}}};
    auto it = vectors.find(text);
    if (it == vectors.end()) return base::err(EmbedderError::failed("unknown word"));
    return it->second;
  }
  QueryEmbedderIdentity identity() const override { return {"fake", "1", 2, "none"}; }
  uint64_t max_tokens() const override { return 16; }
  mutable std::atomic<int> calls{0};
};

// Kind Doc with an active two-dimensional profile, an enabled index and three chunk vectors:
// two of node a near "north", one of node b at "east".
void fill_vectors(ReadDb& db) {
  auto profile = schema::ensure_vec_kind_profile(db.rw(), "Doc", 2);
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  db.exec(
      "INSERT INTO vector_embedding_profiles (profile_name, model_identity, dimensions, active, "
      "created_at) "
      "VALUES ('default', 'fake', 2, 1, 0)");
  db.exec(
      "INSERT INTO vector_index_schemas (kind, enabled, source_mode, state, created_at, "
      "updated_at) "
      "VALUES ('Doc', 1, 'chunks', 'fresh', 0, 0)");
  db.node("a", "Doc");
  db.node("b", "Doc");
  db.touch("b", 77);
  const std::string table = schema::vec_kind_table_name("Doc");
  for (const auto& [chunk, node, vec] :
       std::vector<std::tuple<std::string, std::string, std::vector<float>>>{
           {"ca1", "a", {0.0f, 1.0f}}, {"ca2", "a", {0.1f, 0.9f}}, {"cb", "b", {1.0f, 0.0f}}}) {
    db.chunk(chunk, node, "Doc", "text of " + chunk);
    auto stored = writer::store_vec_row(db.rw(), table, chunk, vec);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
  }
}

query::CompiledQuery semantic(const std::string& text, uint64_t limit = 3) {
  return compile(
      QueryAst{"Doc", {QueryStep(QueryStep::SemanticSearch{text, limit})}, {}, {}, std::nullopt});
}

query::CompiledQuery raw(std::vector<float> vec, uint64_t limit = 3) {
  return compile(QueryAst{
      "Doc", {QueryStep(QueryStep::RawVectorSearch{std::move(vec), limit})}, {}, {}, std::nullopt});
}

class VectorReadTest : public ::testing::Test {
 protected:
  VectorReadTest() : db_(testing_support::ReadDbOptions{2, 2, embedder_}) { fill_vectors(db_); }

  std::shared_ptr<WordEmbedder> embedder_ = std::make_shared<WordEmbedder>();
  ReadDb db_;
};

TEST_F(VectorReadTest, SemanticAndRawVectorSearchesReturnNodesNearestFirst) {
  auto north = db_.read(semantic("north"));
  ASSERT_TRUE(north.ok()) << north.error().message();
  EXPECT_EQ(logical_ids(north->nodes),
            (std::vector<std::string>{"a", "a", "b"}));  // a row per chunk
  EXPECT_FALSE(north->was_degraded);
  EXPECT_EQ(north->nodes[2], (NodeRow{"row-b", "b", "Doc", "{}", std::nullopt, 77}));

  auto east = db_.read(raw({1.0f, 0.0f}, 1));
  ASSERT_TRUE(east.ok()) << east.error().message();
  EXPECT_EQ(logical_ids(east->nodes), std::vector<std::string>{"b"});

  // The statement-driven vector query reads the kind's table under its real name.
  auto driven = db_.read(compile(vector_step("Doc", "[1.0,0.0]")));
  ASSERT_TRUE(driven.ok()) << driven.error().message();
  EXPECT_EQ(logical_ids(sorted(driven->nodes)), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(driven->was_degraded);
  EXPECT_EQ(db_.telemetry().queries_total.load(), 3u);
}

// A read takes one lending of a pooled connection for everything it looks up and runs (one
// snapshot, one wait in line); only a semantic search gives its connection back while the
// embedder works, and takes one again for the search.
TEST_F(VectorReadTest, EachReadTakesOneLendingSaveAroundTheEmbedder) {
  db_.exec(
      "INSERT INTO fts_property_schemas (kind, property_paths_json, separator, format_version)"
      " VALUES ('Doc', '[\"$.title\"]', ' ', 1)");
  struct Case {
    std::string name;
    query::CompiledQuery query;
    uint64_t lendings;
  };
  const std::vector<Case> cases = {
      {"raw vector search", raw({1.0f, 0.0f}, 1), 1},
      {"semantic search", semantic("north"), 2},
      {"statement-driven vector read", compile(vector_step("Doc", "[1.0,0.0]")), 1},
      {"text search of a kind with a property schema", compile(text_search("Doc", "text")), 1},
  };
  for (const Case& c : cases) {
    const uint64_t before = db_.pool().lendings();
    auto rows = db_.read(c.query);
    ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().message();
    EXPECT_EQ(db_.pool().lendings() - before, c.lendings) << c.name;
  }
}

TEST_F(VectorReadTest, SidePathPreconditionsFailAndMissingDataDegrades) {
  enum class Path { Semantic, Raw };
  struct Case {
    std::string name;
    std::string setup_sql;
    Path path;
    std::string text;
    std::vector<float> vec;
    std::optional<EngineErrorKind> error;  // else: empty and degraded
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no active profile",
       "UPDATE vector_embedding_profiles SET active = 0",
       Path::Semantic,
       "north",
       {},
       EngineErrorKind::EmbedderNotConfigured,
       ""},
      {"index disabled",
       "UPDATE vector_index_schemas SET enabled = 0",
       Path::Raw,
       "",
       {1, 0},
       EngineErrorKind::KindNotVectorIndexed,
       "kind \"Doc\" is not vector-indexed; call configure_vec_kind(\"Doc\", VectorSource::Chunks) "
       "before running "
       "semantic_search/raw_vector_search"},
      {"semantic on stale index",
       "UPDATE vector_index_schemas SET state = 'stale'",
       Path::Semantic,
       "three",
       {},
       std::nullopt,
       ""},
      {"raw of wrong length on stale index",
       "UPDATE vector_index_schemas SET state = 'stale'",
       Path::Raw,
       "",
       {1, 0, 0},
       EngineErrorKind::DimensionMismatch,
       "vector dimension mismatch: expected 2, got 3"},
      {"raw on stale index",
       "UPDATE vector_index_schemas SET state = 'stale'",
       Path::Raw,
       "",
       {1, 0},
       std::nullopt,
       ""},
      {"embedder fails", "", Path::Semantic, "unknown", {}, std::nullopt, ""},
      {"embedder gives a wrong length",
       "",
       Path::Semantic,
       "three",
       {},
       EngineErrorKind::DimensionMismatch,
       "vector dimension mismatch: expected 2, got 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup_sql.empty()) db_.exec(c.setup_sql);
    auto rows = db_.read(c.path == Path::Semantic ? semantic(c.text) : raw(c.vec));
    if (c.error) {
      ASSERT_FALSE(rows.ok());
      EXPECT_EQ(rows.error().kind(), *c.error);
      if (!c.message.empty()) {
        EXPECT_EQ(rows.error().message(), c.message);
      }
    } else {
      ASSERT_TRUE(rows.ok()) << rows.error().message();
      EXPECT_TRUE(rows->nodes.empty());
      EXPECT_TRUE(rows->was_degraded);
    }
    db_.exec("UPDATE vector_embedding_profiles SET active = 1");
    db_.exec("UPDATE vector_index_schemas SET enabled = 1, state = 'fresh'");
  }
  // The stale semantic case never reached the embedder ("three" would have been a mismatch).
  EXPECT_EQ(embedder_->calls.load(), 2);
}

TEST(VectorReadWithoutEmbedderTest, SemanticSearchDegradesAndRawVectorSearchRuns) {
  ReadDb db(testing_support::ReadDbOptions{2, 2, nullptr});
  fill_vectors(db);
  auto semantic_rows = db.read(semantic("north"));
  ASSERT_TRUE(semantic_rows.ok()) << semantic_rows.error().message();
  EXPECT_TRUE(semantic_rows->was_degraded);
  EXPECT_TRUE(semantic_rows->nodes.empty());
  auto raw_rows = db.read(raw({0.0f, 1.0f}, 1));
  ASSERT_TRUE(raw_rows.ok()) << raw_rows.error().message();
  EXPECT_EQ(logical_ids(raw_rows->nodes), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace tarnel::engine

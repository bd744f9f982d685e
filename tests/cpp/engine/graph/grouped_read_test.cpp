/*
 * Checks grouped reads: a root query plus node-expansion and edge-expansion slots, run with
 * execute_compiled_grouped_read on a ReadDb fixture. Each test builds a small graph, compiles a
 * QueryAst through compile_grouped, executes it and compares the logical ids each slot lists per
 * root. Walk rules covered: the root is never listed, each node or edge is listed once, walks stop
 * at the depth and the hard limit, and results are ordered by logical id. Other tests cover
 * filters, refusal messages, batching of many roots with statement caching, and query plans that
 * must look rows up instead of scanning graph tables.
 */
#include "engine/graph/grouped_read.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "engine/fixtures/read_fixture.h"
#include "query/bind_values.h"

namespace tarnel::engine {
namespace {

using query::EdgeExpansionSlot;
using query::ExpansionSlot;
using query::Predicate;
using query::QueryAst;
using query::QueryStep;
using query::ScalarValue;
using query::TraverseDirection;
using testing_support::logical_ids;
using testing_support::ReadDb;

// Records a test failure when compilation fails but still returns a default-constructed query, so
// the caller goes on to execute and its own assertions report too.
query::CompiledGroupedQuery compile_grouped(const QueryAst& ast) {
  auto compiled = query::compile::compile_grouped_query(ast);
  // The ternary keeps error() from being called on a successful result.
  EXPECT_TRUE(compiled.ok()) << (compiled.ok() ? "" : compiled.error().message());
  return compiled.ok() ? std::move(compiled).value() : query::CompiledGroupedQuery{};
}

// A grouped query on one root (by logical id) with one node slot.
QueryAst one_root(const std::string& kind, const std::string& root, ExpansionSlot slot,
                  uint64_t hard_limit = 100) {
  // Fields in order are root kind, steps, node slots, edge slots (none here) and hard limit.
  return QueryAst{
      kind, {QueryStep(Predicate::LogicalIdEq{root})}, {std::move(slot)}, {}, hard_limit};
}

// Reads the first root of the given slot; at() throws on a missing slot or root instead of reading
// out of range.
std::vector<std::string> reached(const GroupedQueryRows& rows, size_t slot = 0) {
  return logical_ids(rows.expansions.at(slot).roots.at(0).nodes);
}

TEST(GroupedReadTest, WalksStopAtDepthHardLimitAndRevisitsButNotAtTheRoot) {
  ReadDb db;
  for (const char* id : {"A", "B", "P", "Q", "R", "S", "X", "Y", "Z", "W"}) db.node(id, "G");
  db.edge("ab", "A", "B", "next");
  db.edge("ba", "B", "A", "next");
  db.edge("pq", "P", "Q", "link");
  db.edge("pr", "P", "R", "link");
  db.edge("qs", "Q", "S", "link");
  db.edge("rs", "R", "S", "link");
  db.edge("xy", "X", "Y", "link");
  db.edge("yz", "Y", "Z", "link");
  db.edge("zw", "Z", "W", "link");
  // The leaves are created out of order, so the fan-out case shows that the cut keeps the lowest
  // logical ids, not the first ones inserted.
  for (const char* leaf : {"f5", "f3", "f1", "f4", "f2"}) {
    db.node(leaf, "G");
    db.edge(std::string("F") + leaf, "F", leaf, "fan");
  }
  db.node("F", "G");
  // Z2 is reachable from X, yet the "full chain" case expects only W, Y and Z, so a node with no
  // active version is not listed.
  db.retired_node("Z2", "G");
  db.edge("xz2", "X", "Z2", "link");  // reaches a node with no active version

  struct Case {
    std::string name;
    std::string root;
    std::string label;
    TraverseDirection direction;
    uint64_t max_depth;
    uint64_t hard_limit;
    std::vector<std::string> expected;
  };
  // Expected lists are sorted by logical id, not by walk order: the chain X->Y->Z->W comes back as
  // W, Y, Z. With hard limit 2 the same chain stops at Y and Z, so the limit caps hops as well as
  // rows.
  const std::vector<Case> cases = {
      {"cycle never returns to the root", "A", "next", TraverseDirection::Out, 5, 100, {"B"}},
      {"diamond lists its sink once", "P", "link", TraverseDirection::Out, 5, 100, {"Q", "R", "S"}},
      {"walking in", "S", "link", TraverseDirection::In, 5, 100, {"P", "Q", "R"}},
      {"depth bound", "X", "link", TraverseDirection::Out, 1, 100, {"Y"}},
      {"hard limit bounds hops and rows", "X", "link", TraverseDirection::Out, 5, 2, {"Y", "Z"}},
      {"full chain", "X", "link", TraverseDirection::Out, 5, 100, {"W", "Y", "Z"}},
      {"other label", "A", "link", TraverseDirection::Out, 5, 100, {}},
      {"fan-out cut to the hard limit by logical id",
       "F",
       "fan",
       TraverseDirection::Out,
       1,
       2,
       {"f1", "f2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fifth field is the node filter, left empty so that only the label and the depth shape
    // the walk.
    ExpansionSlot slot{"s", c.direction, c.label, c.max_depth, std::nullopt, std::nullopt};
    auto rows = execute_compiled_grouped_read(
        db.coord(), compile_grouped(one_root("G", c.root, slot, c.hard_limit)));
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    // The root read returns just the one root matched by its logical id.
    EXPECT_EQ(logical_ids(rows->roots), std::vector<std::string>{c.root});
    ASSERT_EQ(rows->expansions.size(), 1u);
    EXPECT_EQ(rows->expansions[0].slot, "s");
    EXPECT_EQ(rows->expansions[0].roots.at(0).root_logical_id, c.root);
    EXPECT_EQ(reached(*rows), c.expected);
  }
}

// Eight nodes with an edge between every two of them (both ways) and a tail k07 -> z: from k00
// there are thousands of paths but only eight other nodes and 50 edges within reach (the seven
// edges back into k00 lead to the root, which a slot never lists).
void dense_graph(ReadDb& db) {
  // The 9 nodes and 57 edges are inserted inside a single transaction.
  db.exec("BEGIN");
  for (int i = 0; i < 8; ++i) db.node("k0" + std::to_string(i), "G");
  db.node("z", "G");
  // 8 x 7 = 56 directed edges; the 7 that point into k00 lead back to the root, which leaves 49,
  // and the k07 -> z tail makes 50.
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      if (i != j)
        db.edge(std::to_string(i) + std::to_string(j), "k0" + std::to_string(i),
                "k0" + std::to_string(j), "all");
    }
  }
  db.edge("7z", "k07", "z", "all");
  db.exec("COMMIT");
}

TEST(GroupedReadTest, DenseGraphsListEveryReachedNodeOnce) {
  ReadDb db;
  dense_graph(db);
  const std::vector<std::string> all = {"k01", "k02", "k03", "k04", "k05", "k06", "k07", "z"};
  struct Case {
    std::string name;
    uint64_t max_depth;
    uint64_t hard_limit;
    std::vector<std::string> expected;
  };
  // Depth 1 reaches k01..k07, and z needs a second hop through k07. With a hard limit of 1, only
  // k01 is listed even at depth 50.
  const std::vector<Case> cases = {
      {"one hop", 1, 100, {"k01", "k02", "k03", "k04", "k05", "k06", "k07"}},
      {"the tail is two hops away", 2, 100, all},
      {"deeper walks reach nothing more", 3, 100, all},
      {"deepest walk", 50, 100, all},
      {"the cap keeps the first logical ids, once each", 50, 4, {"k01", "k02", "k03", "k04"}},
      {"the cap also bounds the hops", 50, 1, {"k01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpansionSlot slot{"s", TraverseDirection::Out, "all", c.max_depth, std::nullopt, std::nullopt};
    auto rows = execute_compiled_grouped_read(
        db.coord(), compile_grouped(one_root("G", "k00", slot, c.hard_limit)));
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(reached(*rows), c.expected);
  }
}

TEST(GroupedReadTest, DenseGraphsListEveryReachedEdgeOnce) {
  ReadDb db;
  dense_graph(db);
  // Every edge leaving a node within depth - 1 hops, except those back into the root, ordered by
  // the node reached and then the edge's row id.
  std::vector<std::pair<std::string, std::string>> expected;
  // The outer loop runs over the node reached and the inner loop over the source. Edges were
  // created with the source in the outer loop, so for a fixed target their row ids rise with i.
  // Because j starts at 1, edges into k00 are left out.
  for (int j = 1; j < 8; ++j) {
    for (int i = 0; i < 8; ++i) {
      if (i != j)
        expected.emplace_back(std::to_string(i) + std::to_string(j), "k0" + std::to_string(j));
    }
  }
  expected.emplace_back("7z", "z");
  // Depth 2 already crosses every edge: the first hop leaves k00, and the second leaves each k0j,
  // including k07 -> z. Depths 3 and 50 must give the same 50 pairs.
  for (uint64_t depth : {uint64_t{2}, uint64_t{3}, uint64_t{50}}) {
    SCOPED_TRACE(depth);
    // No node slots and one edge slot; the hard limit of 1000 is well above 50, so it never cuts.
    QueryAst ast{
        "G",
        {QueryStep(Predicate::LogicalIdEq{"k00"})},
        {},
        {EdgeExpansionSlot{"e", TraverseDirection::Out, "all", depth, std::nullopt, std::nullopt}},
        1000};
    auto rows = execute_compiled_grouped_read(db.coord(), compile_grouped(ast));
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [edge, node] : rows->edge_expansions.at(0).roots.at(0).pairs) {
      got.emplace_back(edge.logical_id, node.logical_id);
    }
    EXPECT_EQ(got.size(), 50u);
    EXPECT_EQ(got, expected);
  }
}

TEST(GroupedReadTest, ManyRootsAreReadInBatchesAndListedInRootOrder) {
  ReadDb db;
  db.exec("BEGIN");
  char id[16];
  for (int i = 0; i < 450; ++i) {
    // Zero-padding keeps logical-id order equal to numeric order, for example r009 before r010.
    std::snprintf(id, sizeof id, "%03d", i);
    db.node(std::string("r") + id, "R");
    db.node(std::string("c") + id, "C");
    db.edge(std::string("e") + id, std::string("r") + id, std::string("c") + id, "has",
            R"({"i":1})");
  }
  db.exec("COMMIT");

  QueryAst ast{
      "R",
      {},
      {ExpansionSlot{"children", TraverseDirection::Out, "has", 1, std::nullopt, std::nullopt}},
      {EdgeExpansionSlot{"edges", TraverseDirection::Out, "has", 1, std::nullopt, std::nullopt}},
      450};
  auto rows = execute_compiled_grouped_read(db.coord(), compile_grouped(ast));
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->roots.size(), 450u);
  ASSERT_EQ(rows->expansions.at(0).roots.size(), 450u);
  ASSERT_EQ(rows->edge_expansions.at(0).roots.size(), 450u);
  for (size_t i = 0; i < 450; ++i) {
    const std::string root = rows->roots[i].logical_id;
    // The child's logical id is the root's with its leading 'r' replaced by 'c'.
    const std::string child = "c" + root.substr(1);
    const ExpansionRootRows& nodes = rows->expansions[0].roots[i];
    EXPECT_EQ(nodes.root_logical_id, root);
    EXPECT_EQ(logical_ids(nodes.nodes), std::vector<std::string>{child}) << root;
    const EdgeExpansionRootRows& pairs = rows->edge_expansions[0].roots[i];
    EXPECT_EQ(pairs.root_logical_id, root);
    ASSERT_EQ(pairs.pairs.size(), 1u) << root;
    EXPECT_EQ(pairs.pairs[0].edge.source_logical_id, root);
    EXPECT_EQ(pairs.pairs[0].endpoint.logical_id, child);
  }
  EXPECT_EQ(db.telemetry().queries_total.load(), 1u);  // slot statements are not counted
  // One statement text per batch size and slot (200 and 50 roots), plus the root read's: the
  // 450 roots went in three batches, two of which shared a prepared statement.
  auto conn = db.pool().acquire();
  ASSERT_TRUE(conn.ok());
  // The statement cache is read from the connection the pool hands out at index 0.
  EXPECT_EQ(conn->index(), 0u);
  EXPECT_EQ(conn->db().cached_statement_count(), 5u);
}

// From hub h, the node t is reached twice (h->t and h->m->t), and each walk is listed as its own
// pair of last edge and endpoint.
TEST(GroupedReadTest, EdgeExpansionPairsTheLastEdgeWithTheNodeItReached) {
  ReadDb db;
  db.node("h", "Hub");
  db.node("m", "Mid");
  db.node("t", "Tip", R"({"v":1})", "blob://t");
  db.touch("t", 55);
  db.edge("hm", "h", "m", "to", R"({"w":1})", "src-1",
          "1");  // an integer confidence reads as a float
  db.edge("mt", "m", "t", "to", R"({"w":2})", std::nullopt, "0.5");
  db.edge("ht", "h", "t", "to", R"({"w":3})");

  struct Case {
    std::string name;
    std::optional<Predicate> edge_filter;
    std::optional<Predicate> endpoint_filter;
    std::vector<std::pair<std::string, std::string>> expected;  // (edge, node) logical ids
  };
  // An edge filter also decides where the walk goes. w == 2 only matches mt, but the first hop hm
  // (w 1) is dropped, so mt is never reached. With w <= 2, hm and mt pass and ht (w 3) is dropped.
  const std::vector<Case> cases = {
      {"all walks", std::nullopt, std::nullopt, {{"hm", "m"}, {"ht", "t"}, {"mt", "t"}}},
      {"edge filter", Predicate::EdgePropertyEq{"$.w", ScalarValue::integer(2)}, std::nullopt, {}},
      {"edge filter on first hop",
       Predicate::EdgePropertyCompare{"$.w", query::ComparisonOp::Lte, ScalarValue::integer(2)},
       std::nullopt,
       {{"hm", "m"}, {"mt", "t"}}},
      {"endpoint filter", std::nullopt, Predicate::KindEq{"Tip"}, {{"ht", "t"}, {"mt", "t"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryAst ast{
        "Hub",
        {},
        {},
        {EdgeExpansionSlot{"e", TraverseDirection::Out, "to", 3, c.edge_filter, c.endpoint_filter}},
        10};
    auto rows = execute_compiled_grouped_read(db.coord(), compile_grouped(ast));
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [edge, node] : rows->edge_expansions.at(0).roots.at(0).pairs) {
      got.emplace_back(edge.logical_id, node.logical_id);
    }
    EXPECT_EQ(got, c.expected);
  }

  // Depth 1 keeps only the edges that leave the root: hm and ht.
  QueryAst all{
      "Hub",
      {},
      {},
      {EdgeExpansionSlot{"e", TraverseDirection::Out, "to", 1, std::nullopt, std::nullopt}},
      10};
  auto rows = execute_compiled_grouped_read(db.coord(), compile_grouped(all));
  ASSERT_TRUE(rows.ok());
  const auto& pairs = rows->edge_expansions.at(0).roots.at(0).pairs;
  ASSERT_EQ(pairs.size(), 2u);
  // The confidence given as "1" comes back as 1.0.
  EXPECT_EQ(pairs[0].edge, (EdgeRow{"erow-hm", "hm", "h", "m", "to", R"({"w":1})", "src-1", 1.0}));
  // ht was given no source or confidence, and both come back empty.
  EXPECT_EQ(pairs[1].edge,
            (EdgeRow{"erow-ht", "ht", "h", "t", "to", R"({"w":3})", std::nullopt, std::nullopt}));
  // The 55 passed to touch appears as the last NodeRow field.
  EXPECT_EQ(pairs[1].endpoint, (NodeRow{"row-t", "t", "Tip", R"({"v":1})", "blob://t", 55}));
}

TEST(GroupedReadTest, NodeFiltersSelectWhatIsOutputButNotWhereTheWalkGoes) {
  ReadDb db;
  db.node("hub", "H");
  db.node("n1", "T", R"({"x":1,"tag":"a","flag":true})");
  db.node("n2", "T", R"({"x":2,"tag":"b","flag":false})");
  db.node("n3", "U", R"({"x":3})", "blob://n3");
  db.node("deep", "T", R"({"x":9,"tag":"a"})");
  db.edge("1", "hub", "n3", "has");
  db.edge("2", "hub", "n1", "has");
  db.edge("3", "hub", "n2", "has");
  // n3 has kind U, yet the "kind" case still lists deep behind it, so a node filter prunes output
  // but not the walk.
  db.edge("4", "n3", "deep", "has");  // behind a node the filter drops

  using Values = std::vector<ScalarValue>;
  struct Case {
    std::string name;
    std::optional<Predicate> filter;
    std::vector<std::string> expected;
  };
  // An empty JsonPathIn list matches nothing. The fused boolean filter runs with no property
  // schema registered, unlike the fused text filter in the next test.
  const std::vector<Case> cases = {
      {"none", std::nullopt, {"deep", "n1", "n2", "n3"}},
      {"kind", Predicate::KindEq{"T"}, {"deep", "n1", "n2"}},
      {"json eq", Predicate::JsonPathEq{"$.x", ScalarValue::integer(2)}, {"n2"}},
      {"json compare",
       Predicate::JsonPathCompare{"$.x", query::ComparisonOp::Gte, ScalarValue::integer(3)},
       {"deep", "n3"}},
      {"json in",
       Predicate::JsonPathIn{"$.tag", Values{ScalarValue::text("a"), ScalarValue::text("b")}},
       {"deep", "n1", "n2"}},
      {"json in, empty list", Predicate::JsonPathIn{"$.tag", Values{}}, {}},
      {"content ref", Predicate::ContentRefNotNull{}, {"n3"}},
      {"fused bool needs no schema", Predicate::JsonPathFusedBoolEq{"$.flag", true}, {"n1"}},
      {"logical id", Predicate::LogicalIdEq{"deep"}, {"deep"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpansionSlot slot{"s", TraverseDirection::Out, "has", 3, c.filter, std::nullopt};
    auto rows =
        execute_compiled_grouped_read(db.coord(), compile_grouped(one_root("H", "hub", slot)));
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(reached(*rows), c.expected);
  }
}

TEST(GroupedReadTest, FusedTextFiltersNeedAPropertySchemaOnEveryReachedKind) {
  ReadDb db;
  db.node("hub", "H");
  db.node("n1", "T", R"({"name":"one"})");
  // The kind name contains quotes so that the refusal message shows them escaped.
  db.node("n2", "Odd \"kind\"", R"({"name":"two"})");
  db.edge("1", "hub", "n1", "has");
  db.edge("2", "hub", "n2", "has");
  db.property_schema("T", R"(["$.name"])");

  ExpansionSlot slot{
      "s",         TraverseDirection::Out, "has", 1, Predicate::JsonPathFusedEq{"$.name", "one"},
      std::nullopt};
  // The refusal names the reached kind that lacks a schema, even though kind T has one.
  auto refused =
      execute_compiled_grouped_read(db.coord(), compile_grouped(one_root("H", "hub", slot)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "invalid configuration: kind \"Odd \\\"kind\\\"\" has no registered property-FTS "
            "schema; register one "
            "with admin.register_fts_property_schema(..) before using fused filters on expansion "
            "slots, or use "
            "JsonPathEq for non-fused semantics (expand slot uses edge label \"has\")");

  // Once every reached kind has a schema, the same slot runs and the fused equality keeps only n1.
  db.property_schema("Odd \"kind\"", R"(["$.name"])");
  auto allowed =
      execute_compiled_grouped_read(db.coord(), compile_grouped(one_root("H", "hub", slot)));
  ASSERT_TRUE(allowed.ok()) << allowed.error().message();
  EXPECT_EQ(reached(*allowed), std::vector<std::string>{"n1"});
}

TEST(GroupedReadTest, EmptyAndDegradedRootReads) {
  ReadDb db;
  // No node has kind "Nothing", and the hard limit is left unset.
  QueryAst empty{
      "Nothing",
      {},
      {ExpansionSlot{"a", TraverseDirection::Out, "x", 1, std::nullopt, std::nullopt}},
      {EdgeExpansionSlot{"b", TraverseDirection::In, "x", 1, std::nullopt, std::nullopt}},
      std::nullopt};
  auto rows = execute_compiled_grouped_read(db.coord(), compile_grouped(empty));
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // With no roots, the result still has one empty entry per slot, and the last field stays false.
  EXPECT_EQ(*rows, (GroupedQueryRows{
                       {}, {ExpansionSlotRows{"a", {}}}, {EdgeExpansionSlotRows{"b", {}}}, false}));

  db.node("v", "Doc");
  QueryAst vec = empty;
  vec.root_kind = "Doc";
  // A vector-search step yields no roots and no slot entries at all, and it sets the last field to
  // true.
  vec.steps = {QueryStep(QueryStep::VectorSearch{"[1.0]", 3})};
  auto degraded = execute_compiled_grouped_read(db.coord(), compile_grouped(vec));
  ASSERT_TRUE(degraded.ok()) << degraded.error().message();
  EXPECT_EQ(*degraded, (GroupedQueryRows{{}, {}, {}, true}));
}

TEST(GroupedReadTest, FiltersOfTheWrongFamilyAreRefusedBeforeAnythingRuns) {
  ReadDb db;
  db.node("hub", "H");
  const Predicate edge_pred = Predicate::EdgePropertyEq{"$.w", ScalarValue::integer(1)};
  const Predicate node_pred = Predicate::KindEq{"T"};
  struct Case {
    std::string name;
    QueryAst ast;
    std::string message;
  };
  // Each message names the slot and the filter role that the predicate family does not fit.
  const std::vector<Case> cases = {
      {"edge predicate as node filter",
       QueryAst{"H",
                {},
                {ExpansionSlot{"s", TraverseDirection::Out, "x", 1, edge_pred, std::nullopt}},
                {},
                {}},
       "invalid configuration: expansion slot 's': EdgePropertyEq cannot be used as a node filter"},
      {"edge predicate as endpoint filter",
       QueryAst{"H",
                {},
                {},
                {EdgeExpansionSlot{"e", TraverseDirection::Out, "x", 1, std::nullopt, edge_pred}},
                {}},
       "invalid configuration: expansion slot 'e': EdgePropertyEq cannot be used as an endpoint "
       "filter"},
      {"node predicate as edge filter",
       QueryAst{"H",
                {},
                {},
                {EdgeExpansionSlot{"e", TraverseDirection::Out, "x", 1, node_pred, std::nullopt}},
                {}},
       "invalid configuration: expansion slot 'e': KindEq cannot be used as an edge filter"},
  };
  // Compilation accepts these queries, and the refusal comes from execute.
  for (const Case& c : cases) {
    auto rows = execute_compiled_grouped_read(db.coord(), compile_grouped(c.ast));
    ASSERT_FALSE(rows.ok()) << c.name;
    EXPECT_EQ(rows.error().message(), c.message);
  }
  EXPECT_EQ(db.telemetry().queries_total.load(), 0u);  // the root read never ran
}

}  // namespace
}  // namespace tarnel::engine

namespace tarnel::engine {
namespace {

// The details of EXPLAIN QUERY PLAN of `sql` with `binds`, one per plan row.
std::vector<std::string> plan_details(base::Db& db, const std::string& sql,
                                      const std::vector<query::BindValue>& binds) {
  // EXPLAIN QUERY PLAN returns one row per plan step instead of running the statement.
  auto stmt = db.prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(stmt.ok()) << (stmt.ok() ? "" : stmt.error().message);
  if (!stmt.ok()) return {};
  EXPECT_TRUE(query::bind_values(*stmt, binds).ok());
  std::vector<std::string> out;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row.ok());
    // Stops on a step error or when no row is left.
    if (!row.ok() || !row.value()) break;
    // Column 3 of SQLite's EXPLAIN QUERY PLAN output is the detail text.
    out.push_back(stmt->column_text(3));
  }
  return out;
}

// A plan row that reads a graph table whole: "SCAN n", "SCAN edges USING INDEX ...", and so on.
bool scans_graph_table(const std::string& detail) {
  // Both table names and the short aliases used in the expansion SQL are checked.
  for (const char* t : {"n", "e", "nodes", "edges", "src"}) {
    const std::string prefix = std::string("SCAN ") + t;
    // Checks that the text starts with the prefix and is followed by either nothing or a space.
    // This keeps a short name such as "n" from matching a longer word that starts with it, while
    // "SCAN edges USING INDEX ..." still counts.
    if (detail.rfind(prefix, 0) == 0 &&
        (detail.size() == prefix.size() || detail[prefix.size()] == ' '))
      return true;
  }
  return false;
}

TEST(GroupedReadTest, ExpansionStatementsLookUpNodesAndEdgesInsteadOfScanningThem) {
  ReadDb db;
  // 300 nodes alternate between kinds B and A, chained n0 -> n1 -> ... -> n299 by "next" edges.
  for (int i = 0; i < 300; ++i) db.node("n" + std::to_string(i), i % 2 ? "A" : "B");
  for (int i = 0; i + 1 < 300; ++i)
    db.edge("e" + std::to_string(i), "n" + std::to_string(i), "n" + std::to_string(i + 1), "next");

  std::vector<NodeRow> roots;
  // Each root supplies a logical id from n0 to n199; the batch loop passes the first 1 or all 200.
  for (int i = 0; i < 200; ++i) roots.push_back(NodeRow{"row", "n" + std::to_string(i), "A"});
  const std::vector<std::optional<Predicate>> node_filters = {
      std::nullopt, Predicate(Predicate::KindEq{"A"}),
      Predicate(Predicate::JsonPathEq{"$.x", ScalarValue::integer(1)})};
  const std::vector<std::optional<Predicate>> edge_filters = {
      std::nullopt, Predicate(Predicate::EdgePropertyEq{"$.w", ScalarValue::integer(1)})};
  // Planned without statistics (the engine never gathers them) and with them.
  for (bool analyzed : {false, true}) {
    // The second pass runs after ANALYZE, and the connection is acquired afterwards so the
    // statements are planned with the statistics.
    if (analyzed) db.exec("ANALYZE");
    auto conn = db.pool().acquire();
    ASSERT_TRUE(conn.ok());
    // 2 batch sizes x 2 edge modes x 2 directions x 3 node filters x 2 edge filters x 2 limits =
    // 96 statements per pass, 192 in all.
    for (size_t batch : {size_t{1}, size_t{200}}) {
      for (bool with_edges : {false, true}) {
        for (auto direction : {TraverseDirection::Out, TraverseDirection::In}) {
          for (const auto& node_filter : node_filters) {
            for (const auto& edge_filter : edge_filters) {
              for (uint64_t hard_limit : {uint64_t{100}, uint64_t{10000000}}) {
                // Builds the SQL and binds directly, without running a query, so only the plan is
                // checked.
                const ExpansionStatement st = build_expansion_statement(
                    std::span<const NodeRow>(roots.data(), batch), direction, "next", edge_filter,
                    node_filter, 50, hard_limit, with_edges);
                for (const std::string& detail : plan_details(conn->db(), st.sql, st.binds)) {
                  EXPECT_FALSE(scans_graph_table(detail))
                      << detail << "\nanalyzed " << analyzed << " batch " << batch << " edges "
                      << with_edges << " limit " << hard_limit << "\n"
                      << st.sql;
                }
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnel::engine

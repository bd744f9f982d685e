/*
 * Checks the query compilers. compile_query turns a QueryAst into SQL text, positional binds, a
 * driving table, execution hints and a shape hash. Golden cases pin that output exactly, and the
 * same statements are prepared on an in-memory SQLite schema to confirm that each takes as many
 * parameters as it binds. Further cases cover how limits and the driving table are chosen, match
 * text that is left out and filled in later, side searches, which error wins when several apply,
 * JSON-path validation, and compile_grouped_query with its node and edge expansion slots.
 */
#include "query/compile.h"

#include <gtest/gtest.h>

#include "base/db.h"
#include "base/fnv1a.h"
#include "query/plan.h"
#include "query_fixtures.h"

namespace tarnel::query {
namespace {

using namespace testing;
using K = CompileError::Kind;

// One pinned compile: the AST, then the driving table, hints, SQL text, binds in order and shape
// hash it must produce. In these cases the first hint equals the traversal depth, or 0 without a
// traversal, and the second is the hard limit: the final limit when one is given, otherwise 1000.
struct GoldenCase {
  std::string name;
  QueryAst ast;
  DrivingTable driving;
  ExecutionHints hints;
  std::string sql;
  std::vector<BindValue> binds;
  uint64_t shape_hash;
};

// Bind numbers follow their order in the text, so full-text and vector bases put the match or
// embedding text at ?1 and the root kind at ?2, while a nodes base starts with the kind. The shape
// hashes are pinned as raw values, so any change to what feeds the hash shows up here.
std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> cases;

  // With no steps and no final limit, both the candidate and final LIMIT default to 25 while the
  // hard-limit hint stays 1000. The outer WHERE 1 = 1 is written even with no residual filter, and
  // later cases append their AND lines after it.
  cases.push_back({"root_only",
                   QueryAst{"Doc", {}, {}, {}, std::nullopt},
                   DrivingTable::Nodes,
                   {0, 1000},
                   R"(WITH RECURSIVE
base_candidates AS (
                    SELECT DISTINCT src.logical_id
                    FROM nodes src
                    WHERE src.superseded_at IS NULL
                      AND src.kind = ?1
                    LIMIT 25
                )
SELECT DISTINCT n.row_id, n.logical_id, n.kind, n.properties, n.content_ref
FROM base_candidates bc
JOIN nodes n ON n.logical_id = bc.logical_id
    AND n.superseded_at IS NULL
WHERE 1 = 1
LIMIT 25)",
                   {T("Doc")},
                   0x43708e924f8a1e9eULL});

  // A logical-id lookup overrides the text search, which then gives only its limit; every filter
  // step lands in the base except KindEq, which goes to the outer select; the IN list keeps the
  // kinds of its values.
  cases.push_back(
      {"nodes_lookup_overrides_text_search",
       QueryAst{"Doc",
                {text_search("budget", 40), P::LogicalIdEq{"doc-1"}, P::KindEq{"Memo"},
                 P::JsonPathCompare{"$.year", ComparisonOp::Gte, ScalarValue::integer(2020)},
                 P::ContentRefNotNull{},
                 P::JsonPathIn{
                     "$.tag",
                     {ScalarValue::text("a"), ScalarValue::integer(2), ScalarValue::boolean(true)}},
                 P::EdgePropertyEq{"$.w", ScalarValue::integer(1)}},
                {},
                {},
                10},
       DrivingTable::Nodes,
       {0, 10},
       R"(WITH RECURSIVE
base_candidates AS (
                    SELECT DISTINCT src.logical_id
                    FROM nodes src
                    WHERE src.superseded_at IS NULL
                      AND src.kind = ?1
                      AND src.logical_id = ?2
                      AND json_extract(src.properties, ?3) >= ?4
                      AND src.content_ref IS NOT NULL
                      AND json_extract(src.properties, ?5) IN (?6, ?7, ?8)
                    LIMIT 40
                )
SELECT DISTINCT n.row_id, n.logical_id, n.kind, n.properties, n.content_ref
FROM base_candidates bc
JOIN nodes n ON n.logical_id = bc.logical_id
    AND n.superseded_at IS NULL
WHERE 1 = 1
  AND n.kind = ?9
LIMIT 10)",
       {T("Doc"), T("doc-1"), T("$.year"), I(2020), T("$.tag"), T("a"), I(2), B(true), T("Memo")},
       0x86f54a1588f030e8ULL});

  // Full-text driven: the filter before the search step is dropped, fusable filters go into the
  // candidate query from ?5 on, residual ones to the outer select.
  cases.push_back(
      {"fts_fusable_and_residual",
       QueryAst{
           "Doc",
           {P::JsonPathEq{"$.dropped", ScalarValue::text("x")},
            text_search("budget OR \"annual plan\"", 40), P::JsonPathFusedEq{"$.status", "open"},
            P::JsonPathEq{"$.owner", ScalarValue::text("ann")}, P::KindEq{"Doc"}},
           {},
           {},
           10},
       DrivingTable::FtsNodes,
       {0, 10},
       R"(WITH RECURSIVE
base_candidates AS (
                    SELECT DISTINCT n.logical_id
                    FROM (
                        SELECT src.logical_id
                        FROM fts_nodes f
                        JOIN chunks c ON c.id = f.chunk_id
                        JOIN nodes src ON src.logical_id = c.node_logical_id AND src.superseded_at IS NULL
                        WHERE fts_nodes MATCH ?1
                          AND src.kind = ?2
                        UNION
                        SELECT fp.node_logical_id AS logical_id
                        FROM fts_node_properties fp
                        JOIN nodes src ON src.logical_id = fp.node_logical_id AND src.superseded_at IS NULL
                        WHERE fts_node_properties MATCH ?3
                          AND fp.kind = ?4
                    ) u
                    CROSS JOIN nodes n ON n.logical_id = u.logical_id AND n.superseded_at IS NULL
                    WHERE 1 = 1
                          AND json_extract(n.properties, ?5) = ?6
                          AND n.kind = ?7
                    LIMIT 40
                )
SELECT DISTINCT n.row_id, n.logical_id, n.kind, n.properties, n.content_ref
FROM base_candidates bc
JOIN nodes n ON n.logical_id = bc.logical_id
    AND n.superseded_at IS NULL
WHERE 1 = 1
  AND json_extract(n.properties, ?8) = ?9
LIMIT 10)",
       {T("\"budget\" OR \"annual plan\""), T("Doc"), T("\"budget\" OR \"annual plan\""), T("Doc"),
        T("$.status"), T("open"), T("Doc"), T("$.owner"), T("ann")},
       0xdaa4b23624ed36f6ULL});

  // The remaining fusable kinds, an empty IN list and the candidate limit as the final limit.
  cases.push_back({"fts_other_fusable_kinds",
                   QueryAst{"Note",
                            {text_search("x", 5), P::ContentRefEq{"blob:1"},
                             P::JsonPathFusedIn{"$.t", {}}, P::JsonPathFusedBoolEq{"$.b", true},
                             P::JsonPathFusedTimestampCmp{"$.ts", ComparisonOp::Lte, -5}},
                            {},
                            {},
                            std::nullopt},
                   DrivingTable::FtsNodes,
                   {0, 1000},
                   R"(WITH RECURSIVE
base_candidates AS (
                    SELECT DISTINCT n.logical_id
                    FROM (
                        SELECT src.logical_id
                        FROM fts_nodes f
                        JOIN chunks c ON c.id = f.chunk_id
                        JOIN nodes src ON src.logical_id = c.node_logical_id AND src.superseded_at IS NULL
                        WHERE fts_nodes MATCH ?1
                          AND src.kind = ?2
                        UNION
                        SELECT fp.node_logical_id AS logical_id
                        FROM fts_node_properties fp
                        JOIN nodes src ON src.logical_id = fp.node_logical_id AND src.superseded_at IS NULL
                        WHERE fts_node_properties MATCH ?3
                          AND fp.kind = ?4
                    ) u
                    CROSS JOIN nodes n ON n.logical_id = u.logical_id AND n.superseded_at IS NULL
                    WHERE 1 = 1
                          AND n.content_ref = ?5
                          AND json_extract(n.properties, ?6) IN ()
                          AND json_extract(n.properties, ?7) = ?8
                          AND json_extract(n.properties, ?9) <= ?10
                    LIMIT 5
                )
SELECT DISTINCT n.row_id, n.logical_id, n.kind, n.properties, n.content_ref
FROM base_candidates bc
JOIN nodes n ON n.logical_id = bc.logical_id
    AND n.superseded_at IS NULL
WHERE 1 = 1
LIMIT 5)",
                   {T("\"x\""), T("Note"), T("\"x\""), T("Note"), T("blob:1"), T("$.t"), T("$.b"),
                    B(true), T("$.ts"), I(-5)},
                   0x521c6aa6cee8f12cULL});

  // Vector driven with an inward traversal: the label bind follows the base binds, the residual
  // filter after the traversal is still applied on the outer select.
  cases.push_back({"vector_traverse_in",
                   QueryAst{"Doc",
                            {vector_search("[0.1,0.2]", 5), text_search("ignored", 9),
                             P::JsonPathFusedTimestampCmp{"$.ts", ComparisonOp::Lt, 100},
                             traverse(TraverseDirection::In, "cites", 2),
                             P::JsonPathCompare{"$.n", ComparisonOp::Gt, ScalarValue::integer(3)}},
                            {},
                            {},
                            std::nullopt},
                   DrivingTable::VecNodes,
                   {2, 1000},
                   R"(WITH RECURSIVE
base_candidates AS (
                    SELECT DISTINCT src.logical_id
                    FROM (
                        SELECT chunk_id FROM vec_nodes_active
                        WHERE embedding MATCH ?1
                        LIMIT 5
                    ) vc
                    JOIN chunks c ON c.id = vc.chunk_id
                    JOIN nodes src ON src.logical_id = c.node_logical_id AND src.superseded_at IS NULL
                    WHERE src.kind = ?2
                          AND json_extract(src.properties, ?3) < ?4
                ),
walk(depth, frontier, prior) AS (
    SELECT 0, json_group_array(bc.logical_id), '[]'
    FROM base_candidates bc
    UNION ALL
    SELECT w.depth + 1,
        (SELECT json_group_array(id) FROM (
            SELECT e.source_logical_id AS id
            FROM json_each(w.frontier) f
            CROSS JOIN edges e ON e.target_logical_id = f.value
                AND e.kind = ?5
                AND e.superseded_at IS NULL
            EXCEPT SELECT value FROM json_each(w.prior)
            EXCEPT SELECT value FROM json_each(w.frontier))),
        (SELECT json_group_array(value) FROM (
            SELECT value FROM json_each(w.prior)
            UNION ALL SELECT value FROM json_each(w.frontier)))
    FROM walk w
    WHERE w.depth < 2
      AND w.frontier <> '[]'
      AND json_array_length(w.prior) + json_array_length(w.frontier) < 1000
),
traversed(logical_id, depth) AS (
    SELECT f.value, w.depth
    FROM walk w
    CROSS JOIN json_each(w.frontier) f
    LIMIT 1000
)
SELECT DISTINCT n.row_id, n.logical_id, n.kind, n.properties, n.content_ref
FROM traversed t
CROSS JOIN nodes n ON n.logical_id = t.logical_id
    AND n.superseded_at IS NULL
WHERE 1 = 1
  AND json_extract(n.properties, ?6) > ?7
LIMIT 5)",
                   {T("[0.1,0.2]"), T("Doc"), T("$.ts"), I(100), T("cites"), T("$.n"), I(3)},
                   0xbd86870d2f05bc76ULL});

  // Nodes driven with an outward traversal; final_limit sets both LIMITs and the walk's limit.
  cases.push_back(
      {"nodes_traverse_out",
       QueryAst{"Doc",
                {traverse(TraverseDirection::Out, "parent", 3), P::SourceRefEq{"src-9"}},
                {},
                {},
                7},
       DrivingTable::Nodes,
       {3, 7},
       R"(WITH RECURSIVE
base_candidates AS (
                    SELECT DISTINCT src.logical_id
                    FROM nodes src
                    WHERE src.superseded_at IS NULL
                      AND src.kind = ?1
                      AND src.source_ref = ?2
                    LIMIT 7
                ),
walk(depth, frontier, prior) AS (
    SELECT 0, json_group_array(bc.logical_id), '[]'
    FROM base_candidates bc
    UNION ALL
    SELECT w.depth + 1,
        (SELECT json_group_array(id) FROM (
            SELECT e.target_logical_id AS id
            FROM json_each(w.frontier) f
            CROSS JOIN edges e ON e.source_logical_id = f.value
                AND e.kind = ?3
                AND e.superseded_at IS NULL
            EXCEPT SELECT value FROM json_each(w.prior)
            EXCEPT SELECT value FROM json_each(w.frontier))),
        (SELECT json_group_array(value) FROM (
            SELECT value FROM json_each(w.prior)
            UNION ALL SELECT value FROM json_each(w.frontier)))
    FROM walk w
    WHERE w.depth < 3
      AND w.frontier <> '[]'
      AND json_array_length(w.prior) + json_array_length(w.frontier) < 7
),
traversed(logical_id, depth) AS (
    SELECT f.value, w.depth
    FROM walk w
    CROSS JOIN json_each(w.frontier) f
    LIMIT 7
)
SELECT DISTINCT n.row_id, n.logical_id, n.kind, n.properties, n.content_ref
FROM traversed t
CROSS JOIN nodes n ON n.logical_id = t.logical_id
    AND n.superseded_at IS NULL
WHERE 1 = 1
LIMIT 7)",
       {T("Doc"), T("src-9"), T("parent")},
       0xae3d419078b11450ULL});
  return cases;
}

// Each golden AST is compiled and every part of the result is compared with its pinned value.
TEST(CompileQueryTest, GoldenStatements) {
  for (const GoldenCase& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    auto r = compile::compile_query(c.ast);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->sql, c.sql);
    // The readable bind lists are compared before the exact ones, so a mismatch prints which bind
    // differs.
    EXPECT_EQ(binds_debug(r->binds), binds_debug(c.binds));
    EXPECT_EQ(r->binds, c.binds);
    EXPECT_EQ(r->driving_table, c.driving);
    EXPECT_EQ(r->hints, c.hints);
    // On a mismatch the hash is printed in hex, the same form the pinned values use.
    EXPECT_EQ(r->shape_hash.value, c.shape_hash) << std::hex << r->shape_hash.value;
    // None of the golden ASTs has a semantic or raw-vector step, so neither side search may be
    // set.
    EXPECT_FALSE(r->semantic_search.has_value());
    EXPECT_FALSE(r->raw_vector_search.has_value());
  }
}

// The golden texts are also checked against SQLite itself: every statement (and its per-kind
// adaptations) must prepare on a minimal schema and take exactly as many parameters as it binds.
TEST(CompileQueryTest, GoldenStatementsPrepareWithMatchingParameterCount) {
  auto db = base::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  // The schema holds only the tables and columns the statements name, all untyped. The full-text
  // tables are fts5 virtual tables so MATCH against them prepares, and fts_props_doc_0123456789 is
  // the per-kind property table name later handed to adapt_fts_for_kind.
  ASSERT_TRUE(
      db->exec("CREATE TABLE nodes(row_id, logical_id, kind, properties, source_ref, content_ref, "
               "superseded_at);"
               "CREATE TABLE chunks(id, node_logical_id);"
               "CREATE TABLE edges(source_logical_id, target_logical_id, kind, superseded_at);"
               "CREATE TABLE vec_nodes_active(chunk_id, embedding);"
               "CREATE VIRTUAL TABLE fts_nodes USING fts5(chunk_id, text);"
               "CREATE VIRTUAL TABLE fts_node_properties USING fts5(node_logical_id, kind, text);"
               "CREATE VIRTUAL TABLE fts_props_doc_0123456789 USING fts5(node_logical_id, text);")
          .ok());
  // check only prepares the statement, and sqlite3_bind_parameter_count reports the highest ?N
  // used. An extra bind or a skipped number therefore both show up as a count mismatch: binds at
  // ?1 and ?3 with two values gives 3 against 2.
  auto check = [&](const std::string& sql, size_t binds) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db->raw(), sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db->raw()) << "\n"
        << sql;
    EXPECT_EQ(static_cast<size_t>(sqlite3_bind_parameter_count(st)), binds);
    // Each prepared statement is finalized before the next one is checked.
    sqlite3_finalize(st);
  };
  for (const GoldenCase& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    auto r = compile::compile_query(c.ast);
    ASSERT_TRUE(r.ok());
    check(r->sql, r->binds.size());
    // Only full-text driven statements have a full-text part to adapt.
    if (r->driving_table == DrivingTable::FtsNodes) {
      // Both adaptations must prepare: one for a kind whose per-kind property table exists and one
      // for a kind without it.
      for (bool exists : {true, false}) {
        AdaptedSql a = r->adapt_fts_for_kind(exists, "fts_props_doc_0123456789").value();
        check(a.sql, a.binds.size());
      }
    }
  }
}

// Checks which LIMIT values end up in the SQL, which driving table is chosen, and the hard-limit
// hint, without pinning the whole text.
TEST(CompileQueryTest, LimitsAndDrivingTableChoice) {
  struct Case {
    std::string name;
    QueryAst ast;
    DrivingTable driving;
    std::string candidate_limit_line;  // the LIMIT inside the base part
    std::string final_limit_line;      // the last line
    uint64_t hard_limit;
  };
  // The candidate limit comes from the first search step, for example 3 from the semantic step
  // ahead of a text search limited to 40. A plain search step's limit is never used, so the
  // default 25 applies. With no final limit the last LIMIT repeats the candidate limit and the
  // hard limit is 1000; with final limit 10 it is LIMIT 10 and hard limit 10. A vector step drives
  // over a text step, and a source_ref lookup drives from nodes.
  const std::vector<Case> cases = {
      {"final_limit_without_search",
       {"Doc", {}, {}, {}, 7},
       DrivingTable::Nodes,
       "LIMIT 7",
       "LIMIT 7",
       7},
      {"text_search_limit_vs_final",
       {"Doc", {text_search("a", 40)}, {}, {}, 10},
       DrivingTable::FtsNodes,
       "LIMIT 40",
       "LIMIT 10",
       10},
      {"first_search_step_gives_candidate_limit",
       {"Doc", {semantic_search("q", 3), text_search("a", 40)}, {}, {}, std::nullopt},
       DrivingTable::FtsNodes,
       "LIMIT 3",
       "LIMIT 3",
       1000},
      {"search_step_limit_never_used",
       {"Doc", {search("a", 40)}, {}, {}, std::nullopt},
       DrivingTable::Nodes,
       "LIMIT 25",
       "LIMIT 25",
       1000},
      {"vector_beats_text",
       {"Doc", {text_search("a", 4), vector_search("[1]", 6)}, {}, {}, std::nullopt},
       DrivingTable::VecNodes,
       "LIMIT 4",
       "LIMIT 4",
       1000},
      {"source_ref_lookup_beats_vector",
       {"Doc", {vector_search("[1]", 6), P::SourceRefEq{"s"}}, {}, {}, std::nullopt},
       DrivingTable::Nodes,
       "LIMIT 6",
       "LIMIT 6",
       1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = compile::compile_query(c.ast);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->driving_table, c.driving);
    // The 20-space indent matches the base LIMIT line. Because this is a substring search, a more
    // deeply indented LIMIT line, such as the one inside a vector subquery, also matches.
    EXPECT_NE(r->sql.find(std::string(20, ' ') + c.candidate_limit_line + "\n"), std::string::npos)
        << r->sql;
    // The final LIMIT is always the last line of the statement, with no trailing newline.
    EXPECT_TRUE(r->sql.ends_with("\n" + c.final_limit_line)) << r->sql;
    EXPECT_EQ(r->hints.hard_limit, c.hard_limit);
  }
}

// Compiling with MatchText::kLeftOut and then calling render_match must give the same statement as
// an ordinary compile, for full-text driven reads as well as for others.
TEST(CompileQueryTest, AReadCompiledWithoutItsMatchTextIsTheWholeOneOnceItIsWritten) {
  const std::vector<QueryAst> asts = {
      {"Doc", {text_search("budget OR review budget", 10)}, {}, {}, std::nullopt},
      {"", {text_search("a NOT b", 5), P::KindEq{"Doc"}}, {}, {}, std::nullopt},
      // Not driven by its text search: nothing is left out.
      {"Doc", {text_search("a", 4), vector_search("[1]", 6)}, {}, {}, std::nullopt},
      {"Doc", {text_search("a", 4), P::LogicalIdEq{"x"}}, {}, {}, std::nullopt},
  };
  for (const QueryAst& ast : asts) {
    auto whole = compile::compile_query(ast);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    // A copy of the AST is passed, so each compile starts from the same input.
    auto left_out = compile::compile_query(QueryAst(ast), compile::MatchText::kLeftOut);
    ASSERT_TRUE(left_out.ok()) << left_out.error().message();
    SCOPED_TRACE(whole->sql);
    // When the full-text index drives, the two MATCH binds (?1 and ?3, at indices 0 and 2) are
    // left empty, while text_query keeps what render_match will need.
    if (whole->driving_table == DrivingTable::FtsNodes) {
      EXPECT_EQ(left_out->binds[0], BindValue::text(""));
      EXPECT_EQ(left_out->binds[2], BindValue::text(""));
      EXPECT_EQ(left_out->text_query, whole->text_query);
    } else {
      // In any other driving table nothing is left out, so the binds already equal the whole
      // compile.
      EXPECT_EQ(left_out->binds, whole->binds);
    }
    // render_match fills in the read it is given; after that its SQL, binds and shape hash must
    // equal those of the ordinary compile.
    compile::render_match(*left_out);
    EXPECT_EQ(left_out->sql, whole->sql);
    EXPECT_EQ(left_out->binds, whole->binds);
    EXPECT_EQ(left_out->shape_hash, whole->shape_hash);
  }
}

// Semantic and raw-vector steps never drive the SQL, so the driving table stays nodes; they are
// carried on the result together with the root kind.
TEST(CompileQueryTest, SideSearchesCarryRootKindAndLastStep) {
  QueryAst ast{
      "Doc", {semantic_search("first", 3), semantic_search("second", 4)}, {}, {}, std::nullopt};
  auto r = compile::compile_query(ast);
  ASSERT_TRUE(r.ok());
  // With two semantic steps the last one's text and limit ("second", 4) are the ones carried.
  EXPECT_EQ(r->semantic_search, (CompiledSemanticSearch{"Doc", "second", 4}));
  EXPECT_FALSE(r->raw_vector_search);
  EXPECT_EQ(r->driving_table, DrivingTable::Nodes);

  // Replacing the steps with a raw vector step sets raw_vector_search instead, and semantic_search
  // stays unset.
  ast.steps = {raw_vector_search({1.0f, 2.5f}, 8)};
  r = compile::compile_query(ast);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->raw_vector_search, (CompiledRawVectorSearch{"Doc", {1.0f, 2.5f}, 8}));
  EXPECT_FALSE(r->semantic_search);
}

TEST(CompileQueryTest, Errors) {
  // in_values(n) builds a fused IN filter with n values. In a nodes base it takes the kind bind,
  // one path bind and n value binds, so 13 values come to 15 binds and 14 come to 16.
  auto in_values = [](size_t n) {
    std::vector<std::string> v(n, "v");
    return P::JsonPathFusedIn{"$.a", v};
  };
  ExpansionSlot slot{"s", TraverseDirection::Out, "l", 1, std::nullopt, std::nullopt};
  struct Case {
    std::string name;
    QueryAst ast;
    std::optional<CompileError> error;  // none: compiles
  };
  // The cases pin which check wins when several apply. Node expansions are refused before the
  // semantic-with-raw conflict, which comes before the traversal count, and two traversals are
  // refused whatever their depth. Depth 50 is allowed and 51 is not. Limits up to the signed
  // 64-bit maximum are accepted, and a step limit that is too large is reported, under the name
  // "limit", before the final limit. A bad JSON path is reported before the bind count, and edge
  // expansion slots pass the flat compile.
  const std::vector<Case> cases = {
      {"expansions_first",
       {"Doc", {semantic_search("a", 1), raw_vector_search({}, 1)}, {slot}, {}, std::nullopt},
       CompileError::of(K::FlatCompileDoesNotSupportExpansions)},
      {"semantic_and_raw",
       {"Doc",
        {semantic_search("a", 1), raw_vector_search({}, 1), traverse(TraverseDirection::In, "l", 1),
         traverse(TraverseDirection::In, "l", 1)},
        {},
        {},
        std::nullopt},
       CompileError::of(K::SemanticAndRawVectorSearchBothPresent)},
      {"two_traversals_whatever_depth",
       {"Doc",
        {traverse(TraverseDirection::In, "l", 99), traverse(TraverseDirection::Out, "l", 1)},
        {},
        {},
        std::nullopt},
       CompileError::of(K::TooManyTraversals)},
      {"depth_50",
       {"Doc", {traverse(TraverseDirection::In, "l", 50)}, {}, {}, std::nullopt},
       std::nullopt},
      // Limits are written into the text; SQLite refuses one beyond the signed 64-bit range.
      {"final_limit_at_i64_max",
       {"Doc", {traverse(TraverseDirection::In, "l", 1)}, {}, {}, 9223372036854775807ull},
       std::nullopt},
      {"final_limit_above_i64_max",
       {"Doc", {traverse(TraverseDirection::In, "l", 1)}, {}, {}, 9223372036854775808ull},
       CompileError{K::LimitTooLarge, "final_limit", 9223372036854775808ull}},
      {"step_limit_above_i64_max_is_reported_before_final_limit",
       {"Doc", {text_search("a", UINT64_MAX)}, {}, {}, UINT64_MAX},
       CompileError{K::LimitTooLarge, "limit", UINT64_MAX}},
      {"depth_51",
       {"Doc", {traverse(TraverseDirection::In, "l", 51)}, {}, {}, std::nullopt},
       CompileError::with_count(K::TraversalTooDeep, 51)},
      {"invalid_path_in_nodes_base",
       {"Doc", {P::JsonPathEq{"$.a[0]", ScalarValue::integer(1)}}, {}, {}, std::nullopt},
       CompileError::with_text(K::InvalidJsonPath, "$.a[0]")},
      {"invalid_residual_path",
       {"Doc", {text_search("a", 1), P::JsonPathIn{"a.b", {}}}, {}, {}, std::nullopt},
       CompileError::with_text(K::InvalidJsonPath, "a.b")},
      {"fifteen_binds", {"Doc", {in_values(13)}, {}, {}, std::nullopt}, std::nullopt},
      {"sixteen_binds",
       {"Doc", {in_values(14)}, {}, {}, std::nullopt},
       CompileError::with_count(K::TooManyBindParameters, 16)},
      {"path_reported_before_bind_count",
       {"Doc", {in_values(14), P::JsonPathEq{"$a", ScalarValue::integer(1)}}, {}, {}, std::nullopt},
       CompileError::with_text(K::InvalidJsonPath, "$a")},
      {"edge_expansions_accepted",
       {"Doc",
        {P::EdgePropertyEq{"$.w", ScalarValue::integer(1)}},
        {},
        {EdgeExpansionSlot{"e", TraverseDirection::In, "l", 99, std::nullopt, std::nullopt}},
        std::nullopt},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = compile::compile_query(c.ast);
    // A case with no error must compile; otherwise the error must match exactly in kind, text and
    // count.
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error) << r.error().debug();
    }
  }
}

// Adding an edge expansion slot leaves the SQL and binds unchanged but must change the shape hash,
// so a cached plan for the plain query is not reused for it.
TEST(CompileQueryTest, EdgeExpansionSlotsChangeOnlyTheHash) {
  QueryAst plain{"Doc", {}, {}, {}, std::nullopt};
  QueryAst with_slot = plain;
  with_slot.edge_expansions.push_back(
      {"e", TraverseDirection::Out, "l", 2, std::nullopt, std::nullopt});
  auto a = compile::compile_query(plain);
  auto b = compile::compile_query(with_slot);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->sql, b->sql);
  EXPECT_EQ(a->binds, b->binds);
  EXPECT_NE(a->shape_hash, b->shape_hash);
}

// The accepted paths are $ followed by one or more dot-separated keys of ASCII letters, digits or
// underscores; a key may be all digits. Brackets, hyphens, spaces, non-ASCII, wildcards, a missing
// dot and empty keys are all refused, and the error carries the path exactly as given.
TEST(CompileQueryTest, ValidateJsonPath) {
  for (std::string_view ok : {"$.a", "$.a_1.b2", "$.ABC.x9", "$.0"}) {
    EXPECT_TRUE(compile::validate_json_path(ok).ok()) << ok;
  }
  for (std::string_view bad :
       {"", "$", "$a", "$a.b", "a.b", "$.a[0]", "$.a-b", "$.a b", "$.é", "$.a.*",
        // A key is never empty: SQLite refuses "$." and "$..a" only when the statement runs.
        "$.", "$..a", "$.a..b", "$.a."}) {
    auto r = compile::validate_json_path(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), CompileError::with_text(K::InvalidJsonPath, std::string(bad)));
  }
}

// append_fusable_clause either appends a whole clause or leaves the SQL and binds as they were; a
// bad path must not leave a partial clause or a stray bind.
TEST(CompileQueryTest, AppendFusableClauseWritesNothingOnBadPath) {
  std::string sql = "X";
  std::vector<BindValue> binds = {T("a")};
  auto r = compile::append_fusable_clause(sql, binds, "n", P::JsonPathFusedEq{"$a", "v"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(sql, "X");
  EXPECT_EQ(binds.size(), 1u);

  // On success it appends a newline, a 26-space indent and an AND clause on the given alias. The
  // bind is numbered after those already present, so ?2 here because one bind came before it.
  ASSERT_TRUE(compile::append_fusable_clause(sql, binds, "src", P::KindEq{"Doc"}).ok());
  EXPECT_EQ(sql, "X\n" + std::string(26, ' ') + "AND src.kind = ?2");
  EXPECT_EQ(binds, (std::vector<BindValue>{T("a"), T("Doc")}));
}

// Compiling the same AST twice must give equal results in every field, including the SQL text and
// shape hash.
TEST(CompileQueryTest, SameAstSameOutput) {
  for (const GoldenCase& c : golden_cases()) {
    auto a = compile::compile_query(c.ast);
    auto b = compile::compile_query(c.ast);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
  }
}

// Builds an outward node expansion slot over label "rel", with an optional edge filter.
ExpansionSlot node_slot(std::string name, uint64_t depth,
                        std::optional<Predicate> edge_filter = std::nullopt) {
  return ExpansionSlot{std::move(name), TraverseDirection::Out, "rel",
                       depth,           std::nullopt,           std::move(edge_filter)};
}
// Builds an inward edge expansion slot over label "rel", with no filters.
EdgeExpansionSlot edge_slot(std::string name, uint64_t depth) {
  return EdgeExpansionSlot{std::move(name), TraverseDirection::In, "rel",
                           depth,           std::nullopt,          std::nullopt};
}

// Checks how compile_grouped_query refuses expansion slots and in what order. At most 8 node slots
// are allowed, and edge slots do not count toward that limit. A name that is empty after trimming
// whitespace, including U+3000, is refused, but duplicates are compared untrimmed, so " a" and "a"
// may coexist. Node and edge slots share one set of names. Depth runs up to 50 for both kinds of
// slot and is checked before duplicates. Slot errors come before errors in the root steps, and an
// edge filter must be an edge-property predicate, with the slot name reported.
TEST(CompileGroupedQueryTest, Errors) {
  std::vector<ExpansionSlot> nine;
  // Each of the nine slots has an empty name and depth 99, so only the count check can produce the
  // expected error.
  for (int i = 0; i < 9; ++i)
    nine.push_back(node_slot("", 99));  // count is checked before names and depths
  std::vector<ExpansionSlot> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(node_slot("s" + std::to_string(i), 1));
  std::vector<EdgeExpansionSlot> many_edges;
  for (int i = 0; i < 12; ++i) many_edges.push_back(edge_slot("e" + std::to_string(i), 1));
  const QueryStep two_traversals[] = {traverse(TraverseDirection::In, "l", 1),
                                      traverse(TraverseDirection::In, "l", 1)};
  struct Case {
    std::string name;
    QueryAst ast;
    std::optional<CompileError> error;
  };
  const std::vector<Case> cases = {
      {"nine_node_slots",
       {"Doc", {}, nine, {}, std::nullopt},
       CompileError::with_count(K::TooManyExpansionSlots, 9)},
      {"eight_node_slots_and_many_edge_slots",
       {"Doc", {}, eight, many_edges, std::nullopt},
       std::nullopt},
      {"blank_name",
       {"Doc", {}, {node_slot(" \t\u3000", 1)}, {}, std::nullopt},
       CompileError::of(K::EmptyExpansionSlotName)},
      {"empty_edge_slot_name",
       {"Doc", {}, {}, {edge_slot("", 1)}, std::nullopt},
       CompileError::of(K::EmptyExpansionSlotName)},
      {"names_compared_untrimmed",
       {"Doc", {}, {node_slot(" a", 1), node_slot("a", 1)}, {}, std::nullopt},
       std::nullopt},
      {"node_and_edge_slot_share_name",
       {"Doc", {}, {node_slot("x", 1)}, {edge_slot("x", 1)}, std::nullopt},
       CompileError::with_text(K::DuplicateExpansionSlot, "x")},
      {"depth_50",
       {"Doc", {}, {node_slot("a", 50)}, {edge_slot("b", 50)}, std::nullopt},
       std::nullopt},
      {"depth_before_duplicate",
       {"Doc", {}, {node_slot("a", 1), node_slot("a", 51)}, {}, std::nullopt},
       CompileError::with_count(K::TraversalTooDeep, 51)},
      {"edge_slot_depth",
       {"Doc", {}, {}, {edge_slot("e", 60)}, std::nullopt},
       CompileError::with_count(K::TraversalTooDeep, 60)},
      {"slot_error_before_root_error",
       {"Doc",
        {two_traversals[0], two_traversals[1]},
        {node_slot("a", 1), node_slot("a", 1)},
        {},
        std::nullopt},
       CompileError::with_text(K::DuplicateExpansionSlot, "a")},
      {"root_error_when_slots_valid",
       {"Doc", {two_traversals[0], two_traversals[1]}, {node_slot("a", 1)}, {}, std::nullopt},
       CompileError::of(K::TooManyTraversals)},
      {"edge_property_edge_filters",
       {"Doc",
        {},
        {node_slot("a", 1, P::EdgePropertyEq{"$.w", ScalarValue::integer(1)}),
         node_slot("b", 1,
                   P::EdgePropertyCompare{"$.w", ComparisonOp::Lt, ScalarValue::integer(1)})},
        {},
        std::nullopt},
       std::nullopt},
      {"node_predicate_as_edge_filter",
       {"Doc", {}, {node_slot("a", 1, P::KindEq{"Doc"})}, {}, std::nullopt},
       CompileError::with_text(K::InvalidExpansionEdgeFilter, "a")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case goes through the grouped compiler, which checks both node and edge slots.
    auto r = compile::compile_grouped_query(c.ast);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error) << r.error().debug();
    }
  }
}

// Checks the grouped result: the root compile, the slot lists, the maximum depth, the hard limit
// and the grouped shape hash.
TEST(CompileGroupedQueryTest, RootSlotsDepthAndLimits) {
  QueryAst ast{"Doc",
               {traverse(TraverseDirection::Out, "cites", 3)},
               {node_slot("kids", 2),
                node_slot("refs", 5, P::EdgePropertyEq{"$.w", ScalarValue::integer(1)})},
               {edge_slot("links", 9)},
               std::nullopt};
  auto r = compile::compile_grouped_query(ast);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Here max_depth is 5, the largest of the root traversal (3) and the node slots (2 and 5); the
  // edge slot's depth of 9 is ignored.
  EXPECT_EQ(r->max_depth, 5u);  // edge slots do not count
  EXPECT_EQ(r->hard_limit, 1000u);
  EXPECT_EQ(r->expansions, ast.expansions);
  EXPECT_EQ(r->edge_expansions, ast.edge_expansions);

  // The grouped root must equal a flat compile of the same AST without its node slots; its edge
  // slots are kept, which the flat compiler accepts.
  QueryAst root_ast = ast;
  root_ast.expansions.clear();
  auto root = compile::compile_query(root_ast);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(r->root, *root);
  // The grouped hash is the FNV-1a 64 of a text that lists the root kind, each step, each node
  // slot with any edge filter (edge_eq:$.w) and each edge slot with its filter flags, joined by
  // "-".
  EXPECT_EQ(r->shape_hash.value,
            base::fnv1a64("Root(Doc)-Traverse(direction=out,label=cites,depth=3)"
                          "-Expand(slot=kids,direction=out,label=rel,depth=2)"
                          "-Expand(slot=refs,direction=out,label=rel,depth=5,edge_eq:$.w)"
                          "-EdgeExpand(slot=links,direction=in,label=rel,depth=9,edge_filter=false,"
                          "endpoint_filter=false)"));
  // The slots make the grouped hash differ from the root's own hash.
  EXPECT_NE(r->shape_hash, r->root.shape_hash);

  // With final limit 12 the hard limit becomes 12 on both the grouped result and its root.
  // Dropping the traversal leaves max_depth at 5, taken from the "refs" slot.
  ast.final_limit = 12;
  ast.steps.clear();
  r = compile::compile_grouped_query(ast);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->hard_limit, 12u);
  EXPECT_EQ(r->root.hints.hard_limit, 12u);
  EXPECT_EQ(r->max_depth, 5u);
}

}  // namespace
}  // namespace tarnel::query

/*
 * These tests check how compiled full-text queries are rewritten into per-kind statements.
 * adapt_fts_for_kind reads a kind's own table and drops that arm's kind test, or strips the
 * property arm entirely. adapt_fts_for_every_kind writes one arm per table. Two helpers renumber
 * placeholders and cut out the property arm. Expected SQL is built as kHead plus tail(p), where p
 * is the first placeholder left after removed binds. This shows exactly which binds disappear and
 * how the later ones shift down.
 */
#include "query/sql_adapt.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "query/compile.h"
#include "query/fts_statement.h"
#include "query_fixtures.h"

namespace tarnel::query {
namespace {

using namespace testing;

// The union head shared by the three forms below (up to the chunk arm's kind test).
const std::string kHead = R"(WITH RECURSIVE
base_candidates AS (
                    SELECT DISTINCT n.logical_id
                    FROM (
                        SELECT src.logical_id
                        FROM fts_nodes f
                        JOIN chunks c ON c.id = f.chunk_id
                        JOIN nodes src ON src.logical_id = c.node_logical_id AND src.superseded_at IS NULL
                        WHERE fts_nodes MATCH ?1
                          AND src.kind = ?2
)";

// tail(p) holds five placeholders, ?p to ?p+4: two for the first json_extract test, one for the
// edge kind, and two for the final json_extract test. The compiled query uses tail(5); removing
// one bind gives tail(4), and removing two gives tail(3).
std::string tail(int p) {  // the rest of the statement, first fusable placeholder at ?p
  // q(k) writes the placeholder k places after p; for example, p = 5 and k = 2 gives ?7, the edge
  // kind.
  const auto q = [&](int k) { return "?" + std::to_string(p + k); };
  return R"(                    ) u
                    CROSS JOIN nodes n ON n.logical_id = u.logical_id AND n.superseded_at IS NULL
                    WHERE 1 = 1
                          AND json_extract(n.properties, )" +
         q(0) + ") = " + q(1) + R"(
                    LIMIT 10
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
                AND e.kind = )" +
         q(2) + R"(
                AND e.superseded_at IS NULL
            EXCEPT SELECT value FROM json_each(w.prior)
            EXCEPT SELECT value FROM json_each(w.frontier))),
        (SELECT json_group_array(value) FROM (
            SELECT value FROM json_each(w.prior)
            UNION ALL SELECT value FROM json_each(w.frontier)))
    FROM walk w
    WHERE w.depth < 1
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
  AND json_extract(n.properties, )" +
         q(3) + ") = " + q(4) + R"(
LIMIT 10)";
}

TEST(SqlAdaptTest, FullTextStatementForKindWithAndWithoutTable) {
  const QueryAst ast{
      "Doc",
      {text_search("budget", 10), P::JsonPathFusedEq{"$.s", "x"},
       traverse(TraverseDirection::Out, "cites", 1), P::JsonPathEq{"$.o", ScalarValue::integer(4)}},
      {},
      {},
      std::nullopt};
  auto compiled = compile::compile_query(ast);
  ASSERT_TRUE(compiled.ok());
  // The nine binds are the chunk arm's MATCH text and kind, then the property arm's MATCH text and
  // kind, then the five tail values in placeholder order.
  const std::vector<BindValue> in = {T("\"budget\""), T("Doc"), T("\"budget\""),
                                     T("Doc"),        T("$.s"), T("x"),
                                     T("cites"),      T("$.o"), I(4)};
  ASSERT_EQ(compiled->binds, in);
  ASSERT_EQ(compiled->sql, kHead + R"(                        UNION
                        SELECT fp.node_logical_id AS logical_id
                        FROM fts_node_properties fp
                        JOIN nodes src ON src.logical_id = fp.node_logical_id AND src.superseded_at IS NULL
                        WHERE fts_node_properties MATCH ?3
                          AND fp.kind = ?4
)" + tail(5));

  // The per-kind table holds one kind, so the property arm loses its kind test. Bind in[3] (?4)
  // goes, and every later placeholder moves down by one, so the tail starts at ?4.
  const AdaptedSql with = compiled->adapt_fts_for_kind(true, "fts_props_doc_a1b2c3d4e5").value();
  EXPECT_EQ(with.sql, kHead + R"(                        UNION
                        SELECT fp.node_logical_id AS logical_id
                        FROM fts_props_doc_a1b2c3d4e5 fp
                        JOIN nodes src ON src.logical_id = fp.node_logical_id AND src.superseded_at IS NULL
                        WHERE fts_props_doc_a1b2c3d4e5 MATCH ?3
)" + tail(4));
  EXPECT_EQ(with.binds,
            (std::vector<BindValue>{in[0], in[1], in[2], in[4], in[5], in[6], in[7], in[8]}));

  // Without a table, the whole property arm is cut out, so ?3 and ?4 are both removed and the
  // table name goes unused. The tail starts at ?3 and the binds skip in[2] and in[3].
  const AdaptedSql without = compiled->adapt_fts_for_kind(false, "ignored").value();
  EXPECT_EQ(without.sql, kHead + "\n" + tail(3));
  EXPECT_EQ(without.binds,
            (std::vector<BindValue>{in[0], in[1], in[4], in[5], in[6], in[7], in[8]}));

  // The compiled query itself is left as it was.
  EXPECT_EQ(compiled->binds, in);
}

// A checked arm's row check goes right after its MATCH, naming the table's columns as quoted
// identifiers; a statement without the MATCH it checks is refused, since run as it is the arm
// would answer rows without the terms it did not look up.
TEST(SqlAdaptTest, RowChecksFollowEachArmsMatchOrTheStatementIsRefused) {
  auto compiled =
      compile::compile_query(QueryAst{"Doc", {text_search("budget", 10)}, {}, {}, std::nullopt});
  ASSERT_TRUE(compiled.ok());
  FtsArmLookups lookups;
  lookups.chunk_checked = true;
  lookups.property_checked = true;
  lookups.property_columns = {"text_content", "odd\"name"};
  // The embedded quote in odd"name must come out doubled inside the quoted identifier, as the
  // second find below expects.
  auto adapted = compiled->adapt_fts_for_kind(true, "fts_props_doc_0123456789", lookups);
  ASSERT_TRUE(adapted.ok());
  EXPECT_NE(adapted->sql.find("WHERE fts_nodes MATCH ?1 AND row_check(?4, f.\"text_content\")"),
            std::string::npos)
      << adapted->sql;
  EXPECT_NE(adapted->sql.find("MATCH ?3 AND row_check(?5, fp.\"text_content\", "
                              "fp.\"odd\"\"name\")"),
            std::string::npos)
      << adapted->sql;
  // Each pair's first number is the bind index of a row_check's first argument (?4 is index 3, ?5
  // is index 4). The second number is 0 for the chunk arm's check and 1 for the property arm's
  // check here.
  EXPECT_EQ(adapted->check_slots, (std::vector<std::pair<size_t, size_t>>{{3, 0}, {4, 1}}));

  for (const std::string& missing : {std::string("fts_nodes MATCH ?1"), std::string("MATCH ?3")}) {
    // Each case works on a copy, so the original compiled query stays intact for the next pass of
    // the loop.
    CompiledQuery other = *compiled;
    const size_t at = other.sql.find(missing);
    ASSERT_NE(at, std::string::npos);
    // Replacing the MATCH with 1 = 1 leaves the checked arm with nothing to attach its row check
    // to, so adaptation must fail.
    other.sql.replace(at, missing.size(), "1 = 1");
    auto refused = other.adapt_fts_for_kind(true, "fts_props_doc_0123456789", lookups);
    ASSERT_FALSE(refused.ok()) << missing;
    EXPECT_EQ(refused.error().code, SQLITE_INTERNAL);
  }
}

TEST(SqlAdaptTest, FullTextStatementOverEveryKind) {
  const QueryAst ast{
      "",
      {text_search("budget", 10), P::JsonPathFusedEq{"$.s", "x"},
       traverse(TraverseDirection::Out, "cites", 1), P::JsonPathEq{"$.o", ScalarValue::integer(4)}},
      {},
      {},
      std::nullopt};
  auto compiled = compile::compile_query(ast);
  ASSERT_TRUE(compiled.ok());
  const std::vector<BindValue>& in = compiled->binds;
  ASSERT_EQ(in.size(), 9u);
  // The chunk arm has no kind test; head is the statement up to its MATCH.
  const std::string head = kHead.substr(0, kHead.find("\n                          AND src.kind"));
  const std::string arm = R"(
                        SELECT fp.node_logical_id AS logical_id
                        FROM {t} fp
                        JOIN nodes src ON src.logical_id = fp.node_logical_id AND src.superseded_at IS NULL
                        WHERE {t} MATCH )";
  auto arm_of = [&](const std::string& table, const std::string& rest) {
    return base::replace_all(arm, "{t}", table) + rest;
  };
  const std::string open =
      "\n                        UNION\n                        SELECT logical_id FROM (";
  const std::string close = "\n                        )\n";
  const std::string between = "\n                        UNION";

  // Three tables: one looks the query's own MATCH text up, two another (bound once), of which
  // one is checked.
  std::vector<FtsKindTable> tables = {{"fts_props_a", std::nullopt, false, {}},
                                      {"fts_props_b", "\"bud\"", true, {"text_content"}},
                                      {"fts_props_c", "\"bud\"", false, {}}};
  std::optional<AdaptedSql> every = compiled->adapt_fts_for_every_kind(tables);
  ASSERT_TRUE(every.has_value());
  // The chunk kind test is gone, so the tail starts at ?2. Table a reuses the query's MATCH text
  // at ?7 (in[2], bound after the tail values). Tables b and c share the single "bud" bind at ?8,
  // and ?9 is b's check bind, which is bound as 0.
  EXPECT_EQ(every->sql, head + open + arm_of("fts_props_a", "?7") + between +
                            arm_of("fts_props_b", "?8 AND row_check(?9, fp.\"text_content\")") +
                            between + arm_of("fts_props_c", "?8") + close + tail(2));
  EXPECT_EQ(every->binds, (std::vector<BindValue>{in[0], in[4], in[5], in[6], in[7], in[8], in[2],
                                                  T("\"bud\""), I(0)}));
  // Bind index 8 is ?9, and 2 marks the second table, counting the chunk arm as 0.
  EXPECT_EQ(every->check_slots, (std::vector<std::pair<size_t, size_t>>{{8, 2}}));

  // No table: the chunk arm alone, which looks up and checks its own text.
  FtsArmLookups chunk;
  // With no tables, the chunk arm's own MATCH text is replaced, so the first bind becomes "bud"
  // instead of in[0].
  chunk.chunk_match = "\"bud\"";
  chunk.chunk_checked = true;
  every = compiled->adapt_fts_for_every_kind({}, chunk);
  ASSERT_TRUE(every.has_value());
  EXPECT_EQ(every->sql, head + " AND row_check(?7, f.\"text_content\")\n" + tail(2));
  EXPECT_EQ(every->binds,
            (std::vector<BindValue>{T("\"bud\""), in[4], in[5], in[6], in[7], in[8], I(0)}));

  // More tables than one compound SELECT should hold are written in groups.
  tables.assign(fts_statement::kMaxArmsPerStatement + 1, {"fts_props_a", std::nullopt, false, {}});
  every = compiled->adapt_fts_for_every_kind(tables);
  ASSERT_TRUE(every.has_value());
  size_t groups = 0;
  for (size_t at = every->sql.find(open); at != std::string::npos;
       at = every->sql.find(open, at + 1)) {
    ++groups;
  }
  EXPECT_EQ(groups, 2u);
  // The seven binds are in[0], the five tail values, and the query's MATCH text shared by every
  // arm.
  EXPECT_EQ(every->binds.size(), 7u);  // the query's MATCH text bound once for every table

  // The compiler writes the statement from what it compiled, not by editing the per-kind text:
  // another indentation of that text changes nothing.
  tables = {{"fts_props_a", std::nullopt, false, {}}};
  const std::optional<AdaptedSql> expected = compiled->adapt_fts_for_every_kind(tables);
  ASSERT_TRUE(expected.has_value());
  CompiledQuery reformatted = *compiled;
  // Only indentation changes here, so any rewriting that depended on matching the per-kind text's
  // exact whitespace would produce a different result.
  reformatted.sql = base::replace_all(reformatted.sql, "\n  ", "\n ");
  ASSERT_NE(reformatted.sql, compiled->sql);
  const std::optional<AdaptedSql> again = reformatted.adapt_fts_for_every_kind(tables);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->sql, expected->sql);
  EXPECT_EQ(again->binds, expected->binds);

  // A query not compiled from a text search step is not adapted.
  auto by_id =
      compile::compile_query(QueryAst{"", {QueryStep(P::LogicalIdEq{"d1"})}, {}, {}, std::nullopt});
  ASSERT_TRUE(by_id.ok());
  // A query that looks a node up by logical id has no MATCH arm, so there is nothing to rewrite
  // and the result is nullopt.
  EXPECT_FALSE(by_id->adapt_fts_for_every_kind(tables).has_value());
}

// Each ?N becomes N minus the count of removed numbers below N. With {3, 4} removed, ?10 becomes
// ?8 and ?5 becomes ?3, while ?3 and ?4 both become ?3. Leading zeros are dropped. A bare ? or ?x
// is left as it is, a number that overflows uint64 is copied unchanged, and placeholders inside
// quotes are renumbered too.
TEST(SqlAdaptTest, RenumberSqlParams) {
  struct Case {
    std::string in;
    std::vector<uint64_t> removed;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"?10", {3, 4}, "?8"},
      {"?2 ?3 ?4 ?5", {3, 4}, "?2 ?3 ?3 ?3"},
      {"?5", {4}, "?4"},
      {"a ? b ?x end?", {1}, "a ? b ?x end?"},
      {"??5", {3, 4}, "??3"},
      {"?007", {}, "?7"},
      {"?18446744073709551615", {1}, "?18446744073709551614"},
      {"?18446744073709551616 ?9", {1}, "?18446744073709551616 ?8"},  // overflow: copied as text
      {"'?6'", {4}, "'?5'"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sql_adapt::renumber_sql_params(c.in, c.removed), c.out) << c.in;
}

// The arm is removed from its start marker up to, but not including, the first end marker after
// it. Both markers must appear in that order with exact indentation (24 spaces before UNION and 20
// before ") u"); otherwise the text comes back unchanged.
TEST(SqlAdaptTest, StripNeedsBothMarkers) {
  const std::string start =
      std::string(24, ' ') + "UNION\n" + std::string(24, ' ') + "SELECT fp.node_logical_id";
  const std::string end = "\n" + std::string(20, ' ') + ") u";
  // The cut stops at the first end marker, so the second ") u" after B survives.
  EXPECT_EQ(sql_adapt::strip_prop_fts_union_arm("A\n" + start + " arm" + end + " B" + end),
            "A\n" + end + " B" + end);
  EXPECT_EQ(sql_adapt::strip_prop_fts_union_arm("no markers ?5"), "no markers ?5");
  // The end marker comes before the start marker here, so nothing is removed.
  EXPECT_EQ(sql_adapt::strip_prop_fts_union_arm(end + start + " arm"), end + start + " arm");
  // The start marker has one space of indentation instead of 24, so it does not match.
  EXPECT_EQ(sql_adapt::strip_prop_fts_union_arm("x UNION\n SELECT fp.node_logical_id" + end),
            "x UNION\n SELECT fp.node_logical_id" + end);
}

}  // namespace
}  // namespace tarnel::query

/*
 * Drives the query entry points that take AST JSON text, and compares their JSON replies or error
 * texts exactly. Statement text and shape hashes are the compiler's, so the helpers compile the
 * same AST directly and splice its SQL and hash into the expected JSON through the {SQL}, {HASH}
 * and {ROOT} placeholders. Every outcome is flattened to one string, either the reply JSON or
 * "class: message", so successes and failures compare alike. The last test opens an engine on a
 * temporary file, writes a small graph, then runs explain, execute, grouped execute and search
 * against it.
 */
#include "binding/query_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/api/write_request.h"
#include "engine/fixtures/engine_temp_dir.h"
#include "json/record.h"
#include "query/compile.h"
#include "query/plan.h"

namespace tarnel::binding {
namespace {

// The failure of a query call as "<class>: <text>", the way Python would see it.
std::string failure_text(const BindingError& e) {
  // Same layout as a raised exception's text: the class name for the kind, a colon, then the
  // message.
  return std::string(error_class_name(e.kind)) + ": " + e.message;
}

// A success gives JSON starting with {, while a failure starts with its class name, so one
// EXPECT_EQ can check either outcome.
std::string outcome(const BindingResult<std::string>& r) {
  return r.ok() ? r.value() : failure_text(r.error());
}

// Encodes s as a quoted, escaped JSON string literal for splicing. If the write fails, an empty
// string is returned, so the comparison fails instead of the test crashing.
std::string json_string(std::string_view s) {
  auto r = json::write(std::string(s));
  return r.ok() ? r.value() : std::string();
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The next search starts after the inserted text, so a replacement that contains from is not
  // rescanned. Replacing "a" with "aa" would otherwise never end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The statement text and its hash are the compiler's (its own tests pin them); here they are
// taken from compiling the same AST so that the rest of the JSON can be compared exactly.
std::string with_statement(std::string expected, std::string_view ast_json) {
  // Parses and compiles the AST a second time, outside the entry point. If either step fails,
  // EXPECT records it and an empty expectation is returned, so the caller's comparison fails too.
  auto ast = parse_ast(ast_json);
  EXPECT_TRUE(ast.ok());
  if (!ast.ok()) return {};
  auto compiled = query::compile::compile_query(ast.value());
  EXPECT_TRUE(compiled.ok());
  if (!compiled.ok()) return {};
  // The SQL goes in as a JSON string literal, because in the reply it is a quoted value.
  replace_all(expected, "{SQL}", json_string(compiled.value().sql));
  // The hash goes in as a bare decimal, matching how the reply writes shape_hash.
  replace_all(expected, "{HASH}", std::to_string(compiled.value().shape_hash.value));
  return expected;
}

// Pins the whole reply for the smallest AST: one text bind for the kind, and hints of recursion
// limit 0 and hard limit 1000. The AST has no final_limit, yet the statement carries LIMIT 25.
TEST(QueryEntryTest, CompileAstOfTheRootAloneIsExact) {
  EXPECT_EQ(
      outcome(compile_ast(R"({"root_kind":"Doc"})")),
      R"({"sql":"WITH RECURSIVE\nbase_candidates AS (\n                    SELECT DISTINCT src.logical_id\n)"
      R"(                    FROM nodes src\n                    WHERE src.superseded_at IS NULL\n)"
      R"(                      AND src.kind = ?1\n                    LIMIT 25\n                )\n)"
      R"(SELECT DISTINCT n.row_id, n.logical_id, n.kind, n.properties, n.content_ref\n)"
      R"(FROM base_candidates bc\nJOIN nodes n ON n.logical_id = bc.logical_id\n)"
      R"(    AND n.superseded_at IS NULL\nWHERE 1 = 1\nLIMIT 25",)"
      R"("binds":[{"type":"text","value":"Doc"}],"shape_hash":4859540756983586462,"driving_table":"nodes",)"
      R"("hints":{"recursion_limit":0,"hard_limit":1000}})");
}

// One case per statement form: the driving table, binds in order with their kinds, hints from the
// traverse step and final limit, and no trace of a semantic search.
TEST(QueryEntryTest, CompileAstStatementForms) {
  struct Case {
    const char* name;
    const char* ast;
    const char* expected;
  };
  // In the first case final_limit 5 becomes hard_limit 5, and the binds run kind, then each
  // filter's path and value in step order, with the bool and the negative integer keeping their
  // own types. The text search binds the quoted query and the kind twice each. The semantic search
  // binds only the kind.
  const Case cases[] = {
      {"filters bind text, integer and bool",
       R"({"root_kind":"Doc","final_limit":5,"steps":[{"type":"filter_json_bool_eq","path":"$.done","value":true},
          {"type":"filter_json_integer_lt","path":"$.n","value":-7}]})",
       R"({"sql":{SQL},"binds":[{"type":"text","value":"Doc"},{"type":"text","value":"$.done"},)"
       R"({"type":"bool","value":true},{"type":"text","value":"$.n"},{"type":"integer","value":-7}],)"
       R"("shape_hash":{HASH},"driving_table":"nodes","hints":{"recursion_limit":0,"hard_limit":5}})"},
      {"traverse sets the recursion limit",
       R"({"root_kind":"Doc","steps":[{"type":"filter_logical_id_eq","logical_id":"a"},
          {"type":"traverse","direction":"out","label":"cites","max_depth":3}]})",
       R"({"sql":{SQL},"binds":[{"type":"text","value":"Doc"},{"type":"text","value":"a"},)"
       R"({"type":"text","value":"cites"}],"shape_hash":{HASH},"driving_table":"nodes",)"
       R"("hints":{"recursion_limit":3,"hard_limit":1000}})"},
      {"text search drives from the full-text tables",
       R"({"root_kind":"Doc","steps":[{"type":"text_search","query":"budget","limit":10}]})",
       R"({"sql":{SQL},"binds":[{"type":"text","value":"\"budget\""},{"type":"text","value":"Doc"},)"
       R"({"type":"text","value":"\"budget\""},{"type":"text","value":"Doc"}],"shape_hash":{HASH},)"
       R"("driving_table":"fts_nodes","hints":{"recursion_limit":0,"hard_limit":1000}})"},
      {"vector search drives from the vector table",
       R"({"root_kind":"Doc","steps":[{"type":"vector_search","query":"[0.5,1]","limit":4}]})",
       R"({"sql":{SQL},"binds":[{"type":"text","value":"[0.5,1]"},{"type":"text","value":"Doc"}],)"
       R"("shape_hash":{HASH},"driving_table":"vec_nodes","hints":{"recursion_limit":0,"hard_limit":1000}})"},
      {"a semantic search leaves no trace",
       R"({"root_kind":"Doc","steps":[{"type":"semantic_search","text":"secret words","limit":9}]})",
       R"({"sql":{SQL},"binds":[{"type":"text","value":"Doc"}],"shape_hash":{HASH},"driving_table":"nodes",)"
       R"("hints":{"recursion_limit":0,"hard_limit":1000}})"},
      {"edge slots are accepted and only shape the hash",
       R"({"root_kind":"Doc","edge_expansions":[{"slot":"e","direction":"in","label":"l","max_depth":1}]})",
       R"({"sql":{SQL},"binds":[{"type":"text","value":"Doc"}],"shape_hash":{HASH},"driving_table":"nodes",)"
       R"("hints":{"recursion_limit":0,"hard_limit":1000}})"},
  };
  // SCOPED_TRACE labels any failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = outcome(compile_ast(c.ast));
    EXPECT_EQ(got, with_statement(c.expected, c.ast));
    // Only the semantic case holds "secret", but every reply is checked, since none may carry the
    // search text.
    EXPECT_EQ(got.find("secret"), std::string::npos);
  }
  // The edge slot changes the hash although the statement is the root's alone.
  EXPECT_NE(outcome(compile_ast(cases[5].ast)), outcome(compile_ast(R"({"root_kind":"Doc"})")));
}

// The grouped reply holds the root's statement, the node slots written with filter and edge_filter
// both null, and no edge slots. Its outer hints carry 4 from the kids slot's max_depth, while the
// root keeps 2 from its traverse; both use final_limit 20 as the hard limit.
TEST(QueryEntryTest, CompileGroupedAstWritesSlotsWithoutFiltersOrEdgeSlots) {
  const char* ast = R"({"root_kind":"Doc","final_limit":20,
      "steps":[{"type":"traverse","direction":"in","label":"cites","max_depth":2}],
      "expansions":[{"slot":"kids","direction":"out","label":"cites","max_depth":4,
                     "filter":{"type":"filter_kind_eq","kind":"Memo"},
                     "edge_filter":{"type":"edge_property_eq","path":"$.w","value":1}}],
      "edge_expansions":[{"slot":"links","direction":"in","label":"links","max_depth":9}]})";
  // The same root without any slots is compiled only to get the SQL text that the grouped reply
  // must contain.
  auto root = parse_ast(R"({"root_kind":"Doc","final_limit":20,
      "steps":[{"type":"traverse","direction":"in","label":"cites","max_depth":2}]})");
  ASSERT_TRUE(root.ok());
  auto compiled_root = query::compile::compile_query(root.value());
  ASSERT_TRUE(compiled_root.ok());
  auto whole = parse_ast(ast);
  ASSERT_TRUE(whole.ok());
  // The whole AST's hash, with both slot lists included, is the outer shape_hash.
  const uint64_t grouped_hash = query::plan::shape_hash(whole.value()).value;

  std::string expected =
      R"({"root":{"sql":{SQL},"binds":[{"type":"text","value":"Doc"},{"type":"text","value":"cites"}],)"
      R"("shape_hash":{ROOT},"driving_table":"nodes","hints":{"recursion_limit":2,"hard_limit":20}},)"
      R"("expansions":[{"slot":"kids","direction":"out","label":"cites","max_depth":4,"filter":null,"edge_filter":null}],)"
      R"("shape_hash":{HASH},"hints":{"recursion_limit":4,"hard_limit":20}})";
  replace_all(expected, "{SQL}", json_string(compiled_root.value().sql));
  // The root is compiled with the edge slots still in its AST, so its hash is not the plain root's.
  auto root_with_edges = whole.value();
  // Clearing only the node expansions leaves edge_expansions in place, and the hash of that AST is
  // the one the root reply carries.
  root_with_edges.expansions.clear();
  replace_all(expected, "{ROOT}", std::to_string(query::plan::shape_hash(root_with_edges).value));
  replace_all(expected, "{HASH}", std::to_string(grouped_hash));
  EXPECT_EQ(outcome(compile_grouped_ast(ast)), expected);
  // The grouped hash differs from that of the root compiled alone.
  EXPECT_NE(grouped_hash, compiled_root.value().shape_hash.value);
}

// Each failure is CompileError followed by the compiler's own text. The steps use the array form,
// such as ["traverse","out","a",1], which reads like the object form and reaches the compiler.
TEST(QueryEntryTest, CompileErrorsCarryTheCompilersText) {
  const std::pair<const char*, const char*> flat[] = {
      {R"({"root_kind":"Doc","expansions":[{"slot":"a","direction":"out","label":"l","max_depth":1}]})",
       "CompileError: flat query compilation does not support expansions; use compile_grouped"},
      {R"({"root_kind":"Doc","steps":[["traverse","out","a",1],["traverse","in","b",1]]})",
       "CompileError: multiple traversal steps are not supported in v1"},
      {R"({"root_kind":"Doc","steps":[["traverse","out","a",51]]})",
       "CompileError: traversal depth 51 exceeds maximum of 50"},
      {R"({"root_kind":"Doc","steps":[["semantic_search","a",1],["raw_vector_search",[1],1]]})",
       "CompileError: query AST contains both SemanticSearch and RawVectorSearch steps; these "
       "surfaces are "
       "mutually exclusive"},
      {R"({"root_kind":"Doc","steps":[["filter_json_text_eq","$a","x"]]})",
       "CompileError: invalid JSON path: must match $(.key)+ pattern, got \"$a\""},
  };
  for (const auto& [ast, text] : flat) EXPECT_EQ(outcome(compile_ast(ast)), text) << ast;

  // Builds a grouped AST in array form, with node_slots node expansions named n0, n1 and so on at
  // the given depth, and edge_slots edge expansions named e0 and so on at depth 1.
  auto slots = [](int node_slots, int edge_slots, const char* depth = "1") {
    std::string s = R"({"root_kind":"Doc","expansions":[)";
    for (int i = 0; i < node_slots; ++i)
      s += std::string(i ? "," : "") + R"(["n)" + std::to_string(i) + R"(","out","l",)" + depth +
           "]";
    s += R"(],"edge_expansions":[)";
    for (int i = 0; i < edge_slots; ++i)
      s += std::string(i ? "," : "") + R"(["e)" + std::to_string(i) + R"(","in","l",1])";
    return s + "]}";
  };
  // Nine node slots exceed the maximum of 8, yet 8 node slots plus 3 edge slots still compile, so
  // the edge slots are not counted against that maximum.
  EXPECT_EQ(outcome(compile_grouped_ast(slots(9, 0))),
            "CompileError: too many expansion slots: max 8, got 9");
  // rfind with position 0 only tests whether the reply starts with {"root":, that is, whether it
  // compiled.
  EXPECT_EQ(outcome(compile_grouped_ast(slots(8, 3))).rfind("{\"root\":", 0), 0u);
  // Slot depth has the same bound as a flat traverse: 51 fails and 50 compiles.
  EXPECT_EQ(outcome(compile_grouped_ast(slots(1, 0, "51"))),
            "CompileError: traversal depth 51 exceeds maximum of 50");
  EXPECT_EQ(outcome(compile_grouped_ast(slots(1, 0, "50"))).rfind("{\"root\":", 0), 0u);
  // Slot names must be unique across node and edge slots together. A name of one space is refused
  // as empty.
  EXPECT_EQ(
      outcome(compile_grouped_ast(
          R"({"root_kind":"Doc","expansions":[["x","out","l",1]],"edge_expansions":[["x","in","l",1]]})")),
      "CompileError: duplicate expansion slot name: x");
  EXPECT_EQ(outcome(compile_grouped_ast(R"({"root_kind":"Doc","expansions":[[" ","out","l",1]]})")),
            "CompileError: expansion slot name must be non-empty");
}

// Text that does not read gives ValueError with the query AST prefix, and the reader's own line
// and column.
TEST(QueryEntryTest, MalformedAstsRaiseValueErrorWithThePrefix) {
  EXPECT_EQ(outcome(compile_ast("")),
            "ValueError: invalid query AST JSON: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(outcome(compile_grouped_ast("{}")),
            "ValueError: invalid query AST JSON: missing field `root_kind` at line 1 column 2");
  // A slot filter that does not read is dropped, not refused.
  EXPECT_EQ(outcome(compile_grouped_ast(
                        R"({"root_kind":"Doc","expansions":[["a","out","l",1,{"type":"x"}]]})"))
                .rfind("{\"root\":", 0),
            0u);
}

// The limit is on the byte length, checked before reading: one byte over fails even when the
// text would not read anyway.
TEST(QueryEntryTest, AstSizeLimitIsSixteenMebibytes) {
  // 16 × 1024 × 1024 = 16777216, the number that appears in the messages below.
  const size_t limit = 16u * 1024 * 1024;
  std::string at_limit = R"({"root_kind":"Doc"})";
  // Padding with spaces keeps the text valid JSON, so at exactly the limit both entry points must
  // read and compile it.
  at_limit.resize(limit, ' ');
  EXPECT_TRUE(compile_ast(at_limit).ok());
  EXPECT_TRUE(compile_grouped_ast(at_limit).ok());

  // One more space makes 16777217 bytes of otherwise valid JSON, while over_and_bad is not JSON at
  // all. Both get only the size message.
  std::string over = at_limit + " ";
  EXPECT_EQ(outcome(compile_ast(over)),
            "ValueError: AST JSON exceeds maximum size of 16777216 bytes");
  std::string over_and_bad(limit + 1, '{');
  EXPECT_EQ(outcome(compile_grouped_ast(over_and_bad)),
            "ValueError: AST JSON exceeds maximum size of 16777216 bytes");
}

// The engine halves on a small graph: a flat read, explain before and after a read of the same
// shape, a grouped read, and a search, each checked as the JSON Python receives.
TEST(QueryEntryTest, EngineHalvesEndToEnd) {
  // The engine is opened on a file in a temporary directory, with warn provenance and no telemetry
  // level or embedder given.
  engine::testing_support::TempDir dir;
  auto options = open_options_from_python(dir.file("q.db"), "warn", std::nullopt, std::nullopt,
                                          std::nullopt, false);
  ASSERT_TRUE(options.ok());
  auto opened = Engine::open(*options);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const Engine& e = *opened.value();

  // Two Doc nodes, a cites edge from a to b, and one chunk of text on a. Node b has no
  // content_ref, so it reads back as null.
  auto request = json::read<engine::WriteRequest>(R"({"label":"g",
      "nodes":[{"row_id":"ra","logical_id":"a","kind":"Doc","properties":"{\"n\":1}","content_ref":"blob"},
               {"row_id":"rb","logical_id":"b","kind":"Doc","properties":"{}"}],
      "edges":[{"row_id":"re","logical_id":"e","source_logical_id":"a","target_logical_id":"b","kind":"cites",
                "properties":"{}"}],
      "chunks":[{"id":"ch","node_logical_id":"a","text_content":"quarterly budget"}]})");
  ASSERT_TRUE(request.ok());
  ASSERT_TRUE(e.submit_write(std::move(request).value()).ok());

  const char* by_a =
      R"({"root_kind":"Doc","steps":[{"type":"filter_logical_id_eq","logical_id":"a"}]})";
  const char* by_b =
      R"({"root_kind":"Doc","steps":[{"type":"filter_logical_id_eq","logical_id":"b"}]})";
  // Compiling by_a directly gives the SQL, hash and bind count that explain must report.
  auto compiled = prepare_flat_query(by_a);
  ASSERT_TRUE(compiled.ok());
  std::string plan =
      R"({"sql":{SQL},"bind_count":{BINDS},"driving_table":"nodes","shape_hash":{HASH},"cache_hit":false})";
  // Explain shows the compiled statement wrapped in an outer select that left-joins
  // node_access_metadata to add last_accessed_at, which is why that field appears in every node
  // row below.
  replace_all(plan, "{SQL}",
              json_string("SELECT q.row_id, q.logical_id, q.kind, q.properties, q.content_ref, "
                          "am.last_accessed_at FROM (" +
                          compiled.value().sql +
                          ") q LEFT JOIN node_access_metadata am ON am.logical_id = q.logical_id"));
  replace_all(plan, "{HASH}", std::to_string(compiled.value().shape_hash.value));
  replace_all(plan, "{BINDS}", std::to_string(compiled.value().binds.size()));
  // The first explain of this shape reports cache_hit false.
  EXPECT_EQ(outcome(explain_ast(e, by_a)), plan);

  // by_b differs from by_a only in its bound logical_id, so it reads with the same shape. Node b
  // comes back with its null content_ref and no access time.
  EXPECT_EQ(
      outcome(execute_ast(e, by_b)),
      R"({"nodes":[{"row_id":"rb","logical_id":"b","kind":"Doc","properties":"{}","content_ref":null,)"
      R"("last_accessed_at":null}],"runs":[],"steps":[],"actions":[],"was_degraded":false})");
  replace_all(plan, "\"cache_hit\":false", "\"cache_hit\":true");
  // After that read, the same explain of by_a reports cache_hit true, with everything else
  // unchanged.
  EXPECT_EQ(outcome(explain_ast(e, by_a)), plan);

  // The grouped read is rooted at a, and its out slot follows the cites edge one hop to b, listed
  // under root_logical_id a. With no edge slots asked for, edge_expansions is empty.
  EXPECT_EQ(
      outcome(execute_grouped_ast(
          e, R"({"root_kind":"Doc","steps":[{"type":"filter_logical_id_eq","logical_id":"a"}],
      "expansions":[{"slot":"out","direction":"out","label":"cites","max_depth":1}]})")),
      R"({"roots":[{"row_id":"ra","logical_id":"a","kind":"Doc","properties":"{\"n\":1}","content_ref":"blob",)"
      R"("last_accessed_at":null}],"expansions":[{"slot":"out","roots":[{"root_logical_id":"a","nodes":[)"
      R"({"row_id":"rb","logical_id":"b","kind":"Doc","properties":"{}","content_ref":null,"last_accessed_at":null}]}]}],)"
      R"("edge_expansions":[],"was_degraded":false})");

  // A text search for budget finds the one chunk. The reply is read back as a generic JSON value
  // to check that there is one hit, that the snippet marks the match in brackets, and that
  // projection_row_id names chunk ch.
  auto search = execute_search_json(
      e, R"({"root_kind":"Doc","strict_query":"budget","mode":"text_search","limit":5,
      "attribution_requested":true})");
  ASSERT_TRUE(search.ok()) << search.error().message;
  auto rows = json::read<json::Value>(search.value());
  ASSERT_TRUE(rows.ok());
  const json::Value* hits = rows.value().find("hits");
  ASSERT_TRUE(hits != nullptr && hits->items().size() == 1u) << search.value();
  EXPECT_EQ(hits->items()[0].find("snippet")->as_string(), "quarterly [budget]");
  EXPECT_EQ(hits->items()[0].find("projection_row_id")->as_string(), "ch");

  // A search request that does not read is a ValueError with the search request prefix. The text
  // ends after the lone { at column 1.
  auto bad = execute_search_json(e, "{");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, BindingErrorKind::ValueError);
  EXPECT_EQ(bad.error().message,
            "search request parse: EOF while parsing an object at line 1 column 1");
}

}  // namespace
}  // namespace tarnel::binding

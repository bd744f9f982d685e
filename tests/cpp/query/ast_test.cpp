/*
 * Checks the human-readable and debug texts of compile errors, the string quoting used in those
 * debug texts, the debug form of predicates, and that copying a query step copies its parsed text
 * query. Each case compares a whole expected string, so any change in wording, field order or
 * escaping fails here. CompileError values are built with `of` (kind only), `with_text`,
 * `with_count`, or the three-part constructor taking a kind, a text and a count. The copy check
 * parses real query text and renders it through the FTS5 renderer, so it depends on that parser
 * and renderer as well.
 */
#include "query/ast.h"

#include <gtest/gtest.h>

#include "query/text_query.h"

namespace tarnel::query {
namespace {

using K = CompileError::Kind;
using P = Predicate;

// The remedy text is appended after the whole message, so for a search-terms error that has extra
// context the context comes first and the remedy last.
TEST(CompileErrorTest, DisplayAndDiagnosticTexts) {
  // A refusal for the count ends with what the caller can do about the text.
  const std::string remedy =
      "; search with at most 128 words at a time (each word of a phrase counts, quoted or not), "
      "or look a long text up on a kind with the substring-trigram tokenizer";
  // One error with the two texts it must produce: `message` is the user-facing sentence and
  // `debug` is the variant-like form.
  struct Case {
    CompileError error;
    std::string message;
    std::string debug;
  };
  // In the debug form a text argument is quoted with escapes (my "slot" becomes "my \"slot\"") and
  // a count is written bare. The count leads in the search-terms, too-wide and too-costly forms,
  // while LimitTooLarge puts its field name first. The LimitTooLarge count is one above the
  // maximum its message names. SearchTooWide and SearchTooCostlyToCheck show only their text in
  // the message and keep the count for the debug form.
  const std::vector<Case> cases = {
      {CompileError::of(K::TooManyTraversals), "multiple traversal steps are not supported in v1",
       "TooManyTraversals"},
      {CompileError::of(K::FlatCompileDoesNotSupportExpansions),
       "flat query compilation does not support expansions; use compile_grouped",
       "FlatCompileDoesNotSupportExpansions"},
      {CompileError::with_text(K::DuplicateExpansionSlot, "my \"slot\""),
       "duplicate expansion slot name: my \"slot\"", "DuplicateExpansionSlot(\"my \\\"slot\\\"\")"},
      {CompileError::of(K::EmptyExpansionSlotName), "expansion slot name must be non-empty",
       "EmptyExpansionSlotName"},
      {CompileError::with_count(K::TooManyExpansionSlots, 9),
       "too many expansion slots: max 8, got 9", "TooManyExpansionSlots(9)"},
      {CompileError::with_count(K::TooManyBindParameters, 16),
       "too many bind parameters: max 15, got 16", "TooManyBindParameters(16)"},
      {CompileError::with_count(K::TraversalTooDeep, 51),
       "traversal depth 51 exceeds maximum of 50", "TraversalTooDeep(51)"},
      {CompileError::with_text(K::InvalidJsonPath, "$.a\"b"),
       "invalid JSON path: must match $(.key)+ pattern, got \"$.a\\\"b\"",
       "InvalidJsonPath(\"$.a\\\"b\")"},
      {CompileError::of(K::MissingTextSearchStep),
       "compile_search requires exactly one TextSearch step in the AST", "MissingTextSearchStep"},
      {CompileError::of(K::MissingVectorSearchStep),
       "compile_vector_search requires exactly one VectorSearch step in the AST",
       "MissingVectorSearchStep"},
      {CompileError::of(K::MissingSearchStep),
       "compile_retrieval_plan requires exactly one Search step in the AST", "MissingSearchStep"},
      {CompileError::of(K::MultipleSearchSteps),
       "compile_retrieval_plan requires exactly one Search step in the AST, found multiple",
       "MultipleSearchSteps"},
      {CompileError::of(K::SemanticAndRawVectorSearchBothPresent),
       "query AST contains both SemanticSearch and RawVectorSearch steps; these surfaces are "
       "mutually exclusive",
       "SemanticAndRawVectorSearchBothPresent"},
      {CompileError::with_text(K::InvalidExpansionEdgeFilter, "kids"),
       "expansion slot edge filter must be an edge property predicate: kids",
       "InvalidExpansionEdgeFilter(\"kids\")"},
      {CompileError{K::LimitTooLarge, "final_limit", 9223372036854775808ull},
       "final_limit 9223372036854775808 exceeds maximum of 9223372036854775807",
       "LimitTooLarge(\"final_limit\", 9223372036854775808)"},
      {CompileError::with_count(K::TooManySearchTerms, 300),
       "too many search terms: max 128, got 300" + remedy, "TooManySearchTerms(300)"},
      {CompileError{K::TooManySearchTerms, "in the full-text index of kind \"Code\"", 133},
       "too many search terms: max 128, got 133 in the full-text index of kind \"Code\"" + remedy,
       "TooManySearchTerms(133, \"in the full-text index of kind \\\"Code\\\"\")"},
      {CompileError{K::SearchTooWide, "2 bytes", 401},
       "search text too large to search every kind: 2 bytes", "SearchTooWide(401, \"2 bytes\")"},
      {CompileError{K::SearchTooCostlyToCheck, "3000 terms", 3000},
       "search text too large to check: 3000 terms",
       "SearchTooCostlyToCheck(3000, \"3000 terms\")"},
  };
  // Both texts are checked for every case, so a kind that changes only one of them still fails.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(CompileErrorTest, QuotedForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"n\nr\rt\t", "\"n\\nr\\rt\\t\""},
      {std::string("z\0z", 3), "\"z\\0z\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},                                   // C1 control
      {"caf\xC3\xA9 \xE6\x9D\xB1", "\"caf\xC3\xA9 \xE6\x9D\xB1\""},  // non-ASCII stays
      {"bad\xFF", "\"bad\\x{ff}\""},                                 // not UTF-8
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_debug(in), out);
}

// debug_string writes a predicate with no fields as its bare name and one text field as
// Name("..."). Several fields come out as Name { field: value, ... } in declaration order. Scalar
// values print as Text(...), Integer(...) or Bool(...), and lists are bracketed with ", " between
// elements, down to [] when empty.
TEST(PredicateTest, DiagnosticForms) {
  const std::vector<std::pair<Predicate, std::string>> cases = {
      {P::LogicalIdEq{"a\"1"}, "LogicalIdEq(\"a\\\"1\")"},
      {P::ContentRefNotNull{}, "ContentRefNotNull"},
      {P::JsonPathEq{"$.a", ScalarValue::text("x")},
       "JsonPathEq { path: \"$.a\", value: Text(\"x\") }"},
      {P::JsonPathCompare{"$.n", ComparisonOp::Gte, ScalarValue::integer(-3)},
       "JsonPathCompare { path: \"$.n\", op: Gte, value: Integer(-3) }"},
      {P::JsonPathFusedTimestampCmp{"$.t", ComparisonOp::Lt, 9},
       "JsonPathFusedTimestampCmp { path: \"$.t\", op: Lt, value: 9 }"},
      {P::JsonPathFusedBoolEq{"$.b", false}, "JsonPathFusedBoolEq { path: \"$.b\", value: false }"},
      {P::JsonPathFusedIn{"$.s", {"a", "b"}},
       "JsonPathFusedIn { path: \"$.s\", values: [\"a\", \"b\"] }"},
      {P::JsonPathIn{"$.s", {ScalarValue::boolean(true), ScalarValue::integer(1)}},
       "JsonPathIn { path: \"$.s\", values: [Bool(true), Integer(1)] }"},
      {P::JsonPathIn{"$.s", {}}, "JsonPathIn { path: \"$.s\", values: [] }"},
  };
  for (const auto& [p, text] : cases) EXPECT_EQ(debug_string(p), text);
}

// Copying a QueryStep must give the copy its own TextQuery tree, so that editing one leaves the
// other as it was.
TEST(QueryStepTest, CopiesOwnTheirTextQueryTree) {
  QueryStep original = QueryStep::TextSearch{TextQuery::parse("a b OR c"), 5};
  QueryStep copy = original;
  auto& tree = std::get<QueryStep::TextSearch>(copy.v).query;
  // "a b OR c" parses as an OR whose first child holds the implicit AND of "a" and "b", so this
  // path reaches the "a" term.
  tree.children[0].children[0].text = "changed";
  // The original still renders as ("a" "b") OR "c", which shows the copy's edit did not reach it.
  EXPECT_EQ(text_query::render_text_query_fts5(original.get_if<QueryStep::TextSearch>()->query),
            "(\"a\" \"b\") OR \"c\"");
  // Equality compares the tree contents, so the edited copy must compare unequal to the original.
  EXPECT_NE(original, copy);
}

}  // namespace
}  // namespace tarnel::query

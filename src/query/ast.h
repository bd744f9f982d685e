// The query AST: the value types in which a query reaches the compiler, and the compiler's one
// error type. Everything here is a plain value: it owns its texts, lists and nested predicates,
// copies deeply, and refers to no database or connection. The AST reads itself from the JSON
// callers send; its steps and slots read through forms laid out as that JSON is (json_forms.h,
// which a reader includes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "query/text_query.h"

namespace tarnel::query {

// A compared value of a filter. Its alternative index is its kind: Text, Integer, Bool.
struct ScalarValue {
  enum class Kind { Text = 0, Integer = 1, Bool = 2 };
  std::variant<std::string, int64_t, bool> value;

  static ScalarValue text(std::string s) { return ScalarValue{std::move(s)}; }
  static ScalarValue integer(int64_t i) { return ScalarValue{i}; }
  static ScalarValue boolean(bool b) { return ScalarValue{b}; }
  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool operator==(const ScalarValue&) const = default;
};

enum class ComparisonOp { Gt, Gte, Lt, Lte };

// ">", ">=", "<", "<=".
std::string_view comparison_op_sql(ComparisonOp op);
// "gt", "gte", "lt", "lte": the form the shape signature writes.
std::string_view comparison_op_shape(ComparisonOp op);
// "Gt", "Gte", "Lt", "Lte": the diagnostic form.
std::string_view comparison_op_name(ComparisonOp op);

// In follows edges whose target is the current node (reaching their source); Out the reverse.
enum class TraverseDirection { In, Out };

// "in" or "out".
std::string_view traverse_direction_shape(TraverseDirection d);
constexpr auto json_enum(json::Tag<TraverseDirection>) {
  return json::enum_values<TraverseDirection>(
      {{"in", TraverseDirection::In}, {"out", TraverseDirection::Out}});
}

struct QueryStepForm;
struct ExpansionSlotForm;
struct EdgeExpansionSlotForm;

// A condition on candidate nodes (or, for the two edge kinds, on traversed edges). The
// alternative index is the kind number, so the order below must not change.
struct Predicate {
  struct LogicalIdEq {
    std::string logical_id;
    bool operator==(const LogicalIdEq&) const = default;
  };
  struct KindEq {
    std::string kind;
    bool operator==(const KindEq&) const = default;
  };
  struct JsonPathEq {
    std::string path;
    ScalarValue value;
    bool operator==(const JsonPathEq&) const = default;
  };
  struct JsonPathCompare {
    std::string path;
    ComparisonOp op;
    ScalarValue value;
    bool operator==(const JsonPathCompare&) const = default;
  };
  struct SourceRefEq {
    std::string source_ref;
    bool operator==(const SourceRefEq&) const = default;
  };
  struct ContentRefNotNull {
    bool operator==(const ContentRefNotNull&) const = default;
  };
  struct ContentRefEq {
    std::string content_ref;
    bool operator==(const ContentRefEq&) const = default;
  };
  struct JsonPathFusedEq {
    std::string path;
    std::string value;
    bool operator==(const JsonPathFusedEq&) const = default;
  };
  struct JsonPathFusedTimestampCmp {
    std::string path;
    ComparisonOp op;
    int64_t value;
    bool operator==(const JsonPathFusedTimestampCmp&) const = default;
  };
  struct JsonPathFusedBoolEq {
    std::string path;
    bool value;
    bool operator==(const JsonPathFusedBoolEq&) const = default;
  };
  struct EdgePropertyEq {
    std::string path;
    ScalarValue value;
    bool operator==(const EdgePropertyEq&) const = default;
  };
  struct EdgePropertyCompare {
    std::string path;
    ComparisonOp op;
    ScalarValue value;
    bool operator==(const EdgePropertyCompare&) const = default;
  };
  struct JsonPathFusedIn {
    std::string path;
    std::vector<std::string> values;
    bool operator==(const JsonPathFusedIn&) const = default;
  };
  struct JsonPathIn {
    std::string path;
    std::vector<ScalarValue> values;
    bool operator==(const JsonPathIn&) const = default;
  };

  using Variant =
      std::variant<LogicalIdEq, KindEq, JsonPathEq, JsonPathCompare, SourceRefEq, ContentRefNotNull,
                   ContentRefEq, JsonPathFusedEq, JsonPathFusedTimestampCmp, JsonPathFusedBoolEq,
                   EdgePropertyEq, EdgePropertyCompare, JsonPathFusedIn, JsonPathIn>;
  Variant v;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  Predicate(T&& alt) : v(std::forward<T>(alt)) {}

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  bool operator==(const Predicate&) const = default;
};

// The kind name of a predicate ("LogicalIdEq", ...).
std::string_view predicate_kind_name(const Predicate& p);

// One step of a query. The alternative index is the step kind, so the order must not change.
struct QueryStep {
  // Unparsed search text; only the retrieval-plan compiler reads it.
  struct Search {
    std::string query;
    uint64_t limit;
    bool operator==(const Search&) const = default;
  };
  // The query vector as JSON array text, matched against the kind's vector table.
  struct VectorSearch {
    std::string query;
    uint64_t limit;
    bool operator==(const VectorSearch&) const = default;
  };
  // Natural-language text that the executor embeds.
  struct SemanticSearch {
    std::string text;
    uint64_t limit;
    bool operator==(const SemanticSearch&) const = default;
  };
  struct RawVectorSearch {
    std::vector<float> vec;
    uint64_t limit;
    bool operator==(const RawVectorSearch&) const = default;
  };
  struct TextSearch {
    TextQuery query;
    uint64_t limit;
    // Whether `query` holds no repeats already (it was read with
    // text_query::parse_without_repeats), so that the compiler does not look for them again in a
    // text of millions of items. Not part of what the step means: steps compare without it.
    bool unrepeated = false;
    bool operator==(const TextSearch& o) const { return query == o.query && limit == o.limit; }
  };
  // `filter` travels with the step but no compiler renders it.
  struct Traverse {
    std::string label;
    TraverseDirection direction;
    uint64_t max_depth;
    std::optional<Predicate> filter;
    bool operator==(const Traverse&) const = default;
  };
  struct Filter {
    Predicate predicate;
    bool operator==(const Filter&) const = default;
  };

  using Variant = std::variant<Search, VectorSearch, SemanticSearch, RawVectorSearch, TextSearch,
                               Traverse, Filter>;
  Variant v;

  QueryStep() = default;
  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  QueryStep(T&& alt) : v(std::forward<T>(alt)) {}
  // A filter step straight from its predicate, or from one predicate kind.
  QueryStep(Predicate p) : v(Filter{std::move(p)}) {}
  template <typename T>
    requires(std::is_constructible_v<Predicate::Variant, T &&> &&
             !std::is_same_v<std::decay_t<T>, Predicate>)
  QueryStep(T&& pred) : v(Filter{Predicate(std::forward<T>(pred))}) {}

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  // True for the five steps that start a candidate search (Search, VectorSearch, SemanticSearch,
  // RawVectorSearch, TextSearch).
  bool is_search() const { return v.index() <= 4; }
  bool operator==(const QueryStep&) const = default;

  // Each tag becomes its one step, in order: a text search's query parsed with TextQuery::parse
  // (which accepts every text), a node filter its predicate (integer and timestamp comparisons the
  // same JsonPathCompare), an edge-property step an edge-property filter step, which only shapes
  // the hash. Never fails.
  using JsonForm = QueryStepForm;
  static QueryStep from_json(QueryStepForm&& form);
};

// The predicate a slot filter value describes, or none: a value that is not an object or array,
// that does not read as a step, that names a search or traverse step, or an edge-property step
// whose value is no scalar (text, integer within 64 signed bits, boolean) or whose operator is not
// exactly "gt", "gte", "lt" or "lte". Reports nothing: a dropped filter is not an error.
std::optional<Predicate> slot_filter_predicate(const json::Value& value);

// A node expansion of a grouped query. `edge_filter` is meant to hold an edge-property predicate.
struct ExpansionSlot {
  std::string slot;
  TraverseDirection direction;
  std::string label;
  uint64_t max_depth;
  std::optional<Predicate> filter;
  std::optional<Predicate> edge_filter;
  bool operator==(const ExpansionSlot&) const = default;

  // Read with its filters turned into predicates by slot_filter_predicate; written with both
  // filters null.
  using JsonForm = ExpansionSlotForm;
  static ExpansionSlot from_json(ExpansionSlotForm&& form);
  ExpansionSlotForm to_json() const;
};

// An expansion that returns traversed edges together with their endpoint nodes.
struct EdgeExpansionSlot {
  std::string slot;
  TraverseDirection direction;
  std::string label;
  uint64_t max_depth;
  std::optional<Predicate> edge_filter;
  std::optional<Predicate> endpoint_filter;
  bool operator==(const EdgeExpansionSlot&) const = default;

  // Read with its filters turned into predicates by slot_filter_predicate.
  using JsonForm = EdgeExpansionSlotForm;
  static EdgeExpansionSlot from_json(EdgeExpansionSlotForm&& form);
};

struct QueryAst {
  std::string root_kind;  // always bound, never written into SQL
  std::vector<QueryStep> steps;
  std::vector<ExpansionSlot> expansions;
  std::vector<EdgeExpansionSlot> edge_expansions;
  std::optional<uint64_t> final_limit;
  bool operator==(const QueryAst&) const = default;

  static constexpr auto json_record() {
    using T = QueryAst;
    return json::record("FfiQueryAst", json::required("root_kind", &T::root_kind),
                        json::defaulted("steps", &T::steps),
                        json::defaulted("expansions", &T::expansions),
                        json::defaulted("edge_expansions", &T::edge_expansions),
                        json::nullable("final_limit", &T::final_limit));
  }
};

// Limits the compilers enforce.
inline constexpr uint64_t kMaxBindParameters = 15;
inline constexpr uint64_t kMaxTraversalDepth = 50;
inline constexpr uint64_t kMaxExpansionSlots = 8;
inline constexpr uint64_t kMaxLimit = 9223372036854775807ull;  // the largest signed 64-bit value
// The most tokens one full-text index may look up for one search text: the tokens its tokenizer
// makes of every term and phrase of the MATCH text (a repeat left out there does not count), so
// words as that tokenizer splits them (unicode61 splits at every character that is not a letter,
// a number or one of its token characters, the icu tokenizer at ICU's word boundaries), and for a
// trigram index every three-character window. A search looks its text up in the chunk index and
// in the property index of each kind it reaches; the most any one of them looks up counts. It
// bounds the work of one search: FTS5 reads the rows of every token and checks the positions of
// every token of a phrase in each row holding it, and ranking and snippets cost each matching row
// a pass over every phrase; 256 words in 64 phrases of four took two seconds on a 10,000-node
// store, 128 stay below one. A search counts with each index's own tokenizer before it runs, what
// each index looks up of its text (an index that looks up part of a text and checks the rows it
// finds counts that part). A text is refused for the distinct tokens it holds (a word in several
// alternatives of an Or once): an index given more in all looks up part of it and checks its rows
// (engine/text/word_check.h). A search's MATCH text writes all the exclusions of an And after one
// NOT, so however many NOTs a text holds it stays far within FTS5's limit of 256 nested levels.
inline constexpr uint64_t kMaxSearchTokens = 128;

// The compiler's one error type. `text` carries the slot name or JSON path, `count` the count or
// depth; kinds without payload leave both empty.
struct CompileError {
  enum class Kind {
    TooManyTraversals,
    FlatCompileDoesNotSupportExpansions,
    DuplicateExpansionSlot,
    EmptyExpansionSlotName,
    TooManyExpansionSlots,
    TooManyBindParameters,
    TraversalTooDeep,
    InvalidJsonPath,
    MissingTextSearchStep,
    MissingVectorSearchStep,
    MissingSearchStep,
    MultipleSearchSteps,
    SemanticAndRawVectorSearchBothPresent,
    // A node expansion slot whose edge filter is not an edge-property predicate: such a slot has
    // no shape and no edge condition, so it is refused instead of being run without its filter.
    InvalidExpansionEdgeFilter,
    // A limit above the signed 64-bit range: limits are written into the statement as integer
    // literals, and SQLite reads a larger one as a float, which it refuses as a LIMIT. `text`
    // names the limit ("final_limit" or a step's "limit"), `count` holds it.
    LimitTooLarge,
    // A full-text search whose text would make one full-text index look up more than
    // kMaxSearchTokens tokens; `count` holds the most found, `text` (may be empty) names the
    // index and, for a search over every kind, how to avoid it. The message ends with what the
    // caller can do about the text itself.
    TooManySearchTerms,
    // A search over every kind whose text would cost its full-text indexes together more work
    // than one search may do; `text` says how much, `count` holds the number of indexes.
    SearchTooWide,
    // A search text of more terms and phrases than an index that checks each row it finds
    // against all of them may take; `text` says how many and what to do, `count` holds them.
    SearchTooCostlyToCheck,
  };

  Kind kind;
  std::string text;
  uint64_t count = 0;

  static CompileError of(Kind k) { return CompileError{k, {}, 0}; }
  static CompileError with_text(Kind k, std::string t) { return CompileError{k, std::move(t), 0}; }
  static CompileError with_count(Kind k, uint64_t n) { return CompileError{k, {}, n}; }

  // The display text, e.g. "traversal depth 51 exceeds maximum of 50".
  std::string message() const;
  // The diagnostic form: the kind name, then the payload in parentheses, e.g.
  // `TooManyBindParameters(16)` or `InvalidJsonPath("$a")`.
  std::string debug() const;
  bool operator==(const CompileError&) const = default;
};

std::string_view compile_error_kind_name(CompileError::Kind k);

// Quoted diagnostic form of a text: double quotes around it, backslash before `"` and `\`,
// \n \r \t \0 escapes, \u{hex} for other control characters, \x{hex} for bytes that are not
// valid UTF-8.
std::string quote_debug(std::string_view s);

// Diagnostic forms used in the texts of internal failures.
std::string debug_string(const ScalarValue& v);
std::string debug_string(const Predicate& p);

}  // namespace tarnel::query

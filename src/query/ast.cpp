/*
 * Turns query AST enums, predicates, scalar values and compile errors into text: SQL operator
 * spellings, lower-case shape names, enumerator names, user-facing error messages and debug
 * strings. Debug strings quote text through quote_debug. Predicates with several fields are built
 * by FieldWriter, which picks an overload of debug_value by each field's type. predicate_kind_name
 * depends on the order of the alternatives in Predicate::v.
 */
#include "query/ast.h"

#include "base/strings.h"

namespace tarnel::query {

// The SQL operator text for a comparison. A value outside the four enumerators gives an empty
// string, as do the next functions.
std::string_view comparison_op_sql(ComparisonOp op) {
  switch (op) {
    case ComparisonOp::Gt:
      return ">";
    case ComparisonOp::Gte:
      return ">=";
    case ComparisonOp::Lt:
      return "<";
    case ComparisonOp::Lte:
      return "<=";
  }
  return "";
}

std::string_view comparison_op_shape(ComparisonOp op) {
  switch (op) {
    case ComparisonOp::Gt:
      return "gt";
    case ComparisonOp::Gte:
      return "gte";
    case ComparisonOp::Lt:
      return "lt";
    case ComparisonOp::Lte:
      return "lte";
  }
  return "";
}

std::string_view comparison_op_name(ComparisonOp op) {
  switch (op) {
    case ComparisonOp::Gt:
      return "Gt";
    case ComparisonOp::Gte:
      return "Gte";
    case ComparisonOp::Lt:
      return "Lt";
    case ComparisonOp::Lte:
      return "Lte";
  }
  return "";
}

// Any value other than In is written as out.
std::string_view traverse_direction_shape(TraverseDirection d) {
  return d == TraverseDirection::In ? "in" : "out";
}

std::string_view predicate_kind_name(const Predicate& p) {
  // Indexed by the variant's index, so this must hold one name for each alternative of
  // Predicate::v, in the same order.
  static constexpr std::string_view kNames[] = {
      "LogicalIdEq",         "KindEq",          "JsonPathEq",
      "JsonPathCompare",     "SourceRefEq",     "ContentRefNotNull",
      "ContentRefEq",        "JsonPathFusedEq", "JsonPathFusedTimestampCmp",
      "JsonPathFusedBoolEq", "EdgePropertyEq",  "EdgePropertyCompare",
      "JsonPathFusedIn",     "JsonPathIn"};
  return kNames[p.v.index()];
}

std::string_view compile_error_kind_name(CompileError::Kind k) {
  using K = CompileError::Kind;
  switch (k) {
    case K::TooManyTraversals:
      return "TooManyTraversals";
    case K::FlatCompileDoesNotSupportExpansions:
      return "FlatCompileDoesNotSupportExpansions";
    case K::DuplicateExpansionSlot:
      return "DuplicateExpansionSlot";
    case K::EmptyExpansionSlotName:
      return "EmptyExpansionSlotName";
    case K::TooManyExpansionSlots:
      return "TooManyExpansionSlots";
    case K::TooManyBindParameters:
      return "TooManyBindParameters";
    case K::TraversalTooDeep:
      return "TraversalTooDeep";
    case K::InvalidJsonPath:
      return "InvalidJsonPath";
    case K::MissingTextSearchStep:
      return "MissingTextSearchStep";
    case K::MissingVectorSearchStep:
      return "MissingVectorSearchStep";
    case K::MissingSearchStep:
      return "MissingSearchStep";
    case K::MultipleSearchSteps:
      return "MultipleSearchSteps";
    case K::SemanticAndRawVectorSearchBothPresent:
      return "SemanticAndRawVectorSearchBothPresent";
    case K::InvalidExpansionEdgeFilter:
      return "InvalidExpansionEdgeFilter";
    case K::LimitTooLarge:
      return "LimitTooLarge";
    case K::TooManySearchTerms:
      return "TooManySearchTerms";
    case K::SearchTooWide:
      return "SearchTooWide";
    case K::SearchTooCostlyToCheck:
      return "SearchTooCostlyToCheck";
  }
  return "";
}

// The text and count fields mean different things for each kind. text holds a slot name, path,
// filter, limit name or extra detail, and count holds the offending number. For example,
// LimitTooLarge with text limit and count 5000 gives "limit 5000 exceeds maximum of " followed by
// kMaxLimit.
std::string CompileError::message() const {
  using K = CompileError::Kind;
  switch (kind) {
    case K::TooManyTraversals:
      return "multiple traversal steps are not supported in v1";
    case K::FlatCompileDoesNotSupportExpansions:
      return "flat query compilation does not support expansions; use compile_grouped";
    case K::DuplicateExpansionSlot:
      return "duplicate expansion slot name: " + text;
    case K::EmptyExpansionSlotName:
      return "expansion slot name must be non-empty";
    case K::TooManyExpansionSlots:
      return "too many expansion slots: max " + std::to_string(kMaxExpansionSlots) + ", got " +
             std::to_string(count);
    case K::TooManyBindParameters:
      return "too many bind parameters: max 15, got " + std::to_string(count);
    case K::TraversalTooDeep:
      return "traversal depth " + std::to_string(count) + " exceeds maximum of " +
             std::to_string(kMaxTraversalDepth);
    case K::InvalidJsonPath:
      // Only here and in TooManySearchTerms' debug form is the text quoted. Other messages append
      // it unchanged.
      return "invalid JSON path: must match $(.key)+ pattern, got " + quote_debug(text);
    case K::MissingTextSearchStep:
      return "compile_search requires exactly one TextSearch step in the AST";
    case K::MissingVectorSearchStep:
      return "compile_vector_search requires exactly one VectorSearch step in the AST";
    case K::MissingSearchStep:
      return "compile_retrieval_plan requires exactly one Search step in the AST";
    case K::MultipleSearchSteps:
      return "compile_retrieval_plan requires exactly one Search step in the AST, found multiple";
    case K::SemanticAndRawVectorSearchBothPresent:
      return "query AST contains both SemanticSearch and RawVectorSearch steps; these surfaces are "
             "mutually exclusive";
    case K::InvalidExpansionEdgeFilter:
      return "expansion slot edge filter must be an edge property predicate: " + text;
    case K::LimitTooLarge:
      return text + " " + std::to_string(count) + " exceeds maximum of " +
             std::to_string(kMaxLimit);
    case K::TooManySearchTerms:
      // The extra text is added with a leading space only when it is non-empty, so an empty text
      // leaves "got 40; search with..." with no stray space.
      return "too many search terms: max " + std::to_string(kMaxSearchTokens) + ", got " +
             std::to_string(count) + (text.empty() ? "" : " " + text) + "; search with at most " +
             std::to_string(kMaxSearchTokens) +
             " words at a time (each word of a phrase counts, quoted or not), or look a long "
             "text up on a kind with the substring-trigram tokenizer";
    case K::SearchTooWide:
      return "search text too large to search every kind: " + text;
    case K::SearchTooCostlyToCheck:
      return "search text too large to check: " + text;
  }
  return {};
}

// Gives the kind name followed by its data in parentheses, e.g. LimitTooLarge with text limit and
// count 5000 gives LimitTooLarge, then the quoted text and 5000 in parentheses.
std::string CompileError::debug() const {
  using K = CompileError::Kind;
  std::string out(compile_error_kind_name(kind));
  switch (kind) {
    case K::DuplicateExpansionSlot:
    case K::InvalidJsonPath:
    case K::InvalidExpansionEdgeFilter:
      return out + "(" + quote_debug(text) + ")";
    case K::LimitTooLarge:
      return out + "(" + quote_debug(text) + ", " + std::to_string(count) + ")";
    case K::TooManySearchTerms:
    case K::SearchTooWide:
    case K::SearchTooCostlyToCheck:
      // Search kinds put count first and add the quoted text only when there is some.
      if (!text.empty()) return out + "(" + std::to_string(count) + ", " + quote_debug(text) + ")";
      return out + "(" + std::to_string(count) + ")";
    case K::TooManyExpansionSlots:
    case K::TooManyBindParameters:
    case K::TraversalTooDeep:
      return out + "(" + std::to_string(count) + ")";
    // Kinds that carry no data print as the bare name.
    default:
      return out;
  }
}

std::string quote_debug(std::string_view s) {
  return base::quoted_for_message(s, base::QuoteUnit::kCodePoints);
}

// kind() chooses which alternative std::get reads, so the output is the kind name wrapping the
// value, e.g. Integer(3) or Bool(true).
std::string debug_string(const ScalarValue& v) {
  switch (v.kind()) {
    case ScalarValue::Kind::Text:
      return "Text(" + quote_debug(std::get<std::string>(v.value)) + ")";
    case ScalarValue::Kind::Integer:
      return "Integer(" + std::to_string(std::get<int64_t>(v.value)) + ")";
    case ScalarValue::Kind::Bool:
      return std::string("Bool(") + (std::get<bool>(v.value) ? "true" : "false") + ")";
  }
  return {};
}

namespace {

// The overloads are chosen by FieldWriter::field from each field's type. The vector template calls
// them for each element, so a list prints as [a, b].
std::string debug_value(const std::string& s) {
  return quote_debug(s);
}
std::string debug_value(int64_t i) {
  return std::to_string(i);
}
std::string debug_value(bool b) {
  return b ? "true" : "false";
}
std::string debug_value(ComparisonOp op) {
  return std::string(comparison_op_name(op));
}
std::string debug_value(const ScalarValue& v) {
  return debug_string(v);
}
template <typename T>
std::string debug_value(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_value(list[i]);
  }
  return out + "]";
}

// Writes `Name { a: x, b: y }` for predicates with named fields.
struct FieldWriter {
  std::string out;
  bool first = true;
  template <typename T>
  FieldWriter& field(std::string_view name, const T& v) {
    // The first field opens the braces after the name, and later ones are separated by a comma.
    out += first ? " { " : ", ";
    first = false;
    out.append(name);
    out += ": ";
    out += debug_value(v);
    return *this;
  }
  // Only closes the braces. A FieldWriter with no field would give the name followed by a bare
  // closing brace.
  std::string done() { return out + " }"; }
};

}  // namespace

std::string debug_string(const Predicate& p) {
  using P = Predicate;
  std::string name(predicate_kind_name(p));
  // Single-string predicates print as the name with the quoted string in parentheses, e.g. KindEq
  // with its kind quoted.
  auto unnamed = [&](const std::string& t) { return name + "(" + quote_debug(t) + ")"; };
  // Starts the writer's text as the predicate name, so the fields follow it directly.
  auto named = [&] { return FieldWriter{name}; };
  // The if constexpr chain picks the format for each alternative at compile time. Every
  // alternative not named falls to the last branch and is written with path and value fields, so
  // each of them must have those members for this to compile.
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, P::LogicalIdEq>)
          return unnamed(x.logical_id);
        else if constexpr (std::is_same_v<T, P::KindEq>)
          return unnamed(x.kind);
        else if constexpr (std::is_same_v<T, P::SourceRefEq>)
          return unnamed(x.source_ref);
        else if constexpr (std::is_same_v<T, P::ContentRefEq>)
          return unnamed(x.content_ref);
        else if constexpr (std::is_same_v<T, P::ContentRefNotNull>)
          return name;
        else if constexpr (std::is_same_v<T, P::JsonPathCompare> ||
                           std::is_same_v<T, P::EdgePropertyCompare> ||
                           std::is_same_v<T, P::JsonPathFusedTimestampCmp>)
          return named().field("path", x.path).field("op", x.op).field("value", x.value).done();
        else if constexpr (std::is_same_v<T, P::JsonPathFusedIn> ||
                           std::is_same_v<T, P::JsonPathIn>)
          return named().field("path", x.path).field("values", x.values).done();
        else
          return named().field("path", x.path).field("value", x.value).done();
      },
      p.v);
}

}  // namespace tarnel::query

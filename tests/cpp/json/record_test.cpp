// Records, unions and enumerations read through the record framework: each case is a text in and
// the exact outcome out (the value written back compactly, or the error as Python quotes it).
#include "json/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fixture_records.h"

namespace tarnel::json::testing {
namespace {

// A write failure is returned as text prefixed "write failed: ", so a writing fault shows up as
// its own distinct outcome rather than as a read error.
template <class T>
std::string outcome(std::string_view text) {
  auto r = read<T>(text);
  if (!r.ok()) return r.error().display();
  auto w = write(r.value());
  return w.ok() ? w.value() : "write failed: " + w.error().display();
}

struct RecordCase {
  std::string text;
  std::string expected;
};

// What {"label":""} writes back: each defaulted list is written as [] in the record's field order.
constexpr const char* kEmptyRequest =
    R"({"label":"","nodes":[],"chunks":[],"optional_backfills":[],"vec_inserts":[],"operational_writes":[]})";

TEST(RecordTest, RequiredNullableAndDefaultedFields) {
  // As these cases trace, a missing field is placed at the closing brace ("{}" is column 2), a
  // duplicate at the end of the repeated key plus any whitespace after it (column 20, or 21 with
  // one space), and a literal at its last byte ("null" ends at column 4). An array reads a record
  // by position, so [] must hold all 6 fields.
  const RecordCase cases[] = {
      {R"({"label":""})", kEmptyRequest},
      {"{}", "missing field `label` at line 1 column 2"},
      {"  {\n}  ", "missing field `label` at line 2 column 1"},
      {R"({"label":"a","label":"b"})", "duplicate field `label` at line 1 column 20"},
      {R"({"label":"a","label" :"b"})", "duplicate field `label` at line 1 column 21"},
      {R"({"label":"a","nodes":null})",
       "invalid type: null, expected a sequence at line 1 column 25"},
      {R"({"label":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"label":"a\"b"})",
       R"({"label":"a\"b","nodes":[],"chunks":[],"optional_backfills":[],"vec_inserts":[],"operational_writes":[]})"},
      // An array or object where a scalar belongs is refused at its opening bracket.
      {R"({"label":[]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"label":{"a":1}})", "invalid type: map, expected a string at line 1 column 9"},
      {"[]",
       "invalid length 0, expected struct FfiWriteRequest with 6 elements at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected struct FfiWriteRequest at line 1 column 1"},
      {"null", "invalid type: null, expected struct FfiWriteRequest at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"label":""} {})", "trailing characters at line 1 column 14"},
      // A node with only its required keys; none is written as null, the default as false.
      {R"({"label":"w","nodes":[{"properties":"{\"a\":1}","kind":"k","logical_id":"l","row_id":"r"}]})",
       R"({"label":"w","nodes":[{"row_id":"r","logical_id":"l","kind":"k","properties":"{\"a\":1}","source_ref":null,"upsert":false,"chunk_policy":null,"content_ref":null}],"chunks":[],"optional_backfills":[],"vec_inserts":[],"operational_writes":[]})"},
      {R"({"label":"w","nodes":[{"row_id":"r","logical_id":"l","kind":"k"}]})",
       "missing field `properties` at line 1 column 64"},
      {R"({"label":"w","nodes":[{"row_id":"r","logical_id":"l","kind":"k","properties":{}}]})",
       "invalid type: map, expected a string at line 1 column 77"},
      {R"({"label":"w","nodes":[{"row_id":"r","logical_id":"l","kind":"k","properties":"","upsert":null}]})",
       "invalid type: null, expected a boolean at line 1 column 93"},
      {R"({"label":"w","nodes":[7]})",
       "invalid type: integer `7`, expected struct FfiNodeInsert at line 1 column 23"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome<WriteRequest>(c.text), c.expected) << "input: " << c.text;
}

TEST(RecordTest, UndeclaredKeysAreSkippedButStillChecked) {
  const RecordCase cases[] = {
      {R"({"x":{"y":[1,{"z":null}],"w":"\uDC00"},"label":"a","nodes":[{"row_id":"r","zz":1e999,"logical_id":"l","kind":"k","properties":"p"}]})",
       R"({"label":"a","nodes":[{"row_id":"r","logical_id":"l","kind":"k","properties":"p","source_ref":null,"upsert":false,"chunk_policy":null,"content_ref":null}],"chunks":[],"optional_backfills":[],"vec_inserts":[],"operational_writes":[]})"},
      {R"({"label":"a","extra":[1,}})", "expected value at line 1 column 25"},
      {R"({"label":"a","extra":"\q"})", "invalid escape at line 1 column 24"},
      {R"({"label":"a","extra":01})", "invalid number at line 1 column 23"},
      // The first error in the text wins: a type error before a syntax error.
      {R"({"label":5,"nodes":[1,})",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"nodes":[1,],"label":5})",
       "invalid type: integer `1`, expected struct FfiNodeInsert at line 1 column 11"},
      {R"({"extra":[1,],"label":5})", "trailing comma at line 1 column 13"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome<WriteRequest>(c.text), c.expected) << "input: " << c.text;
}

TEST(RecordTest, OneRecordRefusesUndeclaredKeys) {
  // The unknown key ends at column 20 and is reported there, before the absence of the other three
  // required fields is noticed.
  EXPECT_EQ(outcome<RegenerationConfig>(R"({"kind":"k","profil":"p"})"),
            "unknown field `profil`, expected one of `kind`, `profile`, `chunking_policy`, "
            "`preprocessing_policy` at line 1 column 20");
  // With exactly the four declared keys the record writes back unchanged.
  EXPECT_EQ(outcome<RegenerationConfig>(
                R"({"kind":"k","profile":"p","chunking_policy":"c","preprocessing_policy":"q"})"),
            R"({"kind":"k","profile":"p","chunking_policy":"c","preprocessing_policy":"q"})");
}

TEST(RecordTest, NumbersAreRangeChecked) {
  // Integers outside the field's range, even past 64 bits, are "invalid value" errors quoting
  // their digits, while any float, including -0 and 1e2, is an "invalid type" error; 1e400 fails
  // earlier, in the reader, as out of range. The last two cases show absent fields taking their
  // defaults.
  const RecordCase cases[] = {
      {R"({"u64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"u64":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 10"},
      {R"({"u64":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 10"},
      // An integer past 64 bits is out of range, not a float.
      {R"({"u64":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 27"},
      {R"({"i64":1180591620717411303424})",
       "invalid value: integer `1180591620717411303424`, expected i64 at line 1 column 29"},
      {R"({"u64":18446744073709551616.0})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 29"},
      {R"({"u64":1e400})", "number out of range at line 1 column 12"},
      {R"({"u32":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"i64":-9223372036854775809})",
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 27"},
      {R"({"i64":-0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 9"},
      {R"({"i64":1e2})", "invalid type: floating point `100.0`, expected i64 at line 1 column 10"},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {R"({"flag":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 14"},
      {R"({"separator":null})", "invalid type: null, expected a string at line 1 column 17"},
      {R"({"f64":true})", "invalid type: boolean `true`, expected f64 at line 1 column 11"},
      {R"({"u32":4294967295,"u64":18446744073709551615,"i64":-9223372036854775808,"f64":3,"flag":true})",
       R"({"u32":4294967295,"u64":18446744073709551615,"i64":-9223372036854775808,"f64":3.0,"flag":true,"max_tokens":512,"separator":" "})"},
      {R"({"f64":-2.5e-3,"max_tokens":0,"separator":""})",
       R"({"u32":0,"u64":0,"i64":0,"f64":-0.0025,"flag":false,"max_tokens":0,"separator":""})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome<Numbers>(c.text), c.expected) << "input: " << c.text;
}

// Reading narrows each double to float, so the checks below compare with float literals.
TEST(RecordTest, FloatVectorsNarrowTo32Bits) {
  auto r = read<Vec>(R"({"chunk_id":"c","embedding":[1,0.5,1e39,-1e39,0.1]})");
  ASSERT_TRUE(r.ok()) << r.error().display();
  const auto& e = r.value().embedding;
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0], 1.0f);
  EXPECT_EQ(e[1], 0.5f);
  EXPECT_TRUE(std::isinf(e[2]) && e[2] > 0);
  EXPECT_TRUE(std::isinf(e[3]) && e[3] < 0);
  // 0.1 equals 0.1f because the read double is rounded to the nearest float.
  EXPECT_EQ(e[4], 0.1f);
  // A null element fails naming f32, at the byte that ends null.
  EXPECT_EQ(outcome<Vec>(R"({"chunk_id":"c","embedding":[1,null]})"),
            "invalid type: null, expected f32 at line 1 column 35");
  // 1e309 exceeds even double, so the reader fails before any narrowing.
  EXPECT_EQ(outcome<Vec>(R"({"chunk_id":"c","embedding":[1e309]})"),
            "number out of range at line 1 column 34");
  // An empty embedding reads and writes back as an empty list.
  EXPECT_EQ(outcome<Vec>(R"({"chunk_id":"c","embedding":[]})"),
            R"({"chunk_id":"c","embedding":[]})");
}

TEST(RecordTest, Enumerations) {
  // Read straight from text, a target that is neither a string nor a map, a map with a second key,
  // or an empty map fails with "expected value"; a one-key map needs null as its value ("expected
  // unit"). Unknown names list every accepted name.
  const RecordCase cases[] = {
      {R"({"target":"vec","payload":"p"})", R"({"target":"vec","payload":"p"})"},
      {R"({"target":{"all":null},"payload":"p"})", R"({"target":"all","payload":"p"})"},
      {R"({"target":"vecx","payload":"p"})",
       "unknown variant `vecx`, expected one of `fts`, `vec`, `all` at line 1 column 16"},
      {R"({"target":null,"payload":"p"})", "expected value at line 1 column 11"},
      {R"({"target":1})", "expected value at line 1 column 11"},
      {R"({"target":{"vec":1}})", "invalid type: integer `1`, expected unit at line 1 column 18"},
      {R"({"target":{"vec":null,"x":1}})", "expected value at line 1 column 21"},
      {R"({"target":{}})", "expected value at line 1 column 12"},
      {R"({"target":{"vex":null}})",
       "unknown variant `vex`, expected one of `fts`, `vec`, `all` at line 1 column 16"},
      {R"({"payload":"p"})", "missing field `target` at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Task>(c.text), c.expected) << "input: " << c.text;
  // A nullable enumeration takes null as none; two names read "`a` or `b`".
  EXPECT_EQ(
      outcome<WriteRequest>(
          R"({"label":"","nodes":[{"row_id":"r","logical_id":"l","kind":"k","properties":"","chunk_policy":"Replace"}]})"),
      "unknown variant `Replace`, expected `preserve` or `replace` at line 1 column 103");
}

TEST(RecordTest, TaggedUnionsReadTheirCollectedObject) {
  // Keys belonging to no variant, like payload_json in a delete, are dropped, and writing puts the
  // tag first then every field of the variant, nulls included. The object is collected before it
  // is read, so missing and duplicate fields are reported at its closing brace: missing
  // payload_json at column 48, the object's last byte; a null field there reads as "unit value".
  // Array lengths count fields after the tag: a delete with 2 is short of 3, a put with 5 exceeds
  // 4, and [] lacks even the tag.
  const RecordCase cases[] = {
      {R"({"collection":"c","record_key":"k","payload_json":"{}","type":"put"})",
       R"({"type":"put","collection":"c","record_key":"k","payload_json":"{}","source_ref":null})"},
      {R"({"type":"delete","collection":"c","record_key":"k","payload_json":"dropped","source_ref":"s"})",
       R"({"type":"delete","collection":"c","record_key":"k","source_ref":"s"})"},
      {R"({"collection":"c"})", "missing field `type` at line 1 column 18"},
      {R"({"type":"put","type":"put"})", "duplicate field `type` at line 1 column 27"},
      {R"({"type":"Put"})",
       "unknown variant `Put`, expected one of `append`, `put`, `delete` at line 1 column 14"},
      {R"({"type":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
      {R"({"type":"put","collection":"c","record_key":"k"})",
       "missing field `payload_json` at line 1 column 48"},
      {R"({"type":"put","record_key":"k"})", "missing field `collection` at line 1 column 31"},
      {R"({"type":"put","collection":null,"record_key":"k","payload_json":""})",
       "invalid type: unit value, expected a string at line 1 column 67"},
      {R"({"type":"put","collection":"c","collection":"d"})",
       "duplicate field `collection` at line 1 column 48"},
      {R"("put")",
       "invalid type: string \"put\", expected internally tagged enum FfiOperationalWrite at line "
       "1 column 5"},
      {"null",
       "invalid type: null, expected internally tagged enum FfiOperationalWrite at line 1 column "
       "4"},
      {"true",
       "invalid type: boolean `true`, expected internally tagged enum FfiOperationalWrite at line "
       "1 column 4"},
      // The object is read whole before its tag: a syntax error inside it comes first.
      {R"({"type":"nope","x":[1,]})", "trailing comma at line 1 column 23"},
      // The array form: the tag, then every field in order.
      {R"(["delete","c","k",null])",
       R"({"type":"delete","collection":"c","record_key":"k","source_ref":null})"},
      {R"(["delete","c","k"])",
       "invalid length 2, expected struct variant FfiOperationalWrite::Delete with 3 elements at "
       "line 1 column 18"},
      {R"(["put","c","k","{}",null,1])",
       "invalid length 5, expected 4 elements in sequence at line 1 column 27"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"(["upsert"])",
       "unknown variant `upsert`, expected one of `append`, `put`, `delete` at line 1 column 9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome<OperationalWrite>(c.text), c.expected) << "input: " << c.text;
}

TEST(RecordTest, UnionVariantsWithEnumerationsNumbersAndAnyValues) {
  // The prefix {"root_kind":"k","steps":[ is 26 bytes, so a step starts at column 27 and a bare
  // 16-byte string step ends at column 42.
  auto ast = [](std::string step) { return R"({"root_kind":"k","steps":[)" + step + "]}"; };
  // Errors inside a step's collected object land at its closing brace, e.g. text_search without
  // limit at column 60 (26 plus the step's 34 bytes). There a direction of 5 reads "expected
  // string or map", not the "expected value" a Task gives when read straight from text, and a
  // two-key map is an invalid value. ["traverse","in","x"] has 2 fields where Traverse needs 3.
  const RecordCase cases[] = {
      {ast(R"({"max_depth":2,"label":"x","direction":"out","type":"traverse"})"),
       R"({"root_kind":"k","steps":[{"type":"traverse","direction":"out","label":"x","max_depth":2}],"expansions":[],"final_limit":null})"},
      {ast(R"({"type":"filter_content_ref_not_null","other":[1]})"),
       R"({"root_kind":"k","steps":[{"type":"filter_content_ref_not_null"}],"expansions":[],"final_limit":null})"},
      {ast(R"({"type":"traverse","direction":"IN","label":"x","max_depth":2})"),
       "unknown variant `IN`, expected `in` or `out` at line 1 column 88"},
      {ast(R"({"type":"traverse","direction":5,"label":"x","max_depth":2})"),
       "invalid type: integer `5`, expected string or map at line 1 column 85"},
      {ast(R"({"type":"traverse","direction":{"in":null,"out":null},"label":"x","max_depth":2})"),
       "invalid value: map, expected map with a single key at line 1 column 106"},
      {ast(R"({"type":"text_search","query":"q"})"), "missing field `limit` at line 1 column 60"},
      {ast(R"({"type":"text_search","query":"q","limit":-1})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 71"},
      {ast(R"({"type":"text_search","query":"q","limit":2.5})"),
       "invalid type: floating point `2.5`, expected u64 at line 1 column 72"},
      {ast(R"({"type":"filter_json_integer_gt","path":"$.a","value":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 100"},
      {ast(R"({"type":"edge_property_eq","path":"$.a","value":null})"),
       R"({"root_kind":"k","steps":[{"type":"edge_property_eq","path":"$.a","value":null}],"expansions":[],"final_limit":null})"},
      {ast(R"({"type":"edge_property_eq","path":"$.a","value":{"b":1,"a":[-1,2.5]}})"),
       R"({"root_kind":"k","steps":[{"type":"edge_property_eq","path":"$.a","value":{"a":[-1,2.5],"b":1}}],"expansions":[],"final_limit":null})"},
      {ast(R"("filter_kind_eq")"),
       "invalid type: string \"filter_kind_eq\", expected internally tagged enum FfiQueryStep at "
       "line 1 column 42"},
      {ast(R"({"type":"bogus"})"),
       "unknown variant `bogus`, expected one of `text_search`, `traverse`, "
       "`filter_content_ref_not_null`, "
       "`filter_json_integer_gt`, `edge_property_eq` at line 1 column 42"},
      {ast(R"(["traverse","in","x"])"),
       "invalid length 2, expected struct variant FfiQueryStep::Traverse with 3 elements at line 1 "
       "column 47"},
      {ast(R"(["filter_content_ref_not_null"])"),
       R"({"root_kind":"k","steps":[{"type":"filter_content_ref_not_null"}],"expansions":[],"final_limit":null})"},
      {R"({"root_kind":"k","steps":null})",
       "invalid type: null, expected a sequence at line 1 column 29"},
      {R"({"root_kind":"k","final_limit":null})",
       R"({"root_kind":"k","steps":[],"expansions":[],"final_limit":null})"},
      {R"(["k",[],[],null])", R"({"root_kind":"k","steps":[],"expansions":[],"final_limit":null})"},
      {R"(["k"])",
       "invalid length 3, expected struct FfiQueryAst with 4 elements at line 1 column 5"},
      {R"(["k",[],[],null,1])", "trailing characters at line 1 column 17"},
      {R"(["k",[],[],null,])", "trailing comma at line 1 column 17"},
      // A slot filter is kept as any JSON value: sorted keys, last repeat wins.
      {R"({"root_kind":"k","expansions":[{"slot":"s","direction":"out","max_depth":1,"filter":{"type":"filter_kind_eq","b":1,"a":2,"a":3}}]})",
       R"({"root_kind":"k","steps":[],"expansions":[{"slot":"s","direction":"out","max_depth":1,"filter":{"a":3,"b":1,"type":"filter_kind_eq"}}],"final_limit":null})"},
      {R"({"root_kind":"k","expansions":[{"slot":"s","direction":"out","max_depth":1,"filter":null}]})",
       R"({"root_kind":"k","steps":[],"expansions":[{"slot":"s","direction":"out","max_depth":1,"filter":null}],"final_limit":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Ast>(c.text), c.expected) << "input: " << c.text;
}

// An untagged union tries its kinds in the variant's order, string then int64_t; a value matching
// neither, like 1.5, null, true, an object or an integer past i64, fails with one message naming
// TextOrInteger.
struct TextOrInteger {
  std::variant<std::string, int64_t> value;
  static constexpr auto json_untagged() { return untagged("TextOrInteger", &TextOrInteger::value); }
};

// Its value is the untagged union, so the Clause cases show where such an error lands inside a
// tagged union.
struct ExactClause {
  std::string field;
  TextOrInteger value;
  static constexpr auto json_record() {
    return record("struct variant Clause::Exact", required("field", &ExactClause::field),
                  required("value", &ExactClause::value));
  }
};

struct Clause {
  std::variant<ExactClause> value;
  static constexpr auto json_union() {
    // A one-variant union keyed by "mode", where "exact" selects ExactClause.
    return tagged_union("Clause", "mode", &Clause::value, {"exact"});
  }
};

// An untagged union read straight from the text fails just past the value; inside a tagged
// union's collected object, just past that object, like every other error found there.
TEST(RecordTest, UntaggedUnionsTryTheirKindsInOrderAndFailWithTheirPlace) {
  const RecordCase listed[] = {
      {R"(["a", 5, -1, "5"])", R"(["a",5,-1,"5"])"},
      {R"(["a", 1.5])",
       "data did not match any variant of untagged enum TextOrInteger at line 1 column 9"},
      {"[\n  9223372036854775808]",
       "data did not match any variant of untagged enum TextOrInteger at line 2 column 21"},
      {R"([null, 1])",
       "data did not match any variant of untagged enum TextOrInteger at line 1 column 5"},
      {R"([{"a": [1]}])",
       "data did not match any variant of untagged enum TextOrInteger at line 1 column 11"},
      {R"([true)",
       "data did not match any variant of untagged enum TextOrInteger at line 1 column 5"},
      {R"([{"a": 1)", "EOF while parsing an object at line 1 column 8"},
  };
  for (const auto& c : listed)
    EXPECT_EQ(outcome<std::vector<TextOrInteger>>(c.text), c.expected) << "input: " << c.text;

  const RecordCase clauses[] = {
      {R"({"mode":"exact","field":"f","value":-7})", R"({"mode":"exact","field":"f","value":-7})"},
      {R"({"mode":"exact","field":"f","value":false} )",
       "data did not match any variant of untagged enum TextOrInteger at line 1 column 42"},
      {"{\"mode\":\"exact\",\n \"value\":[],\n \"field\":\"f\"\n}",
       "data did not match any variant of untagged enum TextOrInteger at line 4 column 1"},
  };
  for (const auto& c : clauses)
    EXPECT_EQ(outcome<Clause>(c.text), c.expected) << "input: " << c.text;
}

TEST(RecordTest, FromValueReadsAStepOutOfAnAnyValue) {
  // from_value reads a Step from an already parsed Value instead of text; the keys may be in any
  // order.
  auto filter = read<Value>(R"({"value":-3,"path":"$.w","type":"edge_property_eq"})");
  ASSERT_TRUE(filter.ok());
  auto step = from_value<Step>(filter.value());
  ASSERT_TRUE(step.ok()) << step.error().display();
  const auto& eq = std::get<EdgePropertyEq>(step.value().value);
  EXPECT_EQ(eq.path, "$.w");
  // The integer -3 reads as a signed Value, equal to Value::i64(-3).
  EXPECT_EQ(eq.value, Value::i64(-3));

  auto missing = from_value<Step>(read<Value>(R"({"type":"text_search"})").value());
  ASSERT_FALSE(missing.ok());
  // With no text there is no place, so the display has no line and column; of the two missing
  // fields, query, declared first, is the one named.
  EXPECT_EQ(missing.error().display(), "missing field `query`");
  // A non-object and an object without "type" both fail.
  EXPECT_FALSE(from_value<Step>(Value::u64(1)).ok());
  EXPECT_FALSE(from_value<Step>(Value::object()).ok());
}

TEST(RecordTest, BareListOfTexts) {
  // The space after the comma is not written back.
  EXPECT_EQ(outcome<std::vector<std::string>>(R"(["$.a", "$.b"])"), R"(["$.a","$.b"])");
  // Each item is checked as a string; the integer 1 ends at column 9.
  EXPECT_EQ(outcome<std::vector<std::string>>(R"(["$.a", 1])"),
            "invalid type: integer `1`, expected a string at line 1 column 9");
  EXPECT_EQ(outcome<std::vector<std::string>>(R"({})"),
            "invalid type: map, expected a sequence at line 1 column 0");
}

}  // namespace
}  // namespace tarnel::json::testing

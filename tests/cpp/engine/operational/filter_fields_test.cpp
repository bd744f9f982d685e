/*
 * Tests filter field declarations: parsing them from JSON text, and extracting from a payload the
 * top-level values whose kind matches each declaration. The parser keeps declarations in their
 * given order, keeps names untrimmed, keeps repeated modes and ignores unknown keys. Extraction
 * answers in declaration order, with string values in the text slot and integer or timestamp
 * values in the integer slot.
 */
#include "engine/operational/filter_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnel::engine {
namespace {

using Type = OperationalFilterFieldType;
using Mode = OperationalFilterMode;

std::string fields_error(const std::string& text) {
  auto r = parse_operational_filter_fields(text);
  return r.ok() ? "ok" : r.error();
}

TEST(FilterFieldsTest, ParsesDeclarationsInOrder) {
  auto r = parse_operational_filter_fields(
      R"([{"name":" status ","type":"string","modes":["exact","prefix","exact"],"extra":[1]},)"
      R"({"name":"status","type":"timestamp","modes":["range"]}])");
  ASSERT_TRUE(r.ok()) << r.error();
  // " status " and "status" count as different names, so they are not duplicates, though a name of
  // only a space and a no-break space is refused as empty.
  EXPECT_EQ(r.value(), (std::vector<OperationalFilterField>{
                           {" status ", Type::String, {Mode::Exact, Mode::Prefix, Mode::Exact}},
                           {"status", Type::Timestamp, {Mode::Range}}}));
  // The default declarations parse to an empty list.
  EXPECT_TRUE(parse_operational_filter_fields(default_filter_fields_json())->empty());
}

TEST(FilterFieldsTest, RefusesBadDeclarationsWithTheFirstFailure) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid filter_fields_json: EOF while parsing a value at line 1 column 0"},
      {"{}",
       "invalid filter_fields_json: invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"name":"a","type":"text","modes":["exact"]}])",
       "invalid filter_fields_json: unknown variant `text`, expected one of `string`, `integer`, "
       "`timestamp` at line 1 column 26"},
      {R"([{"name":"a","modes":["exact"]}])",
       "invalid filter_fields_json: missing field `type` at line 1 column 31"},
      {R"([{"name":"a","type":"string","modes":["exact"]},{"name":" \u00a0","type":"string",)"
       R"("modes":[]}])",
       "filter_fields_json field names must not be empty"},
      {R"([{"name":"a","type":"string","modes":["exact"]},{"name":"a","type":"integer",)"
       R"("modes":["range"]}])",
       "filter_fields_json contains duplicate field 'a'"},
      {R"([{"name":"n","type":"integer","modes":[]}])",
       "filter_fields_json field 'n' must declare at least one mode"},
      {R"([{"name":"n","type":"integer","modes":["range","prefix"]}])",
       "filter field 'n' only supports prefix for string types"},
      {R"([{"name":"s","type":"string","modes":["range","range"]}])", "ok"},
  };
  // Range is accepted on a string field, even twice, while prefix on an integer field is refused.
  for (const Case& c : cases) EXPECT_EQ(fields_error(c.text), c.error) << c.text;
}

TEST(FilterFieldsTest, ExtractsTopLevelValuesOfTheDeclaredKind) {
  const std::vector<OperationalFilterField> fields = {
      {"s", Type::String, {Mode::Exact}},
      {"i", Type::Integer, {Mode::Range}},
      {"t", Type::Timestamp, {Mode::Range}},
      {"a.b", Type::String, {Mode::Exact}},
  };
  using V = ExtractedOperationalFilterValue;
  struct Case {
    const char* payload;
    std::vector<V> want;
  };
  const std::vector<Case> cases = {
      {R"({"t":1700000000,"i":-3,"s":"x"})",
       {{"s", "x", std::nullopt}, {"i", std::nullopt, -3}, {"t", std::nullopt, 1700000000}}},
      {R"({"s":"","i":-9223372036854775808})",
       {{"s", "", std::nullopt}, {"i", std::nullopt, INT64_MIN}}},
      {R"({"s":7,"i":5.0,"t":"5"})", {}},
      {R"({"i":1e3,"t":9223372036854775808})", {}},
      {R"({"i":null,"t":true,"s":["x"]})", {}},
      {R"({"a":{"b":"nested"},"a.b":"dotted"})", {{"a.b", "dotted", std::nullopt}}},
      {R"(["s","x"])", {}},
      {R"("s")", {}},
      {"", {}},
      {"not json", {}},
  };
  // Payload keys are matched literally, so "a.b" finds the dotted key and not a nested path.
  // Values of another kind are skipped, as are integers written 5.0 or 1e3 and 2^63. A payload
  // that is not an object, or not JSON at all, yields an empty list rather than an error.
  for (const Case& c : cases)
    EXPECT_EQ(extract_operational_filter_values(fields, c.payload), c.want) << c.payload;
}

}  // namespace
}  // namespace tarnel::engine

/*
 * Tests the operational validation contract: parsing JSON text into a contract, no contract or an
 * error, and checking a payload against a parsed contract for its first violation. The helpers
 * fold each result into one string ("ok", "none" or the error text), so every case is a plain
 * equality over a table of text and expected answer. The cases cover malformed contracts with the
 * parser's position, limits that suit only some types, enums, required and nullable fields, closed
 * objects, and integer bounds beyond double precision.
 */
#include "engine/operational/contract.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnel::engine {
namespace {

std::string parse_error(const std::string& text) {
  auto r = parse_operational_validation_contract(text);
  // An empty text parses to no contract and gives "none", while a single space is parsed and fails
  // at EOF.
  return r.ok() ? (r.value() ? "ok" : "none") : r.error();
}

// A contract of one field `f` with the given declaration members (after name).
std::string one_field(const std::string& mode, const std::string& members,
                      const std::string& extra = "") {
  // For example, one_field("enforce", "\"type\":\"string\"") gives
  // {"format_version":1,"mode":"enforce","fields":[{"name":"f","type":"string"}]}; `extra` goes
  // right after mode, so it must begin with a comma.
  return R"({"format_version":1,"mode":")" + mode + R"(")" + extra + R"(,"fields":[{"name":"f",)" +
         members + "}]}";
}

// The payload check of `payload` against a contract text that must parse.
std::string check(const std::string& contract_text, const std::string& payload) {
  auto parsed = parse_operational_validation_contract(contract_text);
  // A contract that fails to parse, or parses to none, becomes a "contract: " answer, so a bad
  // fixture shows up as a mismatch rather than a dereference of an empty result.
  if (!parsed.ok() || !parsed.value())
    return "contract: " + (parsed.ok() ? "none" : parsed.error());
  auto r = validate_operational_payload_against_contract(**parsed, payload);
  return r.ok() ? "ok" : r.error();
}

TEST(ContractTest, ParsingRefusesBadContractsWithTheFirstFailure) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A name made only of whitespace, such as a tab, is refused as empty. A format_version of 1.0 is
  // refused as a float, yet an integer bound of 1e3 is accepted, and an integer enum value of 2.0
  // is not.
  const Case cases[] = {
      {"", "none"},
      {" ", "invalid validation_json: EOF while parsing a value at line 1 column 1"},
      {R"({"format_version":1})",
       "invalid validation_json: missing field `mode` at line 1 column 20"},
      {R"({"format_version":1.0,"mode":"enforce"})",
       "invalid validation_json: invalid type: floating point `1.0`, expected i64 at line 1 column "
       "21"},
      {R"({"format_version":2,"mode":"enforce"})", "validation_json format_version must be 1"},
      {one_field("enforce", R"("type":"string","max_length":-1)"),
       "invalid validation_json: invalid value: integer `-1`, expected u64 at line 1 column 90"},
      {one_field("enforce", R"("type":"string","required":null)"),
       "invalid validation_json: invalid type: null, expected a boolean at line 1 column 90"},
      {R"({"format_version":1,"mode":"enforce","fields":[{"name":"a","type":"string"},)"
       R"({"name":"\t","type":"string"}]})",
       "validation_json field names must not be empty"},
      {R"({"format_version":1,"mode":"enforce","fields":[{"name":"a","type":"string"},)"
       R"({"name":"a","type":"integer"}]})",
       "validation_json contains duplicate field 'a'"},
      {one_field("enforce", R"("type":"string","minimum":5,"maximum":1)"),
       "validation field 'f' minimum must be less than or equal to maximum"},
      {one_field("enforce", R"("type":"boolean","maximum":1)"),
       "validation field 'f' only supports minimum/maximum for integer, float, and timestamp "
       "types"},
      {one_field("enforce", R"("type":"integer","max_length":1)"),
       "validation field 'f' only supports max_length for string types"},
      {one_field("enforce", R"("type":"string","max_items":1)"),
       "validation field 'f' only supports max_items for array types"},
      {one_field("enforce", R"("type":"integer","minimum":1.5)"),
       "validation field 'f' minimum must be an integer for integer"},
      {one_field("enforce", R"("type":"timestamp","minimum":1,"maximum":2.5)"),
       "validation field 'f' maximum must be an integer for timestamp"},
      {one_field("enforce", R"("type":"float","minimum":1.5)"), "ok"},
      {one_field("enforce", R"("type":"integer","minimum":1e3)"), "ok"},
      {one_field("enforce", R"("type":"integer","enum":[1,2.0])"),
       "validation field 'f' has an enum value incompatible with type integer"},
      {one_field("enforce", R"("type":"array[string]","enum":[["a"],["b",1]])"),
       "validation field 'f' has an enum value incompatible with type array[string]"},
      {one_field("enforce", R"("type":"object","enum":[{"a":1},[]])"),
       "validation field 'f' has an enum value incompatible with type object"},
      {one_field("report_only", R"("type":"array[float]","enum":[[1,2.5]],"max_items":3)"), "ok"},
  };
  // With minimum 5 above maximum 1 on a string field, the order error is the one reported, not the
  // type-support error; the streamed text names the contract that failed.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(ContractTest, PayloadCheckReportsTheFirstViolation) {
  // With additional_properties false, a field other than req and opt is refused. Unknown names are
  // reported alphabetically (alpha before zeta, though zeta comes first) and ahead of a missing
  // required field.
  const std::string closed =
      R"({"format_version":1,"mode":"enforce","additional_properties":false,)"
      R"("fields":[{"name":"req","type":"string","required":true},)"
      R"({"name":"opt","type":"integer","nullable":true}]})";
  struct Case {
    std::string contract;
    std::string payload;
    std::string want;
  };
  const std::string s = one_field("enforce", R"("type":"string","max_length":1)");
  const std::string i = one_field("enforce", R"("type":"integer","minimum":-2,"maximum":5)");
  const std::string fl = one_field("enforce", R"("type":"float","minimum":0.5,"enum":[1,2.5])");
  const std::string ts = one_field("enforce", R"("type":"timestamp")");
  const std::string arr = one_field("enforce", R"("type":"array[integer]","max_items":2)");
  const std::string obj = one_field("enforce", R"("type":"object","enum":[{"a":1,"b":[2]}])");
  const std::string rn =
      one_field("enforce", R"("type":"boolean","required":true,"nullable":true)");
  // The UTF-8 é, two bytes, exceeds max_length 1. Neither 3.0 nor 2^63 counts as an integer. A
  // float field accepts 1, but the enum [1,2.5] does not match 1.0. Object enums ignore key order.
  // A nullable required field accepts null but not absence, while an optional non-nullable one
  // accepts absence but not null.
  const Case cases[] = {
      {s, "{", "payload_json is not valid JSON: EOF while parsing an object at line 1 column 1"},
      {s, "[]", "payload must be a JSON object"},
      {closed, R"({"zeta":1,"alpha":2,"req":"x"})", "field 'alpha' is not allowed"},
      {closed, R"({"zeta":1})", "field 'zeta' is not allowed"},
      {closed, R"({"opt":1})", "field 'req' is required"},
      {closed, R"({"req":"x","opt":null})", "ok"},
      {one_field("enforce", R"("type":"string")", R"(,"additional_properties":false)"), "{}", "ok"},
      {s, R"({"f":null})", "field 'f' must not be null"},
      {s, R"({})", "ok"},
      {s, R"({"f":1})", "field 'f' must be a string"},
      {s, "{\"f\":\"\xc3\xa9\"}", "field 'f' must have length <= 1"},
      {i, R"({"f":3.0})", "field 'f' must be an integer"},
      {i, R"({"f":9223372036854775808})", "field 'f' must be an integer"},
      {i, R"({"f":-3})", "field 'f' must be >= -2"},
      {i, R"({"f":6})", "field 'f' must be <= 5"},
      {fl, R"({"f":0.25})", "field 'f' must be >= 0.5"},
      {fl, R"({"f":"1"})", "field 'f' must be a float"},
      {fl, R"({"f":1})", "ok"},
      {fl, R"({"f":1.0})", "field 'f' must be one of [1,2.5]"},
      {ts, R"({"f":"2024"})", "field 'f' must be a timestamp integer"},
      {arr, R"({"f":[1,2,3.5]})", "field 'f' must have at most 2 items"},
      {arr, R"({"f":[1,1.5]})", "field 'f' must contain only integer values"},
      {arr, R"({"f":{}})", "field 'f' must be an array"},
      {obj, R"({"f":{"b":[2],"a":1}})", "ok"},
      {obj, R"({"f":{"a":1}})", "field 'f' must be one of [{\"a\":1,\"b\":[2]}]"},
      {obj, R"({"f":7})", "field 'f' must be an object"},
      {rn, R"({"f":null})", "ok"},
      {rn, R"({})", "field 'f' is required"},
      {one_field("enforce", R"("type":"boolean")"), R"({"f":0})", "field 'f' must be a boolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.contract, c.payload), c.want) << c.payload;
}

TEST(ContractTest, IntegerBoundsCompareExactly) {
  // 2^53 and 2^53 + 1 are the same double; as integers they differ.
  const std::string max53 = one_field("enforce", R"("type":"integer","maximum":9007199254740992)");
  // A bound compared as a double would let 9007199254740993 pass.
  EXPECT_EQ(check(max53, R"({"f":9007199254740992})"), "ok");
  EXPECT_EQ(check(max53, R"({"f":9007199254740993})"), "field 'f' must be <= 9007199254740992");
  const std::string min = one_field("enforce", R"("type":"integer","minimum":9223372036854775807)");
  EXPECT_EQ(check(min, R"({"f":9223372036854775806})"), "field 'f' must be >= 9223372036854775807");
  // A bound written 1e3 is read as the integer 1000, and the message prints it that way.
  const std::string fmax = one_field("enforce", R"("type":"integer","maximum":1e3)");
  EXPECT_EQ(check(fmax, R"({"f":1000})"), "ok");
  EXPECT_EQ(check(fmax, R"({"f":1001})"), "field 'f' must be <= 1000");
  const std::string tiny = one_field("enforce", R"("type":"float","minimum":1e-7)");
  // Float bounds print in plain decimal, 1e-7 as 0.0000001.
  EXPECT_EQ(check(tiny, R"({"f":0})"), "field 'f' must be >= 0.0000001");
  const std::string neg = one_field("enforce", R"("type":"float","maximum":-1.5)");
  EXPECT_EQ(check(neg, R"({"f":-1})"), "field 'f' must be <= -1.5");
  EXPECT_EQ(check(neg, R"({"f":-2})"), "ok");
}

}  // namespace
}  // namespace tarnel::engine

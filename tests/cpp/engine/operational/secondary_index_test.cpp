/*
 * Checks how secondary-index definitions are parsed from JSON for a given collection kind, and the
 * two extractors that turn a payload into index entries. One extractor builds per-mutation entries
 * from append-only definitions; the other builds per-current-row entries from latest-state
 * definitions, using a caller-supplied timestamp. Bad definitions must come back as the exact text
 * of the first failure. Bad payloads never raise an error; they only yield fewer entries. Each
 * extractor test first parses its definitions with parse_ok and passes them on.
 */
#include "engine/operational/secondary_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnel::engine {
namespace {

using Kind = OperationalCollectionKind;
using Entry = OperationalSecondaryIndexEntry;

// Reduces a parse result to one string, "ok" on success and the error text otherwise, so one table
// of cases can compare both outcomes with a single EXPECT_EQ.
std::string parse_error(const std::string& text, Kind kind) {
  auto r = parse_operational_secondary_indexes_json(text, kind);
  return r.ok() ? "ok" : r.error();
}

// On a parse failure this records a test failure with the error text and returns an empty list.
// The test then goes on and fails on its own checks instead of aborting on value().
std::vector<OperationalSecondaryIndexDefinition> parse_ok(const std::string& text, Kind kind) {
  auto r = parse_operational_secondary_indexes_json(text, kind);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : std::vector<OperationalSecondaryIndexDefinition>{};
}

TEST(SecondaryIndexTest, RefusesBadDefinitionsWithTheFirstFailure) {
  const auto L = Kind::LatestState;
  const auto A = Kind::AppendOnlyLog;
  struct Case {
    const char* text;
    Kind kind;
    const char* error;
  };
  // Empty text and "[]" both parse to no indexes. JSON shape errors carry a line and column. A
  // name of " " counts as empty, yet " i" is not a duplicate of "i", so names are compared as
  // written. The kind check runs before the field-count check: the composite with no fields fails
  // on kind for A and on the count only for L.
  const Case cases[] = {
      {"", A, "ok"},
      {"[]", L, "ok"},
      {"[{}]", A, "invalid secondary_indexes_json: missing field `kind` at line 1 column 3"},
      {R"([{"kind":"latest_state_field","name":"i","field":"f"}])", L,
       "invalid secondary_indexes_json: missing field `value_type` at line 1 column 53"},
      {R"([{"kind":"latest_state_field","name":"i","field":"f","value_type":"float"}])", L,
       "invalid secondary_indexes_json: unknown variant `float`, expected one of `string`, "
       "`integer`, `timestamp` at line 1 column 74"},
      {R"([{"kind":"latest_state_composite","name":"i","fields":[{"name":"a"}]}])", L,
       "invalid secondary_indexes_json: missing field `value_type` at line 1 column 69"},
      {R"([{"kind":"latest_state_field","name":" ","field":"f","value_type":"string"}])", L,
       "secondary_indexes_json index names must not be empty"},
      {R"([{"kind":"latest_state_field","name":"i","field":"f","value_type":"string"},)"
       R"({"kind":"latest_state_field","name":"i","field":"g","value_type":"string"}])",
       L, "secondary_indexes_json contains duplicate index 'i'"},
      {R"([{"kind":"latest_state_field","name":"i","field":"f","value_type":"string"},)"
       R"({"kind":"latest_state_field","name":" i","field":"g","value_type":"string"}])",
       L, "ok"},
      {R"([{"kind":"append_only_field_time","name":"i","field":"f","value_type":"string",)"
       R"("time_field":"t"}])",
       L, "secondary index 'i' only supports append_only_log collections"},
      {R"([{"kind":"append_only_field_time","name":"i","field":"f","value_type":"string",)"
       R"("time_field":" "}])",
       A, "secondary index 'i' field names must not be empty"},
      {R"([{"kind":"latest_state_field","name":"i","field":"f","value_type":"string"}])", A,
       "secondary index 'i' only supports latest_state collections"},
      {R"([{"kind":"latest_state_composite","name":"c","fields":[]}])", A,
       "secondary index 'c' only supports latest_state collections"},
      {R"([{"kind":"latest_state_composite","name":"c","fields":[]}])", L,
       "secondary index 'c' must declare between 1 and 3 fields"},
      {R"([{"kind":"latest_state_composite","name":"c","fields":[{"name":"a","value_type":)"
       R"("string"},{"name":"b","value_type":"string"},{"name":"c","value_type":"string"},)"
       R"({"name":"d","value_type":"string"}]}])",
       L, "secondary index 'c' must declare between 1 and 3 fields"},
      {R"([{"kind":"latest_state_composite","name":"c","fields":[{"name":"a","value_type":)"
       R"("string"},{"name":"a","value_type":"integer"}]}])",
       L, "secondary index 'c' contains duplicate field 'a'"},
      {R"([{"kind":"latest_state_composite","name":"c","fields":[{"name":"","value_type":)"
       R"("string"}]}])",
       L, "secondary index 'c' field names must not be empty"},
  };
  // Streaming the case text makes a failing row name its input.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text, c.kind), c.error) << c.text;
}

TEST(SecondaryIndexTest, MutationEntriesNeedAnIntegerTimeAndASlotOfTheRightKind) {
  // by_n uses its own field n as its time field, so its sort timestamp equals its value: -4 and -4
  // in the first case.
  auto defs = parse_ok(
      R"([{"kind":"append_only_field_time","name":"by_actor","field":"actor",)"
      R"("value_type":"string","time_field":"ts"},)"
      R"({"kind":"append_only_field_time","name":"by_n","field":"n","value_type":"integer",)"
      R"("time_field":"n"}])",
      Kind::AppendOnlyLog);
  // Builds an expected entry with only the text slot set. Every other slot keeps its default, so
  // equality also checks that those slots stay empty.
  auto text = [](const char* index, const char* s, int64_t ts) {
    Entry e;
    e.index_name = index;
    e.sort_timestamp = ts;
    e.slot1_text = s;
    return e;
  };
  // Same as text, but the value goes into the integer slot.
  auto integer = [](const char* index, int64_t v, int64_t ts) {
    Entry e;
    e.index_name = index;
    e.sort_timestamp = ts;
    e.slot1_integer = v;
    return e;
  };
  struct Case {
    const char* payload;
    std::vector<Entry> want;
  };
  // Each case yields no by_actor entry when ts is not a JSON integer (1.5, "17" or missing) or
  // when actor is not a string. 9223372036854775808 is one past the largest int64, so by_n drops
  // it. A top-level array and broken JSON give an empty list, not an error.
  const std::vector<Case> cases = {
      {R"({"actor":"ann","ts":17,"n":-4})", {text("by_actor", "ann", 17), integer("by_n", -4, -4)}},
      {R"({"actor":"ann","ts":1.5})", {}},
      {R"({"actor":"ann","ts":"17"})", {}},
      {R"({"actor":"ann"})", {}},
      {R"({"actor":5,"ts":17})", {}},
      {R"({"n":9223372036854775808})", {}},
      {R"([{"actor":"ann","ts":17}])", {}},
      {"{", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(extract_secondary_index_entries_for_mutation(defs, c.payload), c.want) << c.payload;
  // Latest-state definitions give no mutation entries.
  EXPECT_TRUE(extract_secondary_index_entries_for_mutation(
                  parse_ok(R"([{"kind":"latest_state_field","name":"i","field":"a",)"
                           R"("value_type":"string"}])",
                           Kind::LatestState),
                  R"({"a":"x"})")
                  .empty());
}

TEST(SecondaryIndexTest, CurrentEntriesCarryTheGivenTimestampAndNeedEveryCompositeKey) {
  auto defs = parse_ok(
      R"([{"kind":"latest_state_field","name":"by_a","field":"a","value_type":"string"},)"
      R"({"kind":"latest_state_composite","name":"abc","fields":[{"name":"a","value_type":)"
      R"("string"},{"name":"b","value_type":"integer"},{"name":"c","value_type":"timestamp"}]},)"
      R"({"kind":"latest_state_composite","name":"b_only","fields":[{"name":"b","value_type":)"
      R"("timestamp"}]}])",
      Kind::LatestState);
  // Every expected entry carries the 99 passed in, not the payload's ts of 5.
  Entry by_a;
  by_a.index_name = "by_a";
  by_a.sort_timestamp = 99;
  by_a.slot1_text = "x";
  Entry abc;
  abc.index_name = "abc";
  abc.sort_timestamp = 99;
  abc.slot1_text = "x";
  // Composite slots follow the declared field order: a as text in slot1, b as integer in slot2,
  // and the timestamp c as an integer in slot3.
  abc.slot2_integer = 2;
  abc.slot3_integer = 3;
  Entry b_only;
  b_only.index_name = "b_only";
  b_only.sort_timestamp = 99;
  // b_only declares b as a timestamp, and an integer timestamp lands in slot1_integer.
  b_only.slot1_integer = 2;
  EXPECT_EQ(
      extract_secondary_index_entries_for_current(defs, R"({"a":"x","b":2,"c":3,"ts":5})", 99),
      (std::vector<Entry>{by_a, abc, b_only}));
  // Without its second key the composite gives nothing; the single-key index still gives its entry.
  EXPECT_EQ(extract_secondary_index_entries_for_current(defs, R"({"a":"x","c":3})", 99),
            (std::vector<Entry>{by_a}));
  // 2.0 is not taken as an integer, so both abc and b_only drop out and only by_a remains.
  EXPECT_EQ(extract_secondary_index_entries_for_current(defs, R"({"a":"x","b":2.0,"c":3})", 99),
            (std::vector<Entry>{by_a}));
  // A payload that is not an object yields nothing for every index, without an error.
  EXPECT_TRUE(extract_secondary_index_entries_for_current(defs, "[]", 99).empty());
}

}  // namespace
}  // namespace tarnel::engine

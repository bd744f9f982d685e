// Random and hostile inputs: mutations of valid documents and very deep nesting must end in a
// value or one clean error, never a crash, a hang or unbounded recursion. Whatever reads must
// write, and what is written must read back to the same text.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fixture_records.h"
#include "json/record.h"

namespace tarnel::json::testing {
namespace {

const char* const kSeeds[] = {
    R"({"label":"w","nodes":[{"row_id":"r","logical_id":"l","kind":"k","properties":"{\"a\":[1,2.5,\"\u00e9\"]}","source_ref":null,"upsert":true,"chunk_policy":"replace"}],"chunks":[{"id":"c","byte_start":-5}],"vec_inserts":[{"chunk_id":"c","embedding":[1,0.5,-2e-3]}],"operational_writes":[{"collection":"c","record_key":"k","payload_json":"{}","type":"put"},["delete","c","k",null]],"optional_backfills":[{"target":{"vec":null},"payload":"p"}],"extra":{"deep":[[[{}]]]}})",
    R"({"root_kind":"k","steps":[{"type":"text_search","query":"q","limit":5},["traverse","out","x",3],{"type":"edge_property_eq","path":"$.a","value":{"b":[true,false,null]}}],"expansions":[{"slot":"s","direction":{"in":null},"max_depth":1,"filter":{"type":"filter_kind_eq","kind":"k"}}],"final_limit":18446744073709551615})",
    R"(["k",[{"type":"filter_json_integer_gt","path":"$.n","value":-9223372036854775808}],[],7])",
    R"({"kind":"k","profile":"p","chunking_policy":"c","preprocessing_policy":"\ud834\udd1e"})",
};

template <class T>
void check_one(const std::string& text) {
  auto r = read<T>(text);
  if (!r.ok()) {
    const Error& e = r.error();
    ASSERT_FALSE(e.message.empty());
    ASSERT_GE(e.line, 1u);
    ASSERT_LE(e.column, text.size());
    return;
  }
  auto first = write(r.value());
  if (!first.ok()) {
    // Bytes that are not UTF-8 pass through strings (the boundary hands the reader UTF-8 only);
    // the writer is where they are caught.
    ASSERT_EQ(first.error().code, ErrorCode::InvalidUtf8) << text;
    return;
  }
  auto again = read<T>(first.value());
  ASSERT_TRUE(again.ok()) << first.value() << " -> " << again.error().display();
  auto second = write(again.value());
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(first.value(), second.value());
}

void check_all(const std::string& text) {
  check_one<WriteRequest>(text);
  check_one<Ast>(text);
  check_one<OperationalWrite>(text);
  check_one<RegenerationConfig>(text);
  check_one<Value>(text);
}

std::string mutate(std::string s, std::mt19937_64& rng) {
  static const char kAlphabet[] = "{}[],:\"\\/ntfrue0123456789-+.eE \n\tabuDC\x01\xC3\xA9";
  auto pick = [&](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < edits; ++k) {
    size_t at = pick(s.size() + 1);
    switch (rng() % 6) {
      case 0:  // replace a byte
        if (!s.empty()) s[pick(s.size())] = kAlphabet[pick(sizeof kAlphabet - 1)];
        break;
      case 1:  // insert a byte
        s.insert(s.begin() + static_cast<long>(at), kAlphabet[pick(sizeof kAlphabet - 1)]);
        break;
      case 2:  // delete a range
        if (at < s.size()) s.erase(at, 1 + pick(8));
        break;
      case 3: {  // duplicate a range
        if (at < s.size()) s.insert(at, s.substr(at, 1 + pick(16)));
        break;
      }
      case 4:  // cut the text short
        s.resize(at);
        break;
      case 5:  // a random byte
        s.insert(s.begin() + static_cast<long>(at), static_cast<char>(rng()));
        break;
    }
  }
  return s;
}

TEST(RandomInputTest, MutatedDocumentsEndCleanly) {
  std::mt19937_64 rng(0x7a41e1db);
  for (const char* seed : kSeeds) check_all(seed);
  for (int i = 0; i < 4000; ++i) {
    std::string text = kSeeds[i % (sizeof kSeeds / sizeof kSeeds[0])];
    check_all(mutate(std::move(text), rng));
  }
}

TEST(RandomInputTest, DeepNestingEverywhereIsRefusedWithoutRecursingFurther) {
  const size_t depth = 200000;
  const std::string opens[] = {"[", "{\"a\":"};
  for (const auto& open : opens) {
    std::string deep;
    deep.reserve(depth * open.size());
    for (size_t i = 0; i < depth; ++i) deep += open;
    const std::string wrappers[] = {
        deep,                                                               // any JSON value
        R"({"label":"x","unknown":)" + deep,                                // a skipped key
        R"({"label":"x","operational_writes":[{"type":"put","x":)" + deep,  // a union's object
        R"({"root_kind":"k","expansions":[{"filter":)" + deep,              // an any-value field
        R"({"label":"x","nodes":)" + deep,  // nested lists of records
    };
    for (const auto& text : wrappers) {
      auto r = read<WriteRequest>(text);
      ASSERT_FALSE(r.ok());
      auto a = read<Ast>(text);
      ASSERT_FALSE(a.ok());
      auto v = read<Value>(text);
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message, "recursion limit exceeded");
    }
  }
}

}  // namespace
}  // namespace tarnel::json::testing

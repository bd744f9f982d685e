// Property FTS schemas: their stored forms and the checks of their weights and paths.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/text/text.h"

namespace tarnel::engine {
namespace {

// Pins the stored JSON form of property path schemas byte for byte, and the range check on
// weights.
TEST(FtsSchemaTest, StoredSchemaFormsAndWeightText) {
  using fts_extract::PathMode;
  // A lone unweighted scalar path with no exclusions is stored in the short form, a bare array of
  // path strings.
  EXPECT_EQ(serialize_property_paths_json({{"$.a", std::nullopt, PathMode::Scalar}}, {}),
            R"(["$.a"])");
  // A weight, a recursive mode or an exclusion switches to the object form, with keys in
  // alphabetical order. The float 0.1f is printed as the double it holds: 0.10000000149011612.
  EXPECT_EQ(
      serialize_property_paths_json(
          {{"$.a", 0.1f, PathMode::Scalar}, {"$.b", std::nullopt, PathMode::Recursive}}, {"$.b.x"}),
      R"({"exclude_paths":["$.b.x"],"paths":[{"mode":"scalar","path":"$.a","weight":0.10000000149011612},{"mode":"recursive","path":"$.b"}]})");
  // The stored text is read back by every later open: its bytes never change.
  struct Form {
    std::vector<FtsPropertyPathSpec> entries;
    std::vector<std::string> exclude;
    std::string text;
  } forms[] = {
      {{}, {}, "[]"},
      {{{"$.caf\xC3\xA9", std::nullopt, PathMode::Scalar},
        {"$.a\"\\\n", std::nullopt, PathMode::Scalar}},
       {},
       "[\"$.caf\xC3\xA9\",\"$.a\\\"\\\\\\n\"]"},
      {{}, {"$.x"}, R"({"exclude_paths":["$.x"],"paths":[]})"},
      {{{"$.a", std::nullopt, PathMode::Recursive}},
       {},
       R"({"paths":[{"mode":"recursive","path":"$.a"}]})"},
      {{{"$.a", std::nullopt, PathMode::Scalar}},
       {"$.b", "$.c"},
       R"({"exclude_paths":["$.b","$.c"],"paths":[{"mode":"scalar","path":"$.a"}]})"},
      {{{"$.a", 1000.0f, PathMode::Scalar},
        {"$.b", 0.5f, PathMode::Recursive},
        {"$.c", 1e-7f, PathMode::Scalar}},
       {},
       R"({"paths":[{"mode":"scalar","path":"$.a","weight":1000.0},{"mode":"recursive","path":"$.b","weight":0.5},{"mode":"scalar","path":"$.c","weight":1.0000000116860974e-7}]})"},
      {{{"$.a", 3.4028235e38f, PathMode::Scalar}, {"$.b", std::nanf(""), PathMode::Scalar}},
       {},
       R"({"paths":[{"mode":"scalar","path":"$.a","weight":3.4028234663852886e38},{"mode":"scalar","path":"$.b","weight":null}]})"},
  };
  // Other cases: non-ASCII bytes are kept as they are while quote, backslash and newline are
  // escaped; an exclusion alone still uses the object form; 1e-7f and the largest float print as
  // widened doubles; a NaN weight is written as null.
  for (const auto& f : forms)
    EXPECT_EQ(serialize_property_paths_json(f.entries, f.exclude), f.text);
  // Each weight outside the range 0 < w <= 1000 is rejected, and the number is printed in its
  // shortest form (0, 1500, -0.5).
  struct Case {
    float weight;
    const char* text;
  } cases[] = {{0.0f, "weight out of range: 0 (must satisfy 0.0 < weight <= 1000.0)"},
               {1500.0f, "weight out of range: 1500 (must satisfy 0.0 < weight <= 1000.0)"},
               {-0.5f, "weight out of range: -0.5 (must satisfy 0.0 < weight <= 1000.0)"}};
  for (const auto& c : cases) {
    auto r = validate_fts_property_schema({{"$.a", c.weight, PathMode::Scalar}}, {});
    ASSERT_FALSE(r.ok());
    // Validation errors reach the caller with a "bridge error: " prefix.
    EXPECT_EQ(r.error().message(), std::string("bridge error: ") + c.text);
  }
  // 1000 itself passes, so the upper bound is inclusive.
  EXPECT_TRUE(validate_fts_property_schema({{"$.a", 1000.0f, PathMode::Scalar}}, {}).ok());
  // Paths with non-ASCII member names are valid.
  EXPECT_TRUE(validate_fts_property_paths({"$.größe", "$.日本"}).ok());
}

}  // namespace
}  // namespace tarnel::engine

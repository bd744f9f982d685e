/*
 * Tests the check made at open between the stored vec profile and the embedder: the
 * projection_profiles row of kind '*' and facet 'vec' on one side, the embedder's model identity
 * and dimensions on the other. A difference is only logged, never raised. When both differ, the
 * model warning comes before the dimensions warning. No profile, a config whose fields have the
 * wrong JSON types, or text that is not JSON logs nothing.
 */
#include "engine/vector/vector.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/fixtures/engine_temp_dir.h"
#include "engine/fixtures/read_fixture.h"
#include "schema/bootstrap.h"

namespace tarnel::engine {
namespace {

using testing_support::IdentityEmbedder;
using testing_support::LogCapture;
using testing_support::TempDir;

TEST(VecIdentityCheckTest, VectorIdentityDifferencesOnlyWarn) {
  const std::string dims_warning =
      "vec identity mismatch at open: dimensions differ stored_dimensions=768 "
      "embedder_dimensions=384";
  const std::string model_warning =
      "vec identity mismatch at open: model_identity differs stored_model_identity=m1 "
      "embedder_model_identity=m2";
  struct Case {
    std::optional<std::string> config;
    std::string model;
    uint64_t dimension;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "m2", 384, {}},
      {R"({"model_identity":"m1","dimensions":768})", "m1", 768, {}},
      {R"({"model_identity":"m1","dimensions":768})", "m1", 384, {dims_warning}},
      {R"({"model_identity":"m1","dimensions":768})", "m2", 768, {model_warning}},
      {R"({"model_identity":"m1","dimensions":768})", "m2", 384, {model_warning, dims_warning}},
      {R"({"model_identity":1,"dimensions":"768"})", "m2", 384, {}},
      {"not json", "m2", 384, {}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh bootstrapped file, so no profile row carries over from the case
    // before.
    TempDir dir;
    auto db = open_connection(dir.file("identity.db"));
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(schema::SchemaManager().bootstrap(*db).ok());
    if (c.config) {
      ASSERT_TRUE(
          db->exec(
                "INSERT INTO projection_profiles (kind, facet, config_json) VALUES ('*', 'vec', '" +
                *c.config + "')")
              .ok());
    }
    LogCapture logs;
    // The check returns nothing to test; the logged lines are its only output.
    check_vec_identity_at_open(*db, IdentityEmbedder(c.model, c.dimension));
    EXPECT_EQ(logs.lines(), c.expected) << c.config.value_or("(no profile)");
  }
}

}  // namespace
}  // namespace tarnel::engine

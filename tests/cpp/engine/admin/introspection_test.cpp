// The introspection reports' JSON: exact texts with every optional value absent and present, map
// keys that need escaping, and text that is not UTF-8 failing as the writer's error.
#include "engine/admin/introspection.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnel::engine {
namespace {

// Folds success and failure into one string so each EXPECT_EQ compares a single value. An error
// becomes "error: " followed by its display text, the form checked at 77.
std::string text_of(const JsonText& t) {
  return t.ok() ? t.value() : "error: " + t.error().display();
}

// The kind holds a quote and a two-byte UTF-8 é, last_error holds a newline, and the two
// timestamps are negative, one of them INT64_MIN. This covers escaping and signed extremes in both
// a map key and a value.
const VecKindConfig kVec{"K\"\xC3\xA9", true, "chunks", "ready", "bad\n", -5, INT64_MIN};

TEST(IntrospectionTest, ReportsAsExactJson) {
  Capabilities c;
  EXPECT_EQ(text_of(capabilities_to_json(c)),
            R"({"sqlite_vec":true,"fts_tokenizers":[],"embedders":{},"schema_version":0,)"
            R"("tarneldb_version":""})");
  c.sqlite_vec = false;
  c.fts_tokenizers = {"a", "b\\"};
  c.embedders.emplace("z", EmbedderCapability{});
  c.embedders.emplace("\x01k", EmbedderCapability{true, "m", UINT64_MAX, 0});
  c.schema_version = UINT32_MAX;
  c.tarneldb_version = "1.0";
  EXPECT_EQ(text_of(capabilities_to_json(c)),
            R"({"sqlite_vec":false,"fts_tokenizers":["a","b\\"],"embedders":{"\u0001k":)"
            R"({"available":true,"model_identity":"m","dimensions":18446744073709551615,)"
            R"("max_tokens":0},"z":{"available":false,"model_identity":null,"dimensions":null,)"
            R"("max_tokens":null}},"schema_version":4294967295,"tarneldb_version":"1.0"})");

  CurrentConfig config;
  EXPECT_EQ(text_of(current_config_to_json(config)),
            R"({"active_embedding_profile":null,"vec_kinds":{},"fts_kinds":{},"work_queue":)"
            R"({"pending_incremental":0,"pending_backfill":0,"inflight":0,"failed":0,)"
            R"("discarded":0}})");
  // model_version and max_tokens are left empty here to show they print as null, while the other
  // fields print their values.
  config.active_embedding_profile =
      EmbeddingProfileSummary{7, "m", std::nullopt, 384, "l2", std::nullopt, 1700000000};
  config.vec_kinds.emplace(kVec.kind, kVec);
  // Key "A" sorts before "K\"é", so it is written first.
  config.vec_kinds.emplace("A", VecKindConfig{"A", false, "", "", std::nullopt, std::nullopt, 0});
  config.fts_kinds.emplace("F", FtsKindConfig{"F", "", true});
  config.work_queue = {1, 2, 3, 4, 5};
  // A plain string is used here because a raw literal cannot hold the \xC3\xA9 bytes. é passes
  // through unescaped, while the quote becomes \" and the newline becomes \n.
  EXPECT_EQ(text_of(current_config_to_json(config)),
            "{\"active_embedding_profile\":{\"profile_id\":7,\"model_identity\":\"m\","
            "\"model_version\":null,\"dimensions\":384,\"normalization_policy\":\"l2\","
            "\"max_tokens\":null,\"activated_at\":1700000000},\"vec_kinds\":{\"A\":{\"kind\":"
            "\"A\",\"enabled\":false,\"source_mode\":\"\",\"state\":\"\",\"last_error\":null,"
            "\"last_completed_at\":null,\"updated_at\":0},\"K\\\"\xC3\xA9\":{\"kind\":"
            "\"K\\\"\xC3\xA9\",\"enabled\":true,\"source_mode\":\"chunks\",\"state\":\"ready\","
            "\"last_error\":\"bad\\n\",\"last_completed_at\":-5,\"updated_at\":"
            "-9223372036854775808}},\"fts_kinds\":{\"F\":{\"kind\":\"F\",\"tokenizer\":\"\","
            "\"property_schema_present\":true}},\"work_queue\":{\"pending_incremental\":1,"
            "\"pending_backfill\":2,\"inflight\":3,\"failed\":4,\"discarded\":5}}");

  KindDescription d;
  EXPECT_EQ(text_of(kind_description_to_json(d)),
            R"({"kind":"","vec":null,"fts":null,"chunk_count":0,"vec_rows":null,)"
            R"("embedding_identity":null})");
  d.kind = "K";
  d.vec = VecKindConfig{"K", true, "s", "t", std::nullopt, 1, 2};
  d.fts = FtsKindConfig{"K", "porter", false};
  d.chunk_count = 3;
  // A present zero prints as 0, unlike the null of an empty vec_rows.
  d.vec_rows = 0;
  d.embedding_identity = "m";
  EXPECT_EQ(text_of(kind_description_to_json(d)),
            R"({"kind":"K","vec":{"kind":"K","enabled":true,"source_mode":"s","state":"t",)"
            R"("last_error":null,"last_completed_at":1,"updated_at":2},"fts":{"kind":"K",)"
            R"("tokenizer":"porter","property_schema_present":false},"chunk_count":3,)"
            R"("vec_rows":0,"embedding_identity":"m"})");

  // Text read from the database that is not UTF-8 fails the report.
  d.embedding_identity = "m\xFF";
  // 0xFF is never valid in UTF-8, and the whole report fails rather than yielding partial text.
  EXPECT_EQ(text_of(kind_description_to_json(d)), "error: text is not valid UTF-8");
  // A lone lead byte as a map key shows that keys are validated too. The same config was otherwise
  // valid at 47.
  config.fts_kinds.emplace("\xC3", FtsKindConfig{});
  EXPECT_EQ(text_of(current_config_to_json(config)), "error: text is not valid UTF-8");
}

}  // namespace
}  // namespace tarnel::engine

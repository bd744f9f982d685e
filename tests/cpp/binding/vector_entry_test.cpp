// The embedder-bound vector entry points, with an engine that has a
// query embedder (which one opened from Python never has).
#include "binding/vector_entry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/fixtures/engine_temp_dir.h"
#include "schema/names.h"

namespace tarnel::binding {
namespace {

using engine::testing_support::TempDir;

// Embeds a text as (length, 1, 1); fails for "bad"; counts its calls.
class CountingEmbedder : public engine::QueryEmbedder {
 public:
  // Counts the call before the "bad" check, so failed embeds are counted too; for example "hello"
  // gives {5, 1, 1}.
  engine::EmbedderResult<std::vector<float>> embed_query(std::string_view text) const override {
    ++calls;
    if (text == "bad") return base::err(engine::EmbedderError::failed("bad text"));
    return std::vector<float>{static_cast<float>(text.size()), 1.0f, 1.0f};
  }
  // The name "counting", version "1" and dimension 3 match the configure_embedding_json call in
  // the test, and embed_query returns three floats to agree with that dimension.
  engine::QueryEmbedderIdentity identity() const override { return {"counting", "1", 3, ""}; }
  uint64_t max_tokens() const override { return 64; }
  // Mutable so the const embed_query can count, and atomic so the count stays well defined if the
  // engine calls it from another thread.
  mutable std::atomic<int> calls{0};
};

TEST(VectorEntryTest, DrainAndRegenerateWithAQueryEmbedder) {
  TempDir dir;
  auto embedder = std::make_shared<CountingEmbedder>();
  EngineOptions options;
  options.database_path = dir.file("v.db");
  // Giving the engine an in-process embedder is what lets the drain and regenerate calls below
  // embed anything.
  options.embedder = EmbedderChoice::in_process(embedder);
  auto opened = Engine::open(std::move(options));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const Engine& engine = **opened;

  // This identity must agree with the embedder's identity(), or the projection would not treat the
  // embedder as configured.
  ASSERT_TRUE(configure_embedding_json(
                  engine, R"({"model_identity":"counting","model_version":"1","dimensions":3})")
                  .ok());
  // Enables the vector projection for kind Doc, so the chunk written below is queued for
  // embedding.
  ASSERT_TRUE(configure_vec_kind_json(engine, R"({"kind":"Doc"})").ok());
  engine::WriteRequest w;
  w.label = "w";
  engine::NodeInsert n;
  n.row_id = "r1";
  n.logical_id = "n1";
  n.kind = "Doc";
  n.properties = "{}";
  w.nodes.push_back(n);
  w.chunks.push_back(
      engine::ChunkInsert{"c1", "n1", "hello", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(engine.submit_write(std::move(w)).ok());

  // The single chunk "hello" is embedded incrementally, so the drain reports one incremental item
  // and no backfill.
  auto drained = drain_vector_projection_json(engine, R"({"timeout_ms":60000})");
  ASSERT_TRUE(drained.ok()) << drained.error().message;
  EXPECT_EQ(*drained,
            R"({"incremental_processed":1,"backfill_processed":0,"failed":0,"discarded_stale":0,)"
            R"("embedder_unavailable_ticks":0})");
  // After the drain nothing is pending, so the index reads fresh.
  EXPECT_EQ(*get_vec_index_status_json(engine, "Doc"),
            R"({"kind":"Doc","enabled":true,"state":"fresh","pending_incremental":0,)"
            R"("pending_backfill":0,"last_error":null,"last_completed_at":null,)"
            R"("embedding_identity":"counting"})");

  // The report covers the one chunk written above at dimension 3.
  auto report = engine.regenerate_vector_embeddings({"Doc", "p", "c", "n"});
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(
      json::write(report.value()).value(),
      R"({"profile":"p","table_name":")" + schema::vec_kind_table_name("Doc") +
          R"(","dimension":3,"total_chunks":1,"regenerated_rows":1,"contract_persisted":true,)"
          R"("notes":["vector embeddings regenerated via configured embedder"]})");
}

}  // namespace
}  // namespace tarnel::binding

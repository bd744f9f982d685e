// The vector projection tick and its drain, with deterministic fake embedders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fixtures/vector_fixture.h"
#include "engine/vector/vector_drain.h"
#include "json/record.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace {

using testing_support::ScriptedEmbedder;
using testing_support::VectorEngineTest;

constexpr DrainTimeout kLong{60'000};

class VectorDrainTest : public VectorEngineTest {
 protected:
  DrainReport drain(BatchEmbedder& e, DrainTimeout timeout = kLong) {
    auto r = engine::drain_vector_projection(admin_context(), e, timeout);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : DrainReport{};
  }
  std::string report_json(const DrainReport& r) { return json::write(r).value(); }
  std::string table() { return schema::vec_kind_table_name("Doc"); }
};

TEST_F(VectorDrainTest, NothingPendingAndZeroBudget) {
  ScriptedEmbedder e(4);
  EXPECT_EQ(report_json(drain(e)),
            R"({"incremental_processed":0,"backfill_processed":0,"failed":0,"discarded_stale":0,)"
            R"("embedder_unavailable_ticks":0})");
  activate(e);
  write_node("n1", "Doc", {"a"});
  enable("Doc");
  EXPECT_EQ(drain(e, DrainTimeout{0}).backfill_processed, 0u);
  EXPECT_EQ(e.calls, 0);
}

TEST_F(VectorDrainTest, BackfillAndIncrementalWorkIsStoredAndSearchable) {
  ScriptedEmbedder e(4);
  activate(e);
  write_node("n1", "Doc", {"a", "bb"});
  enable("Doc");  // two backfill items
  std::vector<std::string> texts;
  for (int i = 0; i < 70; ++i) texts.push_back("text " + std::to_string(i));
  write_node("n2", "Doc", texts);  // 70 incremental items: ticks of 64 and 6
  const DrainReport r = drain(e);
  EXPECT_EQ(r.incremental_processed, 70u);
  EXPECT_EQ(r.backfill_processed, 2u);
  EXPECT_EQ(e.calls, 3);  // 64, 6, 2; the idle tick embeds nothing
  EXPECT_EQ(count("SELECT count(*) FROM vector_projection_work"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM " + table()), 72);
  // Done work no longer holds a chunk back: enabling again queues every chunk once more.
  EXPECT_EQ(engine::configure_vec_kind(admin_context(), "Doc", VectorSource::Chunks)
                .value()
                .enqueued_backfill_rows,
            72u);
  EXPECT_EQ(drain(e).backfill_processed, 72u);
  EXPECT_EQ(rows("SELECT chunk_id FROM " + table() +
                 " WHERE embedding MATCH '[2,98,1,1]' ORDER BY distance LIMIT 1"),
            std::vector<std::string>{"n1-c1"});

  // A chunk embedded again (same id, new node version) replaces its vector.
  write_node("n1", "Doc", {"zzzz"}, true);
  EXPECT_EQ(drain(e).incremental_processed, 1u);
  EXPECT_EQ(rows("SELECT chunk_id FROM " + table() +
                 " WHERE embedding MATCH '[4,122,1,1]' ORDER BY distance LIMIT 1"),
            std::vector<std::string>{"n1-c0"});
}

TEST_F(VectorDrainTest, StaleClaimsAreDiscardedWithTheirReason) {
  ScriptedEmbedder e(4, "a"), other(4, "b");
  activate(e);
  write_node("n1", "Doc", {"deleted", "changed", "kept"});
  enable("Doc");
  exec("DELETE FROM chunks WHERE id = 'n1-c0'");
  exec("UPDATE chunks SET text_content = 'new text' WHERE id = 'n1-c1'");
  const DrainReport r = drain(e);
  EXPECT_EQ(r.discarded_stale, 2u);
  EXPECT_EQ(r.backfill_processed, 1u);
  EXPECT_EQ(rows("SELECT chunk_id, state, last_error FROM vector_projection_work ORDER BY work_id"),
            (std::vector<std::string>{"n1-c0|discarded|chunk no longer exists",
                                      "n1-c1|discarded|canonical_hash mismatch"}));

  write_node("n2", "Doc", {"queued under a"});
  activate(other, true);
  EXPECT_EQ(drain(other).discarded_stale, 1u);
  EXPECT_EQ(rows("SELECT last_error FROM vector_projection_work WHERE chunk_id = 'n2-c0'"),
            std::vector<std::string>{"embedding profile changed"});
}

TEST_F(VectorDrainTest, UnavailableEmbedderReleasesTheBatch) {
  ScriptedEmbedder e(4);
  activate(e);
  write_node("n1", "Doc", {"ok", "boom"});
  enable("Doc");
  exec("DELETE FROM chunks WHERE id = 'n1-c0'");  // a stale discard in the same tick
  write_node("n2", "Doc", {"fine"});
  e.fail_on = {"boom"};
  const DrainReport r = drain(e);
  // The incremental tick stored n2's vector; the backfill tick failed and ended the drain.
  EXPECT_EQ(report_json(r),
            R"({"incremental_processed":1,"backfill_processed":0,"failed":0,"discarded_stale":0,)"
            R"("embedder_unavailable_ticks":1})");
  EXPECT_EQ(rows("SELECT chunk_id, state, attempt_count, last_error FROM vector_projection_work "
                 "ORDER BY work_id"),
            (std::vector<std::string>{"n1-c0|discarded|0|chunk no longer exists",
                                      "n1-c1|pending|1|embedder unavailable"}));

  // One vector too few: nothing of the tick is stored.
  e.fail_on.clear();
  e.drop_last = true;
  EXPECT_EQ(drain(e).embedder_unavailable_ticks, 1u);
  EXPECT_EQ(count("SELECT attempt_count FROM vector_projection_work WHERE chunk_id = 'n1-c1'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM " + table()), 1);
}

TEST_F(VectorDrainTest, InvalidVectorsAreFailedOthersStored) {
  ScriptedEmbedder e(4);
  activate(e);
  write_node("n1", "Doc", {"short", "nan", "good"});
  enable("Doc");
  e.short_on = {"short"};
  e.nan_on = {"nan"};
  const DrainReport r = drain(e);
  EXPECT_EQ(r.failed, 2u);
  EXPECT_EQ(r.discarded_stale, 0u);
  EXPECT_EQ(r.backfill_processed, 1u);
  EXPECT_EQ(rows("SELECT chunk_id, state, last_error FROM vector_projection_work ORDER BY work_id"),
            (std::vector<std::string>{"n1-c0|discarded|embedder returned invalid vector",
                                      "n1-c1|discarded|embedder returned invalid vector"}));
  EXPECT_EQ(rows("SELECT chunk_id FROM " + table()), std::vector<std::string>{"n1-c2"});
}

TEST_F(VectorDrainTest, SlowEmbedderStopsAtTheDeadline) {
  ScriptedEmbedder e(4);
  activate(e);
  enable("Doc");
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) texts.push_back("t" + std::to_string(i));
  write_node("n1", "Doc", texts);  // 100 incremental items
  // The budget starts before the first batch does, so a batch that sleeps the whole budget ends
  // past the deadline however long the drain took to reach it. The budget only has to outlast
  // that start (a connection and a claim), which it does by far even on a slow, loaded machine.
  constexpr DrainTimeout kBudget{1000};
  e.extra_delay = std::chrono::duration_cast<std::chrono::milliseconds>(kBudget);
  const int calls_before = e.calls.load();
  const DrainReport r = drain(e, kBudget);
  // The deadline is checked before each tick: one tick of 64 runs, then the drain stops.
  EXPECT_EQ(e.calls.load() - calls_before, 1);
  EXPECT_EQ(r.incremental_processed, 64u);
  EXPECT_EQ(count("SELECT count(*) FROM vector_projection_work WHERE state = 'pending'"), 36);
  EXPECT_EQ(count("SELECT count(*) FROM vector_projection_work WHERE state = 'inflight'"), 0);
}

TEST_F(VectorDrainTest, FailedStoreReturnsClaimsToPending) {
  ScriptedEmbedder four(4);
  activate(four);
  write_node("n1", "Doc", {"a", "b"});
  enable("Doc");
  // An embedder whose vectors do not fit the kind's table: the store fails in the writer.
  ScriptedEmbedder three(3);
  auto r = engine::drain_vector_projection(admin_context(), three, kLong);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineErrorKind::Sqlite);
  const auto work = rows(
      "SELECT state, attempt_count, last_error IS NOT NULL FROM "
      "vector_projection_work ORDER BY work_id");
  EXPECT_EQ(work, (std::vector<std::string>{"pending|1|1", "pending|1|1"}));
  EXPECT_EQ(count("SELECT count(*) FROM " + table()), 0);
  // The right embedder then stores both.
  EXPECT_EQ(drain(four).backfill_processed, 2u);
}

TEST_F(VectorDrainTest, InflightWorkLeftByAnEndedProcessIsPendingAgainAtOpen) {
  ScriptedEmbedder e(4);
  activate(e);
  write_node("n1", "Doc", {"a"});
  enable("Doc");
  exec("UPDATE vector_projection_work SET state = 'inflight'");
  reopen();
  EXPECT_EQ(rows("SELECT state FROM vector_projection_work"), std::vector<std::string>{"pending"});
  EXPECT_EQ(drain(e).backfill_processed, 1u);
}

TEST_F(VectorDrainTest, ContextWithoutWriterRefusesToDrain) {
  const AdminContext context{path, admin_context().schema, nullptr};
  ScriptedEmbedder e(4);
  auto r = engine::drain_vector_projection(context, e, kLong);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "invalid configuration: drain_vector_projection requires an engine-wired AdminService");
}

}  // namespace
}  // namespace tarnel::engine

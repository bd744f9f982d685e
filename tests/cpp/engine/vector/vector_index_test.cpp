// Embedding profiles, vector index kinds and the vector profile rows.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/fixtures/vector_fixture.h"
#include "json/record.h"
#include "schema/names.h"
#include "schema/vector_profile.h"

namespace tarnel::engine {
namespace {

using testing_support::ScriptedEmbedder;
using testing_support::VectorEngineTest;

// Serializes an outcome with json::write and unwraps it with value(), so these tests compare
// outcomes as exact JSON text, key order included.
std::string outcome_json(const ConfigureEmbeddingOutcome& o) {
  return json::write(o).value();
}

// Groups the embedding profile tests under the vector fixture, which supplies admin_context,
// activate, enable, exec, rows and count.
class EmbeddingProfileTest : public VectorEngineTest {};

TEST_F(EmbeddingProfileTest, ActivatedUnchangedAndReplacedInPlace) {
  // A fresh database has no active embedding profile, so the optional comes back empty rather than
  // as an error.
  EXPECT_FALSE(engine::active_embedding_profile_id(admin_context()).value().has_value());
  ScriptedEmbedder a(4, "model-a", "");
  // The third argument is the rebuild acknowledgement; false is enough here because no vector
  // index kind is enabled yet.
  auto first = engine::configure_embedding(admin_context(), a, false);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(outcome_json(*first), R"({"outcome":"activated","profile_id":1})");
  // The embedder's version is empty, so model_version is stored as NULL and the profile name ends
  // in a bare '@'. max_tokens takes the embedder's token limit (512 here), and the last column is
  // 1 because activation and creation share one timestamp.
  EXPECT_EQ(rows("SELECT profile_name, model_version, dimensions, normalization_policy, "
                 "max_tokens, active, activated_at = created_at FROM vector_embedding_profiles"),
            std::vector<std::string>{"model-a@|NULL|4|l2|512|1|1"});

  // The same identity with another token limit: unchanged, the stored limit stays.
  a.token_limit = 9;
  // The token limit is not part of the compared identity, so raising it gives "unchanged" and
  // keeps profile 1.
  EXPECT_EQ(outcome_json(engine::configure_embedding(admin_context(), a, false).value()),
            R"({"outcome":"unchanged","profile_id":1})");
  // The stored limit stays 512 and does not become 9, because an unchanged outcome writes nothing.
  EXPECT_EQ(count("SELECT max_tokens FROM vector_embedding_profiles"), 512);

  // Only the policy changes: updated in place, one row.
  a.identity_.normalization_policy = "";
  // A policy-only change is reported as a replacement whose old and new ids are both 1.
  // stale_kinds is 0 because no kind is enabled.
  EXPECT_EQ(outcome_json(engine::configure_embedding(admin_context(), a, false).value()),
            R"({"outcome":"replaced","old_profile_id":1,"new_profile_id":1,"stale_kinds":0})");
  // The rewrite stores the empty policy as NULL and picks up the new token limit of 9 along with
  // it.
  EXPECT_EQ(rows("SELECT profile_id, normalization_policy, max_tokens, active FROM "
                 "vector_embedding_profiles"),
            std::vector<std::string>{"1|NULL|9|1"});
  // The in-place replacement leaves profile 1 as the active one.
  EXPECT_EQ(*engine::active_embedding_profile_id(admin_context()).value(), 1);
}

TEST_F(EmbeddingProfileTest, IdentityChangeNeedsAcknowledgementWhenKindsAreEnabled) {
  // Both embedders carry version "1" and differ only in model name, so switching between them
  // changes the identity.
  ScriptedEmbedder a(4, "model-a", "1"), b(4, "model-b", "1");
  activate(a);
  enable("Doc");
  enable("Note");
  // Adds a disabled kind straight into the table, to show that only enabled kinds count toward the
  // impact and get marked stale.
  exec(
      "INSERT INTO vector_index_schemas (kind, enabled, source_mode, state, created_at, "
      "updated_at) VALUES ('Off', 0, 'chunks', 'fresh', 0, 0)");

  // Without acknowledgement the switch is refused. The count of 2 covers Doc and Note but not the
  // disabled Off.
  auto refused = engine::configure_embedding(admin_context(), b, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), EngineErrorKind::EmbeddingChangeRequiresAck);
  EXPECT_EQ(refused.error().message(),
            "changing the database-wide embedding identity would invalidate 2 enabled vector index "
            "kinds; re-invoke with acknowledge_rebuild_impact=true");
  // The refusal writes nothing: profile 1 is still the only row and is still active.
  EXPECT_EQ(rows("SELECT profile_id, active FROM vector_embedding_profiles"),
            std::vector<std::string>{"1|1"});

  // With acknowledgement, a second row becomes active and both enabled kinds are counted as stale.
  EXPECT_EQ(outcome_json(engine::configure_embedding(admin_context(), b, true).value()),
            R"({"outcome":"replaced","old_profile_id":1,"new_profile_id":2,"stale_kinds":2})");
  // Only the enabled kinds move to stale; Off keeps its fresh state.
  EXPECT_EQ(rows("SELECT kind, state FROM vector_index_schemas ORDER BY kind"),
            (std::vector<std::string>{"Doc|stale", "Note|stale", "Off|fresh"}));
  // The old profile is kept as an inactive row rather than deleted.
  EXPECT_EQ(rows("SELECT profile_id, active FROM vector_embedding_profiles ORDER BY profile_id"),
            (std::vector<std::string>{"1|0", "2|1"}));

  // Back to A (same identity, same non-empty version) collides with A's inactive row.
  auto back = engine::configure_embedding(admin_context(), a, true);
  // The failure surfaces as a Sqlite error kind rather than as an acknowledgement or configuration
  // error.
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().kind(), EngineErrorKind::Sqlite);
  // The failed switch back leaves profile 2 active.
  EXPECT_EQ(*engine::active_embedding_profile_id(admin_context()).value(), 2);
}

TEST_F(EmbeddingProfileTest, LimitsOfTheIdentity) {
  // 2^63 = 9223372036854775808 is one past the largest signed 64-bit value, so it is the smallest
  // dimension the check refuses.
  ScriptedEmbedder huge(uint64_t{1} << 63);
  auto refused = engine::configure_embedding(admin_context(), huge, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "invalid configuration: embedder dimension 9223372036854775808 exceeds i64 range");

  ScriptedEmbedder a(4);
  // A token limit outside the i64 range is not refused like the dimension; instead it is stored as
  // NULL.
  a.token_limit = std::numeric_limits<uint64_t>::max();
  activate(a);
  EXPECT_EQ(rows("SELECT max_tokens FROM vector_embedding_profiles"),
            std::vector<std::string>{"NULL"});
}

TEST_F(EmbeddingProfileTest, DimensionChangeLeavesNoTableOfTheOldSize) {
  // The same model name with versions "1" and "2" and sizes 4 and 3 gives two identities that
  // differ in dimension.
  ScriptedEmbedder four(4, "m", "1"), three(3, "m", "2");
  activate(four);
  write_node("n1", "Doc", {"alpha"});
  enable("Doc");
  const std::string table = schema::vec_kind_table_name("Doc");
  // Puts a 4-value vector into the kind's table so the test can see that no row of the old size
  // survives the switch.
  exec("INSERT INTO " + table + " (chunk_id, embedding) VALUES ('n1-c0', '[1,2,3,4]')");

  // After the switch the kind table is remade at size 3 and emptied. The per-kind row in
  // vector_profiles and get_vec_profile also report 3.
  activate(three, true);
  EXPECT_EQ(*schema::vec_table_dimension(db, table).value(), 3u);
  EXPECT_EQ(count("SELECT count(*) FROM " + table), 0);
  EXPECT_EQ(rows("SELECT dimension FROM vector_profiles WHERE profile = 'Doc'"),
            std::vector<std::string>{"3"});
  EXPECT_EQ(engine::get_vec_profile(admin_context(), "Doc").value()->dimensions, 3u);
  // Enabling again keeps the new size and queues the chunk under the new profile.
  enable("Doc");
  EXPECT_EQ(*schema::vec_table_dimension(db, table).value(), 3u);
  // The chunk is queued twice: once from the first enable under profile 1 and once now under
  // profile 2. The older pending row is not removed.
  EXPECT_EQ(rows("SELECT chunk_id, embedding_profile_id FROM vector_projection_work "
                 "WHERE state = 'pending' ORDER BY work_id"),
            (std::vector<std::string>{"n1-c0|1", "n1-c0|2"}));
}

// Groups the tests of enabling vector index kinds under the same vector fixture.
class VecKindTest : public VectorEngineTest {};

TEST_F(VecKindTest, EnablingQueuesLiveChunksOfTheKindOnce) {
  // Enabling a kind needs an active embedding profile, so this call fails before anything is
  // written.
  auto refused = engine::configure_vec_kind(admin_context(), "Doc", VectorSource::Chunks);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "invalid configuration: no active embedding profile configured; call "
            "configure_embedding first");
  // An unknown kind still reports a status: disabled, "unconfigured", zero counts and null fields.
  EXPECT_EQ(json::write(engine::get_vec_index_status(admin_context(), "Doc").value()).value(),
            R"({"kind":"Doc","enabled":false,"state":"unconfigured","pending_incremental":0,)"
            R"("pending_backfill":0,"last_error":null,"last_completed_at":null,)"
            R"("embedding_identity":null})");

  ScriptedEmbedder e(4);
  activate(e);
  write_node("n1", "Doc", {"a", "b"});
  write_node("n2", "Doc", {"c"});
  write_node("old", "Doc", {"gone"});
  {
    // Retires node "old" through the writer so that its chunk is no longer live and the backfill
    // skips it.
    WriteRequest retire;
    retire.label = "retire";
    retire.node_retires.push_back(NodeRetire{"old", std::string("src")});
    ASSERT_TRUE(runtime->writer()->submit(std::move(retire)).ok());
  }
  // A chunk of another kind, which the Doc backfill must not pick up.
  write_node("x", "Other", {"other"});

  auto first = engine::configure_vec_kind(admin_context(), "Doc", VectorSource::Chunks);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // 3 backfill rows are n1's two chunks plus n2's one; the retired "old" and the Other node add
  // none.
  EXPECT_EQ(json::write(*first).value(),
            R"({"kind":"Doc","enqueued_backfill_rows":3,"was_already_enabled":false})");
  // Right after enabling, the state is "fresh" even though 3 backfill rows are still pending.
  EXPECT_EQ(json::write(engine::get_vec_index_status(admin_context(), "Doc").value()).value(),
            R"({"kind":"Doc","enabled":true,"state":"fresh","pending_incremental":0,)"
            R"("pending_backfill":3,"last_error":null,"last_completed_at":null,)"
            R"("embedding_identity":"fake-model"})");
  // Backfill rows are queued at priority 0 under the active profile 1, with chunk ids of the form
  // node-c<index>.
  EXPECT_EQ(rows("SELECT chunk_id, priority, embedding_profile_id FROM vector_projection_work "
                 "ORDER BY work_id"),
            (std::vector<std::string>{"n1-c0|0|1", "n1-c1|0|1", "n2-c0|0|1"}));

  // A second enable queues nothing and reports that the kind was already enabled.
  auto again = engine::configure_vec_kind(admin_context(), "Doc", VectorSource::Chunks);
  EXPECT_EQ(json::write(again.value()).value(),
            R"({"kind":"Doc","enqueued_backfill_rows":0,"was_already_enabled":true})");

  // New chunks of an enabled kind are queued by the writer at priority 1000.
  write_node("n3", "Doc", {"d"});
  // A chunk written after enabling is counted as incremental work, separately from the 3 backfill
  // rows.
  auto status = engine::get_vec_index_status(admin_context(), "Doc").value();
  EXPECT_EQ(status.pending_incremental, 1u);
  EXPECT_EQ(status.pending_backfill, 3u);
  // The timestamps are read back from the same call rather than fixed, so this compares the key
  // layout and the fixed values: empty identity, null version and 4 dimensions.
  EXPECT_EQ(
      json::write(engine::get_vec_profile(admin_context(), "Doc").value()).value(),
      R"({"model_identity":"","model_version":null,"dimensions":4,"active_at":)" +
          std::to_string(*engine::get_vec_profile(admin_context(), "Doc").value()->active_at) +
          R"(,"created_at":)" +
          std::to_string(engine::get_vec_profile(admin_context(), "Doc").value()->created_at) +
          "}");
}

// Configures several kinds in one call, to check what happens when one item in the middle fails.
TEST_F(VecKindTest, ListFormStopsAtTheFirstFailureKeepingEarlierKinds) {
  ScriptedEmbedder e(4);
  activate(e);
  write_node("n1", "Good", {"a"});
  // The trigger aborts only the insert for "Bad", forcing the second item of the list to fail.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON vector_index_schemas WHEN NEW.kind = 'Bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Items are handled in order. "Good" is committed before "Bad" fails, and "Late" is never
  // reached.
  auto r = engine::configure_vec_kinds(admin_context(), {{"Good", VectorSource::Chunks},
                                                         {"Bad", VectorSource::Chunks},
                                                         {"Late", VectorSource::Chunks}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sqlite error: refused");
  EXPECT_EQ(rows("SELECT kind FROM vector_index_schemas ORDER BY kind"),
            std::vector<std::string>{"Good"});
  // Only Good's one chunk is queued; the failed and the unreached kinds add no work.
  EXPECT_EQ(count("SELECT count(*) FROM vector_projection_work"), 1);
  // An empty list succeeds and returns an empty result.
  EXPECT_TRUE(engine::configure_vec_kinds(admin_context(), {}).value().empty());

  // Corrupts the stored profile's dimensions so that the next enable has to read back a negative
  // value.
  exec("UPDATE vector_embedding_profiles SET dimensions = -2");
  auto negative = engine::configure_vec_kind(admin_context(), "Late", VectorSource::Chunks);
  ASSERT_FALSE(negative.ok());
  // The negative value is reported as a bridge error that names the value, not as an invalid
  // configuration.
  EXPECT_EQ(negative.error().message(), "bridge error: invalid embedding profile dimensions: -2");
}

TEST_F(VecKindTest, DatabaseWideVectorProfile) {
  // "*" is the database-wide profile key, and it is absent until set_vec_profile stores one.
  EXPECT_FALSE(engine::get_vec_profile(admin_context(), "*").value().has_value());
  // The unknown "extra" key does not make the call fail; the result carries only the known fields.
  auto set = engine::set_vec_profile(
      admin_context(), R"({"model_identity":"m","model_version":"v","dimensions":8,"extra":1})");
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(set->model_identity, "m");
  EXPECT_EQ(set->model_version, "v");
  EXPECT_EQ(set->dimensions, 8u);
  // Backdates both timestamps to 5 so the next set can show that created_at is kept while
  // active_at moves forward.
  exec("UPDATE projection_profiles SET created_at = 5, active_at = 5");
  auto again =
      engine::set_vec_profile(admin_context(), R"({"model_identity":"m2","dimensions":16})");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->created_at, 5);
  EXPECT_GT(*again->active_at, 5);
  EXPECT_EQ(again->dimensions, 16u);

  // A dimension no vector table can hold is refused and leaves the stored profile as it was.
  for (const char* refused : {R"({"model_identity":"m3","dimensions":99999999999})",
                              R"({"model_identity":"m3","dimensions":0})"}) {
    // Both a dimension of 99999999999 and a dimension of 0 are refused as InvalidConfig before the
    // stored row is touched.
    auto r = engine::set_vec_profile(admin_context(), refused);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), EngineErrorKind::InvalidConfig);
  }
  // config_json keeps the exact text of the last accepted call, without the defaulted fields.
  EXPECT_EQ(rows("SELECT config_json FROM projection_profiles WHERE kind = '*'"),
            std::vector<std::string>{R"({"model_identity":"m2","dimensions":16})"});

  // Stored even when the read-back fails.
  auto bad = engine::set_vec_profile(admin_context(), R"({"dimensions":1})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), EngineErrorKind::Sqlite);
  // The stored text is now the failed call's JSON, so a failed read-back does not undo the write.
  EXPECT_EQ(rows("SELECT config_json FROM projection_profiles WHERE kind = '*'"),
            std::vector<std::string>{R"({"dimensions":1})"});
  // A database-wide profile does not give the kind "Doc" a profile of its own.
  EXPECT_FALSE(engine::get_vec_profile(admin_context(), "Doc").value().has_value());
}

}  // namespace
}  // namespace tarnel::engine

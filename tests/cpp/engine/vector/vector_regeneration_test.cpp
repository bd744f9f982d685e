// Vector regeneration: the contract, the snapshot and the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fixtures/runtime_access.h"
#include "engine/fixtures/vector_fixture.h"
#include "engine/vector/vector_regeneration.h"
#include "engine/vector/vector_regeneration_contract.h"
#include "engine/vector/vector_rows.h"
#include "schema/names.h"
#include "schema/vector_profile.h"

namespace tarnel::engine {
namespace {

using testing_support::ScriptedEmbedder;
using testing_support::VectorEngineTest;

// Builds a request whose third and fourth fields are the chunking and preprocessing policies,
// fixed to "per-chunk" and "none".
VectorRegenerationConfig config(std::string kind = "Doc", std::string profile = "p1") {
  return {std::move(kind), std::move(profile), "per-chunk", "none"};
}

TEST(VectorRegenerationContractTest, BoundedTextsAndFailureTexts) {
  // 128 bytes is the longest kind accepted; 129 is the first length refused.
  const std::string l128(128, 'k'), l129(129, 'k');
  const std::string invalid = "vector regeneration invalid contract: ";
  // Each case pairs an input with its trimmed text on success or with the error detail on failure.
  struct Case {
    std::string value;
    std::string expected;  // the trimmed text or the failure's detail
  } cases[] = {
      {"  Doc \t", "Doc"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},  // Unicode white space around
      {"   ", invalid + "kind must not be empty"},
      {"", invalid + "kind must not be empty"},
      {l128, l128},
      {" " + l128 + " ", l128},
      {l129, invalid + "kind exceeds max length 128"},
  };
  // Trimming happens before the length check: 128 bytes padded with spaces pass, and text that is
  // only spaces is refused as empty.
  for (const Case& c : cases) {
    auto r = validate_bounded_text("kind", c.value);
    // detail() holds the "vector regeneration invalid contract: " text without the outer "bridge
    // error: " prefix that message() adds.
    EXPECT_EQ(r.ok() ? *r : r.error().detail(), c.expected) << c.value;
  }
  using FailureClass = VectorRegenerationFailureClass;
  // Only the snapshot drift class gets the "[retryable]" suffix; an embedder failure has none.
  EXPECT_EQ(vector_regeneration_failure(FailureClass::SnapshotDrift, "d").message(),
            "bridge error: vector regeneration snapshot drift: d [retryable]");
  EXPECT_EQ(vector_regeneration_failure(FailureClass::EmbedderFailure, "d").message(),
            "bridge error: vector regeneration embedder failure: d");
  // The hash keeps its two inputs apart, so moving a byte across the boundary ("a"+"bc" against
  // "ab"+"c") changes it.
  EXPECT_NE(canonical_chunk_hash("a", "bc"), canonical_chunk_hash("ab", "c"));
}

TEST(VectorRegenerationContractTest, SnapshotJsonAndHash) {
  ScriptedEmbedder e(3, "m/1", "");
  // With no chunks the snapshot is still complete: every field is present, chunks is an empty
  // array, and the table name is derived from the kind.
  VectorRegenerationInput empty = build_regeneration_input(config(), e.identity(), {});
  EXPECT_EQ(snapshot_json(empty),
            R"({"profile":"p1","table_name":")" + schema::vec_kind_table_name("Doc") +
                R"(","model_identity":"m/1","model_version":"","dimension":3,)"
                R"("normalization_policy":"l2","chunking_policy":"per-chunk",)"
                R"("preprocessing_policy":"none","chunks":[]})");
  // The hash has a fixed length of 64 characters, even for an empty snapshot.
  EXPECT_EQ(compute_snapshot_hash(empty).size(), 64u);

  // The fields are, in order: chunk id, node id, kind, text, byte_start, byte_end, source_ref and
  // created_at. Unset optionals become JSON null.
  VectorRegenerationInputChunk c{"c1", "n1",         "Doc",        "a\"\\\n\x01\xC3\xA9",
                                 0,    std::nullopt, std::nullopt, 7};
  VectorRegenerationInput one = build_regeneration_input(config(), e.identity(), {c});
  const std::string json = snapshot_json(one);
  EXPECT_NE(json.find(R"({"chunk_id":"c1","node_logical_id":"n1","kind":"Doc",)"
                      R"("text_content":"a\"\\\n\u0001)"
                      "\xC3\xA9"
                      R"(","byte_start":0,"byte_end":null,"source_ref":null,"created_at":7})"),
            std::string::npos)
      << json;
  // Changing only byte_end changes the hash, so each chunk field takes part in it.
  c.byte_end = 5;
  EXPECT_NE(compute_snapshot_hash(one),
            compute_snapshot_hash(build_regeneration_input(config(), e.identity(), {c})));

  // The hash is compared with the one a contract stored earlier: the text is fixed byte for
  // byte, texts that are not UTF-8 included.
  VectorRegenerationInput full = build_regeneration_input(
      config("Doc", "p\xFF"), ScriptedEmbedder(UINT32_MAX, "m\xC3", "v\t").identity(),
      {c, {"c2", "n\xE2\x82", "K", "", std::nullopt, -1, "src\xFF\"", INT64_MIN}});
  // The table name is overwritten after the build, and the snapshot then uses the field as set
  // rather than re-deriving it from the kind.
  full.table_name = "t";
  // Bytes that are not valid UTF-8 are copied raw, a tab in the version becomes \t, UINT32_MAX
  // prints as 4294967295, and negative and INT64_MIN values are written in full.
  EXPECT_EQ(snapshot_json(full),
            "{\"profile\":\"p\xFF\",\"table_name\":\"t\",\"model_identity\":\"m\xC3\","
            "\"model_version\":\"v\\t\",\"dimension\":4294967295,"
            "\"normalization_policy\":\"l2\",\"chunking_policy\":\"per-chunk\","
            "\"preprocessing_policy\":\"none\",\"chunks\":[{\"chunk_id\":\"c1\","
            "\"node_logical_id\":\"n1\",\"kind\":\"Doc\",\"text_content\":"
            "\"a\\\"\\\\\\n\\u0001\xC3\xA9\","
            "\"byte_start\":0,\"byte_end\":5,\"source_ref\":null,\"created_at\":7},"
            "{\"chunk_id\":\"c2\",\"node_logical_id\":\"n\xE2\x82\",\"kind\":\"K\","
            "\"text_content\":\"\",\"byte_start\":null,\"byte_end\":-1,"
            "\"source_ref\":\"src\xFF\\\"\",\"created_at\":-9223372036854775808}]}");
}

TEST(VectorRegenerationContractTest, AuditMetadataText) {
  struct Case {
    VectorRegenerationAuditMetadata in;
    std::string text;
  } cases[] = {
      {{"p", "m", "", 0, "h", std::nullopt},
       R"({"profile":"p","model_identity":"m","model_version":"","chunk_count":0,"snapshot_hash":"h"})"},
      {{"p\"\xC3\xA9", "m/\n", "v", UINT64_MAX, "", "snapshot drift"},
       "{\"profile\":\"p\\\"\xC3\xA9\",\"model_identity\":\"m/\\n\",\"model_version\":\"v\","
       "\"chunk_count\":18446744073709551615,\"snapshot_hash\":\"\",\"failure_class\":"
       "\"snapshot drift\"}"},
      {{"p", "m", "v", 1, "h", ""},
       R"({"profile":"p","model_identity":"m","model_version":"v","chunk_count":1,"snapshot_hash":"h","failure_class":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(regeneration_audit_metadata_json(c.in), c.text);
}

// Adds helpers that read back the regeneration audit trail and the Doc kind's vector table name.
class VectorRegenerationTest : public VectorEngineTest {
 protected:
  std::vector<std::string> events() {
    // Only regeneration events are returned, in insertion order, each as "type|subject|metadata".
    return rows(
        "SELECT event_type, subject, metadata_json FROM provenance_events WHERE "
        "event_type LIKE 'vector_regeneration%' ORDER BY rowid");
  }
  std::string table() { return schema::vec_kind_table_name("Doc"); }
};

TEST_F(VectorRegenerationTest, RunReplacesTheTableUnderAContract) {
  ScriptedEmbedder e(3, "m", "v");
  write_node("n1", "Doc", {"one", "two"});
  write_node("n2", "Doc", {"three"});
  write_node("x", "Other", {"other"});
  // A vector of a chunk that is gone must not survive the run.
  ASSERT_TRUE(
      engine::regenerate_vector_embeddings(testing_support::admin_context_of(*runtime), e, config())
          .ok());
  // Plants a row for a chunk that does not exist after the first run, so the second run can show
  // it is dropped.
  exec("INSERT INTO " + table() + " (chunk_id, embedding) VALUES ('ghost', '[0,0,0]')");

  // The kind and profile are padded with spaces; the result reports the trimmed "p1".
  auto r = engine::regenerate_vector_embeddings(admin_context(), e, config(" Doc ", " p1 "));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->profile, "p1");
  EXPECT_EQ(r->table_name, table());
  EXPECT_EQ(r->dimension, 3u);
  // The 3 chunks are n1's two and n2's one; the Other node is not part of Doc.
  EXPECT_EQ(r->total_chunks, 3u);
  EXPECT_EQ(r->regenerated_rows, 3u);
  EXPECT_TRUE(r->contract_persisted);
  EXPECT_EQ(r->notes,
            std::vector<std::string>{"vector embeddings regenerated via configured embedder"});
  EXPECT_EQ(rows("SELECT chunk_id FROM " + table() + " ORDER BY chunk_id"),
            (std::vector<std::string>{"n1-c0", "n1-c1", "n2-c0"}));

  const auto ev = events();
  // The first two events belong to the first run, so ev[2] and ev[3] are this run's requested and
  // apply events.
  ASSERT_EQ(ev.size(), 4u);  // two runs, two events each
  // Reads back the stored snapshot hash so the metadata can be compared exactly.
  const std::string hash = rows("SELECT snapshot_hash FROM vector_embedding_contracts")[0];
  const std::string metadata = R"({"profile":"p1","model_identity":"m","model_version":"v",)"
                               R"("chunk_count":3,"snapshot_hash":")" +
                               hash + R"("})";
  EXPECT_EQ(ev[2], "vector_regeneration_requested|p1|" + metadata);
  EXPECT_EQ(ev[3], "vector_regeneration_apply|p1|" + metadata);
  // The contract stores the embedder's l2 policy, an empty generator command list and contract
  // format version 1.
  EXPECT_EQ(rows("SELECT profile, table_name, model_identity, model_version, dimension, "
                 "normalization_policy, chunking_policy, preprocessing_policy, "
                 "generator_command_json, contract_format_version FROM vector_embedding_contracts"),
            std::vector<std::string>{"p1|" + table() + "|m|v|3|l2|per-chunk|none|[]|1"});

  // A second profile for the same kind: two contracts naming one table.
  ASSERT_TRUE(engine::regenerate_vector_embeddings(admin_context(), e, config("Doc", "p2")).ok());
  // Contracts are keyed by profile while the table is derived from the kind, so p1 and p2 share
  // one table.
  EXPECT_EQ(count("SELECT count(DISTINCT table_name) FROM vector_embedding_contracts"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM vector_embedding_contracts"), 2);
}

TEST_F(VectorRegenerationTest, KindWithoutChunks) {
  ScriptedEmbedder e(3);
  // A kind with no chunks still succeeds, creates its table empty and writes both events.
  auto r = engine::regenerate_vector_embeddings(admin_context(), e, config("Empty"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->total_chunks, 0u);
  EXPECT_EQ(r->regenerated_rows, 0u);
  EXPECT_EQ(count("SELECT count(*) FROM " + schema::vec_kind_table_name("Empty")), 0);
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(VectorRegenerationTest, EmbedderFailuresAreAuditedAndChangeNothing) {
  write_node("n1", "Doc", {"one", "two"});
  // Each case makes the scripted embedder misbehave on one text and gives the expected message and
  // failure class.
  struct Case {
    std::function<void(ScriptedEmbedder&)> set_up;
    std::string message;
    std::string failure_class;
  } cases[] = {
      {[](ScriptedEmbedder& e) { e.short_on = {"two"}; },
       "bridge error: vector regeneration invalid embedder output: embedder produced 2 values for "
       "chunk 'n1-c1', expected 3",
       "invalid embedder output"},
      {[](ScriptedEmbedder& e) { e.nan_on = {"one"}; },
       "bridge error: vector regeneration invalid embedder output: embedder returned non-finite "
       "values for chunk 'n1-c0'",
       "invalid embedder output"},
      {[](ScriptedEmbedder& e) { e.fail_on = {"one"}; },
       "bridge error: vector regeneration embedder failure: embedder failed for chunk 'n1-c0': "
       "embedding failed: no vector for one",
       "embedder failure"},
  };
  // Clears the audit trail so that each case sees only its own events.
  for (const Case& c : cases) {
    exec("DELETE FROM provenance_events");
    ScriptedEmbedder e(3);
    c.set_up(e);
    auto r = engine::regenerate_vector_embeddings(admin_context(), e, config());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    // rfind with position 0 checks a prefix: a requested event first, then a failed event for p1.
    EXPECT_EQ(ev[0].rfind("vector_regeneration_requested|", 0), 0u);
    EXPECT_EQ(ev[1].rfind("vector_regeneration_failed|p1|", 0), 0u);
    // failure_class is the last key of the failed event's metadata, so it is checked with the
    // closing brace.
    EXPECT_NE(ev[1].find(R"(,"failure_class":")" + c.failure_class + "\"}"), std::string::npos);
    // A failed run persists no contract and creates no vector table.
    EXPECT_EQ(count("SELECT count(*) FROM vector_embedding_contracts"), 0);
    EXPECT_FALSE(db.has_table(table()).value());
  }
}

TEST_F(VectorRegenerationTest, InvalidRequestsWriteNoEvent) {
  write_node("n1", "Doc", {"one"});
  ScriptedEmbedder e3(3), zero(0), long_identity(3, std::string(2100, 'm'));
  // The 'off' row is disabled, so its dimension of 384 is not checked against the embedder. The
  // 'neg' row holds an invalid stored dimension.
  exec(
      "INSERT INTO vector_profiles (profile, table_name, dimension, enabled) VALUES "
      "('p384', 't', 384, 1), ('off', 't', 384, 0), ('neg', 't', -1, 1)");
  // Contracts with format versions 2 and 0: 2 is refused as unsupported, while 0 is let through.
  exec(
      "INSERT INTO vector_embedding_contracts (profile, table_name, model_identity, "
      "model_version, dimension, normalization_policy, chunking_policy, preprocessing_policy, "
      "generator_command_json, contract_format_version) VALUES ('v2', 't', 'm', '', 3, '', '', "
      "'', '[]', 2), ('v0', 't', 'm', '', 3, '', '', '', '[]', 0)");
  struct Case {
    const ScriptedEmbedder* embedder;
    VectorRegenerationConfig request;
    // The second case uses a 0-dimension embedder and an empty profile, which shows that the
    // kind's length is checked first.
    std::string detail;  // empty: succeeds
  } cases[] = {
      {&e3, config("Doc", "   "), "profile must not be empty"},
      {&zero, config(std::string(129, 'k'), ""), "kind exceeds max length 128"},
      {&zero, config(), "embedder reports dimension 0"},
      {&e3, {"Doc", "p", "", "x"}, "chunking_policy must not be empty"},
      {&e3, config("Doc", "p384"),
       "embedder dimension 3 does not match existing vector profile dimension 384"},
      {&e3, config("Doc", "neg"), "stored vector profile dimension is invalid: -1"},
      {&e3, config("Doc", "v2"),
       "persisted contract format version 2 is unsupported; supported version is 1"},
      {&e3, config("Doc", "off"), ""},
      {&e3, config("Doc", "v0"), ""},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM provenance_events");
    auto r = engine::regenerate_vector_embeddings(admin_context(), *c.embedder, c.request);
    // Cases with an empty detail must succeed; their profiles are checked only for the failures
    // above.
    if (c.detail.empty()) {
      EXPECT_TRUE(r.ok()) << c.request.profile << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.detail;
    EXPECT_EQ(r.error().message(),
              "bridge error: vector regeneration invalid contract: " + c.detail);
    // Validation failures happen before the requested event, so no audit row is written.
    EXPECT_TRUE(events().empty()) << c.detail;
  }
  // Metadata over 2048 bytes fails at the requested event, before any embedding.
  exec("DELETE FROM provenance_events");
  // A 2100-byte identity pushes the audit metadata over the 2048-byte limit.
  auto r = engine::regenerate_vector_embeddings(admin_context(), long_identity, config());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().message(),
      "bridge error: vector regeneration invalid contract: audit metadata exceeds 2048 bytes");
  // The embedder is never called, because the limit is hit while writing the requested event.
  EXPECT_EQ(long_identity.calls, 0);
  EXPECT_TRUE(events().empty());
}

TEST_F(VectorRegenerationTest, ChunksChangedWhileEmbeddingFailAsRetryableDrift) {
  write_node("n1", "Doc", {"one"});
  ScriptedEmbedder e(3);
  bool added = false;
  // The hook writes a new Doc chunk during the first embed call only. The flag keeps the retry
  // below from adding another.
  e.on_embed = [&](const std::string&) {
    if (added) return;
    added = true;
    write_node("n2", "Doc", {"late"});
  };
  auto r = engine::regenerate_vector_embeddings(admin_context(), e, config());
  ASSERT_FALSE(r.ok());
  // The chunks read after embedding differ from the snapshot taken before it, so the run fails as
  // retryable drift.
  EXPECT_EQ(r.error().message(),
            "bridge error: vector regeneration snapshot drift: chunk snapshot changed during "
            "generation; retry [retryable]");
  // The drifted run creates no table and no vector_profiles row.
  EXPECT_FALSE(db.has_table(table()).value());
  EXPECT_EQ(count("SELECT count(*) FROM vector_profiles"), 0);
  const auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_NE(ev[1].find(R"("failure_class":"snapshot drift")"), std::string::npos);

  // The retry takes a new snapshot that includes n2's chunk, so it writes 2 rows.
  auto again = engine::regenerate_vector_embeddings(admin_context(), e, config());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->regenerated_rows, 2u);
}

TEST_F(VectorRegenerationTest, NewDimensionRemakesTheTable) {
  write_node("n1", "Doc", {"one"});
  // The second embedder differs in size (5 against 3) and in version.
  ScriptedEmbedder three(3), five(5, "m", "2");
  ASSERT_TRUE(
      engine::regenerate_vector_embeddings(admin_context(), three, config("Doc", "a")).ok());
  auto r = engine::regenerate_vector_embeddings(admin_context(), five, config("Doc", "b"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The table is recreated at 5 columns and holds only the single chunk re-embedded at the new
  // size.
  EXPECT_EQ(*schema::vec_table_dimension(db, table()).value(), 5u);
  EXPECT_EQ(count("SELECT count(*) FROM " + table()), 1);
}

}  // namespace
}  // namespace tarnel::engine

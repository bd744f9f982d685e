/*
 * Tests of the writer's apply path, run on a scratch file through WriteDbTest's prepare, resolve
 * and apply steps with no writer thread. Each test builds WriteRequest values with the node and
 * chunk builders, commits them with write_ok (or write, when failure is expected), then reads the
 * resulting tables back through rows and count. The tests cover storage of each item kind,
 * supersession by upsert, chunk policies, the vector work queue, per-kind property FTS tables and
 * their rebuild staging, retires, full rollback on failure, a busy file, and explicit vectors.
 * Table-driven tests call SetUp again so that each case starts on a new file.
 */
#include "engine/write.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fixtures/write_fixture.h"
#include "engine/text/text.h"
#include "engine/vector/vector.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace {

using testing_support::chunk;
using testing_support::node;
using testing_support::WriteDbTest;
using Rows = std::vector<std::string>;

// The separator that property extraction places between leaf values; expected text_content values
// are built with it rather than spelling it out.
const std::string S(fts_extract::kLeafSeparator);

// Per-kind table names come from the schema naming functions, so the tests follow whatever naming
// rule those functions apply.
std::string fts_table(const std::string& kind) {
  return schema::fts_kind_table_name(kind);
}
std::string vec_table(const std::string& kind) {
  return schema::vec_kind_table_name(kind);
}

// Builds a VecInsert from its two fields in declaration order: the chunk id, then the embedding.
VecInsert vec(std::string chunk_id, std::vector<float> embedding) {
  return {std::move(chunk_id), std::move(embedding)};
}

// Fixture that adds raw SQL setup for vectors on top of WriteDbTest; each test starts on the fresh
// file that SetUp opens.
class ApplyWriteTest : public WriteDbTest {
 protected:
  // An active embedding profile and an enabled vector index for `kind`.
  void enable_vectors(const std::string& kind) {
    // OR IGNORE lets a second enable_vectors call on the same file skip a conflicting profile row
    // instead of failing; the profile's 2 dimensions match the two-value vectors that the tests
    // pass to vec().
    exec(
        "INSERT OR IGNORE INTO vector_embedding_profiles (profile_name, model_identity, "
        "dimensions, active, "
        "created_at) VALUES ('p', 'm', 2, 1, 0)");
    // The kind is spliced into the SQL text, so callers must pass kinds that contain no quote.
    exec(
        "INSERT INTO vector_index_schemas (kind, enabled, source_mode, created_at, updated_at) "
        "VALUES ('" +
        kind + "', 1, 'chunks', 0, 0)");
  }
};

// One request carries one or more items of every kind. The edge to "n-missing" is stored even
// though no such node exists.
TEST_F(ApplyWriteTest, StoresEveryItemKindAndBuildsTheReceipt) {
  WriteRequest r;
  r.label = "batch";
  r.nodes = {node("r1", "n1", "Doc", R"({"a": 1})")};
  r.nodes[0].source_ref.reset();
  r.nodes[0].content_ref = "blob://1";
  r.edges = {EdgeInsert{"er1", "e1", "n1", "n-missing", "links", "{}", "src", false}};
  r.chunks = {chunk("c1", "n1", "hello world")};
  // Offsets 0 to 11 span all 11 bytes of "hello world".
  r.chunks[0].byte_start = 0;
  r.chunks[0].byte_end = 11;
  r.chunks[0].content_hash = "h1";
  r.runs = {RunInsert{"run1", "job", "running", "{}", "src", false, std::nullopt}};
  r.steps = {StepInsert{"step1", "run1", "fetch", "ok", "{}", "src", false, std::nullopt}};
  r.actions = {ActionInsert{"act1", "step1", "call", "ok", "{}", "src", false, std::nullopt}};
  // Retires of ids that never existed still leave their audit events, one per item.
  r.node_retires = {{"ghost", std::nullopt}, {"ghost", "src"}};
  r.edge_retires = {{"e-ghost", "src"}};
  // The count covers all three backfills, whatever their target.
  r.optional_backfills = {
      {ProjectionTarget::Fts, "x"}, {ProjectionTarget::Vec, "y"}, {ProjectionTarget::All, "z"}};

  WriteReceipt receipt = write_ok(std::move(r));
  EXPECT_EQ(receipt.label, "batch");
  EXPECT_EQ(receipt.optional_backfill_count, 3u);
  // Only items without a source_ref warn: node n1, whose source_ref was reset above, and the first
  // ghost retire. The second ghost retire and the edge retire both carry "src".
  const Rows warnings = {"node 'n1' has no source_ref", "node retire 'ghost' has no source_ref"};
  EXPECT_EQ(receipt.provenance_warnings, warnings);
  EXPECT_EQ(receipt.warnings, warnings);
  // True autocommit shows that apply_write closed its transaction before returning.
  EXPECT_TRUE(db.autocommit());

  // created_at varies from run to run, so the query checks only that it is positive.
  EXPECT_EQ(rows("SELECT row_id, logical_id, kind, properties, source_ref, content_ref, "
                 "superseded_at, created_at > 0 "
                 "FROM nodes"),
            Rows{R"(r1|n1|Doc|{"a": 1}|NULL|blob://1|NULL|1)"});
  EXPECT_EQ(rows("SELECT row_id, logical_id, source_logical_id, target_logical_id, kind, "
                 "source_ref FROM edges"),
            Rows{"er1|e1|n1|n-missing|links|src"});
  EXPECT_EQ(rows("SELECT id, node_logical_id, text_content, byte_start, byte_end, content_hash "
                 "FROM chunks"),
            Rows{"c1|n1|hello world|0|11|h1"});
  EXPECT_EQ(rows("SELECT chunk_id, node_logical_id, kind, text_content FROM fts_nodes"),
            Rows{"c1|n1|Doc|hello world"});
  EXPECT_EQ(rows("SELECT id, kind, status FROM runs"), Rows{"run1|job|running"});
  EXPECT_EQ(rows("SELECT id, run_id FROM steps"), Rows{"step1|run1"});
  EXPECT_EQ(rows("SELECT id, step_id FROM actions"), Rows{"act1|step1"});
  // Each event's id is checked only by length, 26 characters, because the value itself differs on
  // every run.
  EXPECT_EQ(rows("SELECT event_type, subject, source_ref, length(id) FROM provenance_events ORDER "
                 "BY rowid"),
            (Rows{"node_retire|ghost|NULL|26", "node_retire|ghost|src|26",
                  "edge_retire|e-ghost|src|26"}));
  // No embedding profile is active: no vector work.
  EXPECT_EQ(count("SELECT count(*) FROM vector_projection_work"), 0);
}

// An upsert supersedes the live version with the same id. An upsert with no earlier version, such
// as "fresh" or run3 pointing at "no-such-run", simply inserts a new live row.
TEST_F(ApplyWriteTest, UpsertsSupersedeTheLiveVersion) {
  WriteRequest first;
  first.nodes = {node("r1", "n1", "Doc")};
  first.edges = {EdgeInsert{"er1", "e1", "n1", "n2", "links", "{}", "src", false}};
  first.runs = {RunInsert{"run1", "job", "running", "{}", "src", false, std::nullopt}};
  write_ok(std::move(first));

  WriteRequest second;
  second.nodes = {node("r2", "n1", "Doc", "{}", /*upsert=*/true),
                  node("r3", "fresh", "Doc", "{}", /*upsert=*/true)};
  second.edges = {EdgeInsert{"er2", "e1", "n1", "n3", "links", "{}", "src", true}};
  second.runs = {RunInsert{"run2", "job", "done", "{}", "src", true, "run1"},
                 RunInsert{"run3", "job", "done", "{}", "src", true, "no-such-run"}};
  write_ok(std::move(second));

  // r1 was replaced by r2 and carries superseded_at; r3 had nothing to replace.
  EXPECT_EQ(rows("SELECT row_id, superseded_at IS NOT NULL FROM nodes ORDER BY row_id"),
            (Rows{"r1|1", "r2|0", "r3|0"}));
  EXPECT_EQ(rows("SELECT row_id, superseded_at IS NOT NULL FROM edges ORDER BY row_id"),
            (Rows{"er1|1", "er2|0"}));
  EXPECT_EQ(rows("SELECT id, superseded_at IS NOT NULL FROM runs ORDER BY id"),
            (Rows{"run1|1", "run2|0", "run3|0"}));
  // Supersession writes no audit event.
  EXPECT_EQ(count("SELECT count(*) FROM provenance_events"), 0);
}

// Traced per case. Under Preserve, c1 keeps its chunk, FTS row and vector, and c2 is added. Both
// stay pending in the work queue: c1 was queued by the first write even though it also got an
// explicit vector. Under Replace, c1 and its FTS row, vector and work item all go, leaving only
// c2.
TEST_F(ApplyWriteTest, ChunkPolicyDecidesWhatAnUpsertKeeps) {
  struct Case {
    ChunkPolicy policy;
    Rows chunks, fts, vectors, work;
  };
  const std::vector<Case> cases = {
      {ChunkPolicy::Preserve, {"c1", "c2"}, {"c1", "c2"}, {"c1"}, {"c1", "c2"}},
      {ChunkPolicy::Replace, {"c2"}, {"c2"}, {}, {"c2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(chunk_policy_name(c.policy));
    // SetUp names each file after an increasing counter, so cases never share rows.
    SetUp();  // a fresh file per case
    enable_vectors("Doc");
    WriteRequest first;
    first.nodes = {node("r1", "n1", "Doc")};
    first.chunks = {chunk("c1", "n1", "one")};
    first.vec_inserts = {vec("c1", {1, 0})};
    write_ok(std::move(first));

    WriteRequest second;
    second.nodes = {node("r2", "n1", "Doc", "{}", true, c.policy)};
    second.chunks = {chunk("c2", "n1", "two")};
    write_ok(std::move(second));

    EXPECT_EQ(rows("SELECT id FROM chunks ORDER BY id"), c.chunks);
    EXPECT_EQ(rows("SELECT chunk_id FROM fts_nodes ORDER BY chunk_id"), c.fts);
    EXPECT_EQ(rows("SELECT chunk_id FROM " + vec_table("Doc") + " ORDER BY chunk_id"), c.vectors);
    EXPECT_EQ(rows("SELECT chunk_id FROM vector_projection_work WHERE state = 'pending' ORDER BY "
                   "chunk_id"),
              c.work);
    // Whatever the policy, exactly one version of n1 stays live.
    EXPECT_EQ(count("SELECT count(*) FROM nodes WHERE logical_id = 'n1' AND superseded_at IS NULL"),
              1);
  }
}

// No profile or explicit vector ever created a vector table for Doc, yet Replace must still remove
// c1 and commit.
TEST_F(ApplyWriteTest, ReplaceWithoutAVectorTableStillCommits) {
  write_ok(WriteRequest{.nodes = {node("r1", "n1", "Doc")}, .chunks = {chunk("c1", "n1", "one")}});
  write_ok(WriteRequest{.nodes = {node("r2", "n1", "Doc", "{}", true, ChunkPolicy::Replace)}});
  EXPECT_EQ(count("SELECT count(*) FROM chunks"), 0);
}

// c0 is written before any profile exists and is never queued afterwards.
TEST_F(ApplyWriteTest, QueuesVectorWorkForChunksOfEnabledKinds) {
  // Without an active profile nothing is queued.
  write_ok(WriteRequest{.nodes = {node("r0", "n0", "Doc")}, .chunks = {chunk("c0", "n0", "zero")}});
  EXPECT_EQ(count("SELECT count(*) FROM vector_projection_work"), 0);

  enable_vectors("Doc");
  // A backfill item already pending for c9 is raised, not duplicated, and keeps its hash.
  exec(
      "INSERT INTO vector_projection_work (kind, node_logical_id, chunk_id, canonical_hash, "
      "priority, "
      "embedding_profile_id, state, created_at, updated_at) VALUES ('Doc', 'n9', 'c9', 'old-hash', "
      "0, 1, 'pending', "
      "0, 0)");
  // Expected outcome: c1 is queued for the new n1. c2 is queued under Doc because its node n0 is
  // found among the stored rows. c3 is skipped because Other has no enabled index. The pending c9
  // row keeps 'old-hash' and only has its priority raised from 0 to 1000.
  WriteRequest r;
  r.nodes = {node("r1", "n1", "Doc"), node("r2", "other", "Other"), node("r9", "n9", "Doc")};
  r.chunks = {chunk("c1", "n1", "one"), chunk("c2", "n0", "stored node's chunk"),
              chunk("c3", "other", "not indexed"), chunk("c9", "n9", "nine")};
  write_ok(std::move(r));

  EXPECT_EQ(
      rows("SELECT kind, node_logical_id, chunk_id, canonical_hash, priority, state, updated_at > "
           "0 FROM "
           "vector_projection_work ORDER BY chunk_id"),
      (Rows{"Doc|n1|c1|" + canonical_chunk_hash("c1", "one") + "|1000|pending|1",
            "Doc|n0|c2|" + canonical_chunk_hash("c2", "stored node's chunk") + "|1000|pending|1",
            "Doc|n9|c9|old-hash|1000|pending|1"}));
}

// Title is a plain path and meta is recursive, so meta's leaves follow in key order, a before b:
// "Hello", then "x", then "two-part". n2 has none of these paths and gets no row.
TEST_F(ApplyWriteTest, PropertyRowsCreateTheKindTableWithItsTokenizer) {
  add_property_schema("Doc", R"(["$.title", {"path": "$.meta", "mode": "recursive"}])");
  // Inside the SQL literal, doubled quotes stand for single quotes, so the stored tokenizer is
  // unicode61 with '-' as a token character.
  exec(
      R"(INSERT INTO projection_profiles (kind, facet, config_json) VALUES ('Doc', 'fts', '{"tokenizer": "unicode61 tokenchars ''-''"}'))");
  write_ok(
      WriteRequest{.nodes = {node("r1", "n1", "Doc",
                                  R"({"title": "Hello", "meta": {"b": "two-part", "a": "x"}})"),
                             node("r2", "n2", "Doc", R"({"unrelated": 1})")}});

  const std::string table = fts_table("Doc");
  EXPECT_EQ(rows("SELECT node_logical_id, text_content FROM " + table),
            Rows{"n1|Hello" + S + "x" + S + "two-part"});
  // Only the recursive leaves get position rows. Each span's width matches its leaf: 1 byte for
  // "x" and 8 bytes for "two-part".
  EXPECT_EQ(rows("SELECT node_logical_id, kind, start_offset, end_offset, leaf_path FROM "
                 "fts_node_property_positions ORDER BY start_offset"),
            (Rows{"n1|Doc|34|35|$.meta.a", "n1|Doc|64|72|$.meta.b"}));
  // The configured tokenizer keeps "two-part" one token.
  EXPECT_EQ(
      rows("SELECT node_logical_id FROM " + table + " WHERE " + table + " MATCH '\"two-part\"'"),
      Rows{"n1"});
  auto ddl = rows("SELECT sql FROM sqlite_master WHERE name = '" + table + "'");
  ASSERT_EQ(ddl.size(), 1u);
  // The table's DDL carries the configured tokenizer verbatim.
  EXPECT_NE(ddl[0].find("tokenize='unicode61 tokenchars ''-'''"), std::string::npos) << ddl[0];
}

// Weighted paths give one column per path, named after its last key, so the names must be quoted.
TEST_F(ApplyWriteTest, WeightedColumnsNamedLikeKeywordsOrNumbers) {
  // "order", "2024" and "select" are not usable as bare column names in SQL.
  add_property_schema(
      "Rec",
      R"([{"path": "$.order", "weight": 2}, {"path": "$.2024", "weight": 1}, {"path": "$.select", "weight": 1}])");
  write_ok(
      WriteRequest{.nodes = {node("r1", "n1", "Rec",
                                  R"({"order": "first", "2024": "year", "select": "high"})")}});
  EXPECT_EQ(
      rows("SELECT node_logical_id, \"order\", \"2024\", \"select\" FROM " + fts_table("Rec")),
      Rows{"n1|first|year|high"});
}

// Staging rows are written only in the PENDING, BUILDING and SWAPPING states.
TEST_F(ApplyWriteTest, StagingRowsOnlyWhileTheKindIsRebuilding) {
  struct Case {
    const char* state;  // nullptr: no state row
    bool staged;
  };
  const std::vector<Case> cases = {{"PENDING", true},   {"BUILDING", true}, {"SWAPPING", true},
                                   {"COMPLETE", false}, {"FAILED", false},  {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state ? c.state : "no state");
    SetUp();
    add_property_schema("Doc", R"(["$.title"])");
    add_property_schema("Wt",
                        R"([{"path": "$.title", "weight": 2}, {"path": "$.body", "weight": 1}])");
    // The nullptr case inserts no state row at all.
    if (c.state) {
      for (const char* kind : {"Doc", "Wt"})
        exec(std::string("INSERT INTO fts_property_rebuild_state (kind, schema_id, state, "
                         "started_at) VALUES ('") +
             kind + "', 1, '" + c.state + "', 0)");
    }
    write_ok(WriteRequest{.nodes = {node("r1", "n1", "Doc", R"({"title": "t"})"),
                                    node("r2", "n2", "Wt", R"({"title": "t", "body": "b\"q"})")}});
    // Doc's staged text is just "t". Wt joins title and body with the default " " separator, and
    // only the weighted kind fills columns_json, with keys in order body, title. positions_blob is
    // NULL for both kinds here; neither schema has a recursive path.
    const Rows staged =
        c.staged ? Rows{"Doc|n1|t|NULL|NULL", R"(Wt|n2|t b"q|NULL|{"body":"b\"q","title":"t"})"}
                 : Rows{};
    EXPECT_EQ(rows("SELECT kind, node_logical_id, text_content, positions_blob, columns_json FROM "
                   "fts_property_rebuild_staging ORDER BY kind"),
              staged);
    // The live rows are written either way.
    EXPECT_EQ(count("SELECT count(*) FROM " + fts_table("Doc")), 1);
    EXPECT_EQ(count("SELECT count(*) FROM " + fts_table("Wt")), 1);
  }
}

// The BUILDING state makes the first write also stage a row, so the retire can be seen clearing
// staging as well.
TEST_F(ApplyWriteTest, NodeRetireClearsItsProjectionsButKeepsChunks) {
  enable_vectors("Doc");
  add_property_schema("Doc", R"([{"path": "$.m", "mode": "recursive"}])");
  exec(
      "INSERT INTO fts_property_rebuild_state (kind, schema_id, state, started_at) VALUES ('Doc', "
      "1, 'BUILDING', 0)");
  write_ok(WriteRequest{.nodes = {node("r1", "n1", "Doc", R"({"m": {"a": "x"}})")},
                        .chunks = {chunk("c1", "n1", "one")},
                        .vec_inserts = {vec("c1", {1, 0})}});
  ASSERT_EQ(count("SELECT count(*) FROM fts_property_rebuild_staging"), 1);

  write_ok(WriteRequest{.node_retires = {{"n1", "src"}}});
  EXPECT_EQ(count("SELECT count(*) FROM nodes WHERE superseded_at IS NULL"), 0);
  // Every text projection and the pending vector work of n1 must be gone after the retire.
  for (const std::string& table :
       {std::string("fts_nodes"), fts_table("Doc"), std::string("fts_node_property_positions"),
        std::string("fts_property_rebuild_staging"), std::string("vector_projection_work")})
    EXPECT_EQ(count("SELECT count(*) FROM " + table), 0) << table;
  // Chunks and their vectors stay for a later restore.
  EXPECT_EQ(count("SELECT count(*) FROM chunks"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM " + vec_table("Doc")), 1);
  // A single event records the retire together with its source_ref.
  EXPECT_EQ(rows("SELECT event_type, subject, source_ref FROM provenance_events"),
            Rows{"node_retire|n1|src"});
}

// A retire and an insert of the same id in one request leave the new version live and indexed; the
// retire does not remove it.
TEST_F(ApplyWriteTest, RetireThenInsertOfTheSameNodeInOneRequest) {
  add_property_schema("Doc", R"(["$.title"])");
  write_ok(WriteRequest{.nodes = {node("r1", "n1", "Doc", R"({"title": "old"})")}});
  write_ok(WriteRequest{.nodes = {node("r2", "n1", "Doc", R"({"title": "new"})")},
                        .node_retires = {{"n1", "src"}}});
  EXPECT_EQ(rows("SELECT row_id FROM nodes WHERE superseded_at IS NULL"), Rows{"r2"});
  EXPECT_EQ(rows("SELECT text_content FROM " + fts_table("Doc")), Rows{"new"});
}

// The seed commits a vector table of dimension 2 and a live node, chunk and run for the cases to
// collide with.
TEST_F(ApplyWriteTest, FailedWriteLeavesTheFileAsItWas) {
  enable_vectors("Doc");
  add_property_schema("Fresh", R"(["$.title"])");
  write_ok(
      WriteRequest{.nodes = {node("r-seed", "seed", "Doc")},
                   .chunks = {chunk("c-seed", "seed", "seed text")},
                   .runs = {RunInsert{"run-seed", "job", "ok", "{}", "src", false, std::nullopt}},
                   .vec_inserts = {vec("c-seed", {1, 0})}});

  // Each request writes plenty before its failing item, including a property table that does
  // not exist yet; the failure must take all of it back.
  auto base_request = [] {
    WriteRequest r;
    r.nodes = {node("r-new", "new", "Fresh", R"({"title": "t"})")};
    r.chunks = {chunk("c-new", "new", "new text")};
    r.edges = {EdgeInsert{"er-new", "e-new", "new", "seed", "links", "{}", "src", false}};
    r.node_retires = {{"seed", "src"}};
    return r;
  };
  struct Case {
    const char* name;
    void (*spoil)(WriteRequest&);
    const char* message_part;
  };
  // Each case adds one item that fails in SQLite. The last case fails on its very last step:
  // c-new's 2-value vector fits, and c-seed's 3-value one does not. "imension" matches the message
  // whether or not the word is capitalised.
  const std::vector<Case> cases = {
      {"a step whose run exists nowhere",
       [](WriteRequest& r) {
         r.steps = {StepInsert{"s", "no-run", "k", "ok", "{}", "src", false, std::nullopt}};
       },
       "FOREIGN KEY constraint failed"},
      {"a second live version without upsert",
       [](WriteRequest& r) { r.nodes.push_back(node("r-dup", "new", "Fresh")); },
       "UNIQUE constraint failed"},
      {"an existing chunk id",
       [](WriteRequest& r) { r.chunks.push_back(chunk("c-seed", "new", "again")); },
       "UNIQUE constraint failed"},
      {"a vector of the wrong dimension, the very last step",
       [](WriteRequest& r) { r.vec_inserts = {vec("c-new", {1, 2}), vec("c-seed", {1, 2, 3})}; },
       "imension"},
  };
  // Counts are taken once. Every case must bring the file back to exactly this state, including
  // Fresh's property table, which does not exist yet; that lets the cases run without a new SetUp.
  const auto before = table_counts();
  ASSERT_FALSE(before.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRequest r = base_request();
    c.spoil(r);
    auto result = write(std::move(r));
    ASSERT_FALSE(result.ok());
    // Every one of these failures is reported as an Sqlite error.
    EXPECT_EQ(result.error().kind(), EngineErrorKind::Sqlite);
    EXPECT_NE(result.error().message().find(c.message_part), std::string::npos)
        << result.error().message();
    EXPECT_TRUE(db.autocommit());
    // Equal maps mean the same set of tables and the same row count in each, shadow tables
    // included.
    EXPECT_EQ(table_counts(), before);
  }
  // The connection is usable afterwards.
  write_ok(base_request());
}

// The second connection holds the write lock through BEGIN IMMEDIATE. With busy_timeout set to 0,
// the write fails at once with SQLITE_BUSY instead of waiting.
TEST_F(ApplyWriteTest, BusyDatabaseFailsBeforeAnythingIsWritten) {
  auto other = open_connection(db_path);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").ok());
  exec("PRAGMA busy_timeout = 0");
  auto result = write(WriteRequest{.nodes = {node("r1", "n1", "Doc")}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), EngineErrorKind::Sqlite);
  EXPECT_EQ(result.error().sqlite_error()->primary_code(), SQLITE_BUSY);
  EXPECT_TRUE(db.autocommit());
  ASSERT_TRUE(other->exec("ROLLBACK").ok());
  // Once the lock is released, the file shows that no row from the failed write was left behind.
  EXPECT_EQ(count("SELECT count(*) FROM nodes"), 0);
}

// When one request holds two versions of id x, only the later one decides the kind and the text.
// If that version yields no text, neither kind's table gets a row.
TEST_F(ApplyWriteTest, LaterVersionOfALogicalIdInOneRequestOwnsItsText) {
  struct Case {
    const char* name;
    std::string second_kind;
    std::string second_props;
    Rows doc_rows, note_rows;
  };
  const std::vector<Case> cases = {
      {"same kind", "Doc", R"({"title": "second"})", {"x|second"}, {}},
      {"kind changed", "Note", R"({"title": "second"})", {}, {"x|second"}},
      {"last version has no text", "Doc", R"({"other": 1})", {}, {}},
      {"last version of a kind without text", "Note", R"({"other": 1})", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    add_property_schema("Doc", R"(["$.title"])");
    add_property_schema("Note", R"(["$.title"])");
    write_ok(
        WriteRequest{.nodes = {node("r1", "x", "Doc", R"({"title": "first"})"),
                               node("r2", "x", c.second_kind, c.second_props, /*upsert=*/true)}});
    // A kind's table may never have been created, so a missing table counts as having no rows.
    auto table_rows = [&](const std::string& kind) {
      if (count("SELECT count(*) FROM sqlite_master WHERE name = '" + fts_table(kind) + "'") == 0)
        return Rows{};
      return rows("SELECT node_logical_id, text_content FROM " + fts_table(kind));
    };
    EXPECT_EQ(table_rows("Doc"), c.doc_rows);
    EXPECT_EQ(table_rows("Note"), c.note_rows);
  }
}

// Changing the kind removes x's text from Doc's table under either policy.
TEST_F(ApplyWriteTest, UpsertThatChangesTheKindClearsTheOldKindsProjections) {
  struct Case {
    ChunkPolicy policy;
    int64_t old_vectors;
  };
  for (const Case& c : {Case{ChunkPolicy::Replace, 0}, Case{ChunkPolicy::Preserve, 1}}) {
    SCOPED_TRACE(chunk_policy_name(c.policy));
    SetUp();
    add_property_schema("Doc", R"(["$.title"])");
    add_property_schema("Note", R"(["$.title"])");
    write_ok(WriteRequest{.nodes = {node("r1", "x", "Doc", R"({"title": "old words"})")},
                          .chunks = {chunk("c1", "x", "chunk")},
                          .vec_inserts = {vec("c1", {1, 0})}});
    write_ok(WriteRequest{
        .nodes = {node("r2", "x", "Note", R"({"title": "new words"})", true, c.policy)}});

    EXPECT_EQ(count("SELECT count(*) FROM " + fts_table("Doc") + " WHERE " + fts_table("Doc") +
                    " MATCH 'old'"),
              0);
    EXPECT_EQ(rows("SELECT text_content FROM " + fts_table("Note")), Rows{"new words"});
    // Under Replace the old chunks go, and so must their vectors in the old kind's table.
    EXPECT_EQ(count("SELECT count(*) FROM " + vec_table("Doc")), c.old_vectors);
  }
}

// 384 floats at 4 bytes each give the 1536-byte blob. The vector table's width comes from that
// first vector. The vector for the unknown chunk "nowhere" produces no row.
TEST_F(ApplyWriteTest, ExplicitVectors) {
  write_ok(WriteRequest{
      .nodes = {node("r1", "n1", "Doc")},
      .chunks = {chunk("c1", "n1", "one")},
      .vec_inserts = {vec("c1", std::vector<float>(384, 0.25f)), vec("nowhere", {1, 2})}});
  EXPECT_EQ(rows("SELECT chunk_id, length(embedding) FROM " + vec_table("Doc")), Rows{"c1|1536"});
  auto ddl = rows("SELECT sql FROM sqlite_master WHERE name = '" + vec_table("Doc") + "'");
  ASSERT_EQ(ddl.size(), 1u);
  EXPECT_NE(ddl[0].find("float[384]"), std::string::npos);

  // A second vector for the same chunk replaces the first (the chunk's node is found in the file).
  std::vector<float> replacement(384, 0.5f);
  // This request carries no node, so c1's kind must be looked up in the file.
  write_ok(WriteRequest{.vec_inserts = {vec("c1", replacement)}});
  auto st = db.prepare("SELECT embedding FROM " + vec_table("Doc") + " WHERE chunk_id = 'c1'");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_blob(0), embedding_to_blob(replacement));
}

// After the upsert c1's node is a Note, so the vector goes into Note's table and Doc's vector
// table is never created.
TEST_F(ApplyWriteTest, ExplicitVectorFollowsTheLiveKindOfItsNode) {
  write_ok(WriteRequest{.nodes = {node("r1", "n1", "Doc")}, .chunks = {chunk("c1", "n1", "one")}});
  write_ok(WriteRequest{.nodes = {node("r2", "n1", "Note", "{}", /*upsert=*/true)}});
  write_ok(WriteRequest{.vec_inserts = {vec("c1", {1, 0})}});
  EXPECT_EQ(rows("SELECT chunk_id FROM " + vec_table("Note")), Rows{"c1"});
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = '" + vec_table("Doc") + "'"), 0);
}

}  // namespace
}  // namespace tarnel::engine

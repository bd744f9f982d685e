// The integrity and semantic checks on a small clean database, then on copies damaged on purpose:
// each damage must show as exactly the count and warning it causes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine/admin/integrity.h"
#include "engine/admin/semantic.h"
#include "engine/fixtures/write_fixture.h"
#include "schema/names.h"
#include "schema/vector_profile.h"

namespace tarnel::engine {
namespace {

using testing_support::chunk;
using testing_support::node;

// A write-database fixture whose seed() lays down a known clean state. integrity() and semantics()
// run the two checks on the fixture's own connection.
class AdminChecksTest : public testing_support::WriteDbTest {
 public:
  using WriteDbTest::exec;

  // Two live documents with chunks and property rows, one retired-and-replaced version, a run
  // with a step and an action, and a vector table for the kind.
  void seed() {
    // Registers $.title for Doc, so each live Doc node with a title is expected to have one row in
    // Doc's property FTS table.
    add_property_schema("Doc", R"(["$.title"])");
    // Creates that table in the plain layout (a single text_content column, as the reshape test's
    // warnings show); the writes below fill it.
    exec(schema::fts_property_table_ddl(schema::fts_kind_table_name("Doc"), {},
                                        "porter unicode61 remove_diacritics 2"));
    // The profile has dimension 2, matching the two-entry embedding '[1,0]' inserted at the end of
    // seed().
    ASSERT_TRUE(schema::ensure_vec_kind_profile(db, "Doc", 2).ok());
    WriteRequest r;
    r.nodes = {node("r1", "doc-1", "Doc", R"({"title":"alpha"})"),
               node("r2", "doc-2", "Doc", R"({"title":"beta"})")};
    r.chunks = {chunk("c1", "doc-1", "first text"), chunk("c2", "doc-2", "second text")};
    write_ok(std::move(r));
    // Upserting doc-2 as r3 retires r2, leaving one live version; the duplicate-id case undoes
    // that by clearing r2's superseded_at.
    WriteRequest v2;
    v2.nodes = {node("r3", "doc-2", "Doc", R"({"title":"gamma"})", /*upsert=*/true)};
    write_ok(std::move(v2));
    // A valid run, step and action chain gives the semantic parent checks a clean baseline; one
    // semantic case deletes the run to orphan step-1.
    exec(
        "INSERT INTO runs (id, kind, status, properties, created_at) VALUES "
        "('run-1','r','ok','{}',1)");
    exec(
        "INSERT INTO steps (id, run_id, kind, status, properties, created_at) VALUES "
        "('step-1','run-1','s','ok','{}',1)");
    exec(
        "INSERT INTO actions (id, step_id, kind, status, properties, created_at) VALUES "
        "('act-1','step-1','a','ok','{}',1)");
    // Only c1 gets a vector row, so c2 has none.
    exec("INSERT INTO " + vec_table() + " (chunk_id, embedding) VALUES ('c1', '[1,0]')");
  }

  // Quoted so the generated table name can be spliced straight into SQL text.
  std::string prop_table() { return base::quote_ident(schema::fts_kind_table_name("Doc")); }
  std::string vec_table() { return base::quote_ident(schema::vec_kind_table_name("Doc")); }

  // When the check errors, this records a failure and returns a default report, so a case goes on
  // comparing zeros instead of stopping.
  IntegrityReport integrity() {
    auto r = check_integrity_on(db);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? r.value() : IntegrityReport{};
  }
  SemanticReport semantics() {
    auto r = check_semantics_on(db);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? r.value() : SemanticReport{};
  }
};

TEST_F(AdminChecksTest, CleanDatabasesReportNothingWrong) {
  // One pass runs on the bare schema and one on the seeded data; SetUp() is called again on each
  // pass so the seeded pass starts from a reset database.
  for (bool seeded : {false, true}) {
    SetUp();
    if (seeded) seed();
    const IntegrityReport i = integrity();
    EXPECT_TRUE(i.physical_ok);
    EXPECT_TRUE(i.foreign_keys_ok);
    // The counts are unsigned, so a zero sum means each one is zero.
    EXPECT_EQ(i.missing_fts_rows + i.missing_property_fts_rows + i.duplicate_active_logical_ids +
                  i.operational_missing_collections + i.operational_missing_last_mutations,
              0u);
    EXPECT_TRUE(i.warnings.empty()) << i.warnings.front();
    const SemanticReport s = semantics();
    EXPECT_TRUE(s.warnings.empty()) << s.warnings.front();
    EXPECT_EQ(s.orphaned_supersession_chains, 0u);
  }
}

// One damage paired with the single report counter it must move and the exact warning list it must
// produce.
struct IntegrityCase {
  const char* name;
  std::function<void(AdminChecksTest&)> damage;
  // A pointer to member picks which IntegrityReport counter a case checks, and r.*c.count reads
  // it; the other counters are not checked.
  uint64_t IntegrityReport::* count;
  uint64_t expected;
  std::vector<std::string> warnings;
};

TEST_F(AdminChecksTest, EachIntegrityDamageShowsAsItsCountAndWarning) {
  const std::vector<IntegrityCase> cases = {
      {"chunk FTS row deleted behind the engine",
       [](AdminChecksTest& t) { t.exec("DELETE FROM fts_nodes WHERE chunk_id = 'c1'"); },
       &IntegrityReport::missing_fts_rows,
       1,
       {"missing FTS projections detected"}},
      {"property FTS row deleted",
       [](AdminChecksTest& t) {
         // Only doc-1's row is removed while doc-2 keeps its row, so the count is 1.
         t.exec("DELETE FROM " + t.prop_table() + " WHERE node_logical_id = 'doc-1'");
       },
       &IntegrityReport::missing_property_fts_rows,
       1,
       {"missing property FTS projections detected"}},
      {"property FTS table dropped: every live node with text counts",
       [](AdminChecksTest& t) { t.exec("DROP TABLE " + t.prop_table()); },
       &IntegrityReport::missing_property_fts_rows,
       2,
       {"missing property FTS projections detected"}},
      {"two live versions of one logical id",
       [](AdminChecksTest& t) {
         // Dropping the index is what lets the update below make r2 live beside r3, giving doc-2
         // two active versions, which counts as one logical id.
         t.exec("DROP INDEX idx_nodes_active_logical_id");
         t.exec("UPDATE nodes SET superseded_at = NULL WHERE row_id = 'r2'");
       },
       &IntegrityReport::duplicate_active_logical_ids,
       1,
       {"duplicate active logical_ids detected"}},
      {"operational rows of an unregistered collection",
       [](AdminChecksTest& t) {
         // With foreign keys off, rows can name the unregistered collection 'ghost'; one mutation
         // plus one current row gives the count of 2.
         t.exec("PRAGMA foreign_keys = OFF");
         t.exec(
             "INSERT INTO operational_mutations (id, collection_name, record_key, op_kind, "
             "payload_json, mutation_order) VALUES ('m1', 'ghost', 'k', 'put', '{}', 1)");
         t.exec(
             "INSERT INTO operational_current (collection_name, record_key, payload_json, "
             "updated_at, last_mutation_id) VALUES ('ghost', 'k', '{}', 1, 'm1')");
       },
       &IntegrityReport::operational_missing_collections,
       2,
       {"operational rows reference missing collections"}},
      {"current row whose last mutation is gone",
       [](AdminChecksTest& t) {
         // The collection is registered here, so only the last-mutation counter moves for the
         // missing 'gone' mutation.
         t.exec("PRAGMA foreign_keys = OFF");
         t.exec(
             "INSERT INTO operational_collections (name, kind, schema_json, retention_json) "
             "VALUES ('state', 'latest_state', '{}', '{}')");
         t.exec(
             "INSERT INTO operational_current (collection_name, record_key, payload_json, "
             "updated_at, last_mutation_id) VALUES ('state', 'k', '{}', 1, 'gone')");
       },
       &IntegrityReport::operational_missing_last_mutations,
       1,
       {"operational current rows reference missing last mutations"}},
  };
  // Each case rebuilds from scratch (SetUp, then seed), so one case's damage cannot leak into the
  // next.
  for (const IntegrityCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed();
    c.damage(*this);
    const IntegrityReport r = integrity();
    // The warnings are compared as a whole list, so an extra or reordered warning fails the case.
    EXPECT_EQ(r.*c.count, c.expected);
    EXPECT_EQ(r.warnings, c.warnings);
  }
}

// c1 belongs to doc-1, so retiring doc-1 takes c1 out of the count; doc-2's c2 still has its FTS
// row.
TEST_F(AdminChecksTest, IntegrityCountsMissingFtsRowsPerLiveChunkOnly) {
  seed();
  // A chunk whose node is retired is not counted, whether or not its FTS row is there.
  exec("UPDATE nodes SET superseded_at = 5 WHERE logical_id = 'doc-1'");
  exec("DELETE FROM fts_nodes WHERE chunk_id = 'c1'");
  EXPECT_EQ(integrity().missing_fts_rows, 0u);
}

// The legacy name keeps only a kind's first letter, so a and ay share t_a, and b, ba and bz share
// t_b, while c alone gives no warning.
TEST(LegacyCollisionWarnings, GroupSortAndOrderByLegacyName) {
  auto legacy = [](std::string_view k) { return "t_" + std::string(k.substr(0, 1)); };
  auto current = [](std::string_view k) { return "t_" + std::string(k); };
  const std::vector<std::string> kinds = {"bz", "ay", "b", "a", "ba", "c"};
  // The input order bz, ay, b, a, ba, c shows that the groups, the kinds within them and their
  // current names all come out sorted.
  EXPECT_EQ(admin::legacy_projection_collision_warnings(kinds, "FTS property", legacy, current),
            (std::vector<std::string>{
                "legacy FTS property projection table name collision for t_a: kinds [a, ay] now "
                "map to [t_a, t_ay]",
                "legacy FTS property projection table name collision for t_b: kinds [b, ba, bz] "
                "now map to [t_b, t_ba, t_bz]"}));
}

// Semantic cases check only the ordered warning list, plus the zero kind-mismatch count asserted
// for every case.
struct SemanticCase {
  const char* name;
  std::function<void(AdminChecksTest&)> damage;
  std::vector<std::string> warnings;
};

TEST_F(AdminChecksTest, EachSemanticDamageShowsAsItsWarning) {
  const std::vector<SemanticCase> cases = {
      {"chunk without any node history",
       [](AdminChecksTest& t) {
         // No node row ever carried the logical id 'ghost', so chunk c9 has no node history at
         // all.
         t.exec(
             "INSERT INTO chunks (id, node_logical_id, text_content, created_at) VALUES "
             "('c9', 'ghost', 'x', 1)");
       },
       {"1 orphaned chunk(s) with no surviving node history"}},
      {"live node without source_ref",
       [](AdminChecksTest& t) { t.exec("UPDATE nodes SET source_ref = NULL WHERE row_id = 'r1'"); },
       {"1 active node(s) with null source_ref"}},
      {"step and action without parents",
       [](AdminChecksTest& t) {
         // With foreign keys off, deleting the run leaves step-1 without a parent, and act-2 names
         // the missing step 'nope'; act-1 still has step-1, so each count is 1.
         t.exec("PRAGMA foreign_keys = OFF");
         t.exec("DELETE FROM runs");
         t.exec(
             "INSERT INTO actions (id, step_id, kind, status, properties, created_at) VALUES "
             "('act-2','nope','a','ok','{}',1)");
       },
       {"1 step(s) referencing non-existent run", "1 action(s) referencing non-existent step"}},
      {"FTS row of a deleted chunk",
       [](AdminChecksTest& t) { t.exec("DELETE FROM chunks WHERE id = 'c2'"); },
       {"1 stale FTS row(s) referencing missing chunk"}},
      {"retired node: FTS, property and chain counts",
       [](AdminChecksTest& t) {
         // doc-1's only version is r1, so retiring it makes c1's FTS row, doc-1's property row and
         // doc-1's chain stale, one of each; doc-2 stays live through r3.
         t.exec("UPDATE nodes SET superseded_at = 5 WHERE logical_id = 'doc-1'");
       },
       {"1 FTS row(s) for superseded node(s)",
        "1 stale property FTS row(s) for superseded/missing node(s)",
        "1 logical_id(s) with all versions superseded"}},
      {"property FTS table of a kind without schema",
       [](AdminChecksTest& t) {
         // Loose has no registered property schema, so its one row counts as orphaned under an
         // unregistered kind.
         const std::string table = base::quote_ident(schema::fts_kind_table_name("Loose"));
         t.exec(
             schema::fts_property_table_ddl(schema::fts_kind_table_name("Loose"), {}, "unicode61"));
         t.exec("INSERT INTO " + table + " (node_logical_id, text_content) VALUES ('doc-1', 'x')");
       },
       {"1 orphaned property FTS row(s) for unregistered kind(s)"}},
      {"duplicate property FTS row",
       [](AdminChecksTest& t) {
         // The second row repeats the same text as the first, so it is reported as a duplicate
         // rather than as stale text.
         t.exec("INSERT INTO " + t.prop_table() +
                " (node_logical_id, text_content) VALUES ('doc-1', 'alpha')");
       },
       {"1 active logical ID(s) with duplicate property FTS rows"}},
      {"properties changed behind the writer",
       [](AdminChecksTest& t) {
         // The node changes without the property row being rewritten, so the row still holds
         // 'alpha' and counts as stale.
         t.exec("UPDATE nodes SET properties = '{\"title\":\"changed\"}' WHERE row_id = 'r1'");
       },
       {"1 property FTS row(s) with stale text_content"}},
      {"properties that no longer yield text",
       [](AdminChecksTest& t) {
         // Text that is not JSON yields no title, so the existing 'alpha' row is stale as well.
         t.exec("UPDATE nodes SET properties = 'not json' WHERE row_id = 'r1'");
       },
       {"1 property FTS row(s) with stale text_content"}},
      {"live edge to a retired node",
       [](AdminChecksTest& t) {
         // The target 'gone' has no node row, so the live edge has a missing endpoint.
         t.exec(
             "INSERT INTO edges (row_id, logical_id, source_logical_id, target_logical_id, "
             "kind, properties, created_at, source_ref) VALUES ('e1','edge-1','doc-1','gone',"
             "'links','{}',1,'src')");
       },
       {"1 active edge(s) with missing endpoint node"}},
      {"vector whose chunk is gone, and one whose node history is gone",
       [](AdminChecksTest& t) {
         // c8 has no chunk row, which makes it a stale vector row; c7 below has a chunk but no
         // node history, which yields both the orphan-chunk warning and the missing-history vector
         // warning.
         t.exec("INSERT INTO " + t.vec_table() + " (chunk_id, embedding) VALUES ('c8', '[0,1]')");
         t.exec(
             "INSERT INTO chunks (id, node_logical_id, text_content, created_at) VALUES "
             "('c7', 'ghost', 'x', 1)");
         t.exec("INSERT INTO " + t.vec_table() + " (chunk_id, embedding) VALUES ('c7', '[0,1]')");
       },
       {"1 orphaned chunk(s) with no surviving node history",
        "1 stale vec row(s) referencing missing chunk",
        "1 vec row(s) whose node history is missing"}},
      {"latest-state key whose current row is missing, one stale, a late mutation",
       [](AdminChecksTest& t) {
         // The collection is disabled at time 10, which sets the boundary the late-mutation check
         // compares against.
         t.exec(
             "INSERT INTO operational_collections (name, kind, schema_json, retention_json, "
             "disabled_at) VALUES ('state', 'latest_state', '{}', '{}', 10)");
         // m1 (key a, time 5) comes before the disable and m2 (key b, time 11) comes after it; key
         // a never gets a current row, so it is the missing one.
         t.exec(
             "INSERT INTO operational_mutations (id, collection_name, record_key, op_kind, "
             "payload_json, mutation_order, created_at) VALUES "
             "('m1','state','a','put','{\"v\":1}',1,5), ('m2','state','b','put','{\"v\":2}',2,"
             "11)");
         // The payload v:3 differs from m2's v:2, so b's current row is stale.
         t.exec(
             "INSERT INTO operational_current (collection_name, record_key, payload_json, "
             "updated_at, last_mutation_id) VALUES ('state', 'b', '{\"v\":3}', 1, 'm2')");
       },
       {"1 latest-state key(s) missing operational_current rows",
        "1 stale operational_current row(s)",
        "1 mutation(s) were written after collection disable"}},
      {"last-access row of a node that never existed",
       [](AdminChecksTest& t) {
         // No node history exists for 'ghost', so the access row refers to nothing.
         t.exec(
             "INSERT INTO node_access_metadata (logical_id, last_accessed_at, updated_at) "
             "VALUES ('ghost', 1, 1)");
       },
       {"1 last_access metadata row(s) reference missing node history"}},
  };
  for (const SemanticCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed();
    c.damage(*this);
    const SemanticReport r = semantics();
    EXPECT_EQ(r.warnings, c.warnings);
    // Every semantic case must leave the kind-mismatch count at zero.
    EXPECT_EQ(r.mismatched_kind_property_fts_rows, 0u);
  }
}

// Dropping the table while the profile remains yields no counts and no warning, so the vector
// checks pass over a missing table.
TEST_F(AdminChecksTest, VectorProfileWithoutTableCountsNothing) {
  seed();
  exec("DROP TABLE " + vec_table());
  const SemanticReport r = semantics();
  EXPECT_EQ(r.stale_vec_rows + r.vec_rows_for_superseded_nodes, 0u);
  EXPECT_TRUE(r.warnings.empty());
}

// A property table whose columns are not those its kind's schema calls for, or a table left by a
// removed schema in the weighted layout, is named by both checks; the drift count passes it by.
TEST_F(AdminChecksTest, PropertyTablesOfAnotherShapeAreNamedByBothChecks) {
  // Gone and PlainGone get tables but no registered schema.
  const std::string doc = schema::fts_kind_table_name("Doc");
  const std::string gone = schema::fts_kind_table_name("Gone");
  const std::string plain_gone = schema::fts_kind_table_name("PlainGone");
  const std::string tokenizer = "porter unicode61 remove_diacritics 2";
  const std::vector<std::string> two = {"title", "body_all"}, one = {"title"};
  seed();
  // Doc is rebuilt weighted even though its seeded schema is plain. Gone is weighted and PlainGone
  // is plain; only the two tables whose columns differ from [text_content] are expected to be
  // named.
  exec("DROP TABLE " + prop_table() + "; " + schema::fts_property_table_ddl(doc, two, tokenizer) +
       "; " + schema::fts_property_table_ddl(gone, one, tokenizer) + "; " +
       schema::fts_property_table_ddl(plain_gone, {}, tokenizer));
  // Doc's reshaped table gets real rows, so the drift count has data to pass over; it still must
  // report zero.
  exec("INSERT INTO " + prop_table() +
       " (node_logical_id, title) VALUES ('doc-1', 'alpha'), ('doc-2', 'gamma')");
  std::vector<std::string> expected = {
      "property FTS table " + doc + " has columns [body_all, title] instead of [text_content]",
      "property FTS table " + gone + " has columns [title] instead of [text_content]"};
  // Sorting makes the test independent of how the generated table names happen to order.
  std::sort(expected.begin(), expected.end());  // in table name order
  EXPECT_EQ(integrity().warnings, expected);
  const SemanticReport s = semantics();
  EXPECT_EQ(s.warnings, expected);
  EXPECT_EQ(s.drifted_property_fts_rows, 0u);
}

// Another connection registers Doc's schema again with the other table shape (weighted or
// plain) and commits while a check runs: after every `every`-th progress callback of the check's
// connection, from the `at`-th on, once per check.
struct ShapeFlipper {
  // A separate connection, so its commits land while the check's own connection is partway through
  // reading.
  base::Db other;
  bool weighted = true;
  int at = 0;
  int calls = 0;
  bool flipped = false;

  // Toggles the shape, then in one BEGIN IMMEDIATE transaction drops and recreates Doc's table
  // (with a title column when weighted, none when plain), rewrites the schema paths to match and
  // refills the rows from live Doc nodes. Every committed state is therefore consistent.
  void flip() {
    weighted = !weighted;
    const std::string table = schema::fts_kind_table_name("Doc");
    std::vector<std::string> columns;
    if (weighted) columns.push_back("title");
    auto done = other.exec(
        "BEGIN IMMEDIATE; DROP TABLE " + table + "; " +
        schema::fts_property_table_ddl(table, columns, "porter unicode61 remove_diacritics 2") +
        "; UPDATE fts_property_schemas SET property_paths_json = '" +
        (weighted ? R"({"paths":[{"mode":"scalar","path":"$.title","weight":2.0}]})"
                  : R"(["$.title"])") +
        "' WHERE kind = 'Doc'; INSERT INTO " + table + " SELECT logical_id, " +
        "json_extract(properties, '$.title') FROM nodes WHERE kind = 'Doc' AND superseded_at IS "
        "NULL; COMMIT");
    EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().message);
  }

  // A C progress callback; returning 0 lets the running statement go on, and the flipped flag
  // limits it to one flip per check.
  static int on_progress(void* self) {
    auto* f = static_cast<ShapeFlipper*>(self);
    if (!f->flipped && ++f->calls >= f->at) {
      f->flipped = true;
      f->flip();
    }
    return 0;
  }
};

TEST_F(AdminChecksTest, ChecksReadOneSnapshotWhileATableIsReshaped) {
  seed();
  ShapeFlipper flipper;
  auto other = open_connection(db_path);
  ASSERT_TRUE(other.ok());
  flipper.other = std::move(other).value();
  // Set to plain first, so the toggle in flip() makes Doc weighted.
  flipper.weighted = false;
  flipper.flip();  // Doc starts weighted
  bool flipped_inside_a_check = false;
  // Stepping the start point through 120 callbacks, at one callback every 20 virtual-machine
  // steps, moves the flip across both checks; a check that finishes sooner never flips.
  for (int at = 1; at <= 120; ++at) {
    for (bool semantic : {false, true}) {
      SCOPED_TRACE(std::string(semantic ? "semantics" : "integrity") + " at " + std::to_string(at));
      flipper.at = at;
      flipper.calls = 0;
      flipper.flipped = false;
      // Installed only on the check's connection, so the other connection's own statements in
      // flip() do not trigger it.
      sqlite3_progress_handler(db.raw(), 20, &ShapeFlipper::on_progress, &flipper);
      const std::vector<std::string> warnings =
          semantic ? semantics().warnings : integrity().warnings;
      // Removed before the next pass so that no later statement on this connection calls back into
      // the flipper.
      sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr);
      // Accumulated across passes so the final expectation proves at least one flip landed while a
      // check was running.
      flipped_inside_a_check = flipped_inside_a_check || flipper.flipped;
      // Every snapshot, before or after a registration, is a consistent database.
      EXPECT_EQ(warnings, std::vector<std::string>{});
    }
  }
  EXPECT_TRUE(flipped_inside_a_check);
}

}  // namespace
}  // namespace tarnel::engine

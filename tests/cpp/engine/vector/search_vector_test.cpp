/*
 * Tests vector search in the engine on a SearchDb with the vec extension. The compiled search
 * takes a literal query vector; the semantic path gets one from an embedder, and the raw path
 * takes the caller's. Hits come from the `limit` nearest rows of the kind's vec0 table. Rows of
 * other kinds, retired nodes, orphaned rows and filtered rows are then dropped, so filters narrow
 * the result and never widen it. A missing table, or live chunks pushed beyond the search's reach,
 * gives an empty result marked degraded; a malformed vector or a failed precondition is an error
 * of its own kind. The last tests pin the JSON form of embeddings and of SearchRows.
 */
#include "engine/vector/search_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/fixtures/search_fixture.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace {

using query::Predicate;
using P = Predicate;
using query::ScalarValue;
using testing_support::FakeEmbedder;
using testing_support::ids_of;
using testing_support::LogMessages;
using testing_support::SearchDb;

// Doc's vec0 table holds three chunks of two Doc nodes and, to exercise the kind clause, one
// chunk of a Note node close to the query vector.
void fill_doc_vectors(SearchDb& sdb) {
  // Four dimensions. Worked as Euclidean distances to the query [1,0,0,0]: c1 is 0, cx 0.1, c2
  // about 0.22 and c3 about 1.41, so the nearest order is c1, cx, c2, c3, which the cases below
  // rely on.
  sdb.vector_kind("Doc", 4);
  // d1 is open, is written at 111 and has content ref cr1; d2 is closed, is written at 222 and has
  // no content ref. The ContentRefNotNull case relies on that difference.
  sdb.node("d1", "Doc", R"({"status":"open"})", 111, "cr1");
  sdb.chunk("c1", "d1", "Doc", "one");
  sdb.chunk("c2", "d1", "Doc", "two");
  sdb.node("d2", "Doc", R"({"status":"closed"})", 222);
  sdb.chunk("c3", "d2", "Doc", "three");
  sdb.node("x1", "Note", "{}");
  sdb.chunk("cx", "x1", "Note", "other");
  sdb.vector("Doc", "c1", {1, 0, 0, 0});
  sdb.vector("Doc", "c2", {0.9f, 0.2f, 0, 0});
  sdb.vector("Doc", "c3", {0, 1, 0, 0});
  sdb.vector("Doc", "cx", {1, 0, 0, 0.1f});
  // Sets d1's last_accessed_at to 777, which the hits report.
  sdb.touch("d1", 777);
}

query::CompiledVectorSearch vector_search(const std::string& kind, uint64_t limit,
                                          std::vector<Predicate> fusable = {},
                                          std::vector<Predicate> residual = {}) {
  query::CompiledVectorSearch s;
  s.root_kind = kind;
  // The query vector as JSON array text; every search built here starts from [1,0,0,0].
  s.query_text = "[1.0,0.0,0.0,0.0]";
  s.fusable_filters = std::move(fusable);
  s.residual_filters = std::move(residual);
  s.limit = limit;
  return s;
}

// A search of Doc with the query vector of vector_search and the hits' node ids it should give.
struct HitsCase {
  uint64_t limit;
  std::vector<Predicate> fusable;
  std::vector<Predicate> residual;
  // Node ids in hit order, one per chunk, so a node with two near chunks appears twice.
  std::vector<std::string> expected;
};

// Runs every case on a fresh coordinator; each is a complete, counted search.
void expect_hits(SearchDb& sdb, const std::vector<HitsCase>& cases) {
  // One coordinator serves every case, so queries_total can be compared before and after the loop.
  auto coord = sdb.coordinator();
  const uint64_t queries_before = sdb.telemetry().queries_total.load();
  for (size_t i = 0; i < cases.size(); ++i) {
    auto rows = execute_compiled_vector_search(
        *coord, vector_search("Doc", cases[i].limit, cases[i].fusable, cases[i].residual));
    ASSERT_TRUE(rows.ok()) << "case " << i << ": " << rows.error().message();
    EXPECT_EQ(ids_of(rows->hits), cases[i].expected) << "case " << i;
    EXPECT_EQ(rows->vector_hit_count, cases[i].expected.size()) << "case " << i;
    EXPECT_FALSE(rows->was_degraded) << "case " << i;
  }
  // Each case counts as exactly one query, since none of them fails or degrades.
  EXPECT_EQ(sdb.telemetry().queries_total.load() - queries_before, cases.size());
}

TEST(SearchVector, NearestChunksBecomeHits) {
  SearchDb sdb(/*with_vec=*/true);
  fill_doc_vectors(sdb);
  auto coord = sdb.coordinator();

  auto search = vector_search("Doc", 3);
  search.attribution_requested = true;
  auto rows = execute_compiled_vector_search(*coord, search);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // The three nearest chunks are c1, cx and c2; the kind clause then drops cx, leaving fewer
  // hits than the limit. Two chunks of one node give two hits.
  ASSERT_EQ(rows->hits.size(), 2u);
  EXPECT_EQ(ids_of(rows->hits), (std::vector<std::string>{"d1", "d1"}));
  EXPECT_EQ(rows->hits[0].projection_row_id, "c1");
  EXPECT_EQ(rows->hits[1].projection_row_id, "c2");
  for (const auto& h : rows->hits) {
    ASSERT_TRUE(h.vector_distance.has_value());
    EXPECT_EQ(h.score, -*h.vector_distance);
    EXPECT_EQ(h.modality, query::RetrievalModality::Vector);
    EXPECT_EQ(h.source, query::SearchHitSource::Vector);
    EXPECT_FALSE(h.match_mode.has_value());
    EXPECT_FALSE(h.snippet.has_value());
    EXPECT_EQ(h.written_at, 111);
    EXPECT_EQ(h.node.content_ref, "cr1");
    EXPECT_EQ(h.node.last_accessed_at, 777);
    ASSERT_TRUE(h.attribution.has_value());
    EXPECT_TRUE(h.attribution->matched_paths.empty());
  }
  EXPECT_LT(*rows->hits[0].vector_distance, *rows->hits[1].vector_distance);
  EXPECT_EQ(rows->vector_hit_count, 2u);
  EXPECT_EQ(rows->strict_hit_count + rows->relaxed_hit_count, 0u);
  EXPECT_FALSE(rows->fallback_used);
  EXPECT_FALSE(rows->was_degraded);
  EXPECT_EQ(sdb.telemetry().queries_total.load(), 1u);

  auto plain = execute_compiled_vector_search(*coord, vector_search("Doc", 1));
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain->hits.size(), 1u);
  EXPECT_FALSE(plain->hits[0].attribution.has_value());
}

// The filters narrow the `limit` nearest chunks; they do not widen the neighbour search.
TEST(SearchVector, FiltersApplyToTheNearestChunks) {
  SearchDb sdb(true);
  fill_doc_vectors(sdb);
  // Limit 3 reaches c1, cx and c2 but not d2's c3, so the d2 filter finds nothing; limit 4 reaches
  // c3. The edge-property predicate removes none of the three Doc hits here. ContentRefNotNull
  // keeps only d1, the node with a content ref.
  expect_hits(sdb,
              {
                  {3, {P::LogicalIdEq{"d2"}}, {}, {}},
                  {4, {P::LogicalIdEq{"d2"}}, {}, {"d2"}},
                  {4, {P::JsonPathFusedEq{"$.status", "open"}}, {}, {"d1", "d1"}},
                  {4, {}, {P::JsonPathEq{"$.status", ScalarValue::text("closed")}}, {"d2"}},
                  {4, {}, {P::EdgePropertyEq{"$.w", ScalarValue::integer(1)}}, {"d1", "d1", "d2"}},
                  {4,
                   {P::ContentRefNotNull{}},
                   {P::JsonPathIn{"$.status", {ScalarValue::text("open")}}},
                   {"d1", "d1"}},
              });
}

// Retired nodes keep their chunks and vector rows (a restore brings them back), and a vector row
// may outlive its chunk: neither takes a place among the `limit` nearest. Five retired chunks and
// an orphaned row lie nearest the query, two live nodes farther away.
TEST(SearchVector, RetiredAndOrphanedRowsTakeNoPlaces) {
  SearchDb sdb(true);
  sdb.vector_kind("Doc", 4);
  for (int i = 0; i < 5; ++i) {
    const std::string id = "r" + std::to_string(i);
    sdb.node(id, "Doc");
    sdb.chunk("c-" + id, id, "Doc", "retired");
    sdb.vector("Doc", "c-" + id, {1, 0.01f * static_cast<float>(i), 0, 0});
  }
  // Setting superseded_at retires r0 to r4; their chunks and vec rows stay in place.
  sdb.exec("UPDATE nodes SET superseded_at = 200 WHERE logical_id LIKE 'r%'");
  // A vec row with no chunk row behind it, lying nearer than every live chunk.
  sdb.vector("Doc", "c-orphan", {1, 0.001f, 0, 0});
  sdb.node("l1", "Doc", R"({"status":"open"})");
  sdb.chunk("c-l1", "l1", "Doc", "live");
  // l1 lies about 0.89 from the query and l2 about 1.41, so both sit behind the five retired rows
  // (0 to 0.04) and the orphan (about 0.001).
  sdb.vector("Doc", "c-l1", {0.6f, 0.8f, 0, 0});
  sdb.node("l2", "Doc", R"({"status":"closed"})");
  sdb.chunk("c-l2", "l2", "Doc", "live");
  sdb.vector("Doc", "c-l2", {0, 1, 0, 0});
  // Limits 1, 2, 5, 6 and 7 all give only live hits, so retired and orphaned rows use up no part
  // of the limit. With limit 1, the closed filter finds nothing because l1, not l2, is the nearest
  // live chunk.
  expect_hits(sdb,
              {
                  {1, {}, {}, {"l1"}},
                  {2, {}, {}, {"l1", "l2"}},
                  {5, {}, {}, {"l1", "l2"}},
                  {6, {}, {}, {"l1", "l2"}},
                  {7, {}, {}, {"l1", "l2"}},
                  // Filters still narrow the nearest live chunks; they do not widen the search.
                  {1, {}, {P::JsonPathEq{"$.status", ScalarValue::text("closed")}}, {}},
                  {2, {}, {P::JsonPathEq{"$.status", ScalarValue::text("closed")}}, {"l2"}},
                  {2, {P::JsonPathFusedEq{"$.status", "open"}}, {}, {"l1"}},
              });
}

// The neighbour search reaches at most 4096 rows deep: when retired chunks fill all of them, the
// live chunk beyond is out of reach and the result says it may be incomplete.
TEST(SearchVector, RetiredRowsFillingTheDeepestSearchDegrade) {
  SearchDb sdb(true);
  sdb.vector_kind("Doc", 1);
  sdb.node("r", "Doc");
  // One transaction commits the 4096 chunk and vector inserts once instead of 4096 times.
  sdb.exec("BEGIN");
  for (int i = 0; i < 4096; ++i) {
    const std::string id = "c-r" + std::to_string(i);
    sdb.chunk(id, "r", "Doc", "retired");
    // Every retired row sits at distance 0 from the query [1.0]; the live c-l at [0] lies behind
    // all 4096 of them.
    sdb.vector("Doc", id, {1});
  }
  sdb.exec("COMMIT");
  sdb.exec("UPDATE nodes SET superseded_at = 200 WHERE logical_id = 'r'");
  sdb.node("l", "Doc");
  sdb.chunk("c-l", "l", "Doc", "live");
  sdb.vector("Doc", "c-l", {0});
  auto coord = sdb.coordinator();
  auto search = vector_search("Doc", 1);
  search.query_text = "[1.0]";

  // Every one of the 4096 rows reached is retired, so there are no hits, and the degraded flag
  // says the result may be incomplete.
  auto capped = execute_compiled_vector_search(*coord, search);
  ASSERT_TRUE(capped.ok()) << capped.error().message();
  EXPECT_TRUE(capped->hits.empty());
  EXPECT_TRUE(capped->was_degraded);

  // With one retired row gone, 4095 remain, so the live row falls within the 4096 reached and is
  // found with no degradation.
  sdb.exec("DELETE FROM " + schema::vec_kind_table_name("Doc") + " WHERE chunk_id = 'c-r0'");
  auto reached = execute_compiled_vector_search(*coord, search);
  ASSERT_TRUE(reached.ok()) << reached.error().message();
  EXPECT_EQ(ids_of(reached->hits), std::vector<std::string>{"l"});
  EXPECT_FALSE(reached->was_degraded);
}

TEST(SearchVector, MissingTableDegradesWithOneWarningPerEngine) {
  SearchDb sdb(true);
  fill_doc_vectors(sdb);
  auto coord = sdb.coordinator();
  LogMessages logs;

  // A limit of 0 returns no hits and is not a degradation.
  auto zero = execute_compiled_vector_search(*coord, vector_search("Doc", 0));
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->hits.empty());
  EXPECT_FALSE(zero->was_degraded);

  // An empty kind and an unknown kind both have no vec table; the repeated "Nope" shows that the
  // warning is logged only once per engine.
  for (const std::string kind : {"", "Nope", "Nope"}) {
    auto rows = execute_compiled_vector_search(*coord, vector_search(kind, 5));
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_TRUE(rows->hits.empty());
    EXPECT_TRUE(rows->was_degraded) << kind;
    EXPECT_EQ(rows->vector_hit_count, 0u);
  }
  EXPECT_EQ(logs.count("vector table absent, degrading vector_search to empty result"), 1u);
  // Degraded searches count neither as queries nor as errors.
  EXPECT_EQ(sdb.telemetry().queries_total.load(), 0u);
  EXPECT_EQ(sdb.telemetry().errors_total.load(), 0u);

  // A malformed query vector is a real failure, not a missing table.
  auto bad = vector_search("Doc", 5);
  // A truncated JSON array fails in SQLite, and it counts in errors_total.
  bad.query_text = "[1.0,";
  auto failed = execute_compiled_vector_search(*coord, bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), EngineErrorKind::Sqlite);
  EXPECT_EQ(sdb.telemetry().errors_total.load(), 1u);
}

TEST(SearchVector, SidePathPreconditionsAndDegradation) {
  SearchDb sdb(true);
  fill_doc_vectors(sdb);
  sdb.vector_kind("Stale", 4, "stale");
  sdb.vector_kind("Off", 4);
  sdb.exec("UPDATE vector_index_schemas SET enabled = 0 WHERE kind = 'Off'");
  // A second database with no active embedding profile, so both side paths fail as not configured.
  SearchDb bare(true);  // no active embedding profile

  auto good = std::make_shared<FakeEmbedder>(std::vector<float>{1, 0, 0, 0});
  auto short_vec = std::make_shared<FakeEmbedder>(std::vector<float>{1, 0, 0});
  auto failing = std::make_shared<FakeEmbedder>(std::vector<float>{}, /*fail=*/true);

  enum class Expect { Hits, Degraded, NotConfigured, NotIndexed, Mismatch };
  struct Case {
    const char* name;
    SearchDb* db;
    std::shared_ptr<FakeEmbedder> embedder;
    std::string kind;
    std::optional<std::vector<float>> raw;  // a raw-vector search when present, else semantic
    Expect expect;
    int embedder_calls;
  };
  // The embedder call counts show the order of checks: profile, enabled index, known kind and
  // staleness are all checked before the embedder is called. A wrong length is found only after
  // one call. On the raw path, a wrong length on a stale index is a mismatch and not a
  // degradation, so the length check comes before the stale check.
  const std::vector<Case> cases = {
      {"semantic without profile", &bare, good, "Doc", std::nullopt, Expect::NotConfigured, 0},
      {"semantic, index disabled", &sdb, good, "Off", std::nullopt, Expect::NotIndexed, 0},
      {"semantic, unknown kind", &sdb, good, "Nope", std::nullopt, Expect::NotIndexed, 0},
      {"semantic, stale index", &sdb, good, "Stale", std::nullopt, Expect::Degraded, 0},
      {"semantic, no embedder", &sdb, nullptr, "Doc", std::nullopt, Expect::Degraded, 0},
      {"semantic, failing embedder", &sdb, failing, "Doc", std::nullopt, Expect::Degraded, 1},
      {"semantic, wrong length", &sdb, short_vec, "Doc", std::nullopt, Expect::Mismatch, 1},
      {"semantic", &sdb, good, "Doc", std::nullopt, Expect::Hits, 1},
      {"raw without profile", &bare, nullptr, "Doc", std::vector<float>{1, 0, 0, 0},
       Expect::NotConfigured, 0},
      {"raw, wrong length on stale index", &sdb, nullptr, "Stale", std::vector<float>{1, 0},
       Expect::Mismatch, 0},
      {"raw, stale index", &sdb, nullptr, "Stale", std::vector<float>{1, 0, 0, 0}, Expect::Degraded,
       0},
      {"raw", &sdb, nullptr, "Doc", std::vector<float>{1, 0, 0, 0}, Expect::Hits, 0},
  };
  for (const Case& c : cases) {
    const int calls_before = c.embedder ? c.embedder->calls.load() : 0;
    auto coord = c.db->coordinator(c.embedder);
    EngineResult<SearchRows> rows =
        c.raw ? execute_compiled_raw_vector_search(*coord, {c.kind, *c.raw, 5})
              : execute_compiled_semantic_search(*coord, {c.kind, "query words", 5});
    switch (c.expect) {
      case Expect::Hits:
        ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().message();
        EXPECT_FALSE(rows->was_degraded) << c.name;
        // No filters reach a side path: every Doc chunk among the nearest counts.
        EXPECT_EQ(ids_of(rows->hits), (std::vector<std::string>{"d1", "d1", "d2"})) << c.name;
        break;
      case Expect::Degraded:
        ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().message();
        EXPECT_TRUE(rows->was_degraded) << c.name;
        EXPECT_TRUE(rows->hits.empty()) << c.name;
        break;
      case Expect::NotConfigured:
        ASSERT_FALSE(rows.ok()) << c.name;
        EXPECT_EQ(rows.error().kind(), EngineErrorKind::EmbedderNotConfigured) << c.name;
        break;
      case Expect::NotIndexed:
        ASSERT_FALSE(rows.ok()) << c.name;
        EXPECT_EQ(rows.error().kind(), EngineErrorKind::KindNotVectorIndexed) << c.name;
        ASSERT_NE(rows.error().text(), nullptr);
        EXPECT_EQ(*rows.error().text(), c.kind);
        break;
      case Expect::Mismatch:
        ASSERT_FALSE(rows.ok()) << c.name;
        EXPECT_EQ(rows.error().kind(), EngineErrorKind::DimensionMismatch) << c.name;
        EXPECT_EQ(rows.error().expected(), 4u);
        // The actual length is the raw vector's size, or 3 from short_vec on the semantic path.
        EXPECT_EQ(rows.error().actual(), c.raw ? c.raw->size() : 3u);
        break;
    }
    if (c.embedder) {
      EXPECT_EQ(c.embedder->calls.load() - calls_before, c.embedder_calls) << c.name;
    }
  }
  // The semantic path passes the query text to the embedder unchanged.
  EXPECT_EQ(good->last_text, "query words");
}

TEST(SearchVector, EmbeddingAsJson) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Whole numbers keep ".0" and negative zero keeps its sign; NaN and infinity have no JSON number
  // form, so they are written as null.
  const std::vector<std::pair<std::vector<float>, std::string>> cases = {
      {{0.25f, 1.0f}, "[0.25,1.0]"},
      {{}, "[]"},
      {{-0.0f, 0.1f}, "[-0.0,0.1]"},
      {{nan, std::numeric_limits<float>::infinity()}, "[null,null]"},
  };
  for (const auto& [vec, json] : cases) EXPECT_EQ(embedding_to_json(vec), json);
}

query::SearchHit hit(std::string id) {
  query::SearchHit h;
  // The two nullopts are the content ref and last accessed time, which the JSON below writes as
  // null.
  h.node = {"r-" + id, id, "Doc", R"({"title":"x"})", std::nullopt, std::nullopt};
  return h;
}

// Every field is written in a fixed order, whether set or not, and absent optionals become null.
// Defaults show as score 0.0, modality "text", source "chunk" and written_at 0.
TEST(SearchVector, RowsAreWrittenAsJsonFieldForField) {
  SearchRows rows;
  query::SearchHit text = hit("a");
  text.score = 1.5;
  text.source = query::SearchHitSource::Property;
  text.match_mode = query::SearchMatchMode::Relaxed;
  text.snippet = "<b>x</b>";
  text.written_at = 1700000000;
  text.projection_row_id = "17";
  text.attribution = query::HitAttribution{{"$.title"}};
  text.node.content_ref = "c";
  // A negative access time is written as it stands, not as null.
  text.node.last_accessed_at = -1;
  query::SearchHit vec = hit("b");
  // A score of negative infinity, like the NaN distance below, has no JSON number and is written
  // as null.
  vec.score = -std::numeric_limits<double>::infinity();
  vec.modality = query::RetrievalModality::Vector;
  vec.source = query::SearchHitSource::Vector;
  vec.projection_row_id = "chunk-1";
  vec.vector_distance = std::nan("");
  // An empty attribution writes matched_paths as [], while an absent one, as on the plain hit,
  // writes null.
  vec.attribution = query::HitAttribution{};
  query::SearchHit plain = hit("c");
  rows.hits = {text, vec, plain};
  rows.strict_hit_count = 1;
  rows.relaxed_hit_count = 1;
  rows.vector_hit_count = 1;
  rows.fallback_used = true;

  auto written = json::write(rows);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(
      written.value(),
      R"({"hits":[)"
      R"({"node":{"row_id":"r-a","logical_id":"a","kind":"Doc","properties":"{\"title\":\"x\"}","content_ref":"c","last_accessed_at":-1},)"
      R"("score":1.5,"modality":"text","source":"property","match_mode":"relaxed","snippet":"<b>x</b>",)"
      R"("written_at":1700000000,"projection_row_id":"17","vector_distance":null,"attribution":{"matched_paths":["$.title"]}},)"
      R"({"node":{"row_id":"r-b","logical_id":"b","kind":"Doc","properties":"{\"title\":\"x\"}","content_ref":null,"last_accessed_at":null},)"
      R"("score":null,"modality":"vector","source":"vector","match_mode":null,"snippet":null,)"
      R"("written_at":0,"projection_row_id":"chunk-1","vector_distance":null,"attribution":{"matched_paths":[]}},)"
      R"({"node":{"row_id":"r-c","logical_id":"c","kind":"Doc","properties":"{\"title\":\"x\"}","content_ref":null,"last_accessed_at":null},)"
      R"("score":0.0,"modality":"text","source":"chunk","match_mode":null,"snippet":null,)"
      R"("written_at":0,"projection_row_id":null,"vector_distance":null,"attribution":null}],)"
      R"("was_degraded":false,"fallback_used":true,"strict_hit_count":1,"relaxed_hit_count":1,"vector_hit_count":1})");
}

}  // namespace
}  // namespace tarnel::engine

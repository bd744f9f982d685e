/*
 * Reads WriteRequest and LastAccessTouchRequest from JSON and checks that each field reaches the
 * engine types unchanged, and writes WriteReceipt and LastAccessTouchReport back out. `convert`
 * reads one request and records a failure when reading fails. The field-by-field tests pin
 * defaults for omitted or null optional fields, the object and array forms, and the ignoring of
 * unknown keys. The failure tables pin the reader's exact message, including the line and column
 * where it stopped. The write test checks that output is compact, with every key present and with
 * escaping.
 */
#include "engine/api/write_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarnel::engine {
namespace {

// On failure this returns a default-constructed request, so the test's own assertions then fail on
// its empty contents.
engine::WriteRequest convert(std::string_view text) {
  auto r = json::read<WriteRequest>(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  if (!r.ok()) return {};
  return std::move(r).value();
}

TEST(WriteRequestTest, LabelOnlyIsACompleteRequest) {
  // Only the label is required, and it may be empty; every list defaults to empty.
  engine::WriteRequest req = convert(R"({"label":""})");
  EXPECT_EQ(req.label, "");
  EXPECT_TRUE(req.nodes.empty() && req.node_retires.empty() && req.edges.empty() &&
              req.edge_retires.empty() && req.chunks.empty() && req.runs.empty() &&
              req.steps.empty() && req.actions.empty() && req.optional_backfills.empty() &&
              req.vec_inserts.empty() && req.operational_writes.empty());
}

TEST(WriteRequestTest, GraphItemsMoveFieldForField) {
  // Unknown keys are ignored both at the top level and inside items. Properties are read as plain
  // strings and not parsed, so "not json" is accepted.
  engine::WriteRequest req = convert(R"({
    "label": "batch", "unknown_top": {"deep": [1, 2]},
    "nodes": [
      {"row_id": "r1", "logical_id": "n1", "kind": "Doc", "properties": "{\"a\":1}", "extra": true},
      {"row_id": "r2", "logical_id": "n2", "kind": "Doc", "properties": "not json", "source_ref": "s",
       "upsert": true, "chunk_policy": "replace", "content_ref": "c"},
      {"row_id": "r3", "logical_id": "n3", "kind": "Doc", "properties": "{}", "chunk_policy": null},
      {"row_id": "r4", "logical_id": "n4", "kind": "Doc", "properties": "{}", "chunk_policy": {"replace": null}}
    ],
    "node_retires": [{"logical_id": "old", "source_ref": null}],
    "edges": [{"row_id": "e1", "logical_id": "l1", "source_logical_id": "n1", "target_logical_id": "n2",
               "kind": "links", "properties": "{}", "source_ref": "s", "upsert": true}],
    "edge_retires": [["gone", "s"]],
    "chunks": [{"id": "c1", "node_logical_id": "n1", "text_content": "hello", "byte_start": -5},
               {"id": "c2", "node_logical_id": "n1", "text_content": "x", "byte_start": null, "byte_end": 9,
                "content_hash": "h"}],
    "optional_backfills": [{"target": "vec", "payload": "p"}, {"target": {"all": null}, "payload": ""}],
    "vec_inserts": [{"chunk_id": "c1", "embedding": [1, 0.5, 1e39, -1e39]}, {"chunk_id": "c2", "embedding": []}]
  })");
  ASSERT_EQ(req.label, "batch");
  ASSERT_EQ(req.nodes.size(), 4u);
  const engine::NodeInsert& n1 = req.nodes[0];
  EXPECT_EQ(n1.row_id, "r1");
  EXPECT_EQ(n1.logical_id, "n1");
  EXPECT_EQ(n1.kind, "Doc");
  EXPECT_EQ(n1.properties, "{\"a\":1}");
  EXPECT_FALSE(n1.source_ref.has_value());
  EXPECT_FALSE(n1.upsert);
  // An omitted chunk_policy defaults to Preserve, and so does null (node n3). The object form
  // {"replace":null} gives Replace (node n4).
  EXPECT_EQ(n1.chunk_policy, engine::ChunkPolicy::Preserve);
  EXPECT_FALSE(n1.content_ref.has_value());
  const engine::NodeInsert& n2 = req.nodes[1];
  EXPECT_EQ(n2.properties, "not json");
  EXPECT_EQ(n2.source_ref, "s");
  EXPECT_TRUE(n2.upsert);
  EXPECT_EQ(n2.chunk_policy, engine::ChunkPolicy::Replace);
  EXPECT_EQ(n2.content_ref, "c");
  EXPECT_EQ(req.nodes[2].chunk_policy, engine::ChunkPolicy::Preserve);
  EXPECT_EQ(req.nodes[3].chunk_policy, engine::ChunkPolicy::Replace);

  ASSERT_EQ(req.node_retires.size(), 1u);
  EXPECT_EQ(req.node_retires[0].logical_id, "old");
  // An explicit null source_ref reads as absent.
  EXPECT_FALSE(req.node_retires[0].source_ref.has_value());

  ASSERT_EQ(req.edges.size(), 1u);
  const engine::EdgeInsert& e = req.edges[0];
  EXPECT_EQ(e.row_id, "e1");
  EXPECT_EQ(e.logical_id, "l1");
  EXPECT_EQ(e.source_logical_id, "n1");
  EXPECT_EQ(e.target_logical_id, "n2");
  EXPECT_EQ(e.kind, "links");
  EXPECT_EQ(e.source_ref, "s");
  EXPECT_TRUE(e.upsert);

  // The edge retire was given as the array ["gone","s"], which is read positionally as logical_id
  // and then source_ref.
  ASSERT_EQ(req.edge_retires.size(), 1u);
  EXPECT_EQ(req.edge_retires[0].logical_id, "gone");
  EXPECT_EQ(req.edge_retires[0].source_ref, "s");

  ASSERT_EQ(req.chunks.size(), 2u);
  // A negative byte_start is accepted unchanged, while a null byte_start reads as absent.
  EXPECT_EQ(req.chunks[0].byte_start, -5);
  EXPECT_FALSE(req.chunks[0].byte_end.has_value());
  EXPECT_FALSE(req.chunks[0].content_hash.has_value());
  EXPECT_FALSE(req.chunks[1].byte_start.has_value());
  EXPECT_EQ(req.chunks[1].byte_end, 9);
  EXPECT_EQ(req.chunks[1].content_hash, "h");

  ASSERT_EQ(req.optional_backfills.size(), 2u);
  // The target may be a string ("vec") or an object ({"all":null}), and an empty payload is
  // accepted.
  EXPECT_EQ(req.optional_backfills[0].target, engine::ProjectionTarget::Vec);
  EXPECT_EQ(req.optional_backfills[0].payload, "p");
  EXPECT_EQ(req.optional_backfills[1].target, engine::ProjectionTarget::All);

  ASSERT_EQ(req.vec_inserts.size(), 2u);
  const auto& emb = req.vec_inserts[0].embedding;
  // Embedding values are stored as float. 1e39 is above the float maximum of about 3.4e38, so it
  // becomes +infinity, and -1e39 becomes -infinity. An empty embedding is also accepted.
  ASSERT_EQ(emb.size(), 4u);
  EXPECT_EQ(emb[0], 1.0f);
  EXPECT_EQ(emb[1], 0.5f);
  EXPECT_EQ(emb[2], std::numeric_limits<float>::infinity());
  EXPECT_EQ(emb[3], -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(req.vec_inserts[1].embedding.empty());
}

TEST(WriteRequestTest, RunsStepsActionsAndOperationalWritesMoveFieldForField) {
  // The action's "run_id" is not one of its fields and is dropped. The "type" tag may appear
  // anywhere in an operational write. The final write uses the array form: tag, collection,
  // record_key, source_ref.
  engine::WriteRequest req = convert(R"({"label": "x",
    "runs": [{"id": "run1", "kind": "k", "status": "s", "properties": "{}"},
             {"id": "run2", "kind": "k", "status": "s", "properties": "{}", "source_ref": "src",
              "upsert": true, "supersedes_id": "run1"}],
    "steps": [{"id": "st", "run_id": "run2", "kind": "k", "status": "s", "properties": "{}", "supersedes_id": null}],
    "actions": [{"id": "ac", "step_id": "st", "kind": "k", "status": "s", "properties": "[1]", "run_id": "ignored"}],
    "operational_writes": [
      {"collection": "c", "record_key": "k", "payload_json": "{}", "type": "put"},
      {"type": "append", "collection": "log", "record_key": "k2", "payload_json": "{\"v\":1}", "source_ref": "s"},
      {"type": "delete", "collection": "c", "record_key": "k", "payload_json": "dropped", "source_ref": null},
      ["delete", "c", "k3", null]
    ]})");
  ASSERT_EQ(req.runs.size(), 2u);
  EXPECT_EQ(req.runs[0].id, "run1");
  EXPECT_FALSE(req.runs[0].source_ref.has_value());
  EXPECT_FALSE(req.runs[0].upsert);
  EXPECT_FALSE(req.runs[0].supersedes_id.has_value());
  EXPECT_EQ(req.runs[1].source_ref, "src");
  EXPECT_TRUE(req.runs[1].upsert);
  EXPECT_EQ(req.runs[1].supersedes_id, "run1");
  ASSERT_EQ(req.steps.size(), 1u);
  EXPECT_EQ(req.steps[0].run_id, "run2");
  EXPECT_FALSE(req.steps[0].supersedes_id.has_value());
  ASSERT_EQ(req.actions.size(), 1u);
  EXPECT_EQ(req.actions[0].step_id, "st");
  EXPECT_EQ(req.actions[0].properties, "[1]");

  ASSERT_EQ(req.operational_writes.size(), 4u);
  const auto& put = req.operational_writes[0];
  EXPECT_EQ(put.op, engine::OperationalWriteOp::Put);
  EXPECT_EQ(put.collection, "c");
  EXPECT_EQ(put.record_key, "k");
  EXPECT_EQ(put.payload_json, "{}");
  const auto& append = req.operational_writes[1];
  EXPECT_EQ(append.op, engine::OperationalWriteOp::Append);
  EXPECT_EQ(append.payload_json, "{\"v\":1}");
  EXPECT_EQ(append.source_ref, "s");
  const auto& del = req.operational_writes[2];
  EXPECT_EQ(del.op, engine::OperationalWriteOp::Delete);
  // A delete keeps no payload: the given "dropped" is read back as an empty string.
  EXPECT_EQ(del.payload_json, "");
  EXPECT_FALSE(del.source_ref.has_value());
  EXPECT_EQ(req.operational_writes[3].op, engine::OperationalWriteOp::Delete);
  EXPECT_EQ(req.operational_writes[3].record_key, "k3");
}

// The json field is a std::string so that cases can be built by concatenation with the shared node
// prefix.
struct BadCase {
  std::string json;
  const char* message;  // the reader's text, place included
};

// Write requests that must fail as a whole, with the reader's exact message.
TEST(WriteRequestTest, MalformedWriteRequestsFailWithTheReadersText) {
  // The column numbers in the node cases depend on this exact prefix length; changing it shifts
  // every expected column.
  const std::string node = R"("row_id":"r","logical_id":"l","kind":"K")";
  // Duplicate keys are reported at the position of the second occurrence. Missing fields are
  // reported at the end of their object. Empty input fails at column 0.
  const BadCase cases[] = {
      {"{}", "missing field `label` at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"label":"a"} {})", "trailing characters at line 1 column 15"},
      {R"({"label":"a","label":"b"})", "duplicate field `label` at line 1 column 20"},
      {R"({"label":"a","nodes":null})",
       "invalid type: null, expected a sequence at line 1 column 25"},
      {R"({"label":1})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"label":"a","nodes":[{)" + node + R"(,"properties":{}}]})",
       "invalid type: map, expected a string at line 1 column 77"},
      {R"({"label":"a","nodes":[{)" + node + R"(,"properties":"{}","upsert":null}]})",
       "invalid type: null, expected a boolean at line 1 column 95"},
      {R"({"label":"a","nodes":[{)" + node + R"(,"properties":"{}","chunk_policy":"Replace"}]})",
       "unknown variant `Replace`, expected `preserve` or `replace` at line 1 column 106"},
      {R"({"label":"a","nodes":[{)" + node + R"(}]})",
       "missing field `properties` at line 1 column 64"},
      {R"({"label":"a","chunks":[{"id":"c","node_logical_id":"n","text_content":"t","byte_start":1.5}]})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 90"},
      {R"({"label":"a","chunks":[{"id":"c","node_logical_id":"n","text_content":"t","byte_end":9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 104"},
      {R"({"label":"a","vec_inserts":[{"chunk_id":"c","embedding":[1,null]}]})",
       "invalid type: null, expected f32 at line 1 column 63"},
      {R"({"label":"a","optional_backfills":[{"target":null,"payload":"p"}]})",
       "expected value at line 1 column 46"},
      {R"({"label":"a","optional_backfills":[{"target":"fts"}]})",
       "missing field `payload` at line 1 column 51"},
      {R"({"label":"a","steps":[{"id":"s","kind":"k","status":"s","properties":"{}"}]})",
       "missing field `run_id` at line 1 column 74"},
      {R"({"label":"a","actions":[{"id":"a","run_id":"r","kind":"k","status":"s","properties":"{}"}]})",
       "missing field `step_id` at line 1 column 89"},
      {R"({"label":"a","operational_writes":[{"collection":"c","record_key":"k"}]})",
       "missing field `type` at line 1 column 70"},
      {R"({"label":"a","operational_writes":[{"type":"Put","collection":"c"}]})",
       "unknown variant `Put`, expected one of `append`, `put`, `delete` at line 1 column 66"},
      {R"({"label":"a","operational_writes":[{"type":"put","collection":"c","record_key":"k"}]})",
       "missing field `payload_json` at line 1 column 83"},
      {R"({"label":"a","operational_writes":[{"type":"put","collection":null,"record_key":"k","payload_json":"{}"}]})",
       "invalid type: unit value, expected a string at line 1 column 104"},
      {R"({"label":"a","operational_writes":[{"type":"put","type":"put"}]})",
       "duplicate field `type` at line 1 column 62"},
      {R"({"label":"a","operational_writes":[5]})",
       "invalid type: integer `5`, expected internally tagged enum FfiOperationalWrite at line 1 "
       "column 36"},
      {R"({"label":"a","operational_writes":[["delete","c","k"]]})",
       "invalid length 2, expected struct variant FfiOperationalWrite::Delete with 3 elements at "
       "line 1 column 53"},
      {R"({"label":"a","runs":[["r","k","s","{}",null,false]]})",
       "invalid length 6, expected struct FfiRunInsert with 7 elements at line 1 column 50"},
  };
  // ASSERT_FALSE stops at the first accepted case, before error() is read from a result that holds
  // no error.
  for (const BadCase& c : cases) {
    auto r = json::read<WriteRequest>(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().display(), c.message) << c.json;
  }
}

TEST(WriteRequestTest, TouchRequestReadsAndConverts) {
  auto r = json::read<LastAccessTouchRequest>(R"({"logical_ids":["a","a","b"],"touched_at":42})");
  ASSERT_TRUE(r.ok()) << r.error().display();
  engine::LastAccessTouchRequest t = std::move(r).value();
  // Duplicate ids are kept as given and are not merged.
  EXPECT_EQ(t.logical_ids, (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_EQ(t.touched_at, 42);
  EXPECT_FALSE(t.source_ref.has_value());

  // An empty id list, a negative touched_at and an explicit source_ref are all accepted.
  auto empty =
      json::read<LastAccessTouchRequest>(R"({"logical_ids":[],"touched_at":-1,"source_ref":"s"})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->logical_ids.empty());
  EXPECT_EQ(empty->source_ref, "s");

  const BadCase cases[] = {
      {R"({"logical_ids":["a"],"touched_at":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 37"},
      {R"({"logical_ids":["a"],"touched_at":"5"})",
       "invalid type: string \"5\", expected i64 at line 1 column 37"},
      {R"({"touched_at":5})", "missing field `logical_ids` at line 1 column 16"},
      {R"({"logical_ids":[null],"touched_at":5})",
       "invalid type: null, expected a string at line 1 column 20"},
      {R"(["a",5])", "invalid type: string \"a\", expected a sequence at line 1 column 4"},
  };
  for (const BadCase& c : cases) {
    auto bad = json::read<LastAccessTouchRequest>(c.json);
    ASSERT_FALSE(bad.ok()) << c.json;
    EXPECT_EQ(bad.error().display(), c.message) << c.json;
  }
}

TEST(WriteRequestTest, ReceiptAndTouchReportAreCompactWithEveryKey) {
  // The label holds a quote, a newline and the UTF-8 bytes for é.
  engine::WriteReceipt receipt{"l\"1\n\xc3\xa9", 3, {"w1"}, {}};
  auto text = json::write(receipt);
  ASSERT_TRUE(text.ok());
  // The quote and newline are escaped as \" and \n, while é is written as raw bytes. An empty
  // provenance_warnings list is still written, as [].
  EXPECT_EQ(*text,
            "{\"label\":\"l\\\"1\\n\xc3\xa9\",\"optional_backfill_count\":3,\"warnings\":[\"w1\"],"
            "\"provenance_warnings\":[]}");

  // The report's fields are positional: two touched ids and a touched_at of -42, which may be
  // negative.
  auto report = json::write(LastAccessTouchReport{2, -42});
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(*report, R"({"touched_logical_ids":2,"touched_at":-42})");
}

}  // namespace
}  // namespace tarnel::engine

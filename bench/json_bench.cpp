// Throughput of the JSON core on boundary-shaped documents: reads a write request into records
// and writes a search result from records, each timed over several rounds (best round kept).
//
//   tarnel_json_bench WRITE_REQUEST.json RESULT.json [rounds]
//
// Prints one line per measurement, "name bytes seconds", for bench/json_bench.py to compare with
// Python's json module on the same documents.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json/record.h"

namespace bench {

using namespace tarnel;

// Node pairs each JSON key with the member it fills; the first argument of json::record names the
// record. upsert starts false and the optional members start empty until the document gives them a
// value.
struct Node {
  std::string row_id, logical_id, kind, properties;
  std::optional<std::string> source_ref;
  bool upsert = false;
  std::optional<std::string> content_ref;
  static constexpr auto json_record() {
    return json::record(
        "FfiNodeInsert", json::required("row_id", &Node::row_id),
        json::required("logical_id", &Node::logical_id), json::required("kind", &Node::kind),
        json::required("properties", &Node::properties),
        json::nullable("source_ref", &Node::source_ref), json::defaulted("upsert", &Node::upsert),
        json::nullable("content_ref", &Node::content_ref));
  }
};

struct Edge {
  std::string row_id, logical_id, source_logical_id, target_logical_id, kind, properties;
  std::optional<std::string> source_ref;
  bool upsert = false;
  static constexpr auto json_record() {
    return json::record(
        "FfiEdgeInsert", json::required("row_id", &Edge::row_id),
        json::required("logical_id", &Edge::logical_id),
        json::required("source_logical_id", &Edge::source_logical_id),
        json::required("target_logical_id", &Edge::target_logical_id),
        json::required("kind", &Edge::kind), json::required("properties", &Edge::properties),
        json::nullable("source_ref", &Edge::source_ref), json::defaulted("upsert", &Edge::upsert));
  }
};

struct Chunk {
  std::string id, node_logical_id, text_content;
  // Both offsets are optional 64-bit integers, tied to keys declared nullable, unlike the plain
  // strings above them.
  std::optional<int64_t> byte_start, byte_end;
  std::optional<std::string> content_hash;
  static constexpr auto json_record() {
    return json::record("FfiChunkInsert", json::required("id", &Chunk::id),
                        json::required("node_logical_id", &Chunk::node_logical_id),
                        json::required("text_content", &Chunk::text_content),
                        json::nullable("byte_start", &Chunk::byte_start),
                        json::nullable("byte_end", &Chunk::byte_end),
                        json::nullable("content_hash", &Chunk::content_hash));
  }
};

// WriteRequest is the top-level shape of WRITE_REQUEST.json. Its three vectors hold the Node, Edge
// and Chunk records above, so reading one request also reads every element through that element's
// own record.
struct WriteRequest {
  std::string label;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::vector<Chunk> chunks;
  static constexpr auto json_record() {
    return json::record("FfiWriteRequest", json::required("label", &WriteRequest::label),
                        json::defaulted("nodes", &WriteRequest::nodes),
                        json::defaulted("edges", &WriteRequest::edges),
                        json::defaulted("chunks", &WriteRequest::chunks));
  }
};

struct NodeRow {
  std::string row_id, logical_id, kind, properties;
  std::optional<std::string> content_ref;
  std::optional<int64_t> last_accessed_at;
  static constexpr auto json_record() {
    return json::record("PySearchNodeRow", json::required("row_id", &NodeRow::row_id),
                        json::required("logical_id", &NodeRow::logical_id),
                        json::required("kind", &NodeRow::kind),
                        json::required("properties", &NodeRow::properties),
                        json::nullable("content_ref", &NodeRow::content_ref),
                        json::nullable("last_accessed_at", &NodeRow::last_accessed_at));
  }
};

// Hit holds a whole NodeRow under the key "node". Reading or writing a SearchRows therefore goes
// from SearchRows to each Hit and then to its NodeRow.
struct Hit {
  NodeRow node;
  double score = 0;
  std::string modality, source;
  std::optional<std::string> match_mode, snippet;
  int64_t written_at = 0;
  std::optional<std::string> projection_row_id;
  std::optional<double> vector_distance;
  static constexpr auto json_record() {
    return json::record(
        "PySearchHit", json::required("node", &Hit::node), json::required("score", &Hit::score),
        json::required("modality", &Hit::modality), json::required("source", &Hit::source),
        json::nullable("match_mode", &Hit::match_mode), json::nullable("snippet", &Hit::snippet),
        json::required("written_at", &Hit::written_at),
        json::nullable("projection_row_id", &Hit::projection_row_id),
        json::nullable("vector_distance", &Hit::vector_distance));
  }
};

// SearchRows is used both ways. RESULT.json is read into it, it is written back to text, and it is
// read again, each in its own measurement.
struct SearchRows {
  std::vector<Hit> hits;
  bool was_degraded = false;
  bool fallback_used = false;
  uint64_t strict_hit_count = 0, relaxed_hit_count = 0, vector_hit_count = 0;
  static constexpr auto json_record() {
    return json::record("PySearchRows", json::required("hits", &SearchRows::hits),
                        json::required("was_degraded", &SearchRows::was_degraded),
                        json::required("fallback_used", &SearchRows::fallback_used),
                        json::required("strict_hit_count", &SearchRows::strict_hit_count),
                        json::required("relaxed_hit_count", &SearchRows::relaxed_hit_count),
                        json::required("vector_hit_count", &SearchRows::vector_hit_count));
  }
};

// Reads the whole file as raw bytes, so the byte counts printed later match the file. A file that
// cannot be opened yields an empty string rather than an error.
std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the shortest round on the monotonic clock. For example, rounds of 0.012, 0.010 and 0.011 s
// give 0.010. With rounds at zero or below the loop never runs and 1e300 is returned.
template <class Fn>
double best_seconds(int rounds, Fn&& fn) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s WRITE_REQUEST.json RESULT.json [rounds]\n", argv[0]);
    return 2;
  }
  // rounds defaults to 10. std::atoi gives 0 for non-numeric text, which leads to the 1e300 result
  // above.
  int rounds = argc > 3 ? std::atoi(argv[3]) : 10;
  std::string request_text = slurp(argv[1]);
  std::string result_text = slurp(argv[2]);

  // Reading: text to records.
  size_t nodes = 0;
  // Every round parses the full request text again. On the first failure it prints the error and
  // exits with 1. nodes keeps the count from the last round for the closing stderr line.
  double read_s = best_seconds(rounds, [&] {
    auto r = tarnel::json::read<WriteRequest>(request_text);
    if (!r.ok()) {
      std::fprintf(stderr, "read failed: %s\n", r.error().display().c_str());
      std::exit(1);
    }
    nodes = r.value().nodes.size();
  });

  // Writing: records to text. The records come from the result document itself.
  auto rows = tarnel::json::read<SearchRows>(result_text);
  // The records are parsed once, outside any timing, so the write measurement covers only turning
  // records into text.
  if (!rows.ok()) {
    std::fprintf(stderr, "result read failed: %s\n", rows.error().display().c_str());
    return 1;
  }
  size_t written = 0;
  // written is the size of the produced text, not of RESULT.json, so the two byte counts printed
  // can differ.
  double write_s = best_seconds(rounds, [&] {
    auto w = tarnel::json::write(rows.value());
    if (!w.ok()) std::exit(1);
    written = w.value().size();
  });

  // Times the parse of the same result text. A failure here exits with 1 and prints no message,
  // since the same text already parsed once above.
  double result_read_s = best_seconds(rounds, [&] {
    auto r = tarnel::json::read<SearchRows>(result_text);
    if (!r.ok()) std::exit(1);
  });

  // Each line is "name bytes seconds" with nine decimals. Only these three lines go to stdout, and
  // the summary goes to stderr, so a reader of stdout sees nothing else.
  std::printf("read_request %zu %.9f\n", request_text.size(), read_s);
  std::printf("write_result %zu %.9f\n", written, write_s);
  std::printf("read_result %zu %.9f\n", result_text.size(), result_read_s);
  std::fprintf(stderr, "(%zu nodes read; result written %zu bytes)\n", nodes, written);
  return 0;
}

// Drain cost of the vector projection, against a bare vec0 insert loop in the same run.
//
// Engine side: an open engine with an active embedding profile and an enabled vector index; N
// chunks written through the writer (so N items of queued work), then drain_vector_projection
// with a C++ embedder that returns a fixed vector at once. Baseline: the same N vectors inserted
// into a bare vec0 table of another file through SQLite, committed every 64 rows (a tick's batch).
// Rounds alternate between the two sides; the figure is the median per item and the ratio.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNEL_BUILD_BENCH=ON
//   cmake --build build/bench --target tarnel_vector_bench
//   build/bench/bench/tarnel_vector_bench [chunks=20000] [dim=384] [rounds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/db.h"
#include "engine/engine_runtime.h"
#include "engine/runtime/runtime.h"
#include "engine/vector/vector.h"

namespace {

using namespace tarnel;
using Clock = std::chrono::steady_clock;

class FixedEmbedder : public engine::QueryEmbedder, public engine::BatchEmbedder {
 public:
  explicit FixedEmbedder(uint64_t dim) : vector_(dim, 0.5f), dim_(dim) {}
  engine::EmbedderResult<std::vector<float>> embed_query(std::string_view) const override {
    return vector_;
  }
  engine::EmbedderResult<std::vector<std::vector<float>>> batch_embed(
      const std::vector<std::string>& texts) override {
    return std::vector<std::vector<float>>(texts.size(), vector_);
  }
  engine::QueryEmbedderIdentity identity() const override { return {"fixed", "1", dim_, ""}; }
  uint64_t max_tokens() const override { return 512; }

 private:
  std::vector<float> vector_;
  uint64_t dim_;
};

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "vector_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

// Seconds to drain `chunks` freshly queued items of a new kind.
double engine_round(engine::EngineRuntime& rt, FixedEmbedder& embedder, int round, int chunks) {
  const engine::AdminContext& admin = rt.admin_context();
  const std::string kind = "Doc" + std::to_string(round);
  check(engine::configure_vec_kind(admin, kind, engine::VectorSource::Chunks).ok(),
        "configure_vec_kind");
  for (int first = 0; first < chunks; first += 1000) {
    engine::WriteRequest w;
    w.label = "chunks";
    for (int i = first; i < std::min(chunks, first + 1000); ++i) {
      const std::string id = kind + "-" + std::to_string(i);
      engine::NodeInsert n;
      n.row_id = "r-" + id;
      n.logical_id = id;
      n.kind = kind;
      n.properties = "{}";
      n.source_ref = "bench";
      w.nodes.push_back(std::move(n));
      w.chunks.push_back(engine::ChunkInsert{"c-" + id, id, "text of " + id, std::nullopt,
                                             std::nullopt, std::nullopt});
    }
    check(rt.writer()->submit(std::move(w)).ok(), "submit");
  }
  const auto start = Clock::now();
  auto report = engine::drain_vector_projection(admin, embedder, engine::DrainTimeout(600'000));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  check(report.ok() && report->incremental_processed == static_cast<uint64_t>(chunks),
        "drain stored " + (report.ok() ? std::to_string(report->incremental_processed) : "error"));
  return seconds;
}

// Seconds to insert `chunks` vectors into a fresh vec0 table, committing every 64 rows.
double bare_round(base::Db& db, int round, int chunks, uint64_t dim) {
  const std::string table = "bare_" + std::to_string(round);
  check(db.exec("CREATE VIRTUAL TABLE " + table +
                " USING vec0(chunk_id TEXT PRIMARY KEY,embedding "
                "float[" +
                std::to_string(dim) + "])")
            .ok(),
        "create bare table");
  const std::string blob = engine::embedding_to_blob(std::vector<float>(dim, 0.5f));
  const auto start = Clock::now();
  auto insert = db.prepare("INSERT INTO " + table + " (chunk_id, embedding) VALUES (?1, ?2)");
  check(insert.ok(), "prepare");
  for (int first = 0; first < chunks; first += 64) {
    check(db.exec("BEGIN IMMEDIATE").ok(), "begin");
    for (int i = first; i < std::min(chunks, first + 64); ++i) {
      check(insert->bind_text(1, "c-" + std::to_string(i)).ok(), "bind");
      check(insert->bind_blob(2, blob.data(), blob.size()).ok(), "bind");
      check(insert->run().ok(), "insert");
    }
    check(db.exec("COMMIT").ok(), "commit");
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 20000;
  const uint64_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 384;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  const auto dir = std::filesystem::temp_directory_path() /
                   ("tarnel-vector-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    check(engine::register_vec_extension().ok(), "vec0 extension");
    auto rt =
        engine::EngineRuntime::open((dir / "engine.db").string(), engine::ProvenanceMode::Warn, dim,
                                    4, engine::TelemetryLevel::Counters, nullptr);
    check(rt.ok(), "open engine");
    FixedEmbedder embedder(dim);
    check(engine::configure_embedding((*rt)->admin_context(), embedder, false).ok(),
          "configure_embedding");

    auto bare = engine::open_connection((dir / "bare.db").string());
    check(bare.ok(), "open bare file");
    check(bare->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL").ok(), "pragmas");

    std::vector<double> engine_s, bare_s;
    for (int r = 0; r < rounds; ++r) {
      engine_s.push_back(engine_round(**rt, embedder, r, chunks));
      bare_s.push_back(bare_round(*bare, r, chunks, dim));
      std::printf("round %d: drain %.3f s, bare vec0 loop %.3f s\n", r, engine_s.back(),
                  bare_s.back());
    }
    const double e = median(engine_s), b = median(bare_s);
    std::printf("%d chunks x %llu floats, median of %d rounds\n", chunks,
                static_cast<unsigned long long>(dim), rounds);
    std::printf("drain:     %.1f us per item\n", e / chunks * 1e6);
    std::printf("bare vec0: %.1f us per item\n", b / chunks * 1e6);
    std::printf("engine overhead: %.1f us per item; ratio %.2fx (goal within 1.3x)\n",
                (e - b) / chunks * 1e6, e / b);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

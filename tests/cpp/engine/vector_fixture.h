// An open engine for the vector administration tests, with deterministic fake embedders and small
// helpers to write nodes with chunks and to look at the stored rows from a second connection.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/db.h"
#include "engine/core/embedder.h"
#include "engine/core/sqlite.h"
#include "engine/runtime.h"
#include "engine/temp_dir.h"
#include "test_support/db_rows.h"
#include "write_fixture.h"

namespace tarnel::engine::testing_support {

// A deterministic embedder: the vector of a text is (length, first byte, 1, 1, ...) cut to the
// identity's dimension. Texts in `fail_on` fail (embed_query: Failed; batch: the whole batch),
// texts in `short_on` come back one value short, texts in `nan_on` hold a NaN; `extra_delay`
// is slept per batch (or per query); `on_embed` runs before each text is embedded.
class ScriptedEmbedder : public QueryEmbedder, public BatchEmbedder {
 public:
  explicit ScriptedEmbedder(uint64_t dimension, std::string model = "fake-model",
                            std::string version = "1")
      : identity_{std::move(model), std::move(version), dimension, "l2"} {}

  std::set<std::string> fail_on;
  std::set<std::string> short_on;
  std::set<std::string> nan_on;
  bool drop_last = false;  // the batch answers one vector too few
  std::chrono::milliseconds extra_delay{0};
  std::function<void(const std::string&)> on_embed;
  mutable std::atomic<int> calls{0};
  uint64_t token_limit = 512;

  static std::vector<float> vector_for(std::string_view text, uint64_t dimension) {
    std::vector<float> v(dimension, 1.0f);
    if (dimension > 0) v[0] = static_cast<float>(text.size());
    if (dimension > 1) v[1] = text.empty() ? 0.0f : static_cast<float>(text[0]);
    return v;
  }

  EmbedderResult<std::vector<float>> embed_query(std::string_view text) const override {
    ++calls;
    if (on_embed) on_embed(std::string(text));
    if (extra_delay.count() > 0) std::this_thread::sleep_for(extra_delay);
    return one(text);
  }
  EmbedderResult<std::vector<std::vector<float>>> batch_embed(
      const std::vector<std::string>& texts) override {
    ++calls;
    if (extra_delay.count() > 0) std::this_thread::sleep_for(extra_delay);
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) {
      auto v = one(t);
      if (!v.ok()) return base::err(std::move(v).error());
      out.push_back(std::move(v).value());
    }
    if (drop_last && !out.empty()) out.pop_back();
    return out;
  }
  QueryEmbedderIdentity identity() const override { return identity_; }
  uint64_t max_tokens() const override { return token_limit; }

  QueryEmbedderIdentity identity_;

 private:
  EmbedderResult<std::vector<float>> one(std::string_view text) const {
    const std::string t(text);
    if (fail_on.count(t)) return base::err(EmbedderError::failed("no vector for " + t));
    std::vector<float> v = vector_for(text, identity_.dimension);
    if (short_on.count(t) && !v.empty()) v.pop_back();
    if (nan_on.count(t) && !v.empty()) v.back() = std::nanf("");
    return v;
  }
};

class VectorEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void TearDown() override {
    db = base::Db();
    runtime.reset();
  }

  void reopen() {
    db = base::Db();
    runtime.reset();
    auto opened = EngineRuntime::open(path, ProvenanceMode::Warn, std::nullopt, 2,
                                      TelemetryLevel::Counters, nullptr);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    runtime = std::move(opened).value();
    auto conn = open_connection(path);
    ASSERT_TRUE(conn.ok());
    db = std::move(conn).value();
  }

  const AdminService& admin() const { return runtime->admin().service(); }

  // Writes one node of `kind` with one chunk per text (ids "{id}-c{i}").
  void write_node(const std::string& id, const std::string& kind,
                  const std::vector<std::string>& texts, bool upsert = false) {
    WriteRequest r;
    r.label = "w";
    r.nodes.push_back(node(id + "-r" + std::to_string(version_++), id, kind, "{}", upsert,
                           upsert ? ChunkPolicy::Replace : ChunkPolicy::Preserve));
    for (size_t i = 0; i < texts.size(); ++i)
      r.chunks.push_back(chunk(id + "-c" + std::to_string(i), id, texts[i]));
    auto receipt = runtime->writer()->submit(std::move(r));
    ASSERT_TRUE(receipt.ok()) << receipt.error().message();
  }

  void activate(const QueryEmbedder& e, bool ack = false) {
    auto r = admin().configure_embedding(e, ack);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  void enable(const std::string& kind) {
    auto r = admin().configure_vec_kind(kind, VectorSource::Chunks);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  std::vector<std::string> rows(const std::string& sql) { return test_support::rows(db, sql); }
  int64_t count(const std::string& sql) {
    auto v = db.query_int(sql);
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? v->value_or(-1) : -1;
  }
  void exec(const std::string& sql) {
    auto s = db.exec(sql);
    ASSERT_TRUE(s.ok()) << sql << ": " << s.error().message;
  }

  TempDir dir;
  std::string path = dir.file("vectors.db");
  std::unique_ptr<EngineRuntime> runtime;
  base::Db db;  // a second connection, for looking and for changes behind the engine's back
  int version_ = 0;
};

}  // namespace tarnel::engine::testing_support

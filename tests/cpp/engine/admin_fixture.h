// An open engine runtime on the scratch file of WriteDbTest, for tests of administration
// operations: writes go through the real writer thread, admin operations through the runtime's
// AdminService, and the fixture's own connection (`db`) reads the file back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/runtime.h"
#include "write_fixture.h"

namespace tarnel::engine::testing_support {

class AdminTest : public WriteDbTest {
 protected:
  void SetUp() override {
    WriteDbTest::SetUp();
    auto rt = EngineRuntime::open(db_path, ProvenanceMode::Warn, std::nullopt, 1,
                                  TelemetryLevel::Counters, nullptr);
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    runtime = std::move(rt).value();
  }

  const AdminService& admin() const { return runtime->admin().service(); }

  // Submits through the writer thread; the request must commit.
  void submit(WriteRequest request) {
    auto receipt = runtime->writer()->submit(std::move(request));
    ASSERT_TRUE(receipt.ok()) << receipt.error().message();
  }

  // A latest_state collection registered by hand, with no filter fields or contract.
  void register_latest_state(const std::string& name,
                             const std::string& secondary_indexes_json = "[]") {
    auto st = db.prepare(
        "INSERT INTO operational_collections (name, kind, schema_json, retention_json, "
        "secondary_indexes_json) VALUES (?1, 'latest_state', '{}', '{}', ?2)");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_text(1, name).ok() && st->bind_text(2, secondary_indexes_json).ok());
    ASSERT_TRUE(st->run().ok());
  }

  std::unique_ptr<EngineRuntime> runtime;
};

inline NodeInsert node_from(std::string source, std::string row_id, std::string logical_id,
                            std::string kind = "Doc", std::string properties = "{}") {
  NodeInsert n = node(std::move(row_id), std::move(logical_id), std::move(kind),
                      std::move(properties), /*upsert=*/true);
  n.source_ref = std::move(source);
  return n;
}

inline EdgeInsert edge_from(std::string source, std::string row_id, std::string logical_id,
                            std::string from, std::string to) {
  return EdgeInsert{std::move(row_id), std::move(logical_id),
                    std::move(from),   std::move(to),
                    "links",           "{}",
                    std::move(source), true};
}

}  // namespace tarnel::engine::testing_support

// Safe export against a running engine: the copy is complete and consistent while another
// connection keeps committing, the manifest matches the file, and the live database's own files
// are refused as destinations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/sha256.h"
#include "engine/admin/admin.h"
#include "engine/engine_runtime.h"
#include "engine/fixtures/engine_temp_dir.h"
#include "engine/fixtures/runtime_access.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {
namespace {

using testing_support::read_file;
using testing_support::TempDir;

class AdminExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("live.db");
    auto rt = EngineRuntime::open(path_, ProvenanceMode::Warn, std::nullopt, 2,
                                  TelemetryLevel::Counters, nullptr);
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    rt_ = std::move(rt).value();
    auto db = open_connection(path_);
    ASSERT_TRUE(db.ok());
    side_ = std::move(db).value();
    ASSERT_TRUE(side_.exec("PRAGMA busy_timeout = 5000").ok());
    // Enough pages that the copy takes many backup steps.
    ASSERT_TRUE(side_.exec("BEGIN").ok());
    for (int i = 0; i < 5000; ++i) insert_chunk("seed-" + std::to_string(i));
    ASSERT_TRUE(side_.exec("COMMIT").ok());
  }

  void insert_chunk(const std::string& id) {
    auto st = side_.prepare_cached(
        "INSERT INTO chunks (id, node_logical_id, text_content, created_at) VALUES (?1, 'n', "
        "printf('%.2000c', 'x'), 1)");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_text(1, id).ok());
    ASSERT_TRUE(st->run().ok());
  }

  const AdminContext& admin_context() const { return testing_support::admin_context_of(*rt_); }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<EngineRuntime> rt_;
  base::Db side_;
};

TEST_F(AdminExportTest, CopyFinishesUnderSteadyCommitsAndMatchesItsManifest) {
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::thread writer([&] {
    auto db = open_connection(path_);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("PRAGMA busy_timeout = 5000").ok());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; !stop && std::chrono::steady_clock::now() < deadline; ++i) {
      auto st = db->prepare_cached(
          "INSERT INTO chunks (id, node_logical_id, text_content, created_at) VALUES (?1, 'n', "
          "'y', 1)");
      if (st.ok() && st->bind_text(1, "live-" + std::to_string(i)).ok() && st->run().ok())
        ++commits;
    }
  });
  while (commits < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::string dest = dir_.file("out/nested/copy.db");
  const int commits_at_start = commits.load();
  auto m = engine::safe_export(admin_context(), dest, false);
  const int commits_after = commits.load();
  stop = true;
  writer.join();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_GT(commits_after, commits_at_start);  // the writer kept committing during the copy

  const std::string manifest_text = read_file(dest + ".export-manifest.json");
  EXPECT_EQ(manifest_text, manifest_json(m.value()));
  EXPECT_EQ(m->sha256, base::sha256_hex(read_file(dest)));
  EXPECT_EQ(m->schema_version, 25u);
  EXPECT_EQ(m->protocol_version, 1u);
  EXPECT_FALSE(std::filesystem::exists(dest + ".export-manifest.json.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dest + "-wal"));

  auto copy = base::Db::open(dest, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(copy.ok());
  auto pages = copy->query_int("PRAGMA page_count");
  ASSERT_TRUE(pages.ok());
  EXPECT_EQ(static_cast<uint64_t>(pages->value_or(0)), m->page_count);
  auto ok = copy->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(ok.ok() && *ok->step());
  EXPECT_EQ(ok->column_text(0), "ok");
  auto seeded = copy->query_int("SELECT count(*) FROM chunks WHERE id LIKE 'seed-%'");
  EXPECT_EQ(seeded->value_or(0), 5000);
}

TEST_F(AdminExportTest, TheLiveDatabaseAndItsFilesAreRefused) {
  const std::string link = dir_.file("alias.db");
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  const std::string before = read_file(path_);
  for (const std::string& dest :
       {path_, path_ + "-wal", path_ + "-shm", link, dir_.file("sub/../live.db")}) {
    SCOPED_TRACE(dest);
    auto m = engine::safe_export(admin_context(), dest, false);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), EngineErrorKind::InvalidConfig);
    EXPECT_NE(m.error().message().find("is the live database"), std::string::npos);
  }
  auto count = side_.query_int("SELECT count(*) FROM chunks");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count->value_or(0), 5000);
}

TEST_F(AdminExportTest, ForcedCheckpointExportsAndAFailedExportLeavesNothing) {
  auto m = engine::safe_export(admin_context(), dir_.file("cp.db"), true);
  ASSERT_TRUE(m.ok()) << m.error().message();

  // A parent that is a file: no directory, no copy, no manifest.
  std::ofstream(dir_.file("plain")) << "x";
  auto failed = engine::safe_export(admin_context(), dir_.file("plain/copy.db"), false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), EngineErrorKind::Io);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("plain/copy.db.export-manifest.json")));
}

}  // namespace
}  // namespace tarnel::engine

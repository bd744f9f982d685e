// The engine's administration calls, each as a caller makes it: through Engine, and so through
// AdminContext::run.
#include <errno.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/fixtures/engine_temp_dir.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {
namespace {

using testing_support::TempDir;

// Reads and writes of this process's SQLite files fail with EACCES on the thread that armed the
// fault, from the moment an administration call is handed its connection (set up already) to
// the end of the test's call. The connection then reads through those system calls: its
// mapping of the file is turned off and its cached pages dropped.
thread_local bool t_armed = false;
// Set by fail_from_here and cleared by during(); while it is true, the two wrappers below fail
// every read and write made on this thread, and other threads keep the real calls.
thread_local bool t_failing = false;
// These are the unix VFS's own pread and pwrite, saved so the wrappers can forward to them and the
// destructor can put them back.
sqlite3_syscall_ptr g_real_pread = nullptr;
sqlite3_syscall_ptr g_real_pwrite = nullptr;

// Stands in for the unix VFS's pread. Unless this thread is failing, it forwards to the saved call
// after casting the generic pointer back to pread's signature.
ssize_t failing_pread(int fd, void* buf, size_t count, off_t offset) {
  if (t_failing) {
    errno = EACCES;  // not EIO, which SQLite reports as a damaged file system
    return -1;
  }
  return reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(g_real_pread)(fd, buf, count,
                                                                                offset);
}

// The same as failing_pread, for pwrite.
ssize_t failing_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  if (t_failing) {
    errno = EACCES;  // not EIO, which SQLite reports as a damaged file system
    return -1;
  }
  return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(g_real_pwrite)(
      fd, buf, count, offset);
}

// Runs as the admin connection hook when an administration call is handed its connection. It
// returns at once outside during(), so the open and the setup write read normally. Both SQLite
// return codes are discarded.
void fail_from_here(base::Db& db) {
  if (!t_armed) return;
  sqlite3_int64 no_mapping = 0;
  (void)sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_MMAP_SIZE, &no_mapping);
  (void)sqlite3_db_release_memory(db.raw());
  t_failing = true;
}

// For its lifetime, swaps pread and pwrite in the unix VFS and installs the admin connection hook.
// The destructor undoes these steps in reverse order: the hook first, then the system calls.
class UnreachableFiles {
 public:
  UnreachableFiles() {
    unix_ = sqlite3_vfs_find("unix");
    // The real pointers are read before anything is replaced; read afterwards, they would be the
    // wrappers, and the restore would not bring SQLite's own calls back.
    g_real_pread = unix_->xGetSystemCall(unix_, "pread");
    g_real_pwrite = unix_->xGetSystemCall(unix_, "pwrite");
    unix_->xSetSystemCall(unix_, "pread", reinterpret_cast<sqlite3_syscall_ptr>(&failing_pread));
    unix_->xSetSystemCall(unix_, "pwrite", reinterpret_cast<sqlite3_syscall_ptr>(&failing_pwrite));
    // previous_ keeps whatever hook was installed before, possibly nullptr, so the destructor can
    // reinstate it.
    previous_ = replace_admin_connection_hook_for_testing(&fail_from_here);
  }
  ~UnreachableFiles() {
    replace_admin_connection_hook_for_testing(previous_);
    unix_->xSetSystemCall(unix_, "pread", g_real_pread);
    unix_->xSetSystemCall(unix_, "pwrite", g_real_pwrite);
  }
  // Runs `call` with the fault armed on this thread.
  template <typename Call>
  auto during(Call&& call) {
    t_armed = true;
    auto result = call();
    // Both flags are cleared after the call, whether or not the hook set t_failing, so the next
    // call in the loop starts unarmed and the checks run on the real system calls.
    t_armed = t_failing = false;
    return result;
  }

 private:
  sqlite3_vfs* unix_ = nullptr;
  AdminConnectionHook previous_ = nullptr;
};

// Each administration call that meets a failure to reach the database's files reports it as the
// file error it is (Io, "database <path>: " and SQLite's text), whichever subsystem it belongs to.
// (check_integrity is left out: it reports what it cannot read in its report.)
// Before, only ten of them did: the operational, full-text and vector calls reported SQLite's own
// "disk I/O error" as SqliteError.
TEST(EngineAdminTest, AFailureToReachTheFilesIsAFileErrorForEveryAdministrationCall) {
  TempDir dir;
  const std::string path = dir.file("admin.db");
  EngineOptions options;
  options.database_path = path;
  auto opened = Engine::open(options);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // Engine::open returns a result holding a pointer, hence the double dereference.
  const Engine& engine = **opened;
  WriteRequest write;
  NodeInsert node;
  node.row_id = "r1";
  node.logical_id = "n1";
  node.kind = "Doc";
  node.properties = R"({"title":"one"})";
  node.source_ref = "src";
  write.nodes.push_back(node);
  // This write runs before any fault is installed. It stores the node with source "src" and
  // logical id "n1" that the source and logical-id calls name.
  ASSERT_TRUE(engine.submit_write(std::move(write)).ok());

  // Reduces any call's result to an EngineStatus: the error moved out on failure, an empty success
  // otherwise. This lets every entry below share one std::function type.
  auto status = [](auto result) -> EngineStatus {
    if (!result.ok()) return base::err(std::move(result).error());
    return {};
  };
  // register_operational_collection itself runs under the fault, so "log" is never stored; the
  // later calls naming it must still report the file error.
  OperationalRegisterRequest collection;
  collection.name = "log";
  collection.schema_json = "{}";
  collection.retention_json = R"({"mode":"keep_all"})";
  collection.format_version = 1;
  // Each entry pairs a name, shown by SCOPED_TRACE, with a call that captures engine, dir and
  // collection by reference. Those objects therefore have to outlive the loop.
  const std::vector<std::pair<std::string, std::function<EngineStatus()>>> calls = {
      {"trace_source", [&] { return status(engine.trace_source("src")); }},
      {"excise_source", [&] { return status(engine.excise_source("src")); }},
      {"purge_logical_id", [&] { return status(engine.purge_logical_id("n1")); }},
      {"restore_logical_id", [&] { return status(engine.restore_logical_id("n1")); }},
      {"purge_provenance_events",
       [&] { return status(engine.purge_provenance_events(0, ProvenancePurgeOptions{})); }},
      {"check_semantics", [&] { return status(engine.check_semantics()); }},
      {"safe_export", [&] { return status(engine.safe_export(dir.file("copy.db"), false)); }},
      {"current_config", [&] { return status(engine.current_config()); }},
      {"describe_kind", [&] { return status(engine.describe_kind("Doc")); }},
      {"register_operational_collection",
       [&] { return status(engine.register_operational_collection(collection)); }},
      {"describe_operational_collection",
       [&] { return status(engine.describe_operational_collection("log")); }},
      {"update_operational_collection_filters",
       [&] { return status(engine.update_operational_collection_filters("log", "[]")); }},
      {"update_operational_collection_validation",
       [&] { return status(engine.update_operational_collection_validation("log", "")); }},
      {"update_operational_collection_secondary_indexes",
       [&] { return status(engine.update_operational_collection_secondary_indexes("log", "[]")); }},
      {"disable_operational_collection",
       [&] { return status(engine.disable_operational_collection("log")); }},
      {"trace_operational_collection",
       [&] { return status(engine.trace_operational_collection("log", std::nullopt)); }},
      {"rebuild_operational_current",
       [&] { return status(engine.rebuild_operational_current(std::nullopt)); }},
      {"rebuild_operational_secondary_indexes",
       [&] { return status(engine.rebuild_operational_secondary_indexes("log")); }},
      {"validate_operational_collection_history",
       [&] { return status(engine.validate_operational_collection_history("log")); }},
      {"plan_operational_retention",
       [&] { return status(engine.plan_operational_retention(0, std::nullopt, std::nullopt)); }},
      {"run_operational_retention",
       [&] {
         return status(engine.run_operational_retention(0, std::nullopt, std::nullopt, false));
       }},
      {"compact_operational_collection",
       [&] { return status(engine.compact_operational_collection("log", false)); }},
      {"purge_operational_collection",
       [&] { return status(engine.purge_operational_collection("log", 0)); }},
      {"register_fts_property_schema",
       [&] {
         return status(engine.register_fts_property_schema("Doc", {"$.title"}, std::nullopt,
                                                           FtsRegistrationMode::Eager));
       }},
      {"register_fts_property_schema_with_entries",
       [&] {
         RegisterFtsPropertySchemaRequest request;
         request.kind = "Doc";
         request.entries = {FtsPropertyPathSpec{"$.title", std::nullopt}};
         return status(engine.register_fts_property_schema_with_entries(request));
       }},
      {"describe_fts_property_schema",
       [&] { return status(engine.describe_fts_property_schema("Doc")); }},
      {"list_fts_property_schemas", [&] { return status(engine.list_fts_property_schemas()); }},
      {"remove_fts_property_schema", [&] { return engine.remove_fts_property_schema("Doc"); }},
      {"get_fts_profile", [&] { return status(engine.get_fts_profile("Doc")); }},
      {"set_fts_profile",
       [&] { return status(engine.set_fts_profile(SetFtsProfileRequest{"Doc", "unicode61"})); }},
      {"preview_projection_impact",
       [&] { return status(engine.preview_projection_impact("Doc", "fts")); }},
      {"rebuild_projections",
       [&] { return status(engine.rebuild_projections(ProjectionTarget::All)); }},
      {"rebuild_missing_projections", [&] { return status(engine.rebuild_missing_projections()); }},
      {"restore_vector_profiles", [&] { return status(engine.restore_vector_profiles()); }},
      {"get_vec_profile", [&] { return status(engine.get_vec_profile("Doc")); }},
      {"set_vec_profile",
       [&] {
         // The profile is passed as JSON text; the test only checks how the call reports a failed
         // read or write.
         return status(engine.set_vec_profile(
             R"({"model_identity":"m","model_version":"v","dimensions":8})"));
       }},
      {"configure_embedding",
       [&] {
         ConfigureEmbeddingRequest request;
         request.model_identity = "m";
         request.dimensions = 8;
         return status(engine.configure_embedding(request));
       }},
      {"configure_vec_kind",
       [&] { return status(engine.configure_vec_kind(ConfigureVecKindRequest{"Doc", "chunks"})); }},
      {"configure_vec_kinds",
       [&] {
         ConfigureVecKindsRequest request;
         request.items = {ConfigureVecKindsItem{"Doc", "chunks"}};
         return status(engine.configure_vec_kinds(request));
       }},
      {"get_vec_index_status", [&] { return status(engine.get_vec_index_status("Doc")); }},
  };

  // Installed only now, so the open and the write above ran on the real system calls.
  UnreachableFiles files;
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // during() arms this thread, so the fault begins only once the call reaches its connection
    // through the hook, and it is off again before the checks.
    const EngineStatus outcome = files.during(call);
    // A call that succeeds under the fault fails the test, but the loop goes on so that every
    // call's outcome is reported.
    if (outcome.ok()) {
      ADD_FAILURE() << "the call succeeded";
      continue;
    }
    // The full message is streamed on a mismatch, so the kind reported instead can be seen.
    EXPECT_EQ(outcome.error().kind(), EngineErrorKind::Io) << outcome.error().message();
    // The detail must start with "database ", the exact path, and the disk I/O error text that
    // SQLite gives for the EACCES from the wrappers. starts_with lets any further text follow.
    EXPECT_TRUE(outcome.error().detail().starts_with("database " + path + ": disk I/O error"))
        << outcome.error().message();
  }
}

}  // namespace
}  // namespace tarnel::engine

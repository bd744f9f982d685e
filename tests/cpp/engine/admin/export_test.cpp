// Safe export against a running engine: the copy is complete and consistent while another
// connection keeps committing, the manifest matches the file, and the live database's own files
// are refused as destinations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include "base/engine_files.h"
#include "base/sha256.h"
#include "engine/admin/admin.h"
#include "engine/engine_runtime.h"
#include "engine/fixtures/engine_temp_dir.h"
#include "engine/fixtures/held_file_event.h"
#include "engine/fixtures/open_runtime.h"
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
  EXPECT_EQ(m->schema_version, 26u);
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

// ---- an export killed or failing at any moment: the name holds the earlier copy or the new one
// ----

// What a copy at `path` holds: its row count when it is a whole database (its length that of its
// pages, its integrity check "ok"), else -1.
int64_t whole_copy_rows(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  auto db = base::Db::open("file:" + path + "?mode=ro&immutable=1",
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (ec || !db.ok()) return -1;
  auto pages = db->query_int("PRAGMA page_count");
  auto page_size = db->query_int("PRAGMA page_size");
  auto check = db->prepare("PRAGMA integrity_check");
  auto rows = db->query_int("SELECT count(*) FROM nodes");
  if (!pages.ok() || !page_size.ok() || !check.ok() || !rows.ok()) return -1;
  auto row = check->step();
  if (!row.ok() || !*row || check->column_text(0) != "ok") return -1;
  if (static_cast<int64_t>(size) != pages->value_or(0) * page_size->value_or(0)) return -1;
  return rows->value_or(-1);
}

class ExportOverAnEarlierCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("live"));
    std::filesystem::create_directories(dir_.file("out"));
    live_ = dir_.file("live/x.db");
    dest_ = dir_.file("out/copy.db");
    manifest_ = dest_ + ".export-manifest.json";
    auto rt = testing_support::open_runtime(live_);
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    // Enough pages that the copy takes several backup steps.
    testing_support::write_padded_rows(**rt, 0, kEarlierRows);
    ASSERT_TRUE(engine::safe_export(testing_support::admin_context_of(**rt), dest_, false).ok());
    testing_support::write_padded_rows(**rt, kEarlierRows, kRows - kEarlierRows);
    earlier_copy_ = read_file(dest_);
    earlier_manifest_ = read_file(manifest_);
    ASSERT_EQ(whole_copy_rows(dest_), kEarlierRows);
  }

  // Exports the live database over the earlier copy in a child, which exits 0 once done, 1 when
  // the export failed.
  int export_in_child(const std::function<void()>& before = {}) {
    auto rt = testing_support::open_runtime(live_);
    if (!rt.ok()) return 2;
    if (before) before();
    return engine::safe_export(testing_support::admin_context_of(**rt), dest_, false).ok() ? 0 : 1;
  }

  // The destination holds the earlier copy or the whole new one, and a manifest beside it, if
  // any, is that copy's; nothing SQLite would apply to the copy lies beside it. `leftovers`:
  // the temporary copies left.
  void expect_earlier_or_new_copy(std::vector<std::string>* leftovers = nullptr) {
    const std::string copy = read_file(dest_);
    if (copy != earlier_copy_) {
      EXPECT_EQ(whole_copy_rows(dest_), kRows) << "neither the earlier copy nor the new one";
    }
    const std::string manifest = read_file(manifest_);
    if (!manifest.empty()) {
      EXPECT_NE(manifest.find("\"sha256\":\"" + base::sha256_hex(copy) + "\""), std::string::npos)
          << "a manifest beside a copy it does not describe";
    }
    for (const char* beside : {"-journal", "-wal"}) {
      EXPECT_FALSE(std::filesystem::exists(dest_ + beside)) << beside;
    }
    for (const std::string& name : dir_.listing()) {
      if (name.starts_with("out/") && name != "out/copy.db" &&
          name != "out/copy.db.export-manifest.json") {
        if (leftovers) leftovers->push_back(name);
      }
    }
  }

  void put_back_the_earlier_copy() {
    for (const std::string& name : dir_.listing())
      if (name.starts_with("out/")) std::filesystem::remove(dir_.file(name));
    std::ofstream(dest_, std::ios::binary) << earlier_copy_;
    std::ofstream(manifest_, std::ios::binary) << earlier_manifest_;
  }

  static constexpr int kEarlierRows = 300;
  static constexpr int kRows = 400;
  TempDir dir_;
  std::string live_, dest_, manifest_;
  std::string earlier_copy_, earlier_manifest_;
};

enum class Which { First, Second, Middle, Last };

// A kill at any moment of an export over an earlier copy leaves that copy, or the whole new one,
// at the name, never a copy cut short; a manifest beside it is always its own.
TEST_F(ExportOverAnEarlierCopyTest, AKillAtAnyMomentLeavesTheEarlierCopyOrTheWholeNewOne) {
  testing_support::FileEventRunner runner(dir_.file("out"));
  runner.start(0);
  ASSERT_EQ(runner.run_child([&] { return export_in_child(); }).code, 0);
  const std::vector<testing_support::FileEventRecord> events = runner.recorded();
  ASSERT_FALSE(events.empty());
  put_back_the_earlier_copy();

  // The moments, by what they do to which file: the copy (under whatever name it is written),
  // the name, the manifest and its temporary file, the folder.
  auto role = [&](const testing_support::FileEventRecord& e) -> std::string {
    const std::string_view path(e.path);
    if (path.ends_with(".export-manifest.json.tmp")) return "manifest.tmp";
    if (path.ends_with(".export-manifest.json")) return "manifest";
    if (path.ends_with("/out")) return "folder";
    if (path.ends_with("-journal")) return "journal";
    if (e.op == base::FileOp::Rename) return "name";
    return "copy";
  };
  const struct {
    base::FileOp op;
    const char* role;
    Which which;
  } moments[] = {
      {base::FileOp::Write, "copy", Which::First},
      {base::FileOp::Write, "copy", Which::Second},
      {base::FileOp::Write, "copy", Which::Middle},
      {base::FileOp::Write, "copy", Which::Last},
      {base::FileOp::Sync, "copy", Which::Last},
      {base::FileOp::Remove, "manifest", Which::First},
      {base::FileOp::Rename, "name", Which::First},
      {base::FileOp::Sync, "folder", Which::First},
      {base::FileOp::Write, "manifest.tmp", Which::First},  // its creation
      {base::FileOp::Truncate, "manifest.tmp", Which::First},
      {base::FileOp::Write, "manifest.tmp", Which::Last},  // its content
      {base::FileOp::Sync, "manifest.tmp", Which::First},
      {base::FileOp::Rename, "manifest", Which::First},
      {base::FileOp::Sync, "folder", Which::Last},
  };
  for (const auto& moment : moments) {
    std::vector<int> at;
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].op == moment.op && role(events[i]) == moment.role) at.push_back(int(i) + 1);
    SCOPED_TRACE(std::string(testing_support::file_op_name(moment.op)) + " " + moment.role + " #" +
                 std::to_string(int(moment.which)));
    ASSERT_FALSE(at.empty()) << "no such moment";
    const size_t pick = moment.which == Which::First    ? 0
                        : moment.which == Which::Second ? std::min<size_t>(1, at.size() - 1)
                        : moment.which == Which::Middle ? at.size() / 2
                                                        : at.size() - 1;
    runner.start(at[pick]);
    const auto outcome = runner.run_child([&] { return export_in_child(); });
    ASSERT_EQ(outcome.end, testing_support::FileEventRunner::End::Held);
    std::vector<std::string> leftovers;
    expect_earlier_or_new_copy(&leftovers);
    EXPECT_LE(leftovers.size(), 1u);
    for (const std::string& name : leftovers) EXPECT_TRUE(name.ends_with(".tmp")) << name;
    put_back_the_earlier_copy();
  }
}

// An export that fails in the middle of the copy (here: the file size limit, as a full disk
// would) leaves the earlier copy and its manifest, and nothing else.
TEST_F(ExportOverAnEarlierCopyTest,
       AFailureInTheMiddleOfTheCopyLeavesTheEarlierCopyAndNothingElse) {
  const std::vector<std::string> before = dir_.listing();
  testing_support::FileEventRunner runner(dir_.file("out"));
  runner.start(0);
  const auto outcome = runner.run_child([&] {
    return export_in_child([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{earlier_copy_.size() / 2, earlier_copy_.size() / 2};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    });
  });
  ASSERT_EQ(outcome.end, testing_support::FileEventRunner::End::Exited);
  EXPECT_EQ(outcome.code, 1);    // failed, and said so
  EXPECT_GT(runner.count(), 2);  // it had begun to write the copy
  EXPECT_EQ(read_file(dest_), earlier_copy_);
  EXPECT_EQ(read_file(manifest_), earlier_manifest_);
  std::vector<std::string> after = dir_.listing();
  std::erase_if(after, [](const std::string& n) { return n.starts_with("live/"); });
  std::vector<std::string> expected = before;
  std::erase_if(expected, [](const std::string& n) { return n.starts_with("live/"); });
  EXPECT_EQ(after, expected);
}

// Makes this process (a child, with one thread) a mount namespace of its own and mounts a file
// system of `bytes` over `folder`; false where the machine allows no such mount.
bool mount_small_disk(const std::string& folder, size_t bytes) {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tarnel-small", folder.c_str(), "tmpfs", 0,
                 ("size=" + std::to_string(bytes)).c_str()) == 0;
}

// A disk that fills up during the copy fails the export with SQLite's own error, as every failure
// of the copy does, and leaves the earlier copy, its manifest and nothing else.
TEST_F(ExportOverAnEarlierCopyTest, AFullDiskFailsTheCopyWithSqlitesErrorAndKeepsTheEarlierCopy) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    auto say = [&](const std::string& text) {
      (void)!::write(report[1], text.data(), text.size());
      ::_exit(0);
    };
    // Room for the earlier copy and an eighth of it more: the new copy, a third larger, cannot fit.
    if (!mount_small_disk(dir_.file("out"), earlier_copy_.size() + earlier_copy_.size() / 8))
      say("no mount");
    std::ofstream(dest_, std::ios::binary) << earlier_copy_;
    std::ofstream(manifest_, std::ios::binary) << earlier_manifest_;
    auto rt = testing_support::open_runtime(live_);
    if (!rt.ok()) say("open failed: " + rt.error().message());
    auto m = engine::safe_export(testing_support::admin_context_of(**rt), dest_, false);
    if (m.ok()) say("exported");
    std::string found = m.error().message();
    if (read_file(dest_) != earlier_copy_) found += "; the earlier copy changed";
    if (read_file(manifest_) != earlier_manifest_) found += "; its manifest changed";
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file("out"))) {
      const std::string name = entry.path().filename().string();
      if (name != "copy.db" && name != "copy.db.export-manifest.json") found += "; left " + name;
    }
    say(found);
  }
  ::close(report[1]);
  std::string found;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) found.append(buf, size_t(n));
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  if (found == "no mount") GTEST_SKIP() << "this machine allows no mount of a small file system";
  EXPECT_EQ(found, "sqlite error: database or disk is full");
}

// ---- a destination that is a symbolic link: the copy goes to the file it leads to ----

class ExportThroughALinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"live", "backups", "nas"})
      std::filesystem::create_directories(dir_.file(folder));
    auto rt = testing_support::open_runtime(dir_.file("live/x.db"));
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    rt_ = std::move(rt).value();
    for (int i = 0; i < 20; ++i) {
      WriteRequest r;
      r.label = "w";
      r.nodes = {NodeInsert{"r" + std::to_string(i), "n" + std::to_string(i), "Doc",
                            R"({"pad":")" + std::string(3000, 'x') + R"("})", std::nullopt, false,
                            ChunkPolicy::Preserve, std::nullopt}};
      ASSERT_TRUE(rt_->writer()->submit(r).ok());
    }
  }

  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), dir_.file(name).c_str()), 0) << name;
  }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir_.file(name), std::ios::binary) << content;
  }

  // Every name under the folder with what it holds: a link's target, or a file's content (its
  // SHA-256 when long).
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const std::string& name : dir_.listing()) {
      if (name.starts_with("live")) continue;
      const std::string path = dir_.file(name);
      if (std::filesystem::is_symlink(path)) {
        out[name] = "-> " + std::filesystem::read_symlink(path).string();
      } else if (std::filesystem::is_regular_file(path)) {
        out[name] = shown(read_file(path));
      } else {
        out[name] = "folder";
      }
    }
    return out;
  }

  static std::string shown(const std::string& content) {
    return content.size() < 256 ? content : "sha256 " + base::sha256_hex(content);
  }

  EngineResult<SafeExportManifest> export_to(const std::string& name) {
    return engine::safe_export(testing_support::admin_context_of(*rt_), dir_.file(name), false);
  }

  TempDir dir_;
  std::unique_ptr<EngineRuntime> rt_;
};

// A link at the name given, to a copy kept elsewhere (another disk, a rotation): the link stays,
// the file it leads to becomes the whole new copy (its temporary copy was beside that file, and
// nothing is left beside either), and the manifest is beside the name given.
// The names an export creates (its first write of a name) or renames onto, outside the live
// database's folder, as the file hook hears them.
std::vector<std::string> g_named;
void note_named(base::FileOp op, int fd, const char* path) {
  if (fd >= 0 || path == nullptr || std::string_view(path).find("/live/") != std::string::npos)
    return;
  const std::string created = "create " + std::string(path);
  if (op == base::FileOp::Write &&
      std::find(g_named.begin(), g_named.end(), created) == g_named.end())
    g_named.push_back(created);
  if (op == base::FileOp::Rename) g_named.push_back("rename onto " + std::string(path));
}

TEST_F(ExportThroughALinkTest, TheCopyReplacesTheFileTheLinkLeadsToAndTheLinkStays) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // name, target
    bool earlier_copy;                                       // nas/latest.db there before
  } cases[] = {
      {"an absolute link to an earlier copy",
       {{"backups/latest.db", dir_.file("nas/latest.db")}},
       true},
      {"a relative link to a file not yet there",
       {{"backups/latest.db", "../nas/latest.db"}},
       false},
      {"a link to a link to an earlier copy",
       {{"backups/latest.db", "current.db"}, {"backups/current.db", "../nas/latest.db"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, target] : c.links) link(target, name);
    if (c.earlier_copy) write("nas/latest.db", "the earlier copy");
    std::map<std::string, std::string> expected = files();

    g_named.clear();
    const base::FileEventHook before = base::replace_file_event_hook_for_testing(&note_named);
    auto m = export_to("backups/latest.db");
    base::replace_file_event_hook_for_testing(before);
    ASSERT_TRUE(m.ok()) << m.error().message();
    // The temporary copy was made beside the file the link leads to, and renamed onto it.
    const std::string nas = std::filesystem::canonical(dir_.file("nas")).string();
    const std::string manifest = dir_.file("backups/latest.db.export-manifest.json");
    ASSERT_EQ(g_named.size(), 4u);
    EXPECT_TRUE(g_named[0].starts_with("create " + nas + "/latest.db.export-")) << g_named[0];
    EXPECT_EQ(g_named[1], "rename onto " + nas + "/latest.db");
    EXPECT_EQ(g_named[2], "create " + manifest + ".tmp");
    EXPECT_EQ(g_named[3], "rename onto " + manifest);
    const std::string copy = read_file(dir_.file("nas/latest.db"));
    EXPECT_EQ(m->sha256, base::sha256_hex(copy));
    EXPECT_EQ(whole_copy_rows(dir_.file("nas/latest.db")), 20);
    expected["nas/latest.db"] = shown(copy);
    expected["backups/latest.db.export-manifest.json"] = manifest_json(*m);
    EXPECT_EQ(files(), expected);

    for (const std::string& name : dir_.listing())
      if (!name.starts_with("live")) std::filesystem::remove_all(dir_.file(name));
    for (const char* folder : {"backups", "nas"})
      std::filesystem::create_directories(dir_.file(folder));
  }
}

// A link that leads nowhere a copy can go is refused as a file error naming the name given, with
// nothing written or made: a link to a folder, one into a folder that does not exist (no folder
// is made where a link leads), a loop; and a journal left beside the file the link leads to,
// which SQLite would apply to the new copy, as beside any copy.
TEST_F(ExportThroughALinkTest, ALinkThatLeadsNowhereACopyCanGoIsRefused) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<std::pair<std::string, std::string>> files;
    const char* says;
  } cases[] = {
      {"a link to a folder", {{"backups/latest.db", "../nas"}}, {}, "Is a directory"},
      {"a link into a missing folder",
       {{"backups/latest.db", "../nas/gone/latest.db"}},
       {},
       "leads into a missing folder"},
      {"a loop",
       {{"backups/latest.db", "other.db"}, {"backups/other.db", "latest.db"}},
       {},
       "Too many levels of symbolic links"},
      {"a journal beside the file it leads to",
       {{"backups/latest.db", "../nas/latest.db"}},
       {{"nas/latest.db", "the earlier copy"}, {"nas/latest.db-journal", "a journal"}},
       "holds a journal or log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, target] : c.links) link(target, name);
    for (const auto& [name, content] : c.files) write(name, content);
    const std::map<std::string, std::string> before = files();

    auto m = export_to("backups/latest.db");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), EngineErrorKind::Io);
    EXPECT_NE(m.error().message().find("failed to create export " + dir_.file("backups/latest.db")),
              std::string::npos)
        << m.error().message();
    EXPECT_NE(m.error().message().find(c.says), std::string::npos) << m.error().message();
    EXPECT_EQ(files(), before);

    for (const std::string& name : dir_.listing())
      if (!name.starts_with("live")) std::filesystem::remove_all(dir_.file(name));
    for (const char* folder : {"backups", "nas"})
      std::filesystem::create_directories(dir_.file(folder));
  }
}

}  // namespace
}  // namespace tarnel::engine

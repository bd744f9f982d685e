#include "binding/engine_handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "engine/fixtures/engine_temp_dir.h"

namespace tarnel::binding {
namespace {

using engine::testing_support::TempDir;

struct OptionCase {
  const char* provenance_mode;
  std::optional<std::string> telemetry_level;
  std::optional<std::string> embedder;
  const char* error;  // nullptr: accepted
};

// Words are matched exactly, and the first bad option in the order provenance_mode,
// telemetry_level, embedder is the one reported.
TEST(EngineTest, OpenOptionsAreCheckedInOrder) {
  const OptionCase cases[] = {
      {"warn", std::nullopt, std::nullopt, nullptr},
      {"require", "profiling", "builtin", nullptr},
      {"warn", "counters", "none", nullptr},
      {"warn", "statements", std::nullopt, nullptr},
      {"Warn", "debug", "Builtin", "invalid provenance_mode: Warn"},
      {"warn", "debug", "Builtin",
       "invalid telemetry_level: debug (expected counters, statements, or profiling)"},
      {"warn", "Counters", std::nullopt,
       "invalid telemetry_level: Counters (expected counters, statements, or profiling)"},
      {"warn", std::nullopt, "Builtin", "invalid embedder: Builtin (expected none or builtin)"},
      {"", std::nullopt, std::nullopt, "invalid provenance_mode: "},
  };
  for (const OptionCase& c : cases) {
    auto r =
        open_options_from_python("db", c.provenance_mode, 3, c.telemetry_level, c.embedder, true);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.provenance_mode << ": " << r.error().message;
      EXPECT_EQ(r->vector_dimension, 3u);
      EXPECT_TRUE(r->auto_drain_vector);
      EXPECT_FALSE(r->read_pool_size.has_value());
      // Neither choice Python can make attaches a query embedder.
      EXPECT_EQ(r->embedder.query_embedder(), nullptr);
    } else {
      ASSERT_FALSE(r.ok()) << c.provenance_mode;
      EXPECT_EQ(r.error(), BindingError(BindingErrorKind::ValueError, c.error));
    }
  }
  auto r = open_options_from_python("db", "require", std::nullopt, "profiling", "builtin", false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->provenance_mode, engine::ProvenanceMode::Require);
  EXPECT_EQ(r->telemetry_level, engine::TelemetryLevel::Profiling);
  EXPECT_EQ(r->embedder.kind(), EmbedderChoice::Kind::Builtin);
}

TEST(EngineTest, CellLifecycleHoldsTheDatabaseLockUntilClose) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  auto options =
      open_options_from_python(path, "warn", std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(options.ok());

  auto first = Engine::open(*options);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EngineCell cell(std::move(first).value());

  auto second = Engine::open(*options);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), engine::EngineErrorKind::DatabaseLocked);

  auto receipt = cell.with_engine([](const Engine& e) {
    engine::WriteRequest req;
    req.label = "one";
    req.nodes.push_back(
        {"r1", "n1", "Doc", "{}", "src", false, engine::ChunkPolicy::Preserve, std::nullopt});
    return e.submit_write(std::move(req));
  });
  ASSERT_TRUE(receipt.ok()) << receipt.error().message;
  EXPECT_EQ(receipt->label, "one");
  auto snapshot = cell.with_engine([](const Engine& e) { return e.telemetry_snapshot(); });
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot->writes_total, 1u);
  EXPECT_EQ(snapshot->write_rows_total, 1u);

  ASSERT_TRUE(cell.close().ok());
  ASSERT_TRUE(cell.close().ok());  // a second close finds nothing and does nothing
  auto closed = cell.with_engine([](const Engine& e) { return e.telemetry_snapshot(); });
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), BindingError(BindingErrorKind::TarnelError, "engine is closed"));
  EXPECT_EQ(cell.take_for_release(), nullptr);

  auto reopened = Engine::open(*options);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EngineCell released(std::move(reopened).value());
  EXPECT_NE(released.take_for_release(), nullptr);  // dropped here: the lock goes with it
  auto again = Engine::open(*options);
  EXPECT_TRUE(again.ok());
}

// A log handler that calls back into the engine makes a call inside a call on one thread. Once a
// close from another thread waits for the outer call, new calls wait behind the close; the inner
// call must go on all the same, or the outer call, and with it the close, never ends.
TEST(EngineTest, CallInsideACallGoesOnWhileACloseWaitsForTheOuterOne) {
  TempDir dir;
  auto options = open_options_from_python(dir.file("a.db"), "warn", std::nullopt, std::nullopt,
                                          std::nullopt, false);
  ASSERT_TRUE(options.ok());
  auto opened = Engine::open(*options);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EngineCell cell(std::move(opened).value());

  std::optional<BindingResult<void>> closed_by_other;
  std::thread closer;
  auto outer = cell.with_engine([&](const Engine&) {
    closer = std::thread([&] { closed_by_other = cell.close(); });
    // Bounded only as a guard against a close that never starts waiting.
    for (int i = 0; i < 30'000 && !cell.close_waiting_for_testing(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool close_waited = cell.close_waiting_for_testing();
    auto inner = cell.with_engine([](const Engine& e) { return e.telemetry_snapshot(); });
    auto own_close = cell.close();
    return std::make_tuple(close_waited, inner.ok(),
                           own_close.ok() ? std::nullopt : std::optional(own_close.error()));
  });
  closer.join();

  ASSERT_TRUE(outer.ok());
  const auto& [close_waited, inner_ok, own_close_error] = *outer;
  EXPECT_TRUE(close_waited);
  EXPECT_TRUE(inner_ok);
  EXPECT_EQ(own_close_error, std::optional(engine_access_failure(EngineAccess::CloseInsideCall)));
  ASSERT_TRUE(closed_by_other.has_value());
  EXPECT_TRUE(closed_by_other->ok());
  auto after = cell.with_engine([](const Engine& e) { return e.telemetry_snapshot(); });
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), engine_access_failure(EngineAccess::Closed));
}

}  // namespace
}  // namespace tarnel::binding

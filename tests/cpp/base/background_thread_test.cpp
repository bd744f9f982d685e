/*
 * Tests start_named_thread and report_thread_failure together. A thread body that throws keeps its
 * exception in the shared ThreadOutcome instead of letting it escape, and a body ended by
 * pthread_exit still marks the outcome finished. report_thread_failure later logs one event for a
 * kept failure, at Error normally and at Warn when the reporting thread is itself unwinding, and
 * logs none for a clean thread. Events are caught by swapping in a capturing sink and restoring
 * the previous one.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/background_thread.h"
#include "base/log.h"
#include "base/thread_name.h"

namespace tarnel::base {
namespace {

std::mutex g_mu;
std::vector<std::pair<log::Level, std::string>> g_events;
void capture(const log::Event& ev) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_events.emplace_back(ev.level, log::render(ev));
}

TEST(BackgroundThreadTest, FailureIsKeptAndReportedAsALogEventNotRethrown) {
  auto outcome = std::make_shared<ThreadOutcome>();
  std::string name;
  std::thread t = start_named_thread("tarneldb-vector-projection", outcome, [&] {
    name = current_thread_name();
    throw std::runtime_error("disk on fire");
  });
  t.join();
  EXPECT_TRUE(outcome->finished.load());
  // The requested name is cut to its first 15 characters, "tarneldb-vector".
  EXPECT_EQ(name, "tarneldb-vector");
  ASSERT_TRUE(outcome->failure);

  // Cleared before the sink is installed, so only the two reports below are counted.
  g_events.clear();
  log::Sink previous = log::replace_sink_for_testing(&capture);
  EXPECT_NO_THROW(report_thread_failure(*outcome, "tarneldb_engine::vector_projection_actor",
                                        "vector projection thread"));
  try {
    // While an exception unwinds, the report is the suppressed-warning form.
    struct Reporter {
      const ThreadOutcome& o;
      // This destructor runs while the logic_error unwinds, which produces the second, Warn-level
      // event.
      ~Reporter() { report_thread_failure(o, "t", "rebuild thread"); }
    } reporter{*outcome};
    throw std::logic_error("unwinding");
  } catch (const std::logic_error&) {
  }
  log::replace_sink_for_testing(previous);

  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].first, log::Level::Error);
  EXPECT_EQ(g_events[0].second,
            "vector projection thread panicked during shutdown error=disk on fire");
  EXPECT_EQ(g_events[1].first, log::Level::Warn);
  EXPECT_EQ(g_events[1].second,
            "rebuild thread panicked during shutdown (suppressed: already panicking)");
}

TEST(BackgroundThreadTest, CleanThreadReportsNothing) {
  auto outcome = std::make_shared<ThreadOutcome>();
  // The body does nothing, so after the join the outcome must be finished with nothing kept.
  start_named_thread("quiet", outcome, [] {}).join();
  EXPECT_TRUE(outcome->finished.load());
  EXPECT_FALSE(outcome->failure);
  g_events.clear();
  log::Sink previous = log::replace_sink_for_testing(&capture);
  report_thread_failure(*outcome, "t", "quiet thread");
  log::replace_sink_for_testing(previous);
  EXPECT_TRUE(g_events.empty());
}

// A thread that the system ends (pthread_exit, as the interpreter does to a thread that asks an
// exiting interpreter for its lock) unwinds with a forced unwind, which a catch-all must let go
// on: swallowing it aborts the process.
TEST(BackgroundThreadTest, ThreadEndedByTheSystemUnwindsAndCountsAsFinished) {
  auto outcome = std::make_shared<ThreadOutcome>();
  bool unwound = false;
  bool on_thread = false;
  std::thread t = start_named_thread("ended", outcome, [&] {
    on_thread = on_background_thread();
    struct Mark {
      bool& flag;
      ~Mark() { flag = true; }
    } mark{unwound};
    // pthread_exit unwinds the thread's stack, so Mark's destructor sets unwound, and the join
    // still returns.
    pthread_exit(nullptr);
  });
  t.join();
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(on_thread);
  // The flag holds only on threads started here: the test's own thread reads false.
  EXPECT_FALSE(on_background_thread());
  EXPECT_TRUE(outcome->finished.load());
  // A forced unwind counts as finished but is not kept as a failure.
  EXPECT_FALSE(outcome->failure);
}

}  // namespace
}  // namespace tarnel::base

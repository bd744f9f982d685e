#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tarnel::log {
namespace {

// What the sink saw, each event as "level target message fields @line" (level as its number).
std::vector<std::string> g_seen_by_sink;
uint32_t g_first_line = 0;  // lines are reported relative to this one

void record_in_order(const Event& ev) {
  g_seen_by_sink.push_back(std::to_string(static_cast<int>(ev.level)) + " " +
                           std::string(ev.target) + " " + render(ev) + " @" +
                           std::to_string(ev.line - g_first_line) + " " +
                           (std::string(ev.file).ends_with("log_test.cpp") ? "file" : "other"));
}

class LogKeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen_by_sink.clear();
    previous_ = replace_sink_for_testing(&record_in_order);
  }
  void TearDown() override { replace_sink_for_testing(previous_); }
  Sink previous_ = nullptr;
};

TEST_F(LogKeepingTest, CapturedEventsReachTheSinkOnlyWhenReplayedWithEveryPartKept) {
  KeptEvents kept;
  {
    Capture capture;
    g_first_line = __LINE__;
    info("t::a", "first", {{"n", 1}, {"s", "x y"}});
    warn("t::b", "second");
    EXPECT_TRUE(g_seen_by_sink.empty());
    kept = capture.take();
    error("t::a", "after the take");
    kept.append(capture.take());
  }
  debug("t::a", "outside");  // goes straight to the sink
  ASSERT_EQ(kept.size(), 3u);
  replay(std::move(kept));
  EXPECT_EQ(g_seen_by_sink, (std::vector<std::string>{
                                "4 t::a outside @8 file",
                                "3 t::a first n=1 s=x y @1 file",
                                "2 t::b second @2 file",
                                "1 t::a after the take @5 file",
                            }));
}

// A caller that defers replays: its own events go to the sink until another thread's events are
// handed to it; from then on everything waits, so the sink sees the order in which things came.
TEST_F(LogKeepingTest, ADeferralKeepsTheOrderFromTheFirstReplayOn) {
  KeptEvents from_writer;
  {
    Capture capture;
    info("w", "writer one");
    info("w", "writer two");
    from_writer = capture.take();
  }
  KeptEvents deferred;
  {
    ReplayDeferral deferral(deferred);
    info("c", "caller before");
    replay(std::move(from_writer));
    info("c", "caller after");
    {
      Capture inner;  // left without a take (as by an exception): goes to the enclosing scope
      info("c", "inner");
    }
  }
  std::vector<std::string> messages;
  for (const KeptEvent& e : deferred.events()) messages.push_back(e.message);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"writer one", "writer two", "caller after", "inner"}));
  ASSERT_EQ(g_seen_by_sink.size(), 1u);
  EXPECT_TRUE(g_seen_by_sink[0].starts_with("3 c caller before"));
  replay(std::move(deferred));
  EXPECT_EQ(g_seen_by_sink.size(), 5u);
}

// Events held inside a library's callback reach nothing until they are passed on, then go where
// an event logged at that moment would (here a capture), ahead of the next event the thread
// logs; past the bound they are counted and reported once.
TEST_F(LogKeepingTest, HeldEventsArePassedOnLaterInOrderAndBounded) {
  hold(Level::Warn, "t::lib", "held one", {{"n", 1}});
  hold(Level::Error, "t::lib", "held two", {});
  EXPECT_TRUE(g_seen_by_sink.empty());
  KeptEvents kept;
  {
    Capture capture;
    info("t::a", "logged after");  // passes on what was held first
    kept = capture.take();
  }
  EXPECT_TRUE(g_seen_by_sink.empty());
  std::vector<std::string> messages;
  for (const KeptEvent& e : kept.events()) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"held one", "held two", "logged after"}));

  for (size_t i = 0; i < kMaxHeldEvents + 3; ++i) hold(Level::Info, "t::lib", "many", {});
  pass_on_held();
  ASSERT_EQ(g_seen_by_sink.size(), kMaxHeldEvents + 1);
  EXPECT_TRUE(g_seen_by_sink.back().starts_with(
      "2 tarneldb_engine::log log events raised inside SQLite were dropped"));
  EXPECT_NE(g_seen_by_sink.back().find("dropped=3"), std::string::npos);
  pass_on_held();  // nothing is left
  EXPECT_EQ(g_seen_by_sink.size(), kMaxHeldEvents + 1);
}

// Counts the events a forked child passes on; a sink that forks at the first event, once.
int g_child_events = 0;
pid_t g_forked = -1;
void count_in_child(const Event&) {
  ++g_child_events;
}
void fork_at_first_event(const Event&) {
  if (g_forked == -1) {
    g_forked = fork();
    if (g_forked == 0) replace_sink_for_testing(&count_in_child);
  }
}

int child_status(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A forked child is a copy of one thread of its parent: events its parent kept, or was passing
// on while the child was made, are the parent's to pass on.
TEST_F(LogKeepingTest, AForkedChildPassesOnNoneOfItsParentsKeptEvents) {
  replace_sink_for_testing(&count_in_child);
  KeptEvents kept_before;
  {
    Capture capture;
    info("t", "one");
    info("t", "two");
    kept_before = capture.take();
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    replay(std::move(kept_before));
    info("t", "the child's own");
    _exit(g_child_events);
  }
  EXPECT_EQ(child_status(pid), 1);

  KeptEvents kept;
  {
    Capture capture;
    info("t", "one");
    info("t", "two");
    info("t", "three");
    kept = capture.take();
  }
  replace_sink_for_testing(&fork_at_first_event);
  replay(std::move(kept));
  ASSERT_GE(g_forked, 0);
  if (g_forked == 0) _exit(g_child_events);
  EXPECT_EQ(child_status(g_forked), 0);
}

}  // namespace
}  // namespace tarnel::log

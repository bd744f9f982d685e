#include "engine/runtime/read_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace tarnel::engine {
namespace {

using namespace std::chrono_literals;

void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

TEST(ReadGateTest, ShutWaitsForTheReadInFlightAndHoldsNewReadsUntilOpen) {
  ReadGate gate(std::chrono::hours(1));
  std::optional<ReadGatePass> in_flight(&gate);

  std::atomic<bool> drained{false};
  std::thread shutter([&] { drained = gate.shut_and_drain(std::chrono::hours(1)); });
  wait_until([&] { return gate.is_shut(); });

  std::atomic<bool> passed{false};
  std::thread late([&] {
    ReadGatePass pass(&gate);
    passed = true;
  });
  wait_until([&] { return gate.waiting() == 1; });

  in_flight.reset();  // the read in flight ends: the drain completes, the late read still waits
  shutter.join();
  EXPECT_TRUE(drained);
  EXPECT_EQ(gate.waiting(), 1u);
  EXPECT_FALSE(passed);

  gate.open();
  late.join();
  EXPECT_TRUE(passed);
  EXPECT_EQ(gate.in_flight(), 0u);
}

TEST(ReadGateTest, DrainGivesUpOnAReadThatStaysAndOpeningLetsReadsOnAgain) {
  ReadGate gate(std::chrono::hours(1));
  std::optional<ReadGatePass> long_read(&gate);
  EXPECT_FALSE(gate.shut_and_drain(20ms));
  EXPECT_TRUE(gate.is_shut());
  gate.open();

  std::thread other([&] { ReadGatePass pass(&gate); });
  other.join();
  EXPECT_EQ(gate.in_flight(), 1u);
  long_read.reset();
  EXPECT_TRUE(gate.shut_and_drain(0ms));  // nothing in flight: drained at once
  gate.open();
}

TEST(ReadGateTest, ReadGoesAheadWhenTheGateStaysShutPastItsBound) {
  ReadGate gate(20ms);
  ASSERT_TRUE(gate.shut_and_drain(0ms));
  {
    ReadGatePass pass(&gate);  // passes after its bound, although nobody opens the gate
    EXPECT_TRUE(gate.is_shut());
    EXPECT_EQ(gate.in_flight(), 1u);
    EXPECT_EQ(gate.waiting(), 0u);
  }
  gate.open();
}

// The writer may wait for the reads in flight longer than a read's own bound at the gate: a read
// let through meanwhile would be one more in flight, and reads that keep coming would keep the
// drain from ever finishing. So a read waits at the gate as long as the drain may.
TEST(ReadGateTest, NewReadsAreHeldForAsLongAsTheDrainWaits) {
  ReadGate gate(20ms);
  std::optional<ReadGatePass> in_flight(&gate);
  std::atomic<bool> drained{false};
  std::thread shutter([&] { drained = gate.shut_and_drain(std::chrono::hours(1)); });
  wait_until([&] { return gate.is_shut(); });
  EXPECT_EQ(gate.drain_wait(), std::chrono::hours(1));

  std::atomic<bool> passed{false};
  std::thread late([&] {
    ReadGatePass pass(&gate);
    passed = true;
  });
  wait_until([&] { return gate.waiting() == 1; });
  // Well past the read's own bound: it would have gone ahead by now had the bound held.
  const auto until = std::chrono::steady_clock::now() + 1s;
  wait_until([&] { return passed || std::chrono::steady_clock::now() > until; });
  EXPECT_FALSE(passed);

  in_flight.reset();  // the read in flight ends: the drain completes
  shutter.join();
  EXPECT_TRUE(drained);
  gate.open();
  late.join();
  EXPECT_TRUE(passed);
}

// The writer marks the reads that outlasted its wait and waits, without shutting the gate, until
// the last of them has left: reads that came after the mark do not count, a pass moved from one
// holder to another keeps its mark, and the marked reads may leave in any order.
TEST(ReadGateTest, MarkedReadsAreInFlightUntilTheLastOfThemLeaves) {
  ReadGate gate;
  EXPECT_EQ(gate.oldest_in_flight(), ReadGate::Clock::duration::zero());
  gate.mark_in_flight();  // nothing in flight: nothing marked
  EXPECT_FALSE(gate.marked_in_flight());

  std::optional<ReadGatePass> first(&gate);
  std::optional<ReadGatePass> second(&gate);
  gate.mark_in_flight();
  std::optional<ReadGatePass> later(&gate);
  EXPECT_TRUE(gate.marked_in_flight());

  std::optional<ReadGatePass> moved(std::move(*first));
  first.reset();  // the moved-from pass leaves nothing
  EXPECT_EQ(gate.in_flight(), 3u);
  second.reset();
  EXPECT_TRUE(gate.marked_in_flight()) << "the moved pass is still marked";
  moved.reset();
  EXPECT_FALSE(gate.marked_in_flight()) << "only a read that came after the mark is in flight";
  EXPECT_EQ(gate.in_flight(), 1u);
  EXPECT_GE(gate.oldest_in_flight(), ReadGate::Clock::duration::zero());

  gate.mark_in_flight();  // a new mark replaces the old one
  EXPECT_TRUE(gate.marked_in_flight());
  later.reset();
  EXPECT_FALSE(gate.marked_in_flight());
  EXPECT_EQ(gate.in_flight(), 0u);
}

TEST(ReadGateTest, PassLeavesOnDestructionAndMovesItsCount) {
  ReadGate gate;
  {
    ReadGatePass pass(&gate);
    ReadGatePass moved(std::move(pass));
    EXPECT_EQ(gate.in_flight(), 1u);
  }
  EXPECT_EQ(gate.in_flight(), 0u);
  ReadGatePass none(nullptr);  // no gate: nothing to count
}

}  // namespace
}  // namespace tarnel::engine

#include "engine/runtime/read_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace tarnel::engine {
namespace {

using namespace std::chrono_literals;

void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

TEST(ReadGateTest, ShutWaitsForTheReadInFlightAndHoldsNewReadsUntilOpen) {
  ReadGate gate(std::chrono::hours(1));
  gate.enter();  // a read in flight

  std::atomic<bool> drained{false};
  std::thread shutter([&] { drained = gate.shut_and_drain(std::chrono::hours(1)); });
  wait_until([&] { return gate.is_shut(); });

  std::atomic<bool> passed{false};
  std::thread late([&] {
    gate.enter();
    passed = true;
    gate.leave();
  });
  wait_until([&] { return gate.waiting() == 1; });

  gate.leave();  // the read in flight ends: the drain completes, the late read still waits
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
  gate.enter();  // a long read
  EXPECT_FALSE(gate.shut_and_drain(20ms));
  EXPECT_TRUE(gate.is_shut());
  gate.open();

  std::thread other([&] {
    gate.enter();
    gate.leave();
  });
  other.join();
  EXPECT_EQ(gate.in_flight(), 1u);
  gate.leave();
  EXPECT_TRUE(gate.shut_and_drain(0ms));  // nothing in flight: drained at once
  gate.open();
}

TEST(ReadGateTest, ReadGoesAheadWhenTheGateStaysShutPastItsBound) {
  ReadGate gate(20ms);
  ASSERT_TRUE(gate.shut_and_drain(0ms));
  gate.enter();  // returns after its bound, although nobody opens the gate
  EXPECT_TRUE(gate.is_shut());
  EXPECT_EQ(gate.in_flight(), 1u);
  EXPECT_EQ(gate.waiting(), 0u);
  gate.leave();
  gate.open();
}

// The writer may wait for the reads in flight longer than a read's own bound at the gate: a read
// let through meanwhile would be one more in flight, and reads that keep coming would keep the
// drain from ever finishing. So a read waits at the gate as long as the drain may.
TEST(ReadGateTest, NewReadsAreHeldForAsLongAsTheDrainWaits) {
  ReadGate gate(20ms);
  gate.enter();  // a read in flight
  std::atomic<bool> drained{false};
  std::thread shutter([&] { drained = gate.shut_and_drain(std::chrono::hours(1)); });
  wait_until([&] { return gate.is_shut(); });
  EXPECT_EQ(gate.drain_wait(), std::chrono::hours(1));

  std::atomic<bool> passed{false};
  std::thread late([&] {
    gate.enter();
    passed = true;
    gate.leave();
  });
  wait_until([&] { return gate.waiting() == 1; });
  // Well past the read's own bound: it would have gone ahead by now had the bound held.
  const auto until = std::chrono::steady_clock::now() + 1s;
  wait_until([&] { return passed || std::chrono::steady_clock::now() > until; });
  EXPECT_FALSE(passed);

  gate.leave();  // the read in flight ends: the drain completes
  shutter.join();
  EXPECT_TRUE(drained);
  gate.open();
  late.join();
  EXPECT_TRUE(passed);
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

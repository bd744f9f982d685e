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

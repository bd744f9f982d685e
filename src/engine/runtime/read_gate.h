// The gate that pooled reads pass once they hold a connection (a read still queued for one uses
// no WAL and does not count), which the writer thread shuts for a moment to restart the WAL.
//
// SQLite can only start the WAL over from its beginning (and trim the file) when no reader is
// using it; under steady overlapping reads from the pool that moment never comes, and the WAL
// grows for as long as the load lasts. The writer thread therefore shuts the gate, waits for the
// reads in flight to finish, checkpoints, and opens the gate again. New reads wait at the shut
// gate for as long as the writer waits for the reads in flight: a read let through meanwhile
// would be one more in flight, and under steady load the count would never reach zero. Every
// wait here is bounded: a read in flight that lasts longer than the writer's wait only makes it
// give up for now, and a read never waits at a shut gate longer than the writer's wait plus
// `max_read_wait`, after which it goes ahead (the gate only helps the checkpoint; nothing depends
// on it for correctness).
//
// The gate knows the reads in flight in the order they came, so the writer can tell how long the
// oldest has run, and, having marked the reads that outlasted one of its waits, when the last of
// them has ended: until then a restart cannot succeed, and shutting the gate again would only
// hold every other read for nothing.
//
// Reads wait here on the caller's thread without the Python interpreter lock, as they do for a
// pooled connection. Nothing logs while holding the gate's mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/mutex.h"

namespace tarnel::engine {

// How long, past the writer's wait for the reads in flight, a read waits at a shut gate before it
// goes ahead anyway: well above the time the checkpoint takes once the reads are out, so it only
// matters when the checkpoint's own I/O stalls.
inline constexpr std::chrono::milliseconds kReadGateMaxWait{1000};

class ReadGatePass;

class ReadGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReadGate(std::chrono::milliseconds max_read_wait = kReadGateMaxWait)
      : max_read_wait_(max_read_wait) {}
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  // Shuts the gate and waits at most `timeout` for the reads in flight to leave. True when none
  // is left. The gate stays shut either way until open().
  bool shut_and_drain(std::chrono::milliseconds timeout) TARNEL_EXCLUDES(mu_);
  // Opens the gate and lets the reads waiting at it go on.
  void open() TARNEL_EXCLUDES(mu_);

  // How long the read longest in flight has been in flight; zero when none is.
  Clock::duration oldest_in_flight() const TARNEL_EXCLUDES(mu_);
  // Marks the reads in flight now (forgetting an earlier mark); marked_in_flight() is true until
  // the last of them has left.
  void mark_in_flight() TARNEL_EXCLUDES(mu_);
  bool marked_in_flight() const TARNEL_EXCLUDES(mu_);

  // For tests.
  size_t in_flight() const TARNEL_EXCLUDES(mu_);
  // The wait of the last shut_and_drain (zero before the first).
  std::chrono::milliseconds drain_wait() const TARNEL_EXCLUDES(mu_);
  size_t waiting() const TARNEL_EXCLUDES(mu_);
  bool is_shut() const TARNEL_EXCLUDES(mu_);
  // How many times the gate was shut.
  uint64_t shuts() const TARNEL_EXCLUDES(mu_);

 private:
  friend class ReadGatePass;
  // A read passes the gate: waits while it is shut, at most the writer's drain wait plus
  // `max_read_wait`, then counts as in flight, last in line, until leave().
  void enter(ReadGatePass& pass) TARNEL_EXCLUDES(mu_);
  void leave(ReadGatePass& pass) TARNEL_EXCLUDES(mu_);
  // `to` takes the place of `from` in the line.
  void moved(ReadGatePass& from, ReadGatePass& to) TARNEL_EXCLUDES(mu_);

  const std::chrono::milliseconds max_read_wait_;
  mutable base::Mutex mu_;
  base::CondVar opened_;   // the gate opened
  base::CondVar drained_;  // the last read in flight left while the gate was shut
  bool shut_ TARNEL_GUARDED_BY(mu_) = false;
  // While shut: when the reads waiting at the gate go ahead anyway.
  Clock::time_point hold_until_ TARNEL_GUARDED_BY(mu_);
  std::chrono::milliseconds drain_wait_ TARNEL_GUARDED_BY(mu_){0};
  size_t in_flight_ TARNEL_GUARDED_BY(mu_) = 0;
  size_t waiting_ TARNEL_GUARDED_BY(mu_) = 0;
  uint64_t shuts_ TARNEL_GUARDED_BY(mu_) = 0;
  // The reads in flight, oldest first (linked through their passes), each with its number in the
  // order the reads came; those numbered below `marked_below_` are marked.
  ReadGatePass* first_ TARNEL_GUARDED_BY(mu_) = nullptr;
  ReadGatePass* last_ TARNEL_GUARDED_BY(mu_) = nullptr;
  uint64_t next_number_ TARNEL_GUARDED_BY(mu_) = 0;
  uint64_t marked_below_ TARNEL_GUARDED_BY(mu_) = 0;
};

// A pass through the gate, held for as long as a read holds a pooled connection. Its place in the
// gate's line of reads in flight is kept under the gate's mutex.
class ReadGatePass {
 public:
  explicit ReadGatePass(ReadGate* gate) : gate_(gate) {
    if (gate_) gate_->enter(*this);
  }
  ReadGatePass(ReadGatePass&& other) noexcept : gate_(other.gate_) {
    if (gate_) gate_->moved(other, *this);
    other.gate_ = nullptr;
  }
  ReadGatePass& operator=(ReadGatePass&&) = delete;
  ReadGatePass(const ReadGatePass&) = delete;
  ReadGatePass& operator=(const ReadGatePass&) = delete;
  ~ReadGatePass() {
    if (gate_) gate_->leave(*this);
  }

 private:
  friend class ReadGate;
  ReadGate* gate_;
  // Guarded by gate_->mu_ while in the line.
  ReadGatePass* prev_ = nullptr;
  ReadGatePass* next_ = nullptr;
  uint64_t number_ = 0;
  ReadGate::Clock::time_point entered_{};
};

}  // namespace tarnel::engine

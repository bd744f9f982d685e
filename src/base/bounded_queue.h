// A bounded multi-producer, multi-consumer queue with blocking and timed operations and an
// explicit close. The engine's background threads take their work from these queues: a full
// queue makes a sender wait (back-pressure instead of unbounded memory), and closing the queue
// is how an owner tells its thread to finish.
//
// After close(): every push fails at once (also a push that was waiting for room); pops keep
// returning the items already queued and report Closed only when the queue is empty, so nothing
// queued before the close is lost unless the receiver chooses to drop it (drain()).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "base/mutex.h"

namespace tarnel::base {

enum class QueueStatus { Ok, Full, Closed, TimedOut };

template <typename T>
class BoundedQueue {
 public:
  // REQUIRES: capacity >= 1.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t capacity() const { return capacity_; }

  // Waits without limit for room, then queues `item`. Returns Closed (dropping `item`) when the
  // queue is closed before or while waiting.
  QueueStatus push(T item) TARNEL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!closed_ && items_.size() >= capacity_) {
      ++waiting_senders_;
      while (!closed_ && items_.size() >= capacity_) not_full_.wait(lock);
      --waiting_senders_;
    }
    if (closed_) return QueueStatus::Closed;
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return QueueStatus::Ok;
  }

  // Queues `item` only if there is room now: Ok, Full or Closed (the item is dropped unless Ok).
  QueueStatus try_push(T item) TARNEL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return QueueStatus::Closed;
    if (items_.size() >= capacity_) return QueueStatus::Full;
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return QueueStatus::Ok;
  }

  // Waits without limit for an item. nullopt once the queue is closed and empty.
  std::optional<T> pop() TARNEL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!closed_ && items_.empty()) not_empty_.wait(lock);
    std::optional<T> item = take_locked();
    lock.unlock();
    if (item) not_full_.notify_one();
    return item;
  }

  // Waits at most `timeout` (measured on the monotonic clock) for an item. On Ok, `out` holds it.
  template <typename Rep, typename Period>
  QueueStatus pop_for(std::chrono::duration<Rep, Period> timeout, std::optional<T>& out)
      TARNEL_EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu_);
    while (!closed_ && items_.empty()) {
      if (!not_empty_.wait_until(lock, deadline) && !closed_ && items_.empty())
        return QueueStatus::TimedOut;
    }
    std::optional<T> item = take_locked();
    lock.unlock();
    // Stored only now: whatever `out` held before is destroyed outside the lock.
    out = std::move(item);
    if (!out) return QueueStatus::Closed;
    not_full_.notify_one();
    return QueueStatus::Ok;
  }

  // Idempotent. Wakes every waiting sender (which then fails) and receiver.
  void close() TARNEL_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  // Closes the queue and drops whatever is still queued (for a receiver that stops serving).
  // The items are destroyed outside the lock, since their destructors may do work of their own.
  void close_and_drain() TARNEL_EXCLUDES(mu_) {
    std::deque<T> dropped;
    {
      MutexLock lock(mu_);
      closed_ = true;
      dropped.swap(items_);
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool closed() const TARNEL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }

  size_t size() const TARNEL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return items_.size();
  }

  // The number of senders inside push() waiting for room: tests use it to know that a sender
  // is held by back-pressure rather than not yet arrived.
  size_t waiting_senders() const TARNEL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return waiting_senders_;
  }

 private:
  // The front item, taken out; nullopt when there is none. The caller wakes a waiting sender once
  // it has let the lock go.
  std::optional<T> take_locked() TARNEL_REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar not_full_;
  CondVar not_empty_;
  std::deque<T> items_ TARNEL_GUARDED_BY(mu_);
  size_t waiting_senders_ TARNEL_GUARDED_BY(mu_) = 0;
  bool closed_ TARNEL_GUARDED_BY(mu_) = false;
};

}  // namespace tarnel::base

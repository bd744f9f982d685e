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
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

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
  QueueStatus push(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return QueueStatus::Closed;
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return QueueStatus::Ok;
  }

  // Queues `item` only if there is room now: Ok, Full or Closed (the item is dropped unless Ok).
  QueueStatus try_push(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) return QueueStatus::Closed;
    if (items_.size() >= capacity_) return QueueStatus::Full;
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return QueueStatus::Ok;
  }

  // Waits without limit for an item. nullopt once the queue is closed and empty.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take_locked(lock);
  }

  // Waits at most `timeout` (measured on the monotonic clock) for an item. On Ok, `out` holds it.
  template <typename Rep, typename Period>
  QueueStatus pop_for(std::chrono::duration<Rep, Period> timeout, std::optional<T>& out) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mu_);
    if (!not_empty_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); }))
      return QueueStatus::TimedOut;
    out = take_locked(lock);
    return out ? QueueStatus::Ok : QueueStatus::Closed;
  }

  // Idempotent. Wakes every waiting sender (which then fails) and receiver.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  // Closes the queue and drops whatever is still queued (for a receiver that stops serving).
  // The items are destroyed outside the lock, since their destructors may do work of their own.
  void close_and_drain() {
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      dropped.swap(items_);
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> take_locked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tarnel::base

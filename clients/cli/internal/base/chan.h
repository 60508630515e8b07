// A bounded queue between threads (a replica bus subscriber holds 256 values, an outbox waiter 4).
// A send never blocks: when the queue is full the new value is lost. Any number of threads may
// send and receive.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/cancel.h"

namespace kavro::base {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Offers v; returns false (and drops v) when every place is taken.
  bool TrySend(T v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    ready_.notify_one();
    return true;
  }

  // The oldest value, or nothing when the queue is empty.
  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> lock(mu_);
    return PopLocked();
  }

  // Waits for the oldest value until `cancel` ends (then nothing) or `until` passes.
  std::optional<T> Recv(const Cancel& cancel, Clock::time_point until = Clock::time_point::max()) {
    std::unique_lock<std::mutex> lock(mu_);
    cancel.WaitUntil(lock, ready_, until, [&] { return !items_.empty(); });
    return PopLocked();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_
  std::condition_variable ready_;
  std::deque<T> items_;
};

}  // namespace kavro::base

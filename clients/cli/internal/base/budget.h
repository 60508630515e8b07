// Bytes that requests on many threads hold at once, kept within a budget: each request has a lease
// that grows as the bytes it stands for arrive, waiting while they do not fit, so a request holds
// nothing for bytes that never came. When the last lease of a burst that held much is let go, a
// callback runs (the heap is trimmed), so the burst's memory goes back to the system.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <set>

#include "base/cancel.h"

namespace kavro::base {

class ByteBudget {
 public:
  // burst_end runs, on the thread that lets the last lease go and with no lock held, once nothing
  // is held after the bytes held at once reached burst_bytes.
  ByteBudget(size_t limit, size_t burst_bytes, std::function<void()> burst_end);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // One request's share of the budget. It holds nothing at first and gives back all it holds when
  // it ends.
  class Lease {
   public:
    // patience: how long the lease may wait for room, in all of its growths together.
    Lease(ByteBudget& budget, std::chrono::milliseconds patience);
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

    // Grow adds bytes once they fit beside what the other leases hold. Leases take room in the
    // order they began to hold bytes, those that hold none last: the first always fits, also past
    // the limit, so that leases which came later cannot keep it from finishing; the others fit
    // while the limit is not passed and no older lease waits for room. False, and nothing added,
    // when the patience runs out or the token ends first.
    [[nodiscard]] bool Grow(size_t bytes, const Cancel& cancel);

    size_t bytes() const { return bytes_; }

   private:
    friend class ByteBudget;
    ByteBudget* budget_;
    std::chrono::nanoseconds patience_;
    size_t bytes_ = 0;
    uint64_t turn_ = kNoTurn;  // its place in line, from when it began to hold bytes
  };

  size_t held();
  // How many leases wait for room.
  size_t waiting();

 private:
  // The place of a lease that holds nothing: after every one that does.
  static constexpr uint64_t kNoTurn = std::numeric_limits<uint64_t>::max();

  bool Fits(uint64_t turn, size_t bytes) const;
  void Give(Lease& lease);

  const size_t limit_;
  const size_t burst_bytes_;
  const std::function<void()> burst_end_;
  std::mutex mu_;  // guards everything below
  std::condition_variable freed_;
  size_t held_ = 0;
  size_t peak_ = 0;                  // the most held at once since nothing was last held
  std::set<uint64_t> turns_;         // of the leases that hold bytes
  std::multiset<uint64_t> waiting_;  // the turns of the leases that wait for room
  uint64_t next_turn_ = 1;
};

}  // namespace kavro::base

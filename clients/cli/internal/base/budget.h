// Bytes that requests on many threads hold at once, kept within a budget: a request takes a lease
// for the bytes it is about to hold and waits while they do not fit. When the last lease of a
// burst that held much is let go, a callback runs (the heap is trimmed), so the burst's memory
// goes back to the system.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include "base/cancel.h"

namespace kavro::base {

class ByteBudget {
 public:
  // burst_end runs, on the thread that lets the last lease go and with no lock held, once nothing
  // is held after the bytes held at once reached burst_bytes.
  ByteBudget(size_t limit, size_t burst_bytes, std::function<void()> burst_end);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Gives its bytes back when it ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

   private:
    friend class ByteBudget;
    Lease(ByteBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
    ByteBudget* budget_;
    size_t bytes_;
  };

  // Take waits until bytes fit beside what is held (a request larger than the whole budget fits
  // when nothing else is held); none when until passes or the token ends first.
  [[nodiscard]] std::optional<Lease> Take(size_t bytes, const Cancel& cancel,
                                          Clock::time_point until);

  size_t held();

 private:
  void Give(size_t bytes);

  const size_t limit_;
  const size_t burst_bytes_;
  const std::function<void()> burst_end_;
  std::mutex mu_;  // guards held_ and peak_
  std::condition_variable freed_;
  size_t held_ = 0;
  size_t peak_ = 0;  // the most held at once since nothing was last held
};

}  // namespace kavro::base

/*
 * Makes leases wait for room under one mutex. Grow puts the lease's turn in waiting_, sleeps on
 * freed_ until Fits agrees, then books the bytes; the lease's destructor returns them through
 * Give, which wakes the waiters. A lease gets its turn at its first successful growth and keeps it
 * until it ends, and the lowest turn may pass the limit.
 */
#include "base/budget.h"

#include <algorithm>
#include <utility>

namespace kavro::base {

ByteBudget::ByteBudget(size_t limit, size_t burst_bytes, std::function<void()> burst_end)
    : limit_(limit), burst_bytes_(burst_bytes), burst_end_(std::move(burst_end)) {}

ByteBudget::Lease::Lease(ByteBudget& budget, std::chrono::milliseconds patience)
    : budget_(&budget), patience_(patience) {}

// The source is left with no budget and no bytes, so the same bytes are not given back twice.
ByteBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      patience_(other.patience_),
      bytes_(std::exchange(other.bytes_, 0)),
      turn_(std::exchange(other.turn_, kNoTurn)) {}

ByteBudget::Lease::~Lease() {
  if (budget_ != nullptr && bytes_ > 0) budget_->Give(*this);
}

bool ByteBudget::Lease::Grow(size_t bytes, const Cancel& cancel) {
  if (bytes == 0) return true;
  ByteBudget& b = *budget_;
  std::unique_lock lock(b.mu_);
  // The turn goes in line before the wait because Fits reads *waiting_.begin(), which needs a set
  // that is not empty.
  const auto in_line = b.waiting_.insert(turn_);
  const Clock::time_point start = Clock::now();
  const bool fits =
      cancel.WaitUntil(lock, b.freed_, start + patience_, [&] { return b.Fits(turn_, bytes); });
  patience_ -= std::min<std::chrono::nanoseconds>(patience_, Clock::now() - start);
  b.waiting_.erase(in_line);
  // Younger leases that waited behind this one may go on now.
  const bool behind = !b.waiting_.empty();
  if (fits) {
    if (turn_ == kNoTurn) {
      turn_ = b.next_turn_++;
      b.turns_.insert(turn_);
    }
    bytes_ += bytes;
    b.held_ += bytes;
    b.peak_ = std::max(b.peak_, b.held_);
  }
  lock.unlock();
  if (behind) b.freed_.notify_all();
  return fits;
}

bool ByteBudget::Fits(uint64_t turn, size_t bytes) const {
  if (turns_.empty() || *turns_.begin() == turn) return true;
  // The oldest lease can push held_ past limit_; testing that first keeps the unsigned limit_ -
  // held_ from wrapping. With a limit of 100 and 70 held, 30 bytes fit and 40 wait.
  return held_ <= limit_ && bytes <= limit_ - held_ && *waiting_.begin() >= turn;
}

size_t ByteBudget::held() {
  std::lock_guard lock(mu_);
  return held_;
}

size_t ByteBudget::waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void ByteBudget::Give(Lease& lease) {
  bool burst_over = false;
  {
    std::lock_guard lock(mu_);
    held_ -= lease.bytes_;
    turns_.erase(lease.turn_);
    if (held_ == 0) {
      burst_over = peak_ >= burst_bytes_;
      peak_ = 0;
    }
  }
  // With its turn gone, another lease may have become the oldest and be free to pass the limit, so
  // every waiter has to test again.
  freed_.notify_all();
  if (burst_over && burst_end_) burst_end_();
}

}  // namespace kavro::base

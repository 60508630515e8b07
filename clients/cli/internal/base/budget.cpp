#include "base/budget.h"

#include <algorithm>
#include <utility>

namespace kavro::base {

ByteBudget::ByteBudget(size_t limit, size_t burst_bytes, std::function<void()> burst_end)
    : limit_(limit), burst_bytes_(burst_bytes), burst_end_(std::move(burst_end)) {}

ByteBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}

ByteBudget::Lease::~Lease() {
  if (budget_ != nullptr) budget_->Give(bytes_);
}

std::optional<ByteBudget::Lease> ByteBudget::Take(size_t bytes, const Cancel& cancel,
                                                  Clock::time_point until) {
  std::unique_lock lock(mu_);
  const bool fits = cancel.WaitUntil(lock, freed_, until, [&] {
    return held_ == 0 || (held_ <= limit_ && bytes <= limit_ - held_);
  });
  if (!fits) return std::nullopt;
  held_ += bytes;
  peak_ = std::max(peak_, held_);
  return Lease(this, bytes);
}

size_t ByteBudget::held() {
  std::lock_guard lock(mu_);
  return held_;
}

void ByteBudget::Give(size_t bytes) {
  bool burst_over = false;
  {
    std::lock_guard lock(mu_);
    held_ -= bytes;
    if (held_ == 0) {
      burst_over = peak_ >= burst_bytes_;
      peak_ = 0;
    }
  }
  freed_.notify_all();
  if (burst_over && burst_end_) burst_end_();
}

}  // namespace kavro::base

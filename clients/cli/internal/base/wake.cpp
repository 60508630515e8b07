/*
 * Keeps one flag under pending_mu_: Notify sets it and signals only when the slot goes from empty
 * to full, while TryTake and Wait clear it under the same lock.
 */
#include "base/wake.h"

#include <utility>

namespace kavro::base {

void Wake::Notify() {
  {
    std::lock_guard<std::mutex> lock(pending_mu_);
    if (pending_) return;
    pending_ = true;
  }
  pending_cv_.notify_one();
}

bool Wake::TryTake() {
  std::lock_guard<std::mutex> lock(pending_mu_);
  return std::exchange(pending_, false);
}

bool Wake::Wait(const Cancel& cancel, Clock::time_point until) {
  std::unique_lock<std::mutex> lock(pending_mu_);
  if (!cancel.WaitUntil(lock, pending_cv_, until, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

}  // namespace kavro::base

/*
 * Each method takes the mutex, and Get returns a copy, so callers work on a held set without
 * keeping the lock.
 */
#include "auth/internal/tokenhold.h"

namespace kavro::auth::internal {

std::optional<HeldTokens> TokenHold::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

bool TokenHold::Set(HeldTokens held) {
  std::lock_guard<std::mutex> lock(mu_);
  // Taken before the assignment; Manager::Hold logs only when this is true.
  const bool first = !held_.has_value();
  held_ = std::move(held);
  return first;
}

void TokenHold::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  held_.reset();
}

}  // namespace kavro::auth::internal

/*
 * Keeps at most one pending sign-in behind a mutex, stamped with a generation. Begin and End both
 * advance the counter, so a Keep or End that carries an older number changes nothing.
 */
#include "localapi/internal/signin.h"

namespace kavro::localapi {

uint64_t SignInState::Begin() {
  std::lock_guard<std::mutex> lock(pending_mu_);
  pending_.reset();
  return ++generation_;
}

std::optional<SignInState::Pending> SignInState::Current() const {
  std::lock_guard<std::mutex> lock(pending_mu_);
  return pending_;
}

void SignInState::Keep(const Pending& pending) {
  std::lock_guard<std::mutex> lock(pending_mu_);
  if (pending.generation == generation_) pending_ = pending;
}

void SignInState::End(uint64_t generation) {
  std::lock_guard<std::mutex> lock(pending_mu_);
  if (generation != generation_) return;
  pending_.reset();
  ++generation_;
}

}  // namespace kavro::localapi

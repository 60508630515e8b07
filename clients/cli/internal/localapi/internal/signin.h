// The person's password sign-in between its steps. Each step works on a copy of the sign-in in
// progress, with no lock held across its server calls or its answer, so a slow server stalls only
// the request that waits on it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "auth/appsignin.h"
#include "base/error.h"
#include "localapi/internal/context.h"

namespace kavro::localapi {

class SignInState {
 public:
  // A sign-in in progress: the flow, the machine name given with its first step, and the number
  // of the sign-in it belongs to.
  struct Pending {
    auth::AppSignIn flow;
    std::string machine;
    uint64_t generation = 0;
  };

  // Forgets the sign-in in progress; the returned number names the one beginning now.
  uint64_t Begin();
  // A copy of the sign-in in progress; none when there is none.
  std::optional<Pending> Current() const;
  // Keeps the step's outcome as the sign-in in progress, unless a newer one began or it ended.
  void Keep(const Pending& pending);
  // Ends the sign-in of that number, unless a newer one began.
  void End(uint64_t generation);

 private:
  mutable std::mutex pending_mu_;  // guards pending_ and generation_
  std::optional<Pending> pending_;
  // Counts the sign-ins begun and ended, so the outcome of a step that finished late is dropped.
  uint64_t generation_ = 0;
};

// The routes of the password sign-in: the login and password, the one-time code, the new
// password.
class PasswordSignIn {
 public:
  explicit PasswordSignIn(const Context& ctx) : ctx_(ctx) {}
  void Register(httpserver::Router& router);

  void HandleSignIn(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleSignInTOTP(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleSignInPassword(httpserver::Request& r, httpserver::ResponseWriter& w);

 private:
  // The server to sign in at: the request's, the configured one, a stored session's; trimmed.
  std::string SignInServer(std::string_view requested) const;
  // Answers one step's outcome, keeping it as the sign-in in progress unless it ended.
  void SignInStep(httpserver::Request& r, httpserver::ResponseWriter& w,
                  const SignInState::Pending& pending,
                  const base::Result<std::optional<auth::TokenResponse>>& step);
  void SignInFailed(httpserver::ResponseWriter& w, const base::Error& err) const;

  const Context& ctx_;
  SignInState sign_ins_;
};

}  // namespace kavro::localapi

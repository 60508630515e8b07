// The desktop app's password sign-in: the person's login and password, then a one-time code
// and a new password when the server asks for them, in steps under "/v1/auth/app/" on the
// server; the server's one-time authorization code is exchanged with PKCE at the end.
// Manager::SaveAppSignIn stores the result as the person's session.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "auth/oauth.h"
#include "base/timefmt.h"

namespace kavro::auth {

inline constexpr base::Kind kSignInExpired{"sign-in expired"};
// An error answer of a step; the error's payload is a SignInError.
inline constexpr base::Kind kSignInRefused{"sign-in refused"};

// "the sign-in has expired; sign in again with the login and password"
base::Error ErrSignInExpired();

struct SignInError {
  int status = 0;
  std::string code;
  std::string title;
  std::string hint;
  std::map<std::string, int64_t> extra;  // retry_after, min_length, max_length when given
};
const SignInError* SignInErrorOf(const base::Error& err);

class AppSignIn {
 public:
  std::string server;
  Metadata metadata;
  std::string next;  // "", "totp_required" or "password_change_required"
  base::SysTime expires = base::ZeroTime();
  int64_t password_min_length = 0;

  // Each step returns the token answer once signed in, nothing while a further step is asked
  // for (next, expires and password_min_length then say which).
  base::Result<std::optional<TokenResponse>> SignIn(const base::Cancel& cancel,
                                                    const httpc::Client& http,
                                                    std::string_view login,
                                                    std::string_view password, base::SysTime now);
  // TOTP and NewPassword fail with ErrSignInExpired, sending nothing, unless their step is the
  // one asked for and has not expired.
  base::Result<std::optional<TokenResponse>> TOTP(const base::Cancel& cancel,
                                                  const httpc::Client& http, std::string_view code,
                                                  base::SysTime now);
  base::Result<std::optional<TokenResponse>> NewPassword(const base::Cancel& cancel,
                                                         const httpc::Client& http,
                                                         std::string_view new_password,
                                                         base::SysTime now);

 private:
  friend base::Result<AppSignIn> StartAppSignIn(const base::Cancel&, const httpc::Client&,
                                                std::string_view);
  base::Result<std::optional<TokenResponse>> Send(const base::Cancel& cancel,
                                                  const httpc::Client& http,
                                                  const std::string& step,
                                                  const base::json::Value& members,
                                                  base::SysTime now);
  base::Status CheckPending(std::string_view step, base::SysTime now) const;

  std::string verifier_;
  std::string ticket_;
};

// StartAppSignIn normalises the server, discovers code-flow metadata and makes the verifier.
base::Result<AppSignIn> StartAppSignIn(const base::Cancel& cancel, const httpc::Client& http,
                                       std::string_view server);

}  // namespace kavro::auth

// Sign-in at the fake server: the tokens it issues and refreshes, the device authorizations
// waiting for a person, and the people of the app's password sign-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::fakeserver {

// The server's shared state (internal/state.h).
struct State;

// The claims put into an issued access token.
struct TokenClaims {
  std::string subject;
  std::string email;
  std::string name;
  std::string login;
  std::string org;
  std::string scope;
};

// A device authorization that a client asked for.
struct DeviceGrant {
  std::string device_code;
  std::string user_code;
  std::string client_id;
  std::string scope;
};

// A person who can sign in to the desktop app with a password.
struct AppUser {
  std::string login;
  std::string password;
  std::string totp_code;  // the one-time code asked after the password; empty: none asked
  bool must_change_password = false;
  int64_t password_min_length = 12;
};

struct IssuedTokens {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
  std::string scope;
};

// The OAuth endpoints that the fake's metadata names.
inline constexpr std::string_view kTokenPath = "/oauth/token";
inline constexpr std::string_view kDevicePath = "/oauth/device";
inline constexpr std::string_view kRevokePath = "/oauth/revoke";
inline constexpr std::string_view kAuthorizePath = "/oauth/authorize";

class Auth {
 public:
  explicit Auth(State& state) : state_(&state) {}
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // IssueTokens makes a JWT-shaped access token with the claims (and "iss", "iat", "exp",
  // "jti") and a refresh token that the token endpoint accepts once.
  IssuedTokens IssueTokens(const TokenClaims& claims);
  // The lifetime of tokens issued from now on (default one hour).
  void SetTokenLifetime(std::chrono::seconds lifetime);
  // How many refresh-token requests the token endpoint received, accepted or not.
  int RefreshCount() const;
  // HoldRefreshAnswers(true): a refresh the token endpoint accepts rotates the refresh token as
  // always, but its answer never leaves (until the server stops), as when the connection is lost
  // after the server rotated. Refusals are answered at once.
  void HoldRefreshAnswers(bool hold);

  // The device authorizations asked for and not yet exchanged, oldest first.
  std::vector<DeviceGrant> DeviceGrants() const;
  // ApproveDevice lets the device code of user_code be exchanged for tokens with the claims (and
  // the scope asked for when the claims name none); DenyDevice makes its exchange fail with
  // access_denied. False when no such authorization waits.
  bool ApproveDevice(std::string_view user_code, const TokenClaims& claims);
  bool DenyDevice(std::string_view user_code);
  // The polling interval that later device authorizations name (default 5 s).
  void SetDeviceInterval(std::chrono::seconds interval);

  // The claims of tokens issued for authorization codes (the browser and the password sign-in);
  // by default {"sub": "person-1"}, with the scope asked for when the claims name none.
  void SetSignInClaims(const TokenClaims& claims);
  // AddAppUser adds or replaces a person of the password sign-in under /v1/auth/app/.
  void AddAppUser(AppUser user);

 private:
  State* state_;
};

}  // namespace kavro::fakeserver

// The client side of the server's OAuth 2.0 authorization server: server addresses checked and
// normalised, metadata discovery (RFC 8414, then RFC 9728), the device authorization grant
// (RFC 8628), refresh and revocation (RFC 7009), and OAuth error answers as errors.
//
// Every request carries the User-Agent "kavro/<version>" and "Accept: application/json". Nothing
// is cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "httpc/httpc.h"

namespace kavro::auth {

// An OAuth error answer; the error's payload is an OAuthError.
inline constexpr base::Kind kOAuth{"oauth error answer"};
inline constexpr base::Kind kAccessDenied{"access_denied"};
inline constexpr base::Kind kExpiredToken{"expired_token"};

struct OAuthError {
  int status = 0;  // the answer's HTTP status
  std::string code;
  std::string description;
};

// MakeOAuthError builds the error: "code: description (HTTP status)", or "code (HTTP status)";
// a code or description that is not plain printable text is written quoted with its escapes, so
// that the server's words cannot draw on the terminal that shows the error.
base::Error MakeOAuthError(OAuthError e);
// OAuthErrorOf returns the OAuthError along err's chain, or nullptr.
const OAuthError* OAuthErrorOf(const base::Error& err);
// IsOAuthError reports whether err's chain holds an OAuthError with this code.
bool IsOAuthError(const base::Error& err, std::string_view code);

// A text of a device authorization that is shown to the person is not plain printable text
// (base::IsPrintText): a line break, a control or a direction override in it could draw lines of
// its own on the terminal. The error's payload is an UnsafeText.
inline constexpr base::Kind kUnsafeText{"unsafe server text"};

struct UnsafeText {
  std::string field;  // "user_code", "verification_uri" or "verification_uri_complete"
  std::string text;   // as the server sent it
};

// The device flow's fixed outcomes: the person refused ("access_denied"), the code expired
// ("expired_token").
base::Error ErrAccessDenied();
base::Error ErrExpiredToken();

struct Metadata {
  std::string issuer;
  std::string token_endpoint;
  std::string device_authorization_endpoint;
  std::string authorization_endpoint;
  bool iss_parameter_supported = false;
  std::string revocation_endpoint;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> grant_types_supported;
};

struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  int64_t expires_in = 0;
  int64_t interval = 0;
};

struct TokenResponse {
  std::string access_token;
  std::string token_type;
  int64_t expires_in = 0;
  std::string refresh_token;
  std::string scope;
  int64_t refresh_expires_in = 0;
};

// NormalizeServer turns a typed server address into a base URL: white space trimmed, "https://"
// put in front when there is no "://", no query or fragment, no trailing "/"; it must pass
// CheckEndpoint.
base::Result<std::string> NormalizeServer(std::string_view raw);

// CheckEndpoint accepts https URLs, and http only for loopback hosts (localhost, 127.0.0.0/8,
// ::1).
base::Status CheckEndpoint(std::string_view url);

// Discover and DiscoverCode find the authorization server's metadata for the server base URL,
// fit for the device flow or for the code flow.
base::Result<Metadata> Discover(const base::Cancel& cancel, const httpc::Client& http,
                                std::string_view server);
base::Result<Metadata> DiscoverCode(const base::Cancel& cancel, const httpc::Client& http,
                                    std::string_view server);

// Scopes keeps of requested, in order, those the metadata lists; all of them when it lists none.
std::vector<std::string> Scopes(const std::vector<std::string>& requested, const Metadata& md);

// StartDevice asks for a device authorization. The answer needs device_code, user_code and
// verification_uri; the addresses must pass CheckEndpoint, and the user code and the addresses
// must be plain printable text (kUnsafeText), since they are shown and opened as they come.
base::Result<DeviceAuthorization> StartDevice(const base::Cancel& cancel, const httpc::Client& http,
                                              const Metadata& md, std::string_view client_id,
                                              const std::vector<std::string>& scopes);

// A wait between polls: waits d, or fails with the token's error when the token ends first.
using SleepFn = std::function<base::Status(const base::Cancel&, base::Clock::duration)>;
base::Status RealSleep(const base::Cancel& cancel, base::Clock::duration d);

// PollDevice asks the token endpoint until the person confirmed (the token answer), refused
// (ErrAccessDenied) or the code expired (ErrExpiredToken). Network failures are retried three
// times in a row. A null sleep is RealSleep.
base::Result<TokenResponse> PollDevice(const base::Cancel& cancel, const httpc::Client& http,
                                       const Metadata& md, std::string_view client_id,
                                       const DeviceAuthorization& da, SleepFn sleep = nullptr);

base::Result<TokenResponse> RefreshToken(const base::Cancel& cancel, const httpc::Client& http,
                                         std::string_view token_endpoint,
                                         std::string_view client_id,
                                         std::string_view refresh_token);

// Revoke asks the revocation endpoint to revoke token; any 2xx answer is success.
base::Status Revoke(const base::Cancel& cancel, const httpc::Client& http,
                    std::string_view revocation_endpoint, std::string_view client_id,
                    std::string_view token, std::string_view type_hint);

// SameIssuer compares two issuers after cutting their trailing "/".
bool SameIssuer(std::string_view a, std::string_view b);

}  // namespace kavro::auth

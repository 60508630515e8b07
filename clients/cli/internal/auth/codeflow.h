// Signing a participant in with the authorization code grant and PKCE (S256), in two halves:
// StartCodeFlow gives the URL to open in a browser and the loopback redirect URI; the caller
// catches the redirect and hands the callback URL to FinishCodeFlow, which checks it and
// exchanges the code. Manager::SaveCodeLogin then stores the session (see manager.h Replace).
#pragma once

#include <string>
#include <vector>

#include "auth/oauth.h"
#include "base/timefmt.h"
#include "web/url.h"

namespace kavro::auth {

inline constexpr base::Kind kLoginExpired{"login expired"};
inline constexpr base::Kind kStateMismatch{"state mismatch"};
inline constexpr base::Kind kIssuerMismatch{"issuer mismatch"};

// "the login took too long; start again"
base::Error ErrLoginExpired();
// "the login answer does not belong to this login (state)"
base::Error ErrStateMismatch();
// "the login answer came from another server (iss, RFC 9207)"
base::Error ErrIssuerMismatch();

// One pending code-flow sign-in; read-only after the start.
struct CodeFlow {
  std::string server;
  Metadata metadata;
  std::string client_id;
  std::string redirect_uri;  // "http://127.0.0.1:<49152..65535>/callback"
  std::string resource;      // server + "/v1"
  std::vector<std::string> scopes;
  std::string state;      // 16 random bytes, base64url: 22 characters
  std::string verifier;   // 32 random bytes, base64url: 43 characters
  base::SysTime expires;  // 10 minutes after the start
  std::string authorize_url;
};

// StartCodeFlow normalises the server, discovers code-flow metadata and builds the flow. extra
// query parameters (may be null) are added after the standard ones.
base::Result<CodeFlow> StartCodeFlow(const base::Cancel& cancel, const httpc::Client& http,
                                     std::string_view server, std::string_view client_id,
                                     const std::vector<std::string>& scopes,
                                     const web::Values* extra, base::SysTime now);

// FinishCodeFlow checks the callback (expiry, state in constant time, iss, error, code) and
// exchanges the code at the token endpoint.
base::Result<TokenResponse> FinishCodeFlow(const base::Cancel& cancel, const httpc::Client& http,
                                           const CodeFlow& flow, std::string_view callback_url,
                                           base::SysTime now);

// PKCEChallenge is the S256 challenge of a verifier: SHA-256, base64url without padding.
std::string PKCEChallenge(std::string_view verifier);

// RandomURLText is n secure random bytes in base64url without padding.
base::Result<std::string> RandomURLText(size_t n);

}  // namespace kavro::auth

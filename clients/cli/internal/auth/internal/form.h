// The requests of the sign-in code: forms posted to the authorization server, and token answers.
#pragma once

#include <optional>
#include <string>

#include "auth/oauth.h"
#include "base/json.h"
#include "web/url.h"

namespace kavro::auth::internal {

// How much of an answer the sign-in code reads.
inline constexpr size_t kMaxAnswer = 1 << 20;

// PostForm posts form to url (which must pass CheckEndpoint) and reads at most 1 MiB of the
// answer. A 2xx answer is parsed when want_answer is set ("POST <url>: <parse error>"); any other
// status is an OAuthError whose code is the answer's "error", else "http_error".
base::Result<std::optional<base::json::Value>> PostForm(const base::Cancel& cancel,
                                                        const httpc::Client& http,
                                                        const std::string& url,
                                                        const web::Values& form, bool want_answer);

// TokenAnswer reads a token answer: it needs an access_token, and a token_type that is empty,
// "bearer" or "dpop" in any letter case.
base::Result<TokenResponse> TokenAnswer(const std::string& url, const base::json::Value& doc);

// RequestTokens posts a form to a token endpoint and reads the token answer.
base::Result<TokenResponse> RequestTokens(const base::Cancel& cancel, const httpc::Client& http,
                                          const std::string& url, const web::Values& form);

}  // namespace kavro::auth::internal

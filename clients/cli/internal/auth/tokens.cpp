/*
 * Posts form-encoded OAuth requests and turns the answers into tokens or errors. RefreshToken and
 * Revoke build a form and hand it down; PostForm does the one HTTP exchange and sorts the outcome
 * into transport error, OAuth error or parsed JSON. For tokens, RequestTokens passes that JSON to
 * TokenAnswer, which checks it before a caller sees any field. Revocation needs only the status.
 */
#include <nlohmann/json.hpp>

#include "auth/internal/form.h"
#include "auth/oauth.h"
#include "base/format.h"
#include "base/jsonread.h"
#include "base/strings.h"
#include "web/headers.h"

namespace kavro::auth {

namespace internal {

// On success the optional is empty when want_answer is false and holds a value when it is true, so
// RequestTokens may dereference both layers once the Result is checked.
base::Result<std::optional<base::json::Value>> PostForm(const base::Cancel& cancel,
                                                        const httpc::Client& http,
                                                        const std::string& url,
                                                        const web::Values& form, bool want_answer) {
  // The endpoint is checked before anything is sent, so a refused URL never receives the tokens in
  // the form.
  if (auto st = CheckEndpoint(url); !st) return base::Fail(st.error());
  httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = form.Encode();
  auto res = http.Do(cancel, req);
  if (!res) return base::Fail(res.error());
  auto body = res->ReadUpTo(kMaxAnswer);
  if (!body) return base::Fail(body.error());
  const int status = res->status();
  if (status < 200 || status > 299) {
    OAuthError e{status, "", ""};
    // The error body is extra detail: one that is not a JSON object is ignored, and the status
    // still reaches the caller. A 400 with {"error":"invalid_grant"} yields that code, while a 502
    // with an HTML page yields http_error.
    if (auto doc = base::json::Parse(*body); doc && doc->is_object()) {
      (void)base::json::ObjectReader(*doc)
          .Text("error", e.code)
          .Text("error_description", e.description);
    }
    if (e.code.empty()) e.code = "http_error";
    return base::Fail(MakeOAuthError(std::move(e)));
  }
  // The body stays unparsed here, so a revocation succeeds whatever text comes with the 2xx
  // status.
  if (!want_answer) return std::optional<base::json::Value>();
  auto doc = base::json::Parse(*body);
  if (!doc) return base::Fail(base::Wrap("POST " + url, doc.error()));
  return std::optional<base::json::Value>(std::move(*doc));
}

base::Result<TokenResponse> TokenAnswer(const std::string& url, const base::json::Value& doc) {
  TokenResponse t;
  if (auto st = base::json::ObjectReader(doc)
                    .Text("access_token", t.access_token)
                    .Text("token_type", t.token_type)
                    .Int("expires_in", t.expires_in)
                    .Text("refresh_token", t.refresh_token)
                    .Text("scope", t.scope)
                    .Int("refresh_token_expires_in", t.refresh_expires_in)
                    .status();
      !st) {
    return base::Fail(base::Wrap("POST " + url, st.error()));
  }
  if (t.access_token.empty()) return base::Fail("token answer has no access_token");
  // Compared in lower case, so "Bearer" and "bearer" both pass, while t.token_type keeps the
  // server's spelling. An empty type is accepted as well.
  const std::string type = base::ToLowerASCII(t.token_type);
  if (!type.empty() && type != "bearer" && type != "dpop") {
    return base::Fail(base::Sprintf("unsupported token_type %q", t.token_type));
  }
  return t;
}

base::Result<TokenResponse> RequestTokens(const base::Cancel& cancel, const httpc::Client& http,
                                          const std::string& url, const web::Values& form) {
  auto answer = PostForm(cancel, http, url, form, true);
  if (!answer) return base::Fail(answer.error());
  return TokenAnswer(url, **answer);
}

}  // namespace internal

base::Result<TokenResponse> RefreshToken(const base::Cancel& cancel, const httpc::Client& http,
                                         std::string_view token_endpoint,
                                         std::string_view client_id,
                                         std::string_view refresh_token) {
  web::Values form;
  form.Set("grant_type", "refresh_token");
  form.Set("refresh_token", std::string(refresh_token));
  form.Set("client_id", std::string(client_id));
  return internal::RequestTokens(cancel, http, std::string(token_endpoint), form);
}

base::Status Revoke(const base::Cancel& cancel, const httpc::Client& http,
                    std::string_view revocation_endpoint, std::string_view client_id,
                    std::string_view token, std::string_view type_hint) {
  web::Values form;
  form.Set("token", std::string(token));
  form.Set("client_id", std::string(client_id));
  // An empty hint is left out rather than sent as an empty parameter.
  if (!type_hint.empty()) form.Set("token_type_hint", std::string(type_hint));
  auto answer = internal::PostForm(cancel, http, std::string(revocation_endpoint), form, false);
  if (!answer) return base::Fail(answer.error());
  return {};
}

}  // namespace kavro::auth

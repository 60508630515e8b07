/*
 * Answers the OAuth endpoints for metadata, device authorization, tokens and revocation, and holds
 * the calls with which tests steer them. A device grant waits as pending in `devices`, is decided
 * through its user code, and is redeemed through its device code. Each grant the token route
 * accepts ends in Issue, which signs an access token and stores the claims under a new refresh
 * token, so that a later refresh can issue the same again. Issue, RedeemCode and
 * RefreshAnswersHeld lock `mu` themselves, so their callers must not hold it.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "fakeserver/internal/state.h"

namespace kavro::fakeserver {

namespace {

using base::json::Value;

// A held answer waits until the server stops, which cuts the wait short.
constexpr std::chrono::hours kHeldAnswer{24};

std::string B64URL(std::string_view data) {
  return base::base64::Encode(data, base::base64::Alphabet::kURL, false);
}

std::string RandomText(std::string_view prefix) {
  return std::string(prefix) + base::uuid::NewV4().value_or("fallback");
}

Answer TokenAnswer(const IssuedTokens& t) {
  Value v = Value::object();
  v["access_token"] = t.access_token;
  v["token_type"] = "Bearer";
  v["expires_in"] = t.expires_in;
  v["refresh_token"] = t.refresh_token;
  base::json::PutIfNotEmpty(v, "scope", t.scope);
  Answer a = JSONAnswer(200, Marshal(v));
  // OAuth 2.0 asks that responses carrying tokens are not cached.
  a.headers.Set("Cache-Control", "no-store");
  return a;
}

}  // namespace

Answer OAuthErrorAnswer(std::string code, std::string description) {
  Value v = Value::object();
  v["error"] = std::move(code);
  v["error_description"] = std::move(description);
  return JSONAnswer(400, Marshal(v));
}

// Builds a JWT signed with HMAC-SHA-256 and records both tokens: the refresh token with its full
// claims, the access token with its subject.
IssuedTokens State::Issue(const TokenClaims& claims) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::lock_guard<std::mutex> lock(mu);
  Value payload = Value::object();
  payload["iss"] = url;
  base::json::PutIfNotEmpty(payload, "sub", claims.subject);
  base::json::PutIfNotEmpty(payload, "email", claims.email);
  base::json::PutIfNotEmpty(payload, "name", claims.name);
  base::json::PutIfNotEmpty(payload, "login", claims.login);
  base::json::PutIfNotEmpty(payload, "org", claims.org);
  base::json::PutIfNotEmpty(payload, "scope", claims.scope);
  payload["iat"] = now;
  // With iat 1000 and a lifetime of 60 seconds, exp is 1060; a lifetime of zero or less gives a
  // token that has expired from the start.
  payload["exp"] = now + token_lifetime.count();
  // Makes tokens differ that are issued for the same claims within one second; without it payload
  // and signature would be identical, and so would the keys in token_subjects.
  payload["jti"] = RandomText("");
  // The signature covers these exact encoded bytes, so the token must be built from this same text
  // and not from a second serialization.
  const std::string signing_input =
      B64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + B64URL(Marshal(payload));

  IssuedTokens out;
  out.access_token = signing_input + "." + B64URL(base::HmacSha256(signing_key, signing_input));
  out.refresh_token = RandomText("rt-");
  out.expires_in = token_lifetime.count();
  out.scope = claims.scope;
  refresh_tokens[out.refresh_token] = claims;
  token_subjects[out.access_token] = claims.subject;
  return out;
}

void State::AddOAuthRoutes() {
  router.Handle("GET /.well-known/oauth-authorization-server",
                [this](Request& req, ResponseWriter& w) {
                  Value md = Value::object();
                  md["issuer"] = url;
                  md["authorization_endpoint"] = url + std::string(kAuthorizePath);
                  md["token_endpoint"] = url + std::string(kTokenPath);
                  md["device_authorization_endpoint"] = url + std::string(kDevicePath);
                  md["revocation_endpoint"] = url + std::string(kRevokePath);
                  md["grant_types_supported"] = {"authorization_code", "refresh_token",
                                                 "urn:ietf:params:oauth:grant-type:device_code"};
                  // Tells clients to expect the `iss` parameter that the authorize route adds to
                  // its redirect.
                  md["authorization_response_iss_parameter_supported"] = true;
                  Reply(req, w, JSONAnswer(200, Marshal(md)));
                });

  router.Handle("POST " + std::string(kDevicePath), [this](Request& req, ResponseWriter& w) {
    const web::Values form = web::ParseQuery(req.ReadBody(1 << 20).value_or("")).values;
    PendingDevice pending;
    int64_t interval = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      interval = device_interval.count();
      pending.grant.device_code = RandomText("dc-");
      // Counted and not random, so the first device gets CODE-1 and the next CODE-2.
      pending.grant.user_code = "CODE-" + std::to_string(++device_count);
      pending.grant.client_id = form.Get("client_id");
      pending.grant.scope = form.Get("scope");
      // The list gets a copy; the local one serves the answer below without the lock, even if the
      // entry is decided or redeemed meanwhile.
      devices.push_back(pending);
    }
    Value v = Value::object();
    v["device_code"] = pending.grant.device_code;
    v["user_code"] = pending.grant.user_code;
    v["verification_uri"] = url + "/device";
    v["verification_uri_complete"] = url + "/device?user_code=" + pending.grant.user_code;
    v["expires_in"] = 600;
    v["interval"] = interval;
    Reply(req, w, JSONAnswer(200, Marshal(v)));
  });

  router.Handle("POST " + std::string(kTokenPath), [this](Request& req, ResponseWriter& w) {
    const web::Values form = web::ParseQuery(req.ReadBody(1 << 20).value_or("")).values;
    const std::string grant = form.Get("grant_type");
    std::optional<TokenClaims> claims;
    if (grant == "refresh_token") {
      std::lock_guard<std::mutex> lock(mu);
      // Counts each refresh request, also one whose token turns out to be unknown.
      ++refresh_count;
      auto it = refresh_tokens.find(form.Get("refresh_token"));
      if (it != refresh_tokens.end()) {
        claims = it->second;
        refresh_tokens.erase(it);  // rotation: each refresh token works once
      }
    } else if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
      std::lock_guard<std::mutex> lock(mu);
      auto it = std::find_if(devices.begin(), devices.end(), [&](const PendingDevice& d) {
        return d.grant.device_code == form.Get("device_code");
      });
      if (it == devices.end()) {
        Reply(req, w, OAuthErrorAnswer("invalid_grant", "unknown device code"));
        return;
      }
      if (it->decision == PendingDevice::Decision::kDenied) {
        Reply(req, w, OAuthErrorAnswer("access_denied", "the person refused"));
        return;
      }
      // A pending or denied entry stays in the list, so a client that polls again gets an answer
      // that fits the decision at that time.
      if (it->decision == PendingDevice::Decision::kPending) {
        Reply(req, w, OAuthErrorAnswer("authorization_pending", ""));
        return;
      }
      // The claims are copied out before the erase, which invalidates the iterator. With the entry
      // gone, a second use of the device code is refused as unknown.
      claims = it->claims;
      devices.erase(it);
    } else if (grant == "authorization_code") {
      TokenClaims redeemed;
      if (auto refusal = RedeemCode(form, redeemed)) {
        Reply(req, w, *refusal);
        return;
      }
      claims = redeemed;
    } else {
      Reply(req, w, OAuthErrorAnswer("unsupported_grant_type", "grant " + grant));
      return;
    }
    // Only the refresh branch gets here without claims; the others have returned their refusals
    // already.
    if (!claims) {
      Reply(req, w, OAuthErrorAnswer("invalid_grant", "the refresh token is unknown or was used"));
      return;
    }
    Answer answer = TokenAnswer(Issue(*claims));
    // The hold comes after Issue, so the old refresh token is already spent and its successor
    // stored while the client still waits. A client that gives up is left with a token that no
    // longer works.
    if (grant == "refresh_token" && RefreshAnswersHeld()) answer.delay = kHeldAnswer;
    Reply(req, w, answer);
  });

  router.Handle("POST " + std::string(kRevokePath), [this](Request& req, ResponseWriter& w) {
    const web::Values form = web::ParseQuery(req.ReadBody(1 << 20).value_or("")).values;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The map holds refresh tokens only, so any other text erases nothing and still gets 200, as
      // OAuth revocation expects for an unknown token.
      refresh_tokens.erase(form.Get("token"));
    }
    Reply(req, w, JSONAnswer(200, ""));
  });
}

IssuedTokens Auth::IssueTokens(const TokenClaims& claims) { return state_->Issue(claims); }

// Affects tokens issued from now on; earlier ones carry their expiry inside.
void Auth::SetTokenLifetime(std::chrono::seconds lifetime) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->token_lifetime = lifetime;
}

void Auth::HoldRefreshAnswers(bool hold) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->hold_refresh_answers = hold;
}

bool State::RefreshAnswersHeld() {
  std::lock_guard<std::mutex> lock(mu);
  return hold_refresh_answers;
}

int Auth::RefreshCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->refresh_count;
}

// A null `approve` means refusal. False means that no waiting grant has the user code, which is
// also the case once it was redeemed.
bool State::Decide(std::string_view user_code, const TokenClaims* approve) {
  std::lock_guard<std::mutex> lock(mu);
  for (PendingDevice& pending : devices) {
    if (pending.grant.user_code != user_code) continue;
    pending.decision =
        approve ? PendingDevice::Decision::kApproved : PendingDevice::Decision::kDenied;
    if (approve) {
      pending.claims = *approve;
      // An approval that names no scope grants what the device asked for: asked "read" and
      // approved without a scope, the token gets "read".
      if (pending.claims.scope.empty()) pending.claims.scope = pending.grant.scope;
    }
    return true;
  }
  return false;
}

// Lists the grants not yet redeemed, as copies that the caller can read without the lock.
std::vector<DeviceGrant> Auth::DeviceGrants() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<DeviceGrant> out;
  for (const State::PendingDevice& pending : state_->devices) out.push_back(pending.grant);
  return out;
}

bool Auth::ApproveDevice(std::string_view user_code, const TokenClaims& claims) {
  return state_->Decide(user_code, &claims);
}

bool Auth::DenyDevice(std::string_view user_code) { return state_->Decide(user_code, nullptr); }

void Auth::SetDeviceInterval(std::chrono::seconds interval) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->device_interval = interval;
}

}  // namespace kavro::fakeserver

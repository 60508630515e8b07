/*
 * Signs a person in by two ways that both end in a one-time code for the token route: the
 * authorize redirect, which approves at once, and the app's JSON steps, which may pass through a
 * TOTP check and a password change. Between app steps a single-use ticket carries the login and
 * the step it is good for. NewCode stores each code with its PKCE challenge and claims, and
 * RedeemCode spends and checks it. Both lock `mu` themselves, so callers must not hold it.
 */
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "fakeserver/internal/state.h"

namespace kavro::fakeserver {

namespace {

using base::json::Value;

std::string NewText(std::string_view prefix) {
  return std::string(prefix) + base::uuid::NewV4().value_or("fallback");
}

// A step's error answer: {"type":"about:blank","status":..,"code":..,"title":..} and extras.
Answer StepError(int status, std::string code, std::string title, Value extra = Value::object()) {
  Value v = Value::object();
  v["type"] = "about:blank";
  v["status"] = status;
  v["code"] = std::move(code);
  v["title"] = std::move(title);
  // Written last, so an extra with the name of a standard member replaces it.
  for (const auto& [k, x] : extra.items()) v[k] = x;
  return JSONAnswer(status, Marshal(v));
}

}  // namespace

// Claims in the argument are overwritten with those set for sign-in at this moment; a later
// SetSignInClaims does not change codes already given out.
std::string State::NewCode(IssuedCode code) {
  std::lock_guard<std::mutex> lock(mu);
  std::string text = NewText("code-");
  code.claims = sign_in_claims;
  codes[text] = std::move(code);
  return text;
}

// Returns the refusal to send, or nothing on success; `claims` is written only on success.
std::optional<Answer> State::RedeemCode(const web::Values& form, TokenClaims& claims) {
  IssuedCode code;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = codes.find(form.Get("code"));
    if (it == codes.end()) return OAuthErrorAnswer("invalid_grant", "unknown or used code");
    code = it->second;
    codes.erase(it);  // a code works once
  }
  // The code is already spent at this point, so a request that fails one of these checks cannot be
  // repeated with the same code.
  if (form.Get("client_id") != code.client_id) {
    return OAuthErrorAnswer("invalid_grant", "the code belongs to another client");
  }
  if (form.Get("redirect_uri") != code.redirect_uri) {
    return OAuthErrorAnswer("invalid_grant", "redirect_uri differs");
  }
  // PKCE's S256 method: the challenge sent at the start must equal the base64url SHA-256 of the
  // verifier sent now, which ties the code to the client that began the sign-in.
  const std::string challenge = base::base64::Encode(base::Sha256(form.Get("code_verifier")),
                                                     base::base64::Alphabet::kURL, false);
  if (challenge != code.challenge) return OAuthErrorAnswer("invalid_grant", "PKCE check failed");
  // Checked only when the code was asked for with a resource.
  if (!code.resource.empty() && form.Get("resource") != code.resource) {
    return OAuthErrorAnswer("invalid_target", "resource differs");
  }
  claims = code.claims;
  if (claims.scope.empty()) claims.scope = code.scope;
  return std::nullopt;
}

void State::AddSignInRoutes() {
  router.Handle("GET " + std::string(kAuthorizePath), [this](Request& req, ResponseWriter& w) {
    const web::Values q = req.Query();
    if (q.Get("response_type") != "code" || q.Get("client_id").empty() ||
        q.Get("redirect_uri").empty() || q.Get("code_challenge").empty() ||
        q.Get("code_challenge_method") != "S256") {
      Reply(req, w, OAuthErrorAnswer("invalid_request", "a code-flow parameter is missing"));
      return;
    }
    const std::string code = NewCode({q.Get("client_id"),
                                      q.Get("redirect_uri"),
                                      q.Get("code_challenge"),
                                      q.Get("resource"),
                                      q.Get("scope"),
                                      {}});
    web::Values answer;
    answer.Set("code", code);
    answer.Set("state", q.Get("state"));
    answer.Set("iss", url);
    const std::string& to = q.Get("redirect_uri");
    Answer a;
    a.status = 302;
    // A redirect_uri ending in /cb gets "?" before the parameters, one ending in /cb?x=1 gets "&",
    // so that its own query survives.
    a.headers.Set("Location",
                  to + (to.find('?') == std::string::npos ? "?" : "&") + answer.Encode());
    Reply(req, w, a);
  });

  router.Handle("POST /v1/auth/app/{step}", [this](Request& req, ResponseWriter& w) {
    auto body = base::json::Parse(req.ReadBody(1 << 20).value_or(""));
    // Every step must bring the PKCE challenge, because any of them can be the one that completes
    // the sign-in and stores it with the code.
    if (!body || !body->is_object() || BodyText(*body, "client_id") != "kavro-app" ||
        BodyText(*body, "code_challenge_method") != "S256" ||
        BodyText(*body, "code_challenge").empty()) {
      Reply(req, w, StepError(400, "bad_request", "Bad request"));
      return;
    }
    Reply(req, w, AppStep(req.PathValue("step"), *body));
  });
}

Answer State::AppStep(const std::string& step, const Value& body) {
  // A unique_lock, because the last branch has to release it before calling NewCode.
  std::unique_lock<std::mutex> lock(mu);
  AppUser* user = nullptr;
  if (step == "sign-in") {
    auto it = app_users.find(BodyText(body, "login"));
    if (it == app_users.end() || it->second.password != BodyText(body, "password")) {
      return StepError(401, "invalid_credentials", "Wrong login or password");
    }
    user = &it->second;
  } else if (step == "totp" || step == "password") {
    auto it = tickets.find(BodyText(body, "ticket"));
    // A ticket is bound to its step: one given for "totp" is refused at "password".
    if (it == tickets.end() || it->second.step != step) {
      return StepError(401, "sign_in_expired", "Sign in again");
    }
    user = &app_users[it->second.login];
    // Spent before the code or password is checked, so a wrong entry means starting again from
    // "sign-in". The user is looked up first, as the erase invalidates `it`.
    tickets.erase(it);
    if (step == "totp" && BodyText(body, "code") != user->totp_code) {
      return StepError(401, "invalid_code", "Wrong code");
    }
    if (step == "password") {
      const std::string fresh = BodyText(body, "new_password");
      // The length is counted in bytes, so a character outside ASCII counts more than once in
      // UTF-8.
      if (static_cast<int64_t>(fresh.size()) < user->password_min_length) {
        Value extra = Value::object();
        extra["min_length"] = user->password_min_length;
        return StepError(422, "password_too_short", "Password too short", extra);
      }
      user->password = fresh;
      user->must_change_password = false;
    }
  } else {
    return StepError(404, "not_found", "Not found");
  }

  // A password ticket is handed out only when TOTP was passed or not needed, so both steps count
  // as having it behind them. A user with both requirements goes from sign-in to totp to password,
  // and is then signed in.
  const bool totp_done = step == "totp" || step == "password";
  Value v = Value::object();
  if (!user->totp_code.empty() && !totp_done) {
    v["status"] = "totp_required";
    v["expires_in"] = 300;
  } else if (user->must_change_password) {
    v["status"] = "password_change_required";
    v["expires_in"] = 600;
    v["password_min_length"] = user->password_min_length;
  } else {
    // NewCode locks the same mutex and would deadlock otherwise; `user` must not be used after
    // this.
    lock.unlock();
    v["status"] = "signed_in";
    v["code"] = NewCode({"kavro-app", "", BodyText(body, "code_challenge"), "", "", {}});
    return JSONAnswer(200, Marshal(v));
  }
  const std::string ticket = NewText("ticket-");
  tickets[ticket] = {user->login, v["status"] == "totp_required" ? "totp" : "password"};
  v["ticket"] = ticket;
  return JSONAnswer(200, Marshal(v));
}

void Auth::SetSignInClaims(const TokenClaims& claims) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->sign_in_claims = claims;
}

void Auth::AddAppUser(AppUser user) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // The key is copied first, so it does not depend on an object that is being moved from. A user
  // with the same login is replaced.
  const std::string login = user.login;
  state_->app_users[login] = std::move(user);
}

}  // namespace kavro::fakeserver

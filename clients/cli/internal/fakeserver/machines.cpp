/*
 * Answers machine registration and time zone updates over HTTP, and lets tests steer and inspect
 * both. Each route checks for a bearer header, then for a usable JSON object, before any state is
 * touched. Handlers and the Account methods share State's fields under mu, so a test's change
 * shows in the next request that takes the lock.
 */
#include <nlohmann/json.hpp>

#include "fakeserver/internal/state.h"

namespace kavro::fakeserver {

namespace {

using base::json::Value;

// Adds a human-readable title to the problem document, which ProblemAnswer's form lacks.
Answer Refusal(int status, std::string code, std::string title) {
  Value v = {{"type", "about:blank"}, {"status", status}, {"code", code}, {"title", title}};
  return JSONAnswer(status, Marshal(v));
}

// Only the scheme prefix is checked; the token itself is not looked up.
bool HasBearer(const Request& req) {
  return req.headers().Get("Authorization").starts_with("Bearer ");
}

}  // namespace

void State::AddMachineRoutes() {
  router.Handle("POST /v1/machines", [this](Request& req, ResponseWriter& w) {
    // An unreadable body becomes empty text, which does not parse, so it ends in the 400 branch
    // unless the missing bearer answers 401 first.
    auto body = base::json::Parse(req.ReadBody(1 << 20).value_or(""));
    if (!HasBearer(req)) {
      Reply(req, w, Refusal(401, "unauthorized", "Sign in"));
    } else if (!body || !body->is_object() || BodyText(*body, "name").empty()) {
      Reply(req, w, Refusal(400, "bad_request", "Bad request"));
    } else {
      Reply(req, w, RegisterMachine(*body));
    }
  });

  router.Handle("PATCH /v1/me", [this](Request& req, ResponseWriter& w) {
    auto body = base::json::Parse(req.ReadBody(1 << 20).value_or(""));
    if (!HasBearer(req)) return Reply(req, w, Refusal(401, "unauthorized", "Sign in"));
    if (!body || !body->is_object())
      return Reply(req, w, Refusal(400, "bad_request", "Bad request"));
    bool changed = false;
    Value answer = Value::object();
    {
      std::lock_guard<std::mutex> lock(mu);
      auto flag = body->find("if_unset");
      const bool if_unset = flag != body->end() && flag->is_boolean() && flag->get<bool>();
      if (auto it = body->find("timezone"); it != body->end() && it->is_string()) {
        // With "Europe/Paris" stored, if_unset and "Asia/Tokyo" leave the zone alone and answer
        // "Europe/Paris" with changed false. Sending the stored zone again also reports no change.
        if (!(if_unset && !time_zone.empty()) && *it != time_zone) {
          time_zone = it->get<std::string>();
          changed = true;
        }
      }
      answer["timezone"] = time_zone.empty() ? Value(nullptr) : Value(time_zone);
    }
    answer["changed"] = changed;
    Reply(req, w, JSONAnswer(200, Marshal(answer)));
  });
}

Answer State::RegisterMachine(const Value& body) {
  const std::string name = BodyText(body, "name");
  std::string id = BodyText(body, "machine_id");
  bool tokenless = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!id.empty() && !machines.contains(id)) {
      return Refusal(404, "machine_not_found", "Unknown machine");
    }
    // The counter outlives ForgetMachines: after machine-1 is forgotten, naming it gives 404, and
    // registering without an id gives machine-2.
    if (id.empty()) id = "machine-" + std::to_string(++machine_count);
    machines.insert(id);
    // Copied under the lock because the token is built after mu is released.
    tokenless = machine_tokenless;
  }
  const std::string agent = "agent-" + id;
  IssuedTokens tokens = Issue({.subject = agent, .name = name + " agent"});
  // A tokenless answer blanks just the access token; the refresh token and lifetime stay as
  // issued.
  Value token = {{"access_token", tokenless ? "" : tokens.access_token},
                 {"token_type", "Bearer"},
                 {"expires_in", tokens.expires_in},
                 {"refresh_token", tokens.refresh_token}};
  Value answer = {{"machine", {{"id", id}, {"org_id", "org-1"}, {"name", name}}},
                  {"agent", {{"id", agent}, {"name", name + " agent"}}},
                  {"client_id", "kavro-cli"},
                  {"resource", url + "/v1"},
                  {"token", token}};
  return JSONAnswer(200, Marshal(answer));
}

void Account::ForgetMachines() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->machines.clear();
}

void Account::SetMachineAnswersWithoutToken(bool tokenless) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->machine_tokenless = tokenless;
}

std::string Account::TimeZone() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->time_zone;
}

}  // namespace kavro::fakeserver

/*
 * Converts an Identity to JSON and back and answers which account each participant is signed in
 * to. One table of member pointers drives both the writer and the reader, so a text member added
 * there is stored and read alike, while features and time_zone are handled by hand in both. The
 * account questions rest on server and id pairs, where an empty human_server falls back to server.
 */
#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "replica/id.h"
#include "replica/identity.h"
#include "replica/models.h"

namespace kavro::replica {
namespace {

using Value = base::json::Value;

// The text members in field order; features sits between name and time_zone.
constexpr std::pair<const char*, std::string Identity::*> kTextsBeforeFeatures[] = {
    {"server", &Identity::server},
    {"machine_id", &Identity::machine_id},
    {"machine_name", &Identity::machine_name},
    {"agent_id", &Identity::agent_id},
    {"agent_name", &Identity::agent_name},
    {"account_id", &Identity::account_id},
    {"agent_scopes", &Identity::agent_scopes},
    {"agent_signin", &Identity::agent_signin},
    {"human_id", &Identity::human_id},
    {"human_name", &Identity::human_name},
    {"human_login", &Identity::human_login},
    {"human_server", &Identity::human_server},
    {"human_account_id", &Identity::human_account_id},
    {"personal_org_id", &Identity::personal_org_id},
    {"login", &Identity::login},
    {"name", &Identity::name},
};

// Returns a reference to one of its arguments, so a caller that keeps the reference must pass
// strings that outlive it.
const std::string& FirstSet(const std::string& a, const std::string& b) {
  return a.empty() ? b : a;
}

// The server of the participant's sign-in and `id`, joined by a blank; empty when either is
// unknown.
std::string AtServer(const Identity& me, std::string_view principal, const std::string& id) {
  const std::string& at = principal == kHuman ? FirstSet(me.human_server, me.server) : me.server;
  if (at.empty() || id.empty()) return "";
  return at + " " + id;
}

}  // namespace

bool Identity::HasFeature(std::string_view feature) const {
  return std::find(features.begin(), features.end(), feature) != features.end();
}

// Each member is chosen on its own: with account_id "a1", an empty login and human_login "kim",
// the result pairs "a1" with "kim". The name has no last resort and may stay empty.
Value Identity::Person() const {
  std::string account = FirstSet(account_id, human_id);
  std::string who = FirstSet(login, human_login);
  Value p = Value::object();
  p["account_id"] = account.empty() ? std::string(kZeroID) : account;
  p["login"] = who.empty() ? std::string("me") : who;
  p["name"] = FirstSet(name, human_name);
  return p;
}

std::string Identity::Account(std::string_view principal) const {
  return AtServer(*this, principal, principal == kHuman ? human_id : account_id);
}

// For the agent this gives the same text as Account; for the person it uses human_account_id
// instead of human_id.
std::string Identity::AccountOfSignIn(std::string_view principal) const {
  return AtServer(*this, principal, principal == kHuman ? human_account_id : account_id);
}

bool Identity::OneAccount() const {
  if (account_id.empty() || human_account_id.empty()) return true;
  // An empty human_server compares server with itself, so then the account ids alone decide.
  return account_id == human_account_id && server == FirstSet(human_server, server);
}

bool Identity::CopyOf(std::string_view signin) const {
  return signin.empty() || agent_signin.empty() || agent_signin == signin;
}

std::string IdentityJSON(const Identity& id) {
  Value v = Value::object();
  for (const auto& [key, field] : kTextsBeforeFeatures) {
    if (!(id.*field).empty()) v[key] = id.*field;
  }
  if (!id.features.empty()) v["features"] = id.features;
  if (!id.time_zone.empty()) v["time_zone"] = id.time_zone;
  // Only texts: the writer cannot fail on them.
  return base::json::Marshal(v).value_or("{}");
}

Identity ParseIdentity(std::string_view text) {
  Identity id;
  auto parsed = base::json::Parse(text);
  if (!parsed || !parsed->is_object()) return id;
  // A missing member or one of another type leaves the field as it was, here empty, which matches
  // the writer leaving empty members out.
  auto text_of = [&](const char* key, std::string& field) {
    const Value* m = base::json::Member(*parsed, key);
    if (m && m->is_string()) field = m->get<std::string>();
  };
  for (const auto& [key, field] : kTextsBeforeFeatures) text_of(key, id.*field);
  text_of("time_zone", id.time_zone);
  if (const Value* f = base::json::Member(*parsed, "features"); f && f->is_array()) {
    // Items are judged one by one: ["a", 1, "b"] gives "a" and "b".
    for (const Value& item : *f) {
      if (item.is_string()) id.features.push_back(item.get<std::string>());
    }
  }
  return id;
}

}  // namespace kavro::replica

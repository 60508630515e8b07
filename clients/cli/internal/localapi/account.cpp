// A participant's account as the app sees it: in the status document and in the answers of the
// sign-in routes.
#include "base/timefmt.h"
#include "base/unicode.h"
#include "localapi/internal/api.h"
#include "replica/store.h"
#include "syncer/engine.h"

namespace kavro::localapi {

namespace {

// FirstOf is the first text that is not empty.
std::string FirstOf(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    if (!text.empty()) return std::string(text);
  }
  return "";
}

// An empty name is left out of the object rather than sent as "".
base::json::Value Actor(std::string_view type, const std::string& id, const std::string& name) {
  base::json::Value actor = {{"type", std::string(type)}, {"id", id}};
  base::json::PutIfNotEmpty(actor, "name", name);
  return actor;
}

}  // namespace

base::json::Value API::Impl::Account(const base::Cancel& cancel,
                                     std::string_view participant) const {
  const bool human = participant == "human";
  const std::shared_ptr<const auth::Manager>& manager = human ? options.human : options.agent;
  // Each early return below gives just signed_in: false: no manager, no stored session, or no
  // tokens that load for it.
  base::json::Value account = {{"signed_in", false}};
  if (!manager) return account;
  auto session = manager->Load();
  if (!session) return account;
  auto tokens = manager->LoadTokens(*session);
  if (!tokens) return account;

  // Without a store the identity is empty, so the fields below come from the token's claims where
  // a fallback is given and are left out otherwise.
  const replica::Identity id =
      options.store ? options.store->Identity(cancel) : replica::Identity{};
  const auth::Account claims = auth::AccountFromJWT(tokens->access_token);
  account["signed_in"] = true;
  base::json::PutIfNotEmpty(account, "server", session->server);
  if (human) {
    base::json::PutIfNotEmpty(account, "account_id", FirstOf({id.human_id, claims.subject}));
    if (!id.human_id.empty()) account["actor"] = Actor("human", id.human_id, id.human_name);
    base::json::PutIfNotEmpty(account, "login", FirstOf({id.human_login, claims.login}));
    base::json::PutIfNotEmpty(account, "name", FirstOf({id.human_name, claims.name}));
  } else {
    // The claims fill in just the name here: account_id and login of an agent come from the
    // replica alone, and login is the person's.
    base::json::PutIfNotEmpty(account, "account_id", id.account_id);
    if (!id.agent_id.empty()) account["actor"] = Actor("agent", id.agent_id, id.agent_name);
    base::json::PutIfNotEmpty(account, "login", id.human_login);
    base::json::PutIfNotEmpty(account, "name", FirstOf({id.agent_name, claims.name}));
    base::json::PutIfNotEmpty(account, "machine_id", id.machine_id);
  }
  if (tokens->expires_at != base::ZeroTime()) {
    account["expires_at"] = base::FormatRFC3339(tokens->expires_at);
  }
  // The scope text is split at white space, so "read  write" gives ["read","write"]; blank text
  // leaves the member out.
  base::json::Value scopes = base::json::Value::array();
  for (std::string_view scope : base::FieldsFunc(tokens->scope, base::IsWhiteSpace)) {
    scopes.push_back(std::string(scope));
  }
  if (!scopes.empty()) account["scopes"] = std::move(scopes);

  if (options.store) {
    auto mark = options.store->Meta(cancel, "revoked:" + std::string(participant));
    // The mark counts only while it equals the one made from the session loaded above, so a mark
    // left by an earlier session does not sign out a newer one. The other fields stay in the
    // answer; signed_in alone turns false.
    if (mark && !mark->empty() && *mark == syncer::RevokeMark(*session)) {
      account["signed_in"] = false;
    }
  }
  return account;
}

}  // namespace kavro::localapi

/*
 * Turns accounts, sessions, tokens and logout results into JSON objects, and reads sessions and
 * tokens back from text. The ToJSON methods and the two parsers have to agree on key names, since
 * ParseSession and ParseTokens look up the keys that Session::ToJSON and Tokens::ToJSON write.
 * Times travel as RFC 3339 text, so the parsers take the plain fields in one chain and convert the
 * times afterwards through ReadTime. A parser returns the first error it meets and no partly
 * filled value.
 */
#include "auth/internal/session_json.h"

#include <nlohmann/json.hpp>

#include "auth/manager.h"
#include "base/jsonread.h"

namespace kavro::auth {

namespace {

using base::json::PutIfNotEmpty;
using base::json::Value;

// Empty text counts as success and leaves out untouched, so the caller's default stands. Text that
// is there must parse, and a bad time comes back as the parser's own error.
base::Status ReadTime(const Value& obj, std::string_view name, base::SysTime& out) {
  std::string text;
  if (auto st = base::json::ObjectReader(obj).Text(name, text).status(); !st) return st;
  if (text.empty()) return {};
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Fail(t.error());
  out = t->instant;
  return {};
}

}  // namespace

Value Account::ToJSON() const {
  Value v = Value::object();
  PutIfNotEmpty(v, "sub", subject);
  PutIfNotEmpty(v, "email", email);
  PutIfNotEmpty(v, "name", name);
  PutIfNotEmpty(v, "login", login);
  PutIfNotEmpty(v, "org", org);
  return v;
}

// The tokens themselves are not written here, only where they are kept: store and store_account go
// out as credential_store and credential_account.
Value Session::ToJSON() const {
  Value v = Value::object();
  v["server"] = server;
  v["issuer"] = issuer;
  v["client_id"] = client_id;
  v["token_endpoint"] = token_endpoint;
  PutIfNotEmpty(v, "revocation_endpoint", revocation_endpoint);
  PutIfNotEmpty(v, "scope", scope);
  v["account"] = account.ToJSON();
  v["credential_store"] = store;
  v["credential_account"] = store_account;
  // Written without a zero check, so the caller has to set it first; Manager::Replace does.
  v["logged_in_at"] = base::FormatRFC3339Nano(logged_in_at);
  v["refresh_token_issued"] = refresh_token_issued;
  PutIfNotEmpty(v, "device_authorization_endpoint", device_authorization_endpoint);
  return v;
}

Value Tokens::ToJSON() const {
  Value v = Value::object();
  v["access_token"] = access_token;
  PutIfNotEmpty(v, "refresh_token", refresh_token);
  PutIfNotEmpty(v, "token_type", token_type);
  PutIfNotEmpty(v, "scope", scope);
  v["expires_at"] = base::FormatRFC3339Nano(expires_at);
  // A zero time means no known expiry to write, so the key is left out instead of carrying a zero
  // date.
  if (!base::IsZero(refresh_expires_at)) {
    v["refresh_expires_at"] = base::FormatRFC3339Nano(refresh_expires_at);
  }
  v["updated_at"] = base::FormatRFC3339Nano(updated_at);
  PutIfNotEmpty(v, "ended", ended);
  return v;
}

// The two flags appear only when true, so a reader must take a missing no_revocation_endpoint or
// was_logged_out as false.
Value LogoutResult::ToJSON() const {
  Value v = Value::object();
  v["server"] = server;
  v["revoked"] = revoked;
  if (no_endpoint) v["no_revocation_endpoint"] = true;
  PutIfNotEmpty(v, "revoke_error", revoke_error);
  v["local_removed"] = local_removed;
  if (was_logged_out) v["was_logged_out"] = true;
  PutIfNotEmpty(v, "credential_store", store_location);
  return v;
}

namespace internal {

base::Result<Session> ParseSession(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  Session s;
  Value account = Value::object();
  if (auto st = base::json::ObjectReader(*doc)
                    .Text("server", s.server)
                    .Text("issuer", s.issuer)
                    .Text("client_id", s.client_id)
                    .Text("token_endpoint", s.token_endpoint)
                    .Text("revocation_endpoint", s.revocation_endpoint)
                    .Text("scope", s.scope)
                    .Raw("account", account)
                    .Text("credential_store", s.store)
                    .Text("credential_account", s.store_account)
                    .Bool("refresh_token_issued", s.refresh_token_issued)
                    .Text("device_authorization_endpoint", s.device_authorization_endpoint)
                    .status();
      !st) {
    return base::Fail(st.error());
  }
  // A null account is skipped instead of being handed to ObjectReader, and the account keeps its
  // default fields.
  if (!account.is_null()) {
    if (auto st = base::json::ObjectReader(account)
                      .Text("sub", s.account.subject)
                      .Text("email", s.account.email)
                      .Text("name", s.account.name)
                      .Text("login", s.account.login)
                      .Text("org", s.account.org)
                      .status();
        !st) {
      return base::Fail(st.error());
    }
  }
  if (auto st = ReadTime(*doc, "logged_in_at", s.logged_in_at); !st) return base::Fail(st.error());
  return s;
}

base::Result<Tokens> ParseTokens(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  Tokens t;
  if (auto st = base::json::ObjectReader(*doc)
                    .Text("access_token", t.access_token)
                    .Text("refresh_token", t.refresh_token)
                    .Text("token_type", t.token_type)
                    .Text("scope", t.scope)
                    .Text("ended", t.ended)
                    .status();
      !st) {
    return base::Fail(st.error());
  }
  // Each key is paired with a pointer to its field, so the loop writes straight into t. The first
  // malformed time fails the whole parse.
  for (auto [name, field] : {std::pair{"expires_at", &t.expires_at},
                             std::pair{"refresh_expires_at", &t.refresh_expires_at},
                             std::pair{"updated_at", &t.updated_at}}) {
    if (auto st = ReadTime(*doc, name, *field); !st) return base::Fail(st.error());
  }
  return t;
}

}  // namespace internal

}  // namespace kavro::auth

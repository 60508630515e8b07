/*
 * Reads the payload of a JWT and fills an Account from it. The signature is not verified here, so
 * the result is only what the token says of itself.
 */
#include <nlohmann/json.hpp>

#include "auth/manager.h"
#include "base/base64.h"
#include "base/strings.h"

namespace kavro::auth {

namespace {

// TextClaim is the claim when it is a text, else "".
std::string TextClaim(const base::json::Value& claims, const char* name) {
  auto it = claims.find(name);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::optional<base::json::Value> Claims(std::string_view token) {
  const std::vector<std::string> parts = base::Split(token, ".");
  // A token that is not header.payload.signature, such as an opaque one, has no claims to read.
  if (parts.size() != 3) return std::nullopt;
  auto payload = base::base64::Decode(parts[1], base::base64::Alphabet::kURL, false);
  if (!payload) return std::nullopt;
  auto claims = base::json::Parse(*payload);
  if (!claims || !claims->is_object()) return std::nullopt;
  return std::move(*claims);
}

Account AccountFromJWT(std::string_view token) {
  Account a;
  auto claims = Claims(token);
  // An unreadable token gives an Account with empty fields, not an error.
  if (!claims) return a;
  a.subject = TextClaim(*claims, "sub");
  a.email = TextClaim(*claims, "email");
  a.name = TextClaim(*claims, "name");
  a.login = TextClaim(*claims, "login");
  a.org = TextClaim(*claims, "org");
  const std::string preferred = TextClaim(*claims, "preferred_username");
  // preferred_username only fills gaps: a login or name claim that is present wins over it.
  if (a.login.empty()) a.login = preferred;
  if (a.name.empty()) a.name = preferred;
  if (a.org.empty()) a.org = TextClaim(*claims, "org_id");
  return a;
}

std::string Account::Label() const {
  if (!name.empty() && !email.empty()) return name + " <" + email + ">";
  if (!email.empty()) return email;
  if (!name.empty()) return name;
  // The last resort, which may be empty as well.
  return subject;
}

}  // namespace kavro::auth

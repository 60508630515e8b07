/*
 * Makes and checks handles that carry ContextClaims: the prefix, the claims as JSON and an
 * HMAC-SHA256 of that JSON, the last two in base64url and parted by a dot. SignClaims and
 * VerifyClaims need the same key, which ContextKey keeps in the replica so that processes sharing
 * it accept each other's handles. The claims are signed but not encrypted, so whoever holds a
 * handle can read them.
 */
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/jsonread.h"
#include "base/random.h"
#include "base/sha256.h"
#include "memtools/internal/tools.h"
#include "replica/store.h"

namespace kavro::memtools {
namespace {

// Names the handle kind and its version.
constexpr std::string_view kHandlePrefix = "kctx1.";
// Under another name the stored key is not found, and handles signed with it are refused.
constexpr std::string_view kContextKeyMeta = "context_key";

using base::base64::Alphabet;

// Unpadded, so the 32 bytes of a signature take 43 characters. The alphabet has no dot, which
// leaves the dot free as separator.
std::string Base64URL(std::string_view data) {
  return base::base64::Encode(data, Alphabet::kURL, false);
}

std::optional<std::string> FromBase64URL(std::string_view text) {
  base::Result<std::string> bytes = base::base64::Decode(text, Alphabet::kURL, false);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The key stored in the replica, when there is a usable one.
std::optional<std::string> StoredContextKey(const base::Cancel& c, replica::Store& store) {
  base::Result<std::string> hex = store.Meta(c, kContextKeyMeta);
  if (!hex || hex->empty()) return std::nullopt;
  // Text that is not hexadecimal counts as no key, and ContextKey then replaces it.
  return base::ParseHex(*hex);
}

// The key names must match those VerifyClaims reads. Empty "w", "d" and "c" are left out; "r",
// "why" and "exp" are always written.
base::json::Value ClaimsJSON(const ContextClaims& claims) {
  base::json::Value v = base::json::Value::object();
  if (!claims.write.empty()) v["w"] = claims.write;
  v["r"] = claims.read;
  v["why"] = claims.why;
  if (!claims.detail.empty()) v["d"] = claims.detail;
  if (!claims.candidates.empty()) v["c"] = claims.candidates;
  v["exp"] = claims.exp;
  return v;
}

}  // namespace

base::Result<std::string> ContextKey(const base::Cancel& c, const Env& env) {
  if (std::optional<std::string> key = StoredContextKey(c, *env.store)) return *key;
  base::Result<std::string> fresh = base::RandomBytes(32);
  if (!fresh) return base::Fail(base::Wrap("context key", fresh.error()));
  // A failed store is not reported: the handle then lives only as long as this key is kept.
  (void)env.store->SetMeta(c, kContextKeyMeta, base::HexLower(*fresh));
  // Read back: when two processes made a key at once, both use the one stored last.
  return StoredContextKey(c, *env.store).value_or(*fresh);
}

// The signature covers the JSON text itself, so VerifyClaims checks the decoded bytes and never
// has to encode the claims again.
std::string SignClaims(std::string_view key, const ContextClaims& claims) {
  const std::string text = base::json::Marshal(ClaimsJSON(claims)).value_or("{}");
  return std::string(kHandlePrefix) + Base64URL(text) + "." +
         Base64URL(base::HmacSha256(key, text));
}

std::optional<ContextClaims> VerifyClaims(std::string_view key, std::string_view handle,
                                          int64_t now_unix) {
  if (!handle.starts_with(kHandlePrefix)) return std::nullopt;
  handle.remove_prefix(kHandlePrefix.size());
  const size_t dot = handle.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::optional<std::string> text = FromBase64URL(handle.substr(0, dot));
  const std::optional<std::string> signature = FromBase64URL(handle.substr(dot + 1));
  if (!text || !signature) return std::nullopt;
  // The signature is checked before the JSON is parsed, and in constant time, so the duration does
  // not tell how many bytes matched.
  if (!base::ConstantTimeEqual(base::HmacSha256(key, *text), *signature)) return std::nullopt;
  const base::Result<base::json::Value> v = base::json::Parse(*text);
  if (!v) return std::nullopt;
  ContextClaims claims;
  base::json::ObjectReader reader(*v);
  reader.Text("w", claims.write)
      .Texts("r", claims.read)
      .Text("why", claims.why)
      .Text("d", claims.detail)
      .Texts("c", claims.candidates)
      .Int("exp", claims.exp);
  // The second in exp still counts: 1700000000 is accepted at 1700000000 and refused at
  // 1700000001.
  if (!reader.status() || claims.exp < now_unix) return std::nullopt;
  return claims;
}

}  // namespace kavro::memtools

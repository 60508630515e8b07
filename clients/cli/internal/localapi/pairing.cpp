/*
 * Keeps the record on disk that ties an app to the daemon: a digest of the app's key, the time of
 * pairing, and the app's name and version. Pairing draws a random key, stores only its SHA-256 in
 * hex and returns the key itself in the answer, so the file cannot give the key back. KeyOK loads
 * the record again on each call, so an unpairing or a new pairing counts from the next check. The
 * pair handler holds one mutex from loading the old record to saving the new one, so two pair
 * requests cannot both find the place free.
 */
#include "localapi/internal/pairing.h"

#include <unistd.h>

#include <cerrno>

#include "base/base64.h"
#include "base/jsonread.h"
#include "base/random.h"
#include "base/sha256.h"
#include "fsutil/fsutil.h"
#include "localapi/internal/api.h"

namespace kavro::localapi {

// The result has two layers: an error for a file that cannot be read or parsed, and a success with
// an empty optional when there is no file. Callers must test both before they use the pairing.
base::Result<std::optional<Pairing>> LoadPairing(std::string_view home) {
  const std::string path = PairingPath(home);
  auto text = fsutil::ReadIfExists(path);
  if (!text) return base::Fail(text.error());
  if (!*text) return std::optional<Pairing>();
  auto value = base::json::Parse(**text);
  if (!value) return base::Fail(path + ": " + value.error().message);
  Pairing p;
  base::json::Value app;
  base::json::ObjectReader reader(*value);
  reader.Text("verifier_sha256", p.verifier_sha256).Text("paired_at", p.paired_at).Raw("app", app);
  if (auto st = reader.status(); !st) return base::Fail(path + ": " + st.error().message);
  // A null app leaves the name and version empty instead of failing the load.
  if (!app.is_null()) {
    base::json::ObjectReader app_reader(app);
    app_reader.Text("name", p.app_name).Text("version", p.app_version);
    if (auto st = app_reader.status(); !st) return base::Fail(path + ": " + st.error().message);
  }
  return std::optional<Pairing>(std::move(p));
}

// Empty names are left out, but "app" itself is written even when it ends up as an empty object.
// Mode 0600 keeps the file to its owner.
base::Status SavePairing(std::string_view home, const Pairing& pairing) {
  base::json::Value app = base::json::Value::object();
  base::json::PutIfNotEmpty(app, "name", pairing.app_name);
  base::json::PutIfNotEmpty(app, "version", pairing.app_version);
  const base::json::Value doc = {
      {"verifier_sha256", pairing.verifier_sha256}, {"paired_at", pairing.paired_at}, {"app", app}};
  auto text = base::json::Encode(doc, {.escape_html = true, .indent = true});
  if (!text) return base::Fail(text.error());
  return fsutil::WriteFileAtomic(PairingPath(home), *text, 0600);
}

std::string Verifier(std::string_view key) { return base::Sha256Hex(key); }

// 32 bytes are 256 bits, which unpadded base64url writes as 43 characters after the prefix.
base::Result<std::string> NewKey() {
  auto bytes = base::RandomBytes(32);
  if (!bytes) return base::Fail(bytes.error());
  return std::string(kKeyPrefix) +
         base::base64::Encode(*bytes, base::base64::Alphabet::kURL, /*pad=*/false);
}

bool KeyOK(std::string_view home, const httpserver::Request& r) {
  auto pairing = LoadPairing(home);
  if (!pairing || !*pairing) return false;
  static constexpr std::string_view kScheme = "Bearer ";
  const std::string header = r.headers().Get("Authorization");
  if (!header.starts_with(kScheme)) return false;
  const std::string_view token = std::string_view(header).substr(kScheme.size());
  if (!token.starts_with(kKeyPrefix)) return false;
  // The digest covers the whole token with its prefix, just as HandlePair hashed it; stripping the
  // prefix on one side only would make every key fail.
  return base::ConstantTimeEqual(Verifier(token), (*pairing)->verifier_sha256);
}

void PairingRoutes::Register(httpserver::Router& router) {
  Route(router, "POST /v1/pair", this, &PairingRoutes::HandlePair);
}

void PairingRoutes::HandlePair(httpserver::Request& r, httpserver::ResponseWriter& w) {
  using Type = Field::Type;
  auto body = DecodeBody(
      r, {{"app", Type::kObject, {{"name", Type::kString}, {"version", Type::kString}}}});
  if (!body) return BadRequest(w, body.error());
  Pairing next;
  if (*body) {
    if (const auto* app = base::json::Member(**body, "app"); app && app->is_object()) {
      base::json::ObjectReader(*app).Text("name", next.app_name).Text("version", next.app_version);
    }
  }

  std::lock_guard<std::mutex> lock(pairing_mu_);
  auto current = LoadPairing(ctx_.options.home);
  if (!current) {
    return Problem(w, 500, "internal_error", "Pairing is damaged",
                   "Run kavro app unpair and pair again.");
  }
  // The holder of the current key may pair again; the save below then replaces the digest, and the
  // old key stops matching.
  if (*current && !KeyOK(ctx_.options.home, r)) {
    return Problem(w, 409, "pairing_exists", "Already paired",
                   "The daemon is paired with another key. Reset it with `kavro app unpair` "
                   "(this signs the person out) and pair again.");
  }
  auto key = NewKey();
  if (!key) return Problem(w, 500, "internal_error", "No randomness", key.error().message);
  next.verifier_sha256 = Verifier(*key);
  next.paired_at = base::FormatRFC3339(ctx_.Now());
  if (auto st = SavePairing(ctx_.options.home, next); !st) {
    return Problem(w, 500, "internal_error", "Cannot save the pairing", st.error().message);
  }
  // The key goes out only after the save succeeded, so the app never holds a key that the daemon
  // did not record.
  WriteJSON(w, 200, {{"app_key", *key}, {"paired_at", next.paired_at}});
}

// A missing file is no failure, so the logout still runs when nothing was paired. The caller can
// see removed set to true together with an error: the file is gone by the time the logout fails.
base::Status Unpair(const base::Cancel& cancel, std::string_view home, const auth::Manager* human,
                    bool& removed) {
  removed = false;
  const std::string path = PairingPath(home);
  if (::unlink(path.c_str()) == 0) {
    removed = true;
  } else if (errno != ENOENT) {
    return base::Fail(base::Errno("remove", path, errno));
  }
  if (human == nullptr) return {};
  auth::LogoutResult result;
  return human->Logout(cancel, result);
}

}  // namespace kavro::localapi

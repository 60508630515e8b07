// What the route files of the app API share: the record behind API, the answer functions, strict
// body decoding, the pairing and the peer check. Not for other packages.
#pragma once

#include <initializer_list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "gitinfo/gitinfo.h"
#include "httpserver/httpserver.h"
#include "httpserver/router.h"
#include "localapi/localapi.h"
#include "syncer/client.h"

namespace kavro::localapi {

// The most bytes of a request body that are read.
inline constexpr size_t kBodyLimit = 8 * 1024 * 1024;

struct API::Impl {
  Options options;
  std::mutex mu;  // held while a pairing is created or replaced

  base::SysTime Now() const;
  std::string UserHome() const;
  void Log(std::string_view line) const;

  // The handler of every request: the gate, then the routes.
  void Gate(httpserver::Request& r, httpserver::ResponseWriter& w,
            const httpserver::Router& routes);
  void Routes(httpserver::Router& router);

  // Whether the person's session and its tokens load.
  bool HumanSignedIn() const;
  // The participant's server client: the engine's, else one made from the participant's
  // session; none when the participant is not signed in.
  std::optional<syncer::Client> EngineClient(std::string_view participant) const;

  // The routes.
  void HandlePair(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleProtected(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleProxy(httpserver::Request& r, httpserver::ResponseWriter& w);

  // RefuseProtectedGit answers 403 "folder_protected" and returns true when folder (with its
  // repository facts when known, else read from disk) is protected; otherwise writes nothing.
  bool RefuseProtectedGit(httpserver::ResponseWriter& w, std::string_view folder,
                          const std::optional<gitinfo::Info>& git) const;
  // SettingsSaved stores the account's protected folders from the server's answer to saved
  // account settings (unforced: a newer version from the server stays); an answer that is not
  // settings of an account is passed over, and a failure only logged.
  void SettingsSaved(std::string_view server, std::string_view body) const;
};

// ---- Answers ----

// WriteJSON answers status with value as one compact JSON line, "<", ">" and "&" as they are.
void WriteJSON(httpserver::ResponseWriter& w, int status, const base::json::Value& value);
// Problem answers a problem document: "type" "about:blank", title, status, code, hint, then the
// extra members, which replace any of those five of the same name.
void Problem(httpserver::ResponseWriter& w, int status, std::string_view code,
             std::string_view title, std::string_view hint,
             const base::json::Value& extra = base::json::Value::object());
// WriteProblem answers a ready document, its members sorted, "<", ">" and "&" escaped.
void WriteProblem(httpserver::ResponseWriter& w, int status, const base::json::Value& document);
// 422 "validation_failed" "Invalid request" with the error's text.
void BadRequest(httpserver::ResponseWriter& w, const base::Error& err);
// 500 "internal_error" "Local error" with the error's text.
void InternalError(httpserver::ResponseWriter& w, const base::Error& err);
// 404 "not_found" "Not found": what, then " is not in the replica of this machine."
void NotFound(httpserver::ResponseWriter& w, std::string_view what);
// 401 "session_required" "Sign in".
void SessionRequired(httpserver::ResponseWriter& w);

// ---- Strict decoding ----

// One declared member of a body: its exact name, its type and, for an object, its members.
struct Field {
  enum class Type { kString, kBool, kInt, kObject, kStrings, kAny };
  std::string name;
  Type type = Type::kString;
  std::vector<Field> members;  // kObject only
};

// DecodeBody reads at most 8 MiB of the body and decodes its first JSON value against the
// declared members: a member not declared (names compare exactly), at any level, or a value of
// another type fails; null stands for an absent member. A missing, empty or blank body gives
// none; so does a body of null. A body longer than the limit fails as truncated JSON, and the
// connection closes after the answer.
base::Result<std::optional<base::json::Value>> DecodeBody(httpserver::Request& r,
                                                          const std::vector<Field>& declared);

// ---- Pairing ----

struct Pairing {
  std::string verifier_sha256;
  std::string paired_at;
  std::string app_name;
  std::string app_version;
};

// LoadPairing reads app-pairing.json: none when it is missing; a read error as it came; a
// decoding error as "<path>: <cause>".
base::Result<std::optional<Pairing>> LoadPairing(std::string_view home);
// SavePairing writes the file atomically, mode 0600, two-space indentation and a final newline.
base::Status SavePairing(std::string_view home, const Pairing& pairing);
// Verifier is the lower-case hexadecimal SHA-256 of the key.
std::string Verifier(std::string_view key);
// NewKey is the prefix and 32 random bytes in unpadded URL-safe base64.
base::Result<std::string> NewKey();
// KeyOK checks the request's "Authorization: Bearer <key>" against the pairing file.
bool KeyOK(std::string_view home, const httpserver::Request& r);

// ---- Server proxy ----

// A server path below /v1: as the allow-list reads it, and escaped again segment by segment.
struct ServerPath {
  std::string plain;
  std::string escaped;
};
// ProxiedPath maps an escaped app path below /v1/server/ to its server path; none for a
// segment that does not unescape, or that is "." or "..", or holds "/" or NUL once unescaped.
std::optional<ServerPath> ProxiedPath(std::string_view escaped);
// AllowedOnServer tells whether the app may send method to the server's path.
bool AllowedOnServer(std::string_view method, std::string_view path);

// ---- Peer ----

// PeerOK: the connection is a unix socket whose peer runs as this process's real user id.
bool PeerOK(const httpserver::Request& r);

// ---- Small helpers ----

// Optional is null for the empty text, else the text.
base::json::Value Optional(std::string_view text);

}  // namespace kavro::localapi

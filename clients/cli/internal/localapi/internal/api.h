// What the route groups of the app API share: the record behind API, the answer functions, strict
// body decoding, the pairing and the peer check. Each group is a class of its own header beside
// this one, given the Context. Not for other packages.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "gitinfo/gitinfo.h"
#include "httpserver/httpserver.h"
#include "httpserver/router.h"
#include "localapi/internal/context.h"
#include "localapi/localapi.h"
#include "serverapi/client.h"
#include "trackview/trackview.h"

namespace kavro::localapi {

// The most bytes of a request body that are read.
inline constexpr size_t kBodyLimit = 8 * 1024 * 1024;
// The most bytes of an attachment upload's body (a file of 25 MiB as base64 text, and the rest of
// the request); no route reads more.
inline constexpr size_t kUploadBodyLimit = 37748736;

// The record behind API: what it was made with, which every serving's route groups are given.
struct API::Impl {
  Context ctx;
};

// ---- Answers ----

// WriteJSON answers status with value as one compact JSON line, "<", ">" and "&" as they are.
void WriteJSON(httpserver::ResponseWriter& w, int status, const base::json::Value& value);
// WriteJSONText answers status with a ready compact JSON text, as WriteJSON does.
void WriteJSONText(httpserver::ResponseWriter& w, int status, std::string_view text);

// The answer {"items": [...], ...} of a list of thousands, each item added as its JSON text: the
// values of every item at once would take far more memory, and far more time to build and free,
// than one at a time.
class ListAnswer {
 public:
  // Adds the item's compact JSON text; an item that could not be written (a value the writer
  // cannot express) makes the answer a 500, as WriteJSON does.
  void Add(const base::Result<std::string>& item);
  // Answers status with the bytes WriteJSON writes of the object whose first member is "items",
  // the items added in order, followed by the members of `rest` (an object).
  void Write(httpserver::ResponseWriter& w, int status, const base::json::Value& rest);

 private:
  std::string items_ = "[";
  bool unwritable_ = false;  // an item the writer cannot express was added
};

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
  enum class Type { kString, kBool, kInt, kObject, kObjects, kStrings, kAny };
  std::string name;
  Type type = Type::kString;
  std::vector<Field> members;  // kObject, and each object of kObjects
};

// DecodeBody reads at most 8 MiB of the body and decodes its first JSON value against the
// declared members: a member not declared (names compare exactly), at any level, or a value of
// another type fails; null stands for an absent member. A missing, empty or blank body gives
// none; so does a body of null. A body longer than the limit fails as truncated JSON, and the
// connection closes after the answer.
base::Result<std::optional<base::json::Value>> DecodeBody(httpserver::Request& r,
                                                          const std::vector<Field>& declared);
// DecodeLarge decodes as DecodeBody does, but reads at most limit bytes, refuses an empty or
// blank body ("EOF") and a body longer than the limit ("http: request body too large"), whatever
// it holds. For the few routes whose bodies may carry a file.
base::Result<std::optional<base::json::Value>> DecodeLarge(httpserver::Request& r, size_t limit,
                                                           const std::vector<Field>& declared);
// TextOf and FlagOf read a member of a decoded body; an absent body or member reads as empty.
std::string TextOf(const std::optional<base::json::Value>& body, std::string_view name);
bool FlagOf(const std::optional<base::json::Value>& body, std::string_view name);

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
bool PeerOK(const std::optional<base::PeerCred>& peer);

// ---- Sign-ins ----

// Unreachable: the error means the server could not be reached (a server client's NetError,
// a time limit that passed, a transport failure of the HTTP client).
bool Unreachable(const base::Error& err);
// SafeText is the error's text for a log line or an answer, without what a JSON parser quotes of
// the input it failed on: an answer cut short may hold a token there.
std::string SafeText(const base::Error& err);

// ---- Memory views ----

// SpaceView: {"row", "org", "space" (qualified), "my_access" (null when empty), "note_count",
// "local"}.
base::json::Value SpaceView(const replica::Space& space);
// Qualified names the space of a row: the space's qualified name in the index, else the space id
// itself (the row's own id for a space row, else its "space_id" member when that is text).
std::string Qualified(const replica::SpaceIndex& index, const replica::RowView& row);

// ---- Tracker ----

// Repository facts that the app sends for a folder (a query parameter or a body member "git").
struct FolderGit {
  gitinfo::Info info;  // the cleaned root and the remotes with their normalised URLs
  bool given = false;  // JSON null gives no facts that still count: outside any repository
};
// ParseFolderGit reads the JSON text {"root": absolute folder, "remotes": [{"name", "url"}, ...]}
// (at most 32 remotes; other members ignored); the empty text gives nothing given.
base::Result<FolderGit> ParseFolderGit(std::string_view raw);
// KnownFor makes the given facts the known facts of the cleaned folder for the rest of the
// request; without facts, none.
gitinfo::KnownFacts KnownFor(std::string_view folder, const FolderGit& git);
// Lang is the language of a session prompt: the requested "en" or "ru", else "en" when
// kavro_lang (KAVRO_LANG) begins with "en", letter case counting, else "ru".
std::string Lang(std::string_view requested, std::string_view kavro_lang);

// ---- Small helpers ----

// Optional is null for the empty text, else the text.
base::json::Value Optional(std::string_view text);
// DecimalOr0 reads a decimal integer with an optional sign; anything else is 0.
int64_t DecimalOr0(std::string_view text);

}  // namespace kavro::localapi

// POST /v1/memory/import: the desktop app's prepared memory package, checked against the replica
// and the protected folders, scanned for secrets and forwarded to the server under the person's
// sign-in. Nothing is written locally; the imported notes arrive through sync, which is woken.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/jsonread.h"
#include "guard/guard.h"
#include "localapi/internal/api.h"
#include "localapi/internal/memory.h"
#include "localapi/internal/protected.h"
#include "mempkg/mempkg.h"
#include "secrets/secrets.h"

namespace kavro::localapi {

namespace {

using base::json::Value;

constexpr std::string_view kImportRequestText =
    "space_id, source claude-code-folder and an absolute folder are required";
constexpr std::string_view kPreparedPackageText =
    "a prepared Claude Code memory package is required";
constexpr std::string_view kFolderSource = "claude-code-folder";
constexpr size_t kImportFromLimit = 1000;
// How much of the server's answer is read, relayed or decoded.
constexpr size_t kImportAnswerLimit = 8 * 1024 * 1024;

// The body: every member of the package declared, so that one the server would not expect is
// refused here already.
const std::vector<Field>& ImportFields() {
  using T = Field::Type;
  static const std::vector<Field> fields = [] {
    const Field index_entry[] = {{"title"}, {"hook"}, {"section"}};
    Field content{"content",
                  T::kObject,
                  {{"name"},
                   {"description"},
                   {"type"},
                   {"body"},
                   {"pinned", T::kBool},
                   {"index", T::kObject, {std::begin(index_entry), std::end(index_entry)}},
                   {"header_style"},
                   {"extra_header", T::kAny}}};
    Field version{"versions",
                  T::kObjects,
                  {content,
                   {"authored_at"},
                   {"author", T::kObject, {{"name"}, {"email"}}},
                   {"commit", T::kObject, {{"sha"}, {"message"}}}}};
    Field package{
        "package",
        T::kObject,
        {{"format"},
         {"format_version", T::kInt},
         {"created_at"},
         {"generator"},
         {"source", T::kObject, {{"kind"}, {"path"}, {"history"}}},
         {"index",
          T::kObject,
          {{"sections", T::kStrings},
           {"lines", T::kObjects, {{"slug"}, {"title"}, {"hook"}, {"section"}, {"file_name"}}}}},
         {"notes", T::kObjects, {{"slug"}, {"file_name"}, {"status"}, version}}}};
    return std::vector<Field>{{"space_id"},     {"source"},         {"from"},
                              {"git", T::kAny}, std::move(package), {"skipped", T::kInt}};
  }();
  return fields;
}

// What the checks before the replica is read leave of a request.
struct ImportRequest {
  std::string space_id;
  std::string folder;  // "from" with "~" expanded
  int64_t skipped = 0;
  Value package;
  std::optional<gitinfo::Info> git;  // none: the app sent no facts
};

const Value* Find(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string TextAt(const Value& object, std::string_view name) {
  const Value* v = Find(object, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// ReadImport checks the members that need nothing but the request; its errors are the 422
// answers' texts.
base::Result<ImportRequest> ReadImport(const std::optional<Value>& body,
                                       std::string_view user_home) {
  ImportRequest req;
  const Value empty = Value::object();
  const Value& doc = body ? *body : empty;
  const std::string from = TextAt(doc, "from");
  req.folder = guard::Expand(from, user_home);
  req.space_id = TextAt(doc, "space_id");
  if (const Value* skipped = Find(doc, "skipped"); skipped && skipped->is_number_integer()) {
    req.skipped = skipped->get<int64_t>();
  }
  const Value* package = Find(doc, "package");
  if (package == nullptr || package->is_null() || req.skipped < 0 || req.space_id.empty() ||
      TextAt(doc, "source") != kFolderSource || !req.folder.starts_with('/') ||
      from.size() > kImportFromLimit) {
    return base::Fail(std::string(kImportRequestText));
  }
  req.package = *package;
  const Value* git_member = Find(doc, "git");
  auto git = ParseFolderGit(git_member ? git_member->dump() : "");
  if (!git) return base::Fail(git.error());
  if (git->given) req.git = std::move(git->info);
  return req;
}

// MayImport: the space is administered, or written directly, by the preferred participant.
bool MayImport(const replica::Space& space) {
  if (space.access == "admin") return true;
  return space.access == "write" && TextAt(space.row.row, "write_policy") == "direct";
}

bool PreparedPackage(const Value& package) {
  const Value* version = Find(package, "format_version");
  const Value* source = Find(package, "source");
  return TextAt(package, "format") == mempkg::kFormat && version && version->is_number_integer() &&
         version->get<int64_t>() == mempkg::kFormatVersion && source &&
         TextAt(*source, "kind") == kFolderSource;
}

bool HasNotes(const Value& package) {
  const Value* notes = Find(package, "notes");
  return notes && notes->is_array() && !notes->empty();
}

// TextsHoldSecret runs the secret scanner on each text of a JSON value as it decodes, member
// names included. The JSON text alone hides what follows an escape: a line break is written "\n",
// so a token at the start of a line follows the letter n and no word boundary, and "<", ">" and
// "&" are escaped the same way.
bool TextsHoldSecret(const Value& v) {
  if (v.is_string()) return !secrets::Scan(v.get_ref<const std::string&>()).empty();
  if (v.is_array()) return std::any_of(v.begin(), v.end(), TextsHoldSecret);
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!secrets::Scan(it.key()).empty() || TextsHoldSecret(it.value())) return true;
  }
  return false;
}

Value ImportCounts(int64_t imported, int64_t updated, int64_t skipped) {
  return {{"imported", imported}, {"updated", updated}, {"skipped", skipped}};
}

// RelayRefusal hands a refusal of the server on: its status, the problem type and at most the first
// 8 MiB of its body. A body that breaks off breaks the answer off too.
void RelayRefusal(httpc::Response& res, httpserver::ResponseWriter& w) {
  w.headers().Set("Content-Type", "application/problem+json");
  if (!w.WriteHeader(res.status())) return;
  size_t left = kImportAnswerLimit;
  char piece[64 * 1024];
  while (left > 0) {
    auto n = res.Read(piece, std::min(sizeof piece, left));
    if (!n) return w.Abort();
    if (*n == 0 || !w.Write(std::string_view(piece, *n))) return;
    left -= *n;
  }
}

// Applied reads the server's report of an import that it applied; none for any other answer.
std::optional<Value> Applied(httpc::Response& res, int64_t skipped) {
  auto body = res.ReadUpTo(kImportAnswerLimit);
  if (!body) return std::nullopt;
  auto doc = base::json::ParseFirst(*body);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::string status;
  Value report = Value::object();
  if (!base::json::ObjectReader(*doc).Text("status", status).Raw("report", report).status() ||
      status != "applied") {
    return std::nullopt;
  }
  int64_t created = 0, updated = 0, unchanged = 0, passed = 0;
  if (!report.is_null() && !base::json::ObjectReader(report)
                                .Int("notes_created", created)
                                .Int("notes_updated", updated)
                                .Int("notes_unchanged", unchanged)
                                .Int("notes_skipped", passed)
                                .status()) {
    return std::nullopt;
  }
  return ImportCounts(created, updated, unchanged + passed + skipped);
}

}  // namespace

void ImportRoutes::Register(httpserver::Router& router) {
  Route(router, "POST /v1/memory/import", this, &ImportRoutes::HandleMemoryImport);
}

void ImportRoutes::HandleMemoryImport(httpserver::Request& r, httpserver::ResponseWriter& w) {
  if (!ctx_.HumanSignedIn()) return SessionRequired(w);
  auto body = DecodeBody(r, ImportFields());
  if (!body) return BadRequest(w, body.error());
  auto req = ReadImport(*body, ctx_.UserHome());
  if (!req) return BadRequest(w, req.error());
  if (RefuseProtectedGit(ctx_, w, req->folder, req->git)) return;
  auto index = Index(ctx_, r.cancel(), replica::NoteCounts::kSkip);
  if (!index) return InternalError(w, index.error());
  const replica::Space* space = index->ByID(req->space_id);
  if (space == nullptr || space->Status() != "active") return NotFound(w, "The space");
  if (!MayImport(*space)) {
    return Problem(w, 403, "forbidden", "Import unavailable",
                   "Write access to this memory is required.");
  }
  if (!PreparedPackage(req->package))
    return BadRequest(w, base::Error(std::string(kPreparedPackageText)));
  // The scan sees the package as it came, folder path included: as the JSON text the server
  // gets, and as the texts that text decodes to, which every other path scans.
  auto scanned = mempkg::Compact(req->package);
  if (!scanned) return InternalError(w, scanned.error());
  if (!secrets::Scan(*scanned).empty() || TextsHoldSecret(req->package)) {
    return Problem(w, 422, "secret_detected", "Secret detected",
                   "Remove suspected secrets before importing.");
  }
  if (!HasNotes(req->package)) return WriteJSON(w, 200, ImportCounts(0, 0, req->skipped));
  SendImport(r, w, *space, std::move(req->package), req->skipped);
}

void ImportRoutes::SendImport(httpserver::Request& r, httpserver::ResponseWriter& w,
                              const replica::Space& space, Value package, int64_t skipped) {
  // The local folder path never leaves the machine.
  package["source"].erase("path");
  auto text = mempkg::Compact(package);
  if (!text) return InternalError(w, text.error());
  if (text->size() > static_cast<size_t>(mempkg::kMaxBytes)) {
    return Problem(w, 413, "payload_too_large", "Memory is too large",
                   "Choose a folder with fewer notes (up to 8 MiB per import).");
  }
  auto client = ctx_.EngineClient("human");
  if (!client) return SessionRequired(w);
  std::string key = r.headers().Get("Idempotency-Key");
  if (key.empty()) {
    auto fresh = NewKey();
    if (!fresh) return InternalError(w, fresh.error());
    key = std::move(*fresh);
  }
  serverapi::Call call{.method = "POST", .path = "/v1/memory/import", .org = space.org.id};
  call.query.Set("space", space.row.id);
  call.query.Set("existing", "add_version");
  call.headers.Set("Idempotency-Key", key);
  call.body = std::move(*text);
  call.LimitStallsOnly();  // a whole memory package, which the server applies before it answers

  auto res = client->Do(r.cancel(), call);
  if (!res) {
    if (serverapi::IsOffline(res.error())) {
      return Problem(w, 503, "offline", "Offline",
                     "Memory import needs a connection to the server.");
    }
    if (serverapi::NoAnswer(res.error())) {
      return Problem(w, 504, "no_answer", "No answer in time",
                     "The server did not answer in time and may have applied the import; sending "
                     "it again with the same Idempotency-Key is safe.");
    }
    return SessionRequired(w);
  }
  if (res->status() < 200 || res->status() > 299) {
    RelayRefusal(*res, w);
    return res->Close();
  }
  std::optional<Value> counts = Applied(*res, skipped);
  res->Close();
  if (!counts) {
    return Problem(w, 502, "invalid_response", "Import was not applied",
                   "The server did not confirm applying this import.");
  }
  if (ctx_.options.engine) ctx_.options.engine->SyncNow();
  WriteJSON(w, 200, *counts);
}

}  // namespace kavro::localapi

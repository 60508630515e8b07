// The attachment routes: an upload is staged on this machine at once and sent by the uploader
// later; a file is served from the download folder, from the outbox while its upload waits, or
// fetched from the server into the download folder first.
#include <sys/stat.h>

#include "attach/attach.h"
#include "base/base64.h"
#include "base/fd.h"
#include "base/path.h"
#include "httpserver/content.h"
#include "localapi/internal/api.h"
#include "localapi/internal/protected.h"
#include "localapi/internal/tracker.h"
#include "serverapi/client.h"
#include "trackview/trackview.h"

namespace kavro::localapi {

namespace {

// The most bytes of an upload's body: a file of 25 MiB in base64, with room to spare.
// How much of a file decides its sniffed type.
constexpr size_t kSniffLength = 512;

const std::vector<Field> kUploadFields = {{"issue_id"}, {"comment_id"},  {"name"},
                                          {"path"},     {"data_base64"}, {"id"}};

void TooLarge(httpserver::ResponseWriter& w) {
  Problem(w, 413, "attachment_too_large", "Too large",
          "A file is at most 25 MB; send a video as a link.");
}

// The content type an attachment file is served with: its name's, else sniffed from its bytes.
std::string ServedType(std::string_view name, const base::UniqueFd& file) {
  if (std::string_view by_name = attach::ExtensionType(name); !by_name.empty()) {
    return std::string(by_name);
  }
  std::string head(kSniffLength, '\0');
  const ssize_t n =
      base::RetryEintr([&] { return ::pread(file.get(), head.data(), head.size(), 0); });
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return attach::DetectContentType(head);
}

}  // namespace

bool AttachmentRoutes::RefusePlace(httpserver::ResponseWriter& w, std::string_view path) const {
  if (RefuseProtectedGit(ctx_, w, path, std::nullopt)) return true;
  // The credentials of both participants live there: no request may carry them off as a file.
  if (base::path::Inside(path, ctx_.options.home)) {
    Problem(w, 403, "file_not_allowed", "File not allowed",
            "Kavro does not attach files of its own home folder (tokens, settings, the local "
            "replica).");
    return true;
  }
  return false;
}

bool AttachmentRoutes::ReadUploadFile(httpserver::ResponseWriter& w, std::string_view path,
                                      std::string& data) const {
  // A relative path is read from the daemon's working folder, so it is tested from there too:
  // the protected folders cannot place a relative path.
  auto absolute = base::path::Abs(path);
  if (!absolute) {
    BadRequest(w, absolute.error());
    return false;
  }
  // By name first, so that a file missing from a protected folder is refused as protected.
  if (RefusePlace(w, *absolute)) return false;
  struct stat st {};
  if (::stat(absolute->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > attach::kMaxSize) {
    TooLarge(w);
    return false;
  }
  if (ctx_.options.before_upload_open) ctx_.options.before_upload_open(*absolute);
  // Only a regular file is read, and never more than one byte past the limit: a FIFO, a device or
  // a file of /proc could otherwise hold the request or fill the memory.
  auto file = base::OpenRegular(*absolute);
  if (!file) {
    BadRequest(w, file.error());
    return false;
  }
  // Then what was opened, which is what is read: the name may lead elsewhere by now.
  auto opened = base::OpenedPath(file->fd.get());
  if (!opened) {
    BadRequest(w, opened.error());
    return false;
  }
  if (RefusePlace(w, *opened)) return false;
  if (file->size > attach::kMaxSize) {
    TooLarge(w);
    return false;
  }
  auto read = base::ReadAtMost(file->fd.get(), attach::kMaxSize + 1, *absolute);
  if (!read) {
    BadRequest(w, read.error());
    return false;
  }
  if (static_cast<int64_t>(read->size()) > attach::kMaxSize) {
    TooLarge(w);
    return false;
  }
  data = std::move(*read);
  return true;
}

void AttachmentRoutes::Register(httpserver::Router& router) {
  Route(router, "POST /v1/attachments", this, &AttachmentRoutes::HandleAttachmentUpload);
  Route(router, "GET /v1/attachments/{id}/file", this, &AttachmentRoutes::HandleAttachmentFile);
}

void AttachmentRoutes::HandleAttachmentUpload(httpserver::Request& r,
                                              httpserver::ResponseWriter& w) {
  auto body = DecodeLarge(r, kUploadBodyLimit, kUploadFields);
  if (!body) {
    BadRequest(w, body.error());
    return;
  }
  const std::string name = TextOf(*body, "name");
  const std::string path = TextOf(*body, "path");
  const std::string encoded = TextOf(*body, "data_base64");
  if (name.empty() || path.empty() == encoded.empty()) {
    Problem(w, 422, "validation_failed", "Invalid request",
            "name and exactly one of path / data_base64 are required");
    return;
  }
  if (!ctx_.HumanSignedIn()) {
    SessionRequired(w);
    return;
  }
  std::string data;
  if (!path.empty()) {
    if (!ReadUploadFile(w, path, data)) return;
  } else {
    auto decoded = base::base64::Decode(encoded);
    if (!decoded) {
      BadRequest(w, decoded.error());
      return;
    }
    data = std::move(*decoded);
  }

  std::optional<trackview::Snapshot> snapshot = TrackerSnapshot(ctx_, r, w);
  if (!snapshot) return;
  const trackview::Issue* issue = IssueOr(w, *snapshot, TextOf(*body, "issue_id"));
  if (issue == nullptr) return;

  replica::Upload upload;
  upload.id = TextOf(*body, "id");
  upload.org_id = issue->OrgID();
  upload.project_id = std::string(issue->facts->project_id);
  upload.issue_id = issue->ID();
  upload.comment_id = TextOf(*body, "comment_id");
  upload.name = name;
  upload.principal = "human";
  upload.via = "web";
  auto staged =
      attach::Stage(r.cancel(), *ctx_.options.store, ctx_.options.home, data, std::move(upload));
  if (!staged) {
    if (base::Is(staged.error(), attach::kTooLarge)) {
      TooLarge(w);
    } else {
      InternalError(w, staged.error());
    }
    return;
  }
  if (ctx_.options.uploader != nullptr) ctx_.options.uploader->Kick();

  const auto cached = [this](std::string_view id, std::string_view file) {
    return Cached(ctx_, id, file);
  };
  for (const trackview::AttachmentRow& a : snapshot->Attachments(*issue, {*staged}, cached)) {
    if (trackview::Str(a.row, "id") != staged->id) continue;
    WriteJSON(w, 202, {{"row", a.row}, {"local", replica::ToJSON(a.local)}, {"file", a.file}});
    return;
  }
  InternalError(w, base::Error("staged attachment not found"));
}

void AttachmentRoutes::HandleAttachmentFile(httpserver::Request& r, httpserver::ResponseWriter& w) {
  const std::string id = r.PathValue("id");
  std::string name;
  std::string org_id;
  auto row = ctx_.options.store ? ctx_.options.store->Row(r.cancel(), "attachment", id)
                                : base::Result<replica::RowView>(base::Fail("no replica"));
  if (row) {
    name = trackview::Str(row->row, "name");
    org_id = row->org_id;
  } else {
    auto staged = ctx_.options.store ? ctx_.options.store->uploads().Get(r.cancel(), id)
                                     : base::Result<replica::Upload>(base::Fail("no replica"));
    if (!staged) {
      NotFound(w, "The attachment");
      return;
    }
    name = staged->name;
    org_id = staged->org_id;
  }

  std::optional<serverapi::Client> client = ctx_.EngineClient("human");
  if (!client) client = ctx_.EngineClient("agent");
  auto local =
      attach::Fetch(r.cancel(), ctx_.options.home, client ? &*client : nullptr, org_id, id, name);
  if (!local) {
    if (!client || serverapi::IsOffline(local.error())) {
      Problem(w, 503, "offline", "Offline",
              "The file is not on this machine yet; it needs the network.");
    } else {
      Problem(w, 502, "download_failed", "Download failed", local.error().message);
    }
    return;
  }
  auto file = base::OpenRegular(*local);
  if (!file) {
    InternalError(w, file.error());
    return;
  }
  struct stat st {};
  if (::fstat(file->fd.get(), &st) != 0) {
    InternalError(w, base::Errno("stat", *local, errno));
    return;
  }
  w.headers().Set("Cache-Control", "no-store");
  w.headers().Set("X-Content-Type-Options", "nosniff");
  w.headers().Set("Content-Type", ServedType(name, file->fd));
  const base::SysTime modified = base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  httpserver::ServeContent(r, w, file->fd, file->size, modified);
}

}  // namespace kavro::localapi

// Staging an attachment and reading one back: the outbox and download files of the home folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "attach/attach.h"
#include "attach/internal/redirect.h"
#include "auth/oauth.h"
#include "base/format.h"
#include "base/jsonread.h"
#include "base/sha256.h"
#include "fsutil/fsutil.h"
#include "replica/id.h"
#include "web/url.h"

namespace kavro::attach {

namespace {

// A server's error text is shown up to this many bytes.
constexpr size_t kErrorBodyLimit = 4096;
// As many redirects as a browser follows.
constexpr int kMaxRedirects = 10;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The link where the server serves the file, and the file's name.
struct Link {
  std::string url;
  std::string name;
};

base::Result<Link> LookUpLink(const base::Cancel& cancel, const serverapi::Client& client,
                              std::string_view org_id, std::string_view id) {
  base::json::Value answer;
  const std::string path = "/v1/attachments/" + web::PathEscape(id);
  auto status = client.JSON(cancel, "GET", path, {}, org_id, nullptr, &answer);
  if (!status) return base::Fail(status.error());
  Link link;
  base::json::ObjectReader r(answer);
  r.Text("url", link.url).Text("name", link.name);
  if (!r.status())
    return base::Fail(base::Wrap("GET " + path + ": bad answer", r.status().error()));
  if (link.url.empty()) return base::Fail("no link to the file");
  if (link.url.starts_with("/")) link.url = client.URL(link.url, {});
  return link;
}

// Download fetches the file at the link with the client's HTTP client: no token, no API headers.
base::Result<std::string> Download(const base::Cancel& cancel, const httpc::Client& http,
                                   std::string url) {
  if (auto st = auth::CheckEndpoint(url); !st)
    return base::Fail(base::Wrap("download", st.error()));
  for (int redirects = 0;; ++redirects) {
    httpc::Request req;
    req.url = url;
    // Up to 25 MiB: only a stalled transfer ends it.
    req.timeout = base::Clock::duration::zero();
    req.low_speed_bytes = httpc::kStallBytes;
    req.low_speed_time = httpc::kStallTime;
    auto res = http.Do(cancel, req);
    if (!res) return base::Fail(serverapi::MakeNetError(res.error()));
    const int status = res->status();
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && res->headers().Has("Location")) {
      const std::string location = res->headers().Get("Location");
      res->Close();
      if (redirects == kMaxRedirects) {
        return base::Fail(base::Sprintf("download: stopped after %d redirects", kMaxRedirects));
      }
      auto next = internal::RedirectTarget(url, location);
      if (!next) return base::Fail(next.error());
      url = std::move(*next);
      continue;
    }
    if (status != 200) {
      auto body = res->ReadUpTo(kErrorBodyLimit);
      res->Close();
      return base::Fail(base::Sprintf("download: %d %s", status, body.value_or("")));
    }
    auto body = res->ReadAll(kMaxSize);
    res->Close();
    if (!body) {
      if (base::Is(body.error(), httpc::kTooLarge)) {
        return base::Fail(base::Sprintf("download: the file is larger than %d bytes", kMaxSize));
      }
      return base::Fail(serverapi::MakeNetError(body.error()));
    }
    return std::move(*body);
  }
}

}  // namespace

base::Error ErrTooLarge() { return base::Error(kTooLarge, "attachment_too_large"); }
base::Error ErrNotSignedIn() { return base::Error(kNotSignedIn, "not signed in"); }

base::Result<replica::Upload> Stage(const base::Cancel& cancel, replica::Store& store,
                                    std::string_view home, std::string_view data,
                                    replica::Upload upload) {
  if (static_cast<int64_t>(data.size()) > kMaxSize) return base::Fail(ErrTooLarge());
  if (upload.id.empty()) upload.id = replica::NewID();
  upload.sha256 = base::Sha256Hex(data);
  upload.size = static_cast<int64_t>(data.size());
  upload.content_type = ContentTypeFor(upload.name, data);
  if (store.Wiped()) return base::Fail(replica::ErrWiped());
  // Written over, the staged file of a record would no longer be the bytes its digest names, and
  // that of an upload refused for good may be the only copy left of what its writer attached.
  base::Result<replica::Upload> known = store.uploads().Get(cancel, upload.id);
  if (known) return known;
  if (!base::Is(known.error(), replica::kNotFound)) {
    return base::Fail(base::Wrap("stage the attachment", known.error()));
  }

  auto path = replica::OutboxPath(home, upload.id);
  if (!path) return base::Fail(path.error());
  if (auto st = fsutil::WriteFileAtomic(*path, data, 0600); !st) {
    return base::Fail(base::Wrap("stage the attachment", st.error()));
  }
  base::Result<replica::Upload> stored = store.uploads().Add(cancel, upload);
  if (!stored) {
    ::unlink(path->c_str());
    return stored;
  }
  // The touch tells a daemon's uploader, which watches the folder, that the record is stored;
  // the file's arrival came before it and is not looked at.
  (void)::utimensat(AT_FDCWD, path->c_str(), nullptr, 0);
  return stored;
}

bool Cached(std::string_view home, std::string_view id, std::string_view name) {
  auto path = replica::CachedPath(home, id, name);
  return path && Exists(*path);
}

std::optional<std::string> StagedFile(std::string_view home, std::string_view id) {
  auto path = replica::OutboxPath(home, id);
  if (!path || !Exists(*path)) return std::nullopt;
  return std::move(*path);
}

base::Result<std::string> Fetch(const base::Cancel& cancel, std::string_view home,
                                const serverapi::Client* client, std::string_view org_id,
                                std::string_view id, std::string_view name) {
  auto cached = replica::CachedPath(home, id, name);
  if (!cached) return base::Fail(cached.error());
  if (Exists(*cached)) return *cached;
  if (std::optional<std::string> staged = StagedFile(home, id)) return std::move(*staged);
  if (!client) return base::Fail(ErrNotSignedIn());

  auto link = LookUpLink(cancel, *client, org_id, id);
  if (!link) return base::Fail(link.error());
  auto body = Download(cancel, *client->http, link->url);
  if (!body) return base::Fail(body.error());
  auto path = replica::CachedPath(home, id, name.empty() ? link->name : name);
  if (!path) return base::Fail(path.error());
  if (auto st = fsutil::WriteFileAtomic(*path, *body, 0600); !st) {
    return base::Fail(base::Wrap("save the attachment", st.error()));
  }
  return *path;
}

}  // namespace kavro::attach

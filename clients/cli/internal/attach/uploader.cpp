// The uploader: staged attachments posted to the server, each sent file moved to the download
// folder.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "attach/attach.h"
#include "base/filewatch.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/thread.h"
#include "fsutil/fsutil.h"
#include "replica/outbox.h"
#include "serverapi/client.h"

namespace kavro::attach {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDefaultInterval{5000};
// The server's answer to an upload is read up to 1 MiB.
constexpr size_t kAnswerLimit = 1 << 20;
// The longest wait before a refused upload is sent again.
constexpr milliseconds kRetryCap{120000};

// Moves the sent file to the downloaded copy; what cannot be moved is dropped.
void KeepAsDownloaded(std::string_view home, const replica::Upload& upload,
                      const std::string& staged) {
  if (auto cached = replica::CachedPath(home, upload.id, upload.name)) {
    if (fsutil::MkdirAll(base::path::Dir(*cached), 0700)) {
      (void)std::rename(staged.c_str(), cached->c_str());
    }
  }
  ::unlink(staged.c_str());
}

// What the record keeps of a refusal for good: the server's answer, else its status.
std::string RefusalText(int status, const std::string& answer) {
  return answer.empty() ? "HTTP " + std::to_string(status) : answer;
}

// The code of a problem answer; empty when it names none.
std::string ProblemCode(std::string_view answer) {
  if (auto doc = base::json::Parse(answer); doc && doc->is_object()) {
    if (const auto* code = base::json::Member(*doc, "code"); code && code->is_string()) {
      return code->get<std::string>();
    }
  }
  return "";
}

// Whether a refusal for good, as the record keeps it, says the upload's issue is gone from the
// server: the attachment then belongs nowhere, and its staged bytes go. Any other refusal leaves
// them as the only copy of what the writer attached, readable for as long as the record is listed.
bool IssueGone(std::string_view refusal) { return ProblemCode(refusal) == "issue_not_found"; }

// How the log names a refusal for good: "refused for good: HTTP <status> <the problem's code>".
base::Error RefusedForGood(int status, const std::string& answer) {
  serverapi::ProblemError problem{.status = status, .code = ProblemCode(answer), .raw = answer};
  return base::Wrap("refused for good", serverapi::MakeProblemError(std::move(problem)));
}

}  // namespace

void Uploader::RetryAt(const std::string& id, std::optional<base::Clock::time_point> at) {
  std::lock_guard<std::mutex> lock(retry_mu_);
  if (at) {
    retry_at_[id] = *at;
  } else {
    retry_at_.erase(id);
  }
}

bool Uploader::Waiting(const std::string& id) {
  std::lock_guard<std::mutex> lock(retry_mu_);
  auto it = retry_at_.find(id);
  return it != retry_at_.end() && Now() < it->second;
}

base::Clock::time_point Uploader::Now() const {
  return options_.now ? options_.now() : base::Clock::now();
}

void Uploader::Run(const base::Cancel& cancel, milliseconds interval) {
  if (interval <= milliseconds::zero()) interval = kDefaultInterval;
  const std::string folder = replica::OutboxFolder(options_.home);
  // Made here so that it can be watched before anything is staged; staging would make it.
  (void)fsutil::MkdirAll(folder, 0700);
  RemoveFilesOfGoneIssues(cancel);
  // Staging touches the staged file once its record is stored, in whichever process staged it.
  auto watch = base::FileWatch::Open(folder, base::FileWatch::Change::kTouched);
  std::optional<base::Thread> watcher;
  if (watch) {
    auto started = base::Thread::Start({.name = "upload-watch", .log = options_.log}, [&] {
      watch->Run(
          cancel, [this] { Kick(); }, interval);
    });
    if (started) watcher = std::move(*started);
  }
  while (!cancel.Done()) {
    // Watched before the pass, so that nothing staged after the pass's look goes unseen.
    const bool watched = watcher && watch->Watch();
    const bool waiting = Once(cancel);
    const bool poll = waiting || !watched;
    wake_.Wait(cancel, poll ? base::Clock::now() + interval : base::Clock::time_point::max());
  }
}

void Uploader::RemoveFilesOfGoneIssues(const base::Cancel& cancel) const {
  auto failed = options_.store->uploads().List(cancel, "", replica::kUploadFailed);
  if (!failed) return;
  for (const replica::Upload& upload : *failed) {
    if (!IssueGone(upload.error)) continue;
    if (auto staged = replica::OutboxPath(options_.home, upload.id)) ::unlink(staged->c_str());
  }
}

bool Uploader::Once(const base::Cancel& cancel) {
  auto pending = options_.store->uploads().List(cancel, "", replica::kUploadPending);
  if (!pending) return true;
  for (const replica::Upload& upload : *pending) {
    if (cancel.Done()) return true;
    if (Waiting(upload.id) || AwaitsInsert(cancel, upload)) continue;
    auto st = Send(cancel, upload);
    // An upload without the sign-in of its account waits for it; the others go on.
    if (st || base::Is(st.error(), kNotSignedIn)) continue;
    // Only a server that could not be reached at all stops the others as well.
    if (serverapi::IsNotSent(st.error())) return true;
    if (options_.log) options_.log(base::Sprintf("attachment %s: %v", upload.id, st.error()));
  }
  auto left = options_.store->uploads().List(cancel, "", replica::kUploadPending);
  return !left || !left->empty();
}

std::optional<serverapi::Client> Uploader::ClientFor(const replica::Upload& upload) const {
  std::optional<serverapi::AccountClient> own = options_.client(upload.principal);
  // Staged under an account, it goes under that account's sign-in alone: never under another
  // account signed in meanwhile, which would post it to the wrong place or refuse it for good.
  if (own && (upload.account.empty() || own->account == upload.account)) {
    return std::move(own->client);
  }
  if (!own && upload.account.empty() && upload.principal == replica::kHuman) {
    if (auto agent = options_.client(replica::kAgent)) return std::move(agent->client);
  }
  return std::nullopt;
}

base::Status Uploader::Send(const base::Cancel& cancel, const replica::Upload& upload) {
  std::optional<serverapi::Client> client = ClientFor(upload);
  if (!client) return base::Fail(ErrNotSignedIn());

  replica::Uploads& records = options_.store->uploads();
  auto staged = replica::OutboxPath(options_.home, upload.id);
  if (!staged) return base::Fail(staged.error());
  auto data = fsutil::ReadIfExists(*staged);
  if (!data || !*data) {
    RetryAt(upload.id, std::nullopt);
    (void)records.Failed(cancel, upload.id, "the staged file is gone", true);
    return base::Fail(data ? base::Errno("open", *staged, ENOENT) : data.error());
  }

  serverapi::Call call{.method = "POST", .path = "/v1/attachments", .org = upload.org_id};
  call.query.Add("issue", upload.issue_id);
  call.query.Add("name", upload.name);
  call.query.Add("id", upload.id);
  if (!upload.comment_id.empty()) call.query.Add("comment_id", upload.comment_id);
  call.body = std::move(**data);
  call.headers.Set("Content-Type", upload.content_type);
  call.headers.Set("X-Kavro-Via", upload.via);
  call.LimitStallsOnly();  // up to 25 MiB, on any link
  auto res = client->Do(cancel, call);
  if (!res) {
    const base::Error& err = res.error();
    if (cancel.Done() || serverapi::IsNotSent(err) || !base::Is(err, httpc::kTransport)) {
      return base::Fail(err);
    }
    // Broken off or unanswered on the way: an attempt like any refusal for the moment.
    RetryAt(upload.id, RetryTime(upload));
    if (auto st = records.Failed(cancel, upload.id, err.message, false); !st) return st;
    return base::Fail(err);
  }
  const int status = res->status();
  const std::string answer = res->ReadUpTo(kAnswerLimit).value_or("");
  res->Close();

  const bool retry = status == 401 || status == 429 || status >= 500;
  RetryAt(upload.id, retry ? std::optional(RetryTime(upload)) : std::nullopt);
  if (status >= 200 && status <= 299) {
    if (options_.store->Wiped()) {
      ::unlink(staged->c_str());
      return base::Fail(replica::ErrWiped());
    }
    // Stored first: an upload whose outcome could not be stored keeps its file and goes again.
    if (auto st = records.Done(cancel, upload.id); !st) return st;
    KeepAsDownloaded(options_.home, upload, *staged);
    return {};
  }
  // Not found while the insert of its issue or comment still waits in the queue: the server
  // learns of the row with the insert, behind which the upload goes again.
  if (retry || (status == 404 && AwaitsInsert(cancel, upload))) {
    return records.Failed(cancel, upload.id, answer, false);
  }
  const std::string refusal = RefusalText(status, answer);
  if (auto st = records.Failed(cancel, upload.id, refusal, true); !st) return st;
  // Nothing sends it again; the pass logs the refusal, once.
  if (IssueGone(refusal)) ::unlink(staged->c_str());
  return base::Fail(RefusedForGood(status, answer));
}

bool Uploader::AwaitsInsert(const base::Cancel& cancel, const replica::Upload& upload) const {
  auto awaits = options_.store->outbox().InsertUnsent(cancel, upload.org_id,
                                                      {upload.issue_id, upload.comment_id});
  // Unknown: it goes, and a refusal as not found keeps it for the next pass.
  return awaits && *awaits;
}

base::Clock::time_point Uploader::RetryTime(const replica::Upload& upload) const {
  // A refusal for the moment waits longer with every attempt.
  const int attempts = static_cast<int>(std::min<int64_t>(upload.attempts + 1, 8));
  return Now() + serverapi::BackoffDelay(attempts, kRetryCap, milliseconds::zero());
}

}  // namespace kavro::attach

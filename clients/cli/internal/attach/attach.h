// Attachments of issues and comments, which travel outside the sync of rows. Staging writes the
// bytes into the outbox folder and records the upload in the replica, so that the attachment
// shows at once and survives a restart; the daemon's uploader sends staged uploads to the server
// and moves each sent file to the download folder. Reading an attachment gives a local file: the
// downloaded copy, the staged file, or a fresh download through a link the server hands out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "attach/contenttype.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/wake.h"
#include "replica/store.h"
#include "replica/uploads.h"
#include "serverapi/client.h"

namespace kavro::attach {

// The largest attachment: 25 MiB.
inline constexpr int64_t kMaxSize = 26214400;

// Staging more than kMaxSize bytes.
inline constexpr base::Kind kTooLarge{"attachment_too_large"};
// No sign-in that may send the upload: none of its participant to the account it was staged
// under (nor the agent's, for the person's upload that names no account).
inline constexpr base::Kind kNotSignedIn{"not signed in"};
base::Error ErrTooLarge();
base::Error ErrNotSignedIn();

// Stage stores an attachment for upload: the id (a new one when empty), size, SHA-256 and content
// type are filled in, the bytes written to the outbox file (0600) and a pending record added.
// Returns the record as stored. A record with the id is returned as it is, and nothing written:
// its staged file, the bytes its digest names, stays as it was. kTooLarge over kMaxSize bytes and
// replica::kWiped on a wiped copy, nothing written; when the record cannot be added the staged
// file is removed again.
base::Result<replica::Upload> Stage(const base::Cancel& cancel, replica::Store& store,
                                    std::string_view home, std::string_view data,
                                    replica::Upload upload);

// Cached is true when the downloaded copy of the attachment exists.
bool Cached(std::string_view home, std::string_view id, std::string_view name);

// The staged file of the upload, when it exists.
std::optional<std::string> StagedFile(std::string_view home, std::string_view id);

// Fetch gives a local file of the attachment: the downloaded copy, else the staged file, else a
// download. A download asks GET /v1/attachments/{id} for the file's link ({"url", "name"}; a link
// beginning with "/" is on the client's server), fetches the link without the API's headers and
// token, and writes the file (0600) as the downloaded copy under `name`, or the server's name when
// `name` is empty. The link must be https, or http to a loopback host; a redirect is followed
// only to such an address, and never from https to http. Errors: kNotSignedIn without a client,
// "no link to the file", a serverapi NetError when the transfer fails, "download: <status> <first
// 4 KiB of the answer>" for a status other than 200, and a refusal of a file over kMaxSize bytes.
base::Result<std::string> Fetch(const base::Cancel& cancel, std::string_view home,
                                const serverapi::Client* client, std::string_view org_id,
                                std::string_view id, std::string_view name);

// The daemon's uploader: sends the staged uploads when kicked or when staging (by any process)
// touched the staged file, and every 5 s by default while uploads wait or the outbox folder
// cannot be watched.
class Uploader {
 public:
  struct Options {
    replica::Store* store = nullptr;
    std::string home;
    // The server client of a participant's sign-in with the account the server named for it;
    // none when it is not signed in or its account is not known yet.
    std::function<std::optional<serverapi::AccountClient>(std::string_view participant)> client;
    // Receives failure lines; absent: discarded.
    std::function<void(std::string_view line)> log;
    // The clock of the retry waits; absent: the steady clock.
    std::function<base::Clock::time_point()> now;
  };

  explicit Uploader(Options options) : options_(std::move(options)) {}
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Run removes the staged files of the uploads refused because their issue is gone from the
  // server, makes a pass, then waits for a kick or a staging, and while uploads are left pending or
  // the outbox folder is not watched for at most the interval (zero or less: 5 s), until cancel
  // ends.
  void Run(const base::Cancel& cancel, std::chrono::milliseconds interval);

  // Once sends the pending uploads in the order they were staged, each under the sign-in of its
  // participant to the account it was staged under (one that names none: its participant's, else,
  // for the person, the agent's); one without such a sign-in waits for it, and the pass goes on.
  // A server that cannot be reached at all ends the pass; other failures are logged ("attachment
  // <id>: <error>") and the pass goes on. An upload refused with 401, 429 or 5xx, or whose
  // transfer broke off or got no answer in time, stays pending with its attempts counted and
  // waits before it is sent again: 1 s doubled per attempt, at most 2 minutes. Any other refusal
  // marks it failed for good, with the server's answer (else "HTTP <status>") as its error, and is
  // logged once ("attachment <id>: refused for good: HTTP <status> <code>"), but for a 404 while
  // the insert of its issue or comment waits in the queue. Its staged file stays for as long as
  // its record, but where the server said its issue is gone ("issue_not_found"). An upload of
  // such a row is not sent before the insert left the queue. A transfer has no limit on its whole
  // length, only on stalling.
  // Returns whether uploads are left pending (also when they could not be listed).
  bool Once(const base::Cancel& cancel);

  // Kick asks the running uploader for a pass now; never blocks.
  void Kick() { wake_.Notify(); }

 private:
  base::Status Send(const base::Cancel& cancel, const replica::Upload& upload);
  // Earlier versions kept the staged files of the uploads whose issue the server no longer had.
  void RemoveFilesOfGoneIssues(const base::Cancel& cancel) const;
  // The client that may send the upload: that of its participant's sign-in to its account.
  std::optional<serverapi::Client> ClientFor(const replica::Upload& upload) const;
  // Whether the insert of the upload's issue or comment waits in the queue, not yet with the
  // server, which would not know the row: the upload goes after it.
  bool AwaitsInsert(const base::Cancel& cancel, const replica::Upload& upload) const;
  base::Clock::time_point Now() const;
  // When the upload may go again after its next failed attempt.
  base::Clock::time_point RetryTime(const replica::Upload& upload) const;
  // Whether the upload waits after a refusal; RetryAt sets (or, with none, clears) the wait.
  bool Waiting(const std::string& id);
  void RetryAt(const std::string& id, std::optional<base::Clock::time_point> at);

  const Options options_;
  base::Wake wake_;
  std::mutex retry_mu_;  // guards retry_at_
  // When each upload that the server refused for the moment may be sent again.
  std::map<std::string, base::Clock::time_point> retry_at_;
};

}  // namespace kavro::attach

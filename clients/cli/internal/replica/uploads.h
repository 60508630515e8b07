// Attachments on this machine: the records of staged uploads (table `uploads`) that the
// attachment uploader sends, the files of the home folder's `files` folder (staged bytes in its
// `outbox` sub-folder, downloaded attachments in a sub-folder per attachment id), and their
// clean-up.
//
// Attachment ids come from server rows, the local API and callers; a file path is only ever built
// from an id of the UUID text form, so that no id can name a file outside the `files` folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "replica/identity.h"
#include "replica/models.h"

namespace kavro::replica {

namespace internal {
class Core;
}

// An attachment id that is not of the UUID text form; no path is built from it.
inline constexpr base::Kind kBadAttachmentID{"bad attachment id"};

// The states of an upload record: waiting to be sent, or refused for good (never sent again; its
// staged file stays with it, as the only copy of what its writer attached, but where its issue is
// gone from the server).
inline constexpr std::string_view kUploadPending = "pending";
inline constexpr std::string_view kUploadFailed = "failed";

// One staged upload.
struct Upload {
  std::string id;  // the attachment's id
  std::string org_id;
  std::string project_id;  // empty when none
  std::string issue_id;
  std::string comment_id;  // empty when none
  std::string name;        // the file name
  std::string sha256;      // hex digest of the bytes
  std::string content_type;
  int64_t size = 0;
  Principal principal;
  // The account its participant was signed in to when it was staged (Identity::Account), under
  // whose sign-in alone it goes; empty in a record made before records named one.
  std::string account;
  std::string via;
  std::string state;  // "pending" or "failed"
  std::string error;  // empty when none
  std::string created_at;
  int64_t attempts = 0;

  bool operator==(const Upload&) const = default;
};

// Whether the id is of the UUID text form (8-4-4-4-12 hexadecimal digits, either letter case).
bool ValidAttachmentID(std::string_view id);

// The folder of the staged bytes: <home>/files/outbox.
std::string OutboxFolder(std::string_view home);
// The staged bytes of an upload: <home>/files/outbox/<id>. kBadAttachmentID for another id form.
base::Result<std::string> OutboxPath(std::string_view home, std::string_view id);
// A downloaded attachment: <home>/files/<id>/<SafeName(name)>. kBadAttachmentID for another id
// form.
base::Result<std::string> CachedPath(std::string_view home, std::string_view id,
                                     std::string_view name);
// The name with every "/", "\" and NUL made "_"; "", "." and ".." become "file".
std::string SafeName(std::string_view name);
// Removes the home folder's `files` folder with everything in it; a missing folder is no error.
base::Status WipeFiles(std::string_view home);

// Puts each participant's count of uploads that failed for good, when above 0, as
// "failed_uploads" into that participant's object of queue counts ({participant: {"unsent", ...}}),
// beside its refused writes; a participant without an object there is passed over.
void PutFailedUploads(base::json::Value& queue, const std::map<std::string, int64_t>& failed);

// The upload records of one store (Store::uploads). Writes are single fenced statements (kWiped
// after a wipe); reads go through the writer's connection, so they see the latest writes.
class Uploads {
 public:
  explicit Uploads(internal::Core& core) : core_(core) {}
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  // Records a staged upload as "pending", created now, under the account its participant is
  // signed in to (Identity::Account; the record's own is not read); a record with the same id
  // stays as it was. Then announces the attachment and its issue as changed, and returns the
  // record as stored. kBadAttachmentID for an id that is not of the UUID form, before anything is
  // written.
  base::Result<Upload> Add(const base::Cancel& c, const Upload& u);
  // The records of the issue (empty: all) in the state (empty: any), by creation time, then id.
  base::Result<std::vector<Upload>> List(const base::Cancel& c, std::string_view issue_id,
                                         std::string_view state);
  // The record with the id; kNotFound when there is none.
  base::Result<Upload> Get(const base::Cancel& c, std::string_view id);
  // Counts a failed attempt with its error (empty: none): "failed" when final, else "pending".
  base::Status Failed(const base::Cancel& c, std::string_view id, std::string_view error,
                      bool final);
  // Deletes the record of an upload that succeeded.
  base::Status Done(const base::Cancel& c, std::string_view id);
  // The records that failed for good, counted per participant; participants without one are not
  // listed. Only those of the accounts whose copy the replica holds count, as the queue's counts
  // do: another account's wait for its sign-in. Reads through a reader, so that a long write does
  // not hold it up.
  base::Result<std::map<std::string, int64_t>> FailedByPrincipal(const base::Cancel& c);

  // Removes the staged files of the attachments whose upload records are gone: those that a
  // sync dropped after the server deleted their issue (Tx::DropFailedUploads), or a revocation
  // dropped (Store::WipeMachine).
  void RemoveUnrecorded(std::string_view home, const std::vector<std::string>& ids);

  // Tidies the home folder's `files` folder: removes the folders of attachments that no longer
  // exist and have no upload record, and staged files without a record once older than 60
  // seconds. No record goes for what the copy lacks: a copy may lack the rows of a live issue (of
  // another account, of an organisation fetched anew, of a group given up). Nothing is removed on
  // the strength of a read that failed; removal errors are not reported.
  base::Status CleanFiles(const base::Cancel& c, std::string_view home);

  // After the machine's copy was wiped (Store::WipeMachine, which keeps the records another
  // account made, for its sign-in): removes the `files` folder with everything in it but the
  // staged files of the records left. When the records cannot be read, the staged files stay
  // (CleanFiles tidies them later) and the error is returned.
  base::Status WipeFiles(const base::Cancel& c, std::string_view home);

 private:
  internal::Core& core_;
};

}  // namespace kavro::replica

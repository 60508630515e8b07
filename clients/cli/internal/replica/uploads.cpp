/*
 * Keeps the queue of staged attachment uploads in the `uploads` table and looks after the folders
 * that hold their bytes. Add stores a record as pending; from there Failed either leaves it
 * pending for another attempt or marks it failed, and Done deletes it. Disk and table are tied
 * together only by the attachment id, which names both the staged file and the download folder.
 * The clean-up methods therefore work by comparing directory listings with the ids read from the
 * database.
 */
#include "replica/uploads.h"

#include <cerrno>
#include <chrono>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "base/uuid.h"
#include "fsutil/fsutil.h"
#include "replica/internal/core.h"
#include "replica/internal/entries.h"
#include "replica/internal/meta.h"
#include "replica/internal/schema.h"
#include "replica/store.h"

namespace kavro::replica {
namespace {

using base::sqlite::Row;

constexpr std::string_view kFilesFolder = "files";
// Sits among the per-attachment folders, and cannot clash with one because the name is not of the
// UUID form.
constexpr std::string_view kOutboxFolder = "outbox";
// A staged file may be written just before its record: younger files without one stay.
constexpr auto kStagingGrace = std::chrono::seconds(60);

// The columns ScanUpload reads, in its order.
#define KAVRO_UPLOAD_COLUMNS                                                                 \
  "id, org_id, coalesce(project_id, ''), issue_id, coalesce(comment_id, ''), name, size, "   \
  "sha256, content_type, principal, via, state, coalesce(error, ''), created_at, attempts, " \
  "account"

// The conflict branch sets id to itself, so the existing record keeps its values; DO NOTHING would
// make RETURNING yield no row for a repeated id. The 13 placeholders are bound by position in Add,
// with the state as a literal between via and created_at.
constexpr std::string_view kSQLAddUpload =
    "INSERT INTO uploads (id, org_id, project_id, issue_id, comment_id, name, size, sha256,\n"
    "  content_type, principal, via, state, created_at, account)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', ?, ?)\n"
    "ON CONFLICT (id) DO UPDATE SET id = uploads.id\n"
    "RETURNING " KAVRO_UPLOAD_COLUMNS;

// The always-true condition lets List and Get append their filters as plain " AND ..." pieces.
constexpr std::string_view kSQLSelectUpload =
    "SELECT " KAVRO_UPLOAD_COLUMNS " FROM uploads WHERE 1 = 1";

// Of the accounts whose copy the replica holds, and those naming none, as the queue's counts.
constexpr std::string_view kSQLFailedByPrincipal = R"sql(
SELECT principal, count(*) FROM uploads
WHERE state = ? AND (account = '' OR (principal = 'agent' AND account = ?)
  OR (principal = 'human' AND account = ?))
GROUP BY principal)sql";

#undef KAVRO_UPLOAD_COLUMNS

// The braces fill Upload in the order its members are declared, which differs from the column
// order: size is column 6 but follows sha256 and content_type, and account is column 15 but
// follows principal. A change to the column list or to the struct has to be matched here.
Upload ScanUpload(const Row& row) {
  return {row.Text(0),  row.Text(1),  row.Text(2),  row.Text(3), row.Text(4),  row.Text(5),
          row.Text(7),  row.Text(8),  row.Int(6),   row.Text(9), row.Text(15), row.Text(10),
          row.Text(11), row.Text(12), row.Text(13), row.Int(14)};
}

base::Error BadID(std::string_view id) {
  return base::Error(kBadAttachmentID, "invalid attachment id " + base::Quote(id));
}

}  // namespace

bool ValidAttachmentID(std::string_view id) { return base::uuid::Parse(id).has_value(); }

std::string OutboxFolder(std::string_view home) {
  return base::path::Join(home, kFilesFolder, kOutboxFolder);
}

base::Result<std::string> OutboxPath(std::string_view home, std::string_view id) {
  if (!ValidAttachmentID(id)) return base::Fail(BadID(id));
  return base::path::Join(OutboxFolder(home), id);
}

base::Result<std::string> CachedPath(std::string_view home, std::string_view id,
                                     std::string_view name) {
  if (!ValidAttachmentID(id)) return base::Fail(BadID(id));
  return base::path::Join(home, kFilesFolder, id, SafeName(name));
}

// Works on single characters first, then on the whole result, so the name stays one path
// component: "../a.txt" becomes ".._a.txt", while ".." alone becomes "file".
std::string SafeName(std::string_view name) {
  std::string out(name);
  for (char& ch : out) {
    if (ch == '/' || ch == '\\' || ch == '\0') ch = '_';
  }
  if (out.empty() || out == "." || out == "..") return "file";
  return out;
}

base::Status WipeFiles(std::string_view home) {
  return fsutil::RemoveAll(base::path::Join(home, kFilesFolder));
}

// Changes the queue in place: with {"agent": 2}, an "agent" object holding "unsent": 1 keeps it
// and gains "failed_uploads": 2.
void PutFailedUploads(base::json::Value& queue, const std::map<std::string, int64_t>& failed) {
  for (const auto& [principal, n] : failed) {
    auto counts = queue.find(principal);
    if (n > 0 && counts != queue.end() && counts->is_object()) (*counts)["failed_uploads"] = n;
  }
}

base::Result<Upload> Uploads::Add(const base::Cancel& c, const Upload& u) {
  if (!ValidAttachmentID(u.id)) return base::Fail(BadID(u.id));
  // Staged against the copy of the account the replica holds now: it goes under that account's
  // sign-in only, as a queued write does.
  const std::string account = core_.ReadIdentity(c).Account(u.principal);
  auto lease = core_.writer().Acquire(c);
  if (!lease) return base::Fail(std::move(lease.error()));
  // Checked only once the writer is held, so that a fence raised while this call waited for it is
  // still seen.
  if (core_.fenced()) return base::Fail(ErrWiped());
  // One statement stores and reads back, so an uploader on another thread or process that sends
  // the upload and drops its record at once cannot take the answer away.
  Upload stored;
  auto found = lease->conn().QueryRow(
      c, kSQLAddUpload,
      {u.id, u.org_id, internal::NullIfEmpty(u.project_id), u.issue_id,
       internal::NullIfEmpty(u.comment_id), u.name, u.size, u.sha256, u.content_type, u.principal,
       u.via, internal::Stamp(core_.Now()), account},
      [&](const Row& row) { stored = ScanUpload(row); });
  if (!found) return base::Fail(std::move(found.error()));
  // The statement should return a row for a new id and for a repeated one, so none at all is
  // reported as an error rather than as an empty Upload.
  if (!*found) return base::Fail(base::Error("upload " + u.id + ": no record stored"));
  // Views of the issue show the attachment at once, before the upload.
  Event e;
  e.type = kEventChanges;
  // Also announced for a repeated id, since the result does not tell an insert from a conflict.
  e.items = {{u.org_id, "attachment", u.id, "upsert"}, {u.org_id, "issue", u.issue_id, "upsert"}};
  core_.bus().Publish(std::move(e));
  return stored;
}

base::Result<std::vector<Upload>> Uploads::List(const base::Cancel& c, std::string_view issue_id,
                                                std::string_view state) {
  // Each filter adds its placeholder and its argument together, which keeps the two in step
  // whichever filters are given.
  std::string sql(kSQLSelectUpload);
  base::sqlite::Args args;
  if (!issue_id.empty()) {
    sql += " AND issue_id = ?";
    args.emplace_back(issue_id);
  }
  if (!state.empty()) {
    sql += " AND state = ?";
    args.emplace_back(state);
  }
  // The id settles the order of records that share a creation stamp.
  sql += " ORDER BY created_at, id";
  std::vector<Upload> out;
  auto st =
      core_.writer().Query(c, sql, args, [&](const Row& row) { out.push_back(ScanUpload(row)); });
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

base::Result<Upload> Uploads::Get(const base::Cancel& c, std::string_view id) {
  Upload u;
  auto found = core_.writer().QueryRow(c, std::string(kSQLSelectUpload) + " AND id = ?", {id},
                                       [&](const Row& row) { u = ScanUpload(row); });
  if (!found) return base::Fail(std::move(found.error()));
  // Kept apart from a failed query, because RemoveUnrecorded deletes a file on this kind of error
  // only.
  if (!*found) return base::Fail(ErrNotFound());
  return u;
}

// The counter is raised inside the statement, so no earlier read is needed: a record at 2 attempts
// goes to 3 whether or not the failure is final. An empty error clears the text of the previous
// attempt.
base::Status Uploads::Failed(const base::Cancel& c, std::string_view id, std::string_view error,
                             bool final) {
  return core_.Run(c,
                   "UPDATE uploads SET state = ?, attempts = attempts + 1, error = ? WHERE id = ?",
                   {final ? kUploadFailed : kUploadPending, internal::NullIfEmpty(error), id});
}

// Touches the record only; a staged file still on disk then counts as unrecorded for CleanFiles.
base::Status Uploads::Done(const base::Cancel& c, std::string_view id) {
  return core_.Run(c, "DELETE FROM uploads WHERE id = ?", {id});
}

base::Result<std::map<std::string, int64_t>> Uploads::FailedByPrincipal(const base::Cancel& c) {
  const Identity id = core_.ReadIdentity(c);
  std::map<std::string, int64_t> out;
  // Grouping gives one row per participant, so no assignment overwrites another.
  auto st = core_.readers().Query(c, kSQLFailedByPrincipal,
                                  {kUploadFailed, id.Account(kAgent), id.Account(kHuman)},
                                  [&](const Row& row) { out[row.Text(0)] = row.Int(1); });
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

void Uploads::RemoveUnrecorded(std::string_view home, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    auto path = OutboxPath(home, id);
    if (!path) continue;
    // Uses a fresh Cancel, so no caller's cancellation reaches this lookup.
    auto record = Get(base::Cancel(), id);
    // Only once the record is surely gone: the staged file of a record is all it can be sent from.
    if (!record && base::Is(record.error(), kNotFound)) (void)fsutil::RemoveAll(*path);
  }
}

base::Status Uploads::CleanFiles(const base::Cancel& c, std::string_view home) {
  const std::string files = base::path::Join(home, kFilesFolder);
  // Listed before the database is read, so a download folder created later is not considered in
  // this pass.
  auto entries = fsutil::ReadDir(files);
  if (!entries) {
    if (base::ErrnoOf(entries.error()) == ENOENT) return {};
    return base::Fail(std::move(entries.error()));
  }
  // What to keep is read before anything is removed; a failed read removes nothing.
  std::set<std::string, std::less<>> attachments, records;
  auto st =
      core_.writer().Query(c, "SELECT id FROM rows WHERE model = 'attachment' AND eff IS NOT NULL",
                           {}, [&](const Row& row) { attachments.insert(row.Text(0)); });
  if (!st) return st;
  auto listed = List(c, "", "");
  if (!listed) return base::Fail(std::move(listed.error()));
  for (const Upload& u : *listed) records.insert(u.id);

  for (const fsutil::DirEntry& e : *entries) {
    // Loose files directly under the folder are left alone, and the outbox has its own rule below.
    if (!e.is_dir || e.name == kOutboxFolder || attachments.contains(e.name) ||
        records.contains(e.name)) {
      continue;
    }
    (void)fsutil::RemoveAll(base::path::Join(files, e.name));
  }

  const std::string outbox = base::path::Join(files, kOutboxFolder);
  if (auto staged = fsutil::ReadDir(outbox)) {
    // With the clock at 12:05:00 the cutoff is 12:04:00: an unrecorded file modified exactly then
    // stays, one from 12:03:59 goes. This also covers a file staged and recorded after the records
    // were read above.
    const base::SysTime cutoff = core_.Now() - kStagingGrace;
    for (const fsutil::DirEntry& e : *staged) {
      if (records.contains(e.name) || e.modified >= cutoff) continue;
      (void)fsutil::RemoveAll(base::path::Join(outbox, e.name));
    }
  }
  return {};
}

base::Status Uploads::WipeFiles(const base::Cancel& c, std::string_view home) {
  auto left = List(c, "", "");
  // The qualifier is needed, as the plain name would find this member instead of the free
  // function.
  if (left && left->empty()) return replica::WipeFiles(home);
  const std::string files = base::path::Join(home, kFilesFolder);
  auto entries = fsutil::ReadDir(files);
  if (!entries) {
    if (base::ErrnoOf(entries.error()) == ENOENT) return {};
    return base::Fail(std::move(entries.error()));
  }
  for (const fsutil::DirEntry& e : *entries) {
    // Needs no knowledge of the records, so downloads go even when reading them failed.
    if (e.name != kOutboxFolder) (void)fsutil::RemoveAll(base::path::Join(files, e.name));
  }
  // Checked only now, before the outbox is touched: without the list, no staged file can be told
  // to be unneeded.
  if (!left) return base::Fail(std::move(left.error()));
  std::set<std::string, std::less<>> staged;
  for (const Upload& u : *left) staged.insert(u.id);
  const std::string outbox = base::path::Join(files, kOutboxFolder);
  if (auto kept = fsutil::ReadDir(outbox)) {
    for (const fsutil::DirEntry& e : *kept) {
      // No grace period here, unlike in CleanFiles: an unrecorded staged file goes whatever its
      // age.
      if (!staged.contains(e.name)) (void)fsutil::RemoveAll(base::path::Join(outbox, e.name));
    }
  }
  return {};
}

}  // namespace kavro::replica

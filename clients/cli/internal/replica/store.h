// The replica store: the local copy of the account, in the replica tables of cache.db beside the
// notes cache, sharing the notes cache's writer connection (so all writes of a process run one at
// a time) and its read-only connections.
//
// Writes take one of two doors: a write transaction (Update), whose marked rows are recomputed
// before the commit and whose events are published after it, or one fenced statement for writes
// that need no recompute. Once the machine's copy is wiped both refuse with kWiped until Resume.
// Reads use the reader connections and see only committed state. The outbox (outbox.h) is the
// store's queue of local mutations.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "base/timefmt.h"
#include "replica/account.h"
#include "replica/bus.h"
#include "replica/identity.h"
#include "replica/models.h"
#include "replica/views.h"

namespace kavro::cache {
class DB;
}

namespace kavro::replica {

namespace internal {
class Core;
}
class Outbox;
class Tx;
class Uploads;
class WorkLinks;

// Every write refused after the machine's copy was wiped.
inline constexpr base::Kind kWiped{"replica wiped"};
inline constexpr std::string_view kWipedText =
    "this machine was disconnected from the account and its copy wiped; sign in again";
base::Error ErrWiped();

// An unknown client mutation id.
inline constexpr base::Kind kNotFound{"not found"};
base::Error ErrNotFound();

// The replica schema version, kept under the meta key "schema".
inline constexpr std::string_view kSchemaVersion = "2";

// What a store is opened with; the defaults serve the program, tests replace them.
struct Options {
  // The replica's clock; unset: the system clock.
  std::function<base::SysTime()> clock;
  // The outbox's retry delay after a number of counted failures; unset: 2 s doubling up to 60 s.
  std::function<std::chrono::milliseconds(int)> retry_backoff;
  // Whether reads map the file (its first GiB) into memory instead of copying every page they
  // read: the searches of a long-lived process that reads the same pages again and again take
  // about half the time, and the pages it has read count toward its resident memory.
  bool map_reads = false;
  // Tests: told the steps of the opening, those of the notes cache (cache::OpenHook) and
  // "replica checked" once the replica's schema upgrade has looked at the file in its write
  // transaction and changed nothing yet.
  std::function<void(std::string_view step)> on_open_step;
};

// What a wipe of the machine's copy discarded, as the copy keeps it until the next wipe.
struct WipeRecord {
  std::string reason;  // the wipe's reason ("machine_revoked")
  int64_t unsent = 0;  // the unsent writes discarded with the copy
};

// The last wipe's record, read through q: a pool of the replica's file, such as the read-only one
// of a command that opens no store. None when the copy was never wiped; an error when the file
// holds no replica.
base::Result<std::optional<WipeRecord>> ReadLastWipe(const base::Cancel& c,
                                                     base::sqlite::Querier& q);

// A row by its organisation, model and id.
struct RowKey {
  std::string org_id;
  std::string model;
  std::string id;

  auto operator<=>(const RowKey&) const = default;
};

// What changed among the tracker rows after a place in their log of changes.
struct TrackerChanges {
  int64_t last = 0;  // the place of the newest change: the one to ask after next time
  // The log no longer holds every change after the place asked, or holds more than a reader
  // would rather read one by one: every tracker row must be read again. `rows` is then empty.
  bool whole = false;
  std::vector<RowKey> rows;  // the rows whose effective object appeared, changed or went, once each
};

// One stored tracker row as an index of them reads it: its place in the replica's order, its
// organisation, id and group, and its effective object as the text stored.
struct StoredRow {
  int64_t place = 0;
  std::string org_id;
  std::string id;
  std::string group;
  std::string eff;
};

class Store;

// Opens the replica on the database file: the notes cache for writing (its errors pass through
// unchanged), the replica schema migrated, the notes cache read-only, and the event bus
// continuing 1000 above the stored "event_seq".
base::Result<std::unique_ptr<Store>> Open(const std::string& path, Options opts = {});

// Whether the replica files one of its memory spaces under the notes-cache space key: the notes,
// index and sections under such a key are the replica's to write, and whoever replaces what the
// key holds would take its synced notes away. False in a file without the replica's tables. Read
// on a writer's open transaction, the answer holds until that transaction ends.
base::Result<bool> ProjectsSpaceKey(const base::Cancel& c, base::sqlite::Querier& q,
                                    std::string_view key);

class Store {
 public:
  ~Store();  // closes the store when Close was not called
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores the next event number under "event_seq" and closes both pools; returns their close
  // errors joined. A second call does nothing.
  base::Status Close();

  // Gives back the memory SQLite keeps for pages of the replica on the connections not in use:
  // for the end of work of megabytes, as the heap's.
  void ReleaseMemory();

  const std::string& path() const;
  // The replica's current time: the clock it was opened with, else the system clock.
  base::SysTime Now() const;
  Bus& bus();
  // The queue of local mutations that the sync engine sends.
  replica::Outbox& outbox() { return *outbox_; }
  // The records of staged attachment uploads (uploads.h).
  replica::Uploads& uploads() { return *uploads_; }
  // The links of work sessions to local AI sessions (worklinks.h).
  replica::WorkLinks& work_links() { return *work_links_; }
  // The read-only notes cache, for searches of the notes the replica projects.
  cache::DB& cache();

  // --- Meta values, identity and device id ---

  // The committed value of a meta key; the empty text when the key is missing.
  base::Result<std::string> Meta(const base::Cancel& c, std::string_view key);
  // Stores a value outside any transaction; an empty value deletes the key. Fenced, except for
  // "event_seq" and the "revoked:" keys.
  base::Status SetMeta(const base::Cancel& c, std::string_view key, std::string_view value);
  // Changes a meta value with fn, which gets the stored value (empty when missing) and returns the
  // new one (empty deletes the key). Reading and writing run in one write transaction, so that
  // concurrent callers of this or another process never lose each other's change. fn must not
  // write the replica itself. Fenced.
  base::Status UpdateMeta(const base::Cancel& c, std::string_view key,
                          const std::function<std::string(const std::string&)>& fn);

  // The stored identity; the zero identity when none is stored or it cannot be read.
  replica::Identity Identity(const base::Cancel& c);
  // Changes the stored identity with fn, reading and writing it in one write transaction so that
  // concurrent callers never lose each other's change. fn must not write the replica itself.
  base::Status UpdateIdentity(const base::Cancel& c,
                              const std::function<void(replica::Identity&)>& fn);
  // Whether the copy is the one the agent's sign-in `signin` may read and write
  // (Identity::CopyOf). When it is not and `follow` has a sync take that sign-in up (true when
  // one does), the copy is looked at again until it is, c ends or `wait` has passed.
  bool AwaitCopyOf(const base::Cancel& c, std::string_view signin,
                   const std::function<bool()>& follow, base::Clock::duration wait);
  // The identity's machine id; else the locally kept device id, made and stored on first use.
  // Fails when a newly made id cannot be stored (kWiped after a wipe).
  base::Result<std::string> DeviceID(const base::Cancel& c);

  // --- Organisations and sync state ---

  // Replaces the organisation list with the one the server gave `keeper`'s sign-in, in one write
  // transaction. An organisation no longer listed loses its synced rows, a "reset" event
  // announces it, and the keeper's finished queue entries of it are deleted and its unsent ones
  // rejected as "not_a_member"; so are the other participant's while both are one account
  // (Identity::OneAccount), and only then: another account's membership is not the keeper's to
  // tell. Returns the dropped ids in the old order. The rows its bootstraps kept are dropped
  // before, a part at a time (DropOrgStagedRows).
  base::Result<std::vector<std::string>> SetOrgs(const base::Cancel& c,
                                                 const std::vector<Org>& orgs,
                                                 std::string_view keeper = kAgent);
  // The organisations in the server's order (then by slug).
  base::Result<std::vector<Org>> Orgs(const base::Cancel& c);
  // The sync state of a participant in an organisation; empty for one never synced.
  base::Result<SyncState> State(const base::Cancel& c, std::string_view principal,
                                std::string_view org_id);
  // The effective object of an "account_settings" row, or nothing when there is none.
  base::Result<std::optional<base::json::Value>> AccountSettingsRow(const base::Cancel& c,
                                                                    std::string_view org_id,
                                                                    std::string_view id);

  // --- Read views (views.h) ---

  // The model's rows that exist locally, in the database's order, with their local state.
  // `filter` is an SQL condition over `rows` written by the program (empty: none); its "?" take
  // `args`, so that outside values never become statement text. `order`, also the program's
  // ("ORDER BY kind, slug"; empty: none), follows the condition. Fails on a row that does not
  // decode.
  base::Result<std::vector<RowView>> Rows(const base::Cancel& c, std::string_view model,
                                          std::string_view filter,
                                          const base::sqlite::Args& args = {},
                                          std::string_view order = {});
  // The local side of every row of the model that exists locally, its object left unread: for
  // an index that holds the objects already.
  base::Result<Locals> LocalsOf(const base::Cancel& c, std::string_view model);
  // The model's row with the id; kNotFound when there is none.
  base::Result<RowView> Row(const base::Cancel& c, std::string_view model, std::string_view id);
  // The memory spaces in display order; each space's access level is that of the first of
  // `principals` recorded for it, and its active notes are counted unless `counts` says kSkip.
  base::Result<std::vector<Space>> Spaces(const base::Cancel& c,
                                          const std::vector<std::string>& principals,
                                          NoteCounts counts = NoteCounts::kCount);
  base::Result<replica::SpaceIndex> SpaceIndex(const base::Cancel& c,
                                               const std::vector<std::string>& principals,
                                               NoteCounts counts = NoteCounts::kCount);
  // A page of note summaries: a listing by space and slug, or the notes the notes cache finds for
  // the query (in its order, with snippets; hits whose note is not found are passed over).
  base::Result<NotePage> Notes(const base::Cancel& c, const NoteQuery& q,
                               const replica::SpaceIndex& index);
  // The note's outgoing links and the slugs of the notes that link to it.
  base::Result<replica::Links> NoteLinks(const base::Cancel& c, const RowView& note);
  // The note of the space whose slug equals `slug` ignoring ASCII letter case; kNotFound when
  // there is none.
  base::Result<RowView> NoteBySlug(const base::Cancel& c, std::string_view space_id,
                                   std::string_view slug);

  // --- Tracker rows for an index of them ---

  // The tracker rows changed after `after`, a place that an earlier call returned as `last` (0:
  // the start). Every process that writes the file enters its changes in the log in the same
  // transaction, so a change committed before the call is never missing. Fails only on a read
  // error.
  base::Result<TrackerChanges> TrackerChangesAfter(const base::Cancel& c, int64_t after);
  // Calls each for every row of the model that exists locally and meets `filter` (a condition of
  // the program's, as for Rows; empty: none), in the replica's order. An error of each ends the
  // reading and is returned.
  base::Status EachStored(const base::Cancel& c, std::string_view model, std::string_view filter,
                          const base::sqlite::Args& args,
                          const std::function<base::Status(StoredRow&)>& each);
  // The rows of a model whose rows belong to one issue (issue_relation, issue_link, attachment,
  // comment, reaction, issue_activity, work_session, subscription, reminder) whose text member
  // `issue_id` is the issue's id, in the replica's order, with their local state; found through
  // an index, without reading the other issues' rows. Fails for any other model.
  base::Result<std::vector<RowView>> RowsOfIssue(const base::Cancel& c, std::string_view model,
                                                 std::string_view issue_id);
  // The rows of the model with the keys (organisation id, id) that exist locally, with their
  // local state, in no particular order; each is sought by its key.
  base::Result<std::vector<RowView>> RowsByKey(
      const base::Cancel& c, std::string_view model,
      const std::vector<std::pair<std::string, std::string>>& keys);

  // Keeps a value beside the store for as long as it is open: made by `make` at the first call
  // for its type, and the same value for every later call, from any thread. For what readers
  // build over the replica and share, such as the tracker views' index of tracker rows.
  template <class T>
  std::shared_ptr<T> Keep(const std::function<std::shared_ptr<T>()>& make) {
    std::lock_guard lock(kept_mu_);
    std::shared_ptr<void>& slot = kept_[std::type_index(typeid(T))];
    if (!slot) slot = make();
    return std::static_pointer_cast<T>(slot);
  }

  // --- Writes ---

  // Runs fn in one write transaction: rows it marks are recomputed before the commit, and the
  // transaction's events are published on this thread after it, before Update returns. Any error
  // rolls everything back, publishes nothing and is returned unchanged. kWiped while fenced.
  base::Status Update(const base::Cancel& c, const std::function<base::Status(Tx&)>& fn);
  // Whether another write, of this process or of another, waits for the file: a long job of
  // write transactions ends the one it runs early (base::sqlite::Pool::Wanted).
  bool WriteWanted();

  // Waits until no connection, of this process or another, holds a write transaction of the file
  // open, and writes nothing: a commit that had begun writing the log before the call is seen by
  // every read after it. It waits on a connection of its own, opened at the first call, so that
  // none of this process's work waits with it. base::sqlite::kBusy when a transaction stays open
  // past 5 s; the token's error when it ends.
  base::Status AwaitWriters(const base::Cancel& c);

  // After a server revoked `principal`'s sign-in on this machine: drops what the revoked account
  // queued and staged (the other participant's too while both are one account, Identity::
  // OneAccount), the dropped uploads announced as deleted attachments, and announces a "reset"
  // for all organisations with `reason`. When `copy` (the
  // replica holds that account's copy) it also empties the whole copy (rows, sync state, the
  // queue's entries that name no account, work links, organisations, meta values but
  // "event_seq", every notes-cache table) and sets the wipe fence, even when it is already set.
  // What another account queued or staged stays for its sign-in (Uploads::WipeFiles keeps their
  // files). Returns how many unsent writes ("pending", "sending" or "stuck" entries) it
  // discarded, which a wipe of the copy also records for LastWipe.
  base::Result<int64_t> WipeMachine(std::string_view reason, std::string_view principal = kAgent,
                                    bool copy = true);
  // What the last wipe recorded; none when the copy was never wiped.
  base::Result<std::optional<WipeRecord>> LastWipe(const base::Cancel& c);
  // Whether the wipe fence is set.
  bool Wiped() const;
  // Clears the wipe fence alone, the last wipe's record kept: for the sign-in of another account
  // than the one revoked, which goes on writing.
  void Lift();
  // Clears the wipe fence after a new sign-in, and forgets the last wipe's record (a failure to
  // forget it is of no consequence: the record speaks only while the revoked sign-in stands).
  void Resume();

 private:
  friend base::Result<std::unique_ptr<Store>> Open(const std::string& path, Options opts);
  explicit Store(std::unique_ptr<internal::Core> core);

  std::unique_ptr<internal::Core> core_;
  std::unique_ptr<replica::Outbox> outbox_;
  std::unique_ptr<replica::Uploads> uploads_;
  std::unique_ptr<replica::WorkLinks> work_links_;
  std::mutex probe_mu_;                        // guards probe_
  std::unique_ptr<base::sqlite::Conn> probe_;  // AwaitWriters's connection
  std::mutex kept_mu_;                         // guards kept_
  std::map<std::type_index, std::shared_ptr<void>> kept_;
};

}  // namespace kavro::replica

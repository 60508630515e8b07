// One write transaction of the replica as its internal steps see it: the door to its statements,
// the store's clock and the last committed identity, and what the transaction has collected so
// far (rows to recompute, touched queue entries, events, the projection's work). The public Tx is
// a handle on it; the recompute, the overlays, the projection, the space keys and the outbox's
// updates are free functions that take it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "base/timefmt.h"
#include "cache/write.h"
#include "replica/bus.h"
#include "replica/identity.h"
#include "replica/internal/memindex.h"
#include "replica/tx.h"

namespace kavro::replica::internal {

class Core;

// What a transaction has collected; read by the recompute before the commit and by the store
// after it.
struct TxState {
  std::vector<Target> order;        // rows to recompute, in the order first marked
  std::set<Target> dirty;           // the same rows, for look-ups
  std::set<std::string> touched;    // queue entries announced after the commit
  std::vector<ChangeItem> changes;  // rows recomputed
  std::vector<ChangeItem> related;  // rows named in the change event without a recompute
  std::vector<ResetEvent> resets;   // in the order queued
  std::set<Target> unseen;          // rows no reader sees yet (kSQLShown): none is announced
  // Notes stored unseen whose projection waits for their move-in's end (UnseenSlot): their space
  // shows already, and readers would find them there.
  std::vector<Target> deferred;
  std::map<std::string, std::set<std::string>> recomputed_issues;  // by organisation

  // The projection's work, done once every row is recomputed.
  // Notes to write (a record) or remove (none), in order; written together (FlushNotes).
  std::vector<std::pair<cache::NoteKey, std::optional<cache::NoteRecord>>> note_writes;
  std::map<std::string, IndexChanges> index_changes;             // memory indexes, by key
  std::set<std::pair<std::string, std::string>> bindings;        // (kind, key) to recompute
  bool spaces_changed = false;                                   // the space keys are recomputed
  std::optional<std::map<std::string, std::string>> space_keys;  // read once, by space id
  // The keys the notes cache hides (cache::HideSpace), read once.
  std::optional<std::set<std::string, std::less<>>> hidden_keys;

  bool purged = false;  // bulk deletions: the store tidies the file after the commit
  bool bulk = false;    // a bootstrap moves in: the store narrows the writer's cache again after
                        // the transaction, and truncates the log after a commit
  // A part of a move-in, which goes on: the log is truncated after the transaction that ends it,
  // not after each part (each cut costs the writes of the next part anew).
  bool move_in_part = false;
  bool wipe = false;    // the machine's copy is wiped: the store raises its fence
  // Kept rows of bootstraps were dropped: the store truncates the log after the commit, which
  // grew with those rows as they were kept.
  bool dropped_staged = false;
};

class TxContext {
 public:
  TxContext(Core& core, base::sqlite::Tx& sql, base::Cancel cancel)
      : core_(core), sql_(sql), cancel_(std::move(cancel)) {}
  TxContext(const TxContext&) = delete;
  TxContext& operator=(const TxContext&) = delete;

  // Statements of this transaction, with its token.
  base::Result<base::sqlite::ExecResult> Exec(std::string_view sql,
                                              const base::sqlite::Args& args = {});
  // Exec for callers that need only its outcome.
  base::Status Run(std::string_view sql, const base::sqlite::Args& args = {});
  template <class F>
  base::Status Query(std::string_view sql, const base::sqlite::Args& args, F&& each) {
    return sql_.Query(cancel_, sql, args, std::forward<F>(each));
  }
  base::Result<bool> QueryRow(std::string_view sql, const base::sqlite::Args& args,
                              const std::function<void(const base::sqlite::Row&)>& fill) {
    return sql_.QueryRow(cancel_, sql, args, fill);
  }
  // The transaction and its token, for code that takes a querier.
  base::sqlite::Querier& sql() { return sql_; }
  const base::Cancel& cancel() const { return cancel_; }

  // The store's time, in UTC.
  base::SysTime Now() const;
  // The last committed identity, read once per transaction.
  const Identity& Ident();

  // Marks a row for recompute; a row is recomputed at most once per transaction, in the order
  // first marked (rows marked during the recompute pass are recomputed in the same pass).
  void MarkDirty(Target t);
  // Announces the queue entry's state after the commit and wakes its waiters.
  void Touch(std::string cmid) { state_.touched.insert(std::move(cmid)); }
  // Queues a "reset" event for after the commit; an empty org_id means every organisation.
  void Reset(std::string_view org_id, std::string_view reason);

  TxState& state() { return state_; }

 private:
  Core& core_;
  base::sqlite::Tx& sql_;
  base::Cancel cancel_;
  std::optional<Identity> identity_;
  TxState state_;
};

}  // namespace kavro::replica::internal

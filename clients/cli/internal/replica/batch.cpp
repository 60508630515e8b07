// Batches: which organisations have due entries, how a batch is formed (limits, hold-backs,
// folding of successive edits of one row, spacing of description edits), and what a failed
// batch, a new device id, an engine start and a return online do to its entries.
#include "replica/batch.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "replica/internal/awaits.h"
#include "replica/internal/core.h"
#include "replica/internal/entries.h"
#include "replica/internal/failures.h"
#include "replica/internal/meta.h"
#include "replica/internal/overlay.h"
#include "replica/internal/queuewrites.h"
#include "replica/internal/txcontext.h"
#include "replica/outbox.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

using base::json::Value;
using base::sqlite::Row;

constexpr int64_t kEnvelopeBytes = 64;
constexpr auto kDescriptionSpacing = std::chrono::seconds(5);

// Without their data: an organisation's queue may hold far more than one batch carries, and only
// one entry's data at a time is read while the batch is formed.
const std::string kSQLBatchEntries = std::string(internal::kSQLSelectMutationNoData) + R"sql(
WHERE principal = ? AND org_id = ? AND state IN ('pending', 'sending', 'stuck')
  AND folded_into IS NULL AND account IN ('', ?)
ORDER BY seq)sql";

constexpr std::string_view kSQLPendingOrgs = R"sql(
SELECT org_id, min(coalesce(next_at, '')) FROM queue
WHERE principal = ? AND state IN ('pending', 'sending') AND folded_into IS NULL
  AND account IN ('', ?)
GROUP BY org_id ORDER BY org_id)sql";

// Whether an entry's next attempt time (queue text, empty for none) is still ahead of `now`. A time
// beyond `horizon` (now and the longest retry delay) is not: only a step of the clock back can have
// put it there, and it would hold the entry for as long as the step.
bool Waiting(std::string_view next_at, std::string_view now, std::string_view horizon) {
  return !next_at.empty() && next_at > now && next_at <= horizon;
}

// An issue update whose data sets the description and nothing but fields of the issue.
bool DescriptionEdit(const Mutation& m) {
  if (m.model != "issue" || m.op != "update" || !m.data || !m.data->is_object()) return false;
  if (!m.data->contains("description")) return false;
  for (const auto& [key, _] : m.data->items()) {
    if (!internal::IssueFieldKey(key)) return false;
  }
  return true;
}

// An entry never sent that later edits of its row may fold into.
bool FoldableHead(const Mutation& m) {
  if (m.sent) return false;
  return (m.model == "memory_note" && (m.op == "insert" || m.op == "update")) || DescriptionEdit(m);
}

// Whether a later entry of the head's row folds into the head's item.
bool CanFold(const Mutation& head, const Mutation& m) {
  if (m.sent || head.via != m.via || head.on_conflict != m.on_conflict ||
      DeviceOf(head.cmid) != DeviceOf(m.cmid)) {
    return false;
  }
  if (head.model == "issue") return DescriptionEdit(head) && DescriptionEdit(m);
  return m.model == "memory_note" && m.op == "update";
}

// The wire item of the entry with the given data, which it takes.
Value WireItem(const Mutation& m, std::optional<Value> data) {
  Value v = Value::object();
  if (m.base_version) v["base_version"] = *m.base_version;
  v["client_mutation_id"] = m.WireID();
  v["created_at"] = m.created_at;
  if (data && m.op != "delete") v["data"] = std::move(*data);
  v["id"] = m.id;
  v["model"] = m.model;
  if (m.on_conflict == "reject") v["on_conflict"] = "reject";
  v["op"] = m.op;
  v["via"] = m.via;
  return v;
}

// The length of the entry's wire item, measured without a copy of its data or its text: the item
// without data, and the data's own text with its member name and a comma (other members always
// follow).
int64_t WireSize(const Mutation& m) {
  auto item = base::json::MarshaledLength(WireItem(m, std::nullopt));
  // Every member is text, an integer or a parsed object: writing one cannot fail. Should it,
  // the entry measures as too large and is rejected rather than sent broken.
  if (!item) return kMaxBatchBytes;
  int64_t size = static_cast<int64_t>(*item);
  if (m.data && m.op != "delete") {
    auto data = base::json::MarshaledLength(*m.data);
    if (!data) return kMaxBatchBytes;
    size += static_cast<int64_t>(std::string_view("\"data\":").size() + *data + 1);
  }
  return size;
}

}  // namespace

const std::string ProblemMutationTooLarge = ProblemJSON(
    "mutation_too_large", "Mutation too large",
    "The edit is larger than the largest batch the server accepts (8 MiB); it cannot be sent.",
    413);

Value SyncMutation(const Mutation& m) { return WireItem(m, m.data); }

Value Batch::Mutations() const {
  Value out = Value::array();
  for (const Mutation& m : items) out.push_back(SyncMutation(m));
  return out;
}

Value Batch::TakeMutations() {
  Value out = Value::array();
  for (Mutation& m : items) {
    std::optional<Value> data = std::move(m.data);
    m.data.reset();
    out.push_back(WireItem(m, std::move(data)));
  }
  return out;
}

std::optional<base::SysTime> Outbox::DescriptionSentAt(std::string_view issue_id) {
  std::lock_guard<std::mutex> lock(desc_mu_);
  auto it = desc_sent_at_.find(std::string(issue_id));
  if (it == desc_sent_at_.end()) return std::nullopt;
  return it->second;
}

void Outbox::MarkDescriptionSent(std::string_view issue_id) {
  const base::SysTime at = core_.Now();
  std::lock_guard<std::mutex> lock(desc_mu_);
  desc_sent_at_[std::string(issue_id)] = at;
}

base::Result<DueOrgs> Outbox::PendingOrgs(const base::Cancel& c, std::string_view principal,
                                          std::string_view account) {
  const base::SysTime now_time = core_.Now();
  const std::string now = internal::Stamp(now_time);
  const std::string horizon = internal::Stamp(now_time + kMaxRetryDelay);
  DueOrgs out;
  auto st = core_.readers().Query(c, kSQLPendingOrgs, {principal, account}, [&](const Row& row) {
    std::string at = row.Text(1);
    if (!Waiting(at, now, horizon)) {
      out.orgs.push_back(row.Text(0));
      return;
    }
    auto t = base::ParseRFC3339(at);
    if (!t) return;  // a time that does not read never wakes the loop
    if (!out.next || t->instant < *out.next) out.next = t->instant;
  });
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

base::Result<std::optional<Batch>> Outbox::NextBatch(const base::Cancel& c,
                                                     std::string_view principal,
                                                     std::string_view account,
                                                     std::string_view org_id, int item_limit,
                                                     int64_t byte_limit) {
  if (item_limit < 1 || item_limit > kMaxBatchItems) item_limit = kMaxBatchItems;
  if (byte_limit < 1 || byte_limit > kMaxBatchBytes) byte_limit = kMaxBatchBytes;
  Batch batch;
  auto st = core_.Write(c, [&](internal::TxContext& tx) -> base::Status {
    std::vector<Mutation> entries;
    auto read = tx.Query(kSQLBatchEntries, {principal, org_id, account},
                         [&](const Row& row) { entries.push_back(internal::ScanMutation(row)); });
    if (!read) return read;
    auto unsent = internal::UnsentInserts::Read(tx.cancel(), tx.sql(), org_id);
    if (!unsent) return base::Fail(std::move(unsent.error()));

    const base::SysTime now_time = core_.Now();
    const std::string now = internal::Stamp(now_time);
    const std::string horizon = internal::Stamp(now_time + kMaxRetryDelay);
    batch = Batch{std::string(principal), std::string(org_id), std::string(account), "", {}};
    int64_t size = kEnvelopeBytes;
    std::set<Target> held;
    std::map<Target, size_t> heads;  // target -> index of its folding head in the batch
    std::set<size_t> merged;         // heads that took folded data
    // Targets with an item of the rule "reject": a refusal of it may come back to be merged
    // (Outbox::RelaxConflictRule), which must not land over a later edit of the row, so no later
    // item of the row goes with it. Edits that fold into it go along.
    std::set<Target> strict;
    for (Mutation& entry : entries) {
      // Taken out of the list, so that the data of an entry the batch does not keep is let go
      // before the next entry's is read.
      Mutation m = std::move(entry);
      const Target t = internal::TargetOf(m);
      // A stuck entry waits for the user; it does not keep later entries of its row back.
      if (m.state == kStateStuck || held.contains(t)) continue;
      if (Waiting(m.next_at, now, horizon)) {
        held.insert(t);
        continue;
      }
      // Its writer was answered "queued" while a batch that never reached the server had it.
      if (m.relaxed && !m.sent) m.on_conflict = "merge";
      if (auto data = internal::ReadData(tx.cancel(), tx.sql(), m); !data) return data;
      // A row it names is not with the server before its insert, which this batch does not
      // carry ahead of it: it waits, as the later entries of its row do.
      if (unsent->Awaited(m)) {
        held.insert(t);
        continue;
      }
      if (!m.sent && DescriptionEdit(m)) {
        // A description edit sent "later" than now was sent before a step of the clock back.
        if (auto at = DescriptionSentAt(m.id);
            at && now_time >= *at && now_time - *at < kDescriptionSpacing) {
          auto put = tx.Run("UPDATE queue SET next_at = ? WHERE cmid = ?",
                            {internal::Stamp(*at + kDescriptionSpacing), m.cmid});
          if (!put) return put;
          held.insert(t);
          continue;
        }
      }
      if (!batch.device_id.empty() && DeviceOf(m.cmid) != batch.device_id) {
        held.insert(t);
        continue;
      }
      if (auto h = heads.find(t); h != heads.end() && CanFold(batch.items[h->second], m)) {
        Mutation& head = batch.items[h->second];
        static const Value kNone = Value::object();
        const Value& before = head.data ? *head.data : kNone;
        const Value& patch = m.data ? *m.data : kNone;
        head.data = head.op == "insert" ? internal::FoldIntoInsert(before, patch)
                                        : internal::MergePatches(before, patch);
        merged.insert(h->second);
        auto put = tx.Run("UPDATE queue SET folded_into = ?, account = ? WHERE cmid = ?",
                          {head.cmid, account, m.cmid});
        if (!put) return put;
        tx.Touch(m.cmid);
        continue;
      }
      if (strict.contains(t)) {
        held.insert(t);
        continue;
      }
      const int64_t len = WireSize(m);
      if (kEnvelopeBytes + len + 1 > kMaxBatchBytes) {
        // No batch can ever carry it: rejected, so that its writer learns and the rest of
        // its row and organisation can move on.
        if (auto r = RejectTooLarge(tx, m, ProblemMutationTooLarge); !r) return r;
        held.insert(t);
        continue;
      }
      if (static_cast<int>(batch.items.size()) >= item_limit || size + len + 1 > byte_limit) {
        held.insert(t);
        continue;
      }
      size += len + 1;
      batch.bytes = size;
      if (batch.device_id.empty()) batch.device_id = std::string(DeviceOf(m.cmid));
      const bool head = FoldableHead(m);
      if (m.on_conflict == "reject") strict.insert(t);
      if (m.op == "insert") unsent->Going(m.id);
      batch.items.push_back(std::move(m));
      // Any other entry of the row ends its head: no later edit folds across it.
      if (head) {
        heads[t] = batch.items.size() - 1;
      } else {
        heads.erase(t);
      }
    }

    for (size_t i : merged) {
      const Mutation& head = batch.items[i];
      auto text = base::json::Marshal(head.data.value_or(Value::object()));
      if (!text) return base::Fail(base::Wrap("encode folded data", std::move(text.error())));
      auto put = tx.Run("UPDATE queue SET data = ? WHERE cmid = ?", {*text, head.cmid});
      if (!put) return put;
    }
    for (Mutation& m : batch.items) {
      if (DescriptionEdit(m)) MarkDescriptionSent(m.id);
      m.was_sent = m.sent;
      m.state = kStateSending;
      m.sent = true;
      // An entry that named no account is this one's from now on, whatever becomes of the
      // batch.
      auto put = tx.Run(
          "UPDATE queue SET state = 'sending', sent = 1, account = ?, on_conflict = ? "
          "WHERE cmid = ?",
          {account, m.on_conflict, m.cmid});
      if (!put) return put;
      tx.Touch(m.cmid);
    }
    return {};
  });
  if (!st) return base::Fail(std::move(st.error()));
  if (batch.items.empty()) return std::optional<Batch>();
  return std::optional<Batch>(std::move(batch));
}

base::Status Outbox::RejectTooLarge(internal::TxContext& tx, const Mutation& m,
                                    std::string_view problem) {
  const std::string now = internal::Stamp(core_.Now());
  auto r = tx.Exec(
      "UPDATE queue SET state = 'rejected', error = ?, next_at = NULL, finished_at = ? WHERE "
      "cmid = ? AND state IN ('pending', 'sending')",
      {internal::NullIfEmpty(problem), now, m.cmid});
  if (!r) return base::Fail(std::move(r.error()));
  if (r->changes == 0) return {};  // no longer this batch's: discarded meanwhile
  tx.Touch(m.cmid);
  // The refused edit is no longer laid over its row.
  tx.MarkDirty(internal::TargetOf(m));
  return internal::FollowHead(tx, m.cmid, kStateRejected, "", problem);
}

base::Status Outbox::BatchFailed(const base::Cancel& c, const Batch& batch, FailKind kind,
                                 std::string_view problem) {
  // A refusal of a batch of several items tells nothing of any of them: a server that fails
  // every post refuses them all alike, and the send loop halves the batch until the item the
  // server cannot take goes alone. Only a refusal of an item sent alone may count, and the item
  // then waits the longest retry delay: one the server never takes costs a post a minute until it
  // is stuck. It counts only when the server is shown to take other writes of its organisation
  // since the item's previous attempt (internal::JudgeFailure), so that no outage, however long
  // or however often the server comes back in between, makes a write stuck.
  const bool judged =
      (kind == FailKind::kProblem || kind == FailKind::kBadAnswer || kind == FailKind::kDropped) &&
      batch.items.size() == 1;
  // Every kind but a request that surely never left is an attempt the server may have seen.
  const bool attempted = kind != FailKind::kNotSent;
  return core_.Write(c, [&](internal::TxContext& tx) -> base::Status {
    // Too large when sent alone: the item's own refusal, which no smaller batch can undo. It is
    // rejected, so that its writer learns why and the rest of its organisation moves on.
    if (kind == FailKind::kTooLarge && batch.items.size() == 1) {
      return RejectTooLarge(tx, batch.items.front(), problem);
    }
    const base::SysTime now = core_.Now();
    internal::Evidence seen;
    if (attempted) {
      auto taken = internal::WritesTaken(tx, internal::ServerOf(batch.account), batch.org_id);
      if (!taken) return base::Fail(std::move(taken.error()));
      seen.taken = *taken;
    }
    for (const Mutation& item : batch.items) {
      int64_t attempts = item.attempts;
      std::string_view state = kStatePending;
      base::sqlite::Value next_at;
      if (judged) {
        auto counted = internal::JudgeFailure(tx, item.cmid, seen);
        if (!counted) return base::Fail(std::move(counted.error()));
        attempts += *counted ? 1 : 0;
        if (attempts >= internal::kStuckAttempts) {
          state = kStateStuck;
        } else {
          next_at = internal::Stamp(now + core_.LongestBackoff());
        }
      } else if (attempted) {
        if (auto st = internal::MarkAttempt(tx, item.cmid, seen.taken); !st) return st;
      }
      // Only a request that surely never left lets a never-sent entry count as unsent again.
      const bool sent = !(kind == FailKind::kNotSent && !item.was_sent);
      auto r = tx.Exec(
          "UPDATE queue SET state = ?, attempts = ?, next_at = ?, error = ?, sent = ? WHERE "
          "cmid = ? AND state = 'sending'",
          {state, attempts, next_at, internal::NullIfEmpty(problem), sent, item.cmid});
      if (!r) return base::Fail(std::move(r.error()));
      if (r->changes == 0) continue;  // no longer this batch's: discarded meanwhile
      tx.Touch(item.cmid);
      if (auto st = internal::FollowHead(tx, item.cmid, state, "", problem); !st) return st;
      tx.MarkDirty(internal::TargetOf(item));
    }
    return {};
  });
}

base::Status Outbox::Rekey(const base::Cancel& c, const Batch& batch, std::string_view device) {
  return core_.Write(c, [&](internal::TxContext& tx) -> base::Status {
    // The same id on the new device: the part after the first ":" stays.
    const auto on_device = [&](const std::string& cmid) {
      const size_t colon = cmid.find(':');
      return std::string(device) + ":" + (colon == std::string::npos ? "" : cmid.substr(colon + 1));
    };
    for (const Mutation& item : batch.items) {
      const std::string fresh = on_device(item.cmid);
      const base::sqlite::Value sent_as = item.sent_as.empty()
                                              ? base::sqlite::Value()
                                              : base::sqlite::Value(on_device(item.sent_as));
      auto r = tx.Exec(
          "UPDATE queue SET cmid = ?, sent_as = ?, state = 'pending', sent = 0 WHERE cmid = ? AND "
          "state = 'sending'",
          {fresh, sent_as, item.cmid});
      if (!r) return base::Fail(std::move(r.error()));
      if (r->changes == 0) continue;  // no longer this batch's: discarded meanwhile
      auto f = tx.Run("UPDATE queue SET folded_into = ? WHERE folded_into = ?", {fresh, item.cmid});
      if (!f) return f;
      tx.Touch(fresh);
    }
    return {};
  });
}

base::Status Outbox::RecoverSending(const base::Cancel& c) {
  auto r = core_.Exec(c, "UPDATE queue SET state = 'pending' WHERE state = 'sending'", {});
  if (!r) return base::Fail(std::move(r.error()));
  return {};
}

void Outbox::WakeQueue() {
  // Best effort: the send loop also wakes on its own timer.
  (void)core_.Exec(
      base::Cancel(),
      "UPDATE queue SET next_at = NULL WHERE state = 'pending' AND next_at IS NOT NULL", {});
}

}  // namespace kavro::replica

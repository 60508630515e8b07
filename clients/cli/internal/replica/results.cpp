// The server's results of a batch: applied, resolved, retried, rejected (with the rebase of a
// stale note edit); settling applied entries once the sync has caught up; and the entries of an
// organisation that was left.
#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "replica/batch.h"
#include "replica/internal/awaits.h"
#include "replica/internal/core.h"
#include "replica/internal/entries.h"
#include "replica/internal/failures.h"
#include "replica/internal/meta.h"
#include "replica/internal/queuewrites.h"
#include "replica/internal/txcontext.h"
#include "replica/outbox.h"

namespace kavro::replica {
namespace {

using base::json::Value;
using base::sqlite::Row;

void AppendKey(std::string& out, std::string_view key) {
  out.push_back(',');
  base::json::AppendString(out, key, false);
  out.push_back(':');
}

void AppendText(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  AppendKey(out, key);
  base::json::AppendString(out, value, false);
}

void AppendInt(std::string& out, std::string_view key, const std::optional<int64_t>& value) {
  if (!value) return;
  AppendKey(out, key);
  out += std::to_string(*value);
}

base::Status AppendRaw(std::string& out, std::string_view key,
                       const std::optional<std::string>& raw) {
  if (!raw) return {};
  AppendKey(out, key);
  if (auto st = base::json::AppendCompacted(out, *raw, false); !st) {
    return base::Fail(base::Wrap(std::string(key), std::move(st.error())));
  }
  return {};
}

std::string TextOf(const Value& v, std::string_view key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int64_t> IntOf(const Value& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

bool BoolOf(const Value& v, std::string_view key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> RawOf(const Value& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::nullopt;
  auto text = base::json::Marshal(*it);
  if (!text) return std::nullopt;
  return std::move(*text);
}

constexpr std::string_view kSQLNoResult =
    "UPDATE queue SET state = ?, attempts = ?, next_at = ? WHERE cmid = ? AND state = 'sending'";

constexpr std::string_view kSQLApplied = R"sql(
UPDATE queue SET state = ?, result = ?, error = NULL, resolved = ?, applied_sync_id = ?,
  next_at = NULL, finished_at = ?
WHERE cmid = ? AND state = 'sending')sql";

constexpr std::string_view kSQLRetryable = R"sql(
UPDATE queue SET state = ?, attempts = ?, next_at = ?, result = ?, error = ?
WHERE cmid = ? AND state = 'sending')sql";

constexpr std::string_view kSQLRejected = R"sql(
UPDATE queue SET state = 'rejected', result = ?, error = ?, next_at = NULL, finished_at = ?
WHERE cmid = ? AND state = 'sending')sql";

// How an entry the server did not apply goes again: its count of attempts ("stuck" from the
// fifth) and when it is due (none: as soon as the queue lets it).
struct Again {
  int64_t attempts = 0;
  std::optional<base::SysTime> at;

  std::string_view State() const {
    return attempts >= internal::kStuckAttempts ? kStateStuck : kStatePending;
  }
  base::sqlite::Value NextAt() const {
    return State() == kStatePending && at ? base::sqlite::Value(internal::Stamp(*at))
                                          : base::sqlite::Value(nullptr);
  }
};

// Stores the server's result on an entry of the batch: "applied" ("done" when the server resolved
// the row to another), a failure that goes `again`, or a rejection. Returns the entry's new
// state; empty when the entry is no longer "sending".
base::Result<std::string_view> StoreResult(internal::TxContext& tx, const std::string& cmid,
                                           const MutationResult& res, const std::string& text,
                                           base::SysTime now, const std::optional<Again>& again) {
  base::sqlite::Value error = res.error ? base::sqlite::Value(*res.error) : nullptr;
  std::string_view state;
  base::Result<base::sqlite::ExecResult> r;
  if (res.status == "applied") {
    state = res.resolved ? kStateDone : kStateApplied;
    base::sqlite::Value finished =
        res.resolved ? base::sqlite::Value(internal::Stamp(now)) : nullptr;
    r = tx.Exec(kSQLApplied, {state, text, res.resolved.has_value(), res.sync_id, finished, cmid});
  } else if (again) {
    state = again->State();
    r = tx.Exec(kSQLRetryable, {state, again->attempts, again->NextAt(), text, error, cmid});
  } else {
    state = kStateRejected;
    r = tx.Exec(kSQLRejected, {text, error, internal::Stamp(now), cmid});
  }
  if (!r) return base::Fail(std::move(r.error()));
  return r->changes == 0 ? std::string_view() : state;
}

// The results of an answer by the id each entry went under (a later one replaces).
using ResultsByID = std::map<std::string, const MutationResult*>;

// Whether the answer applied an entry of the batch.
bool AppliedAny(const Batch& batch, const ResultsByID& by_id) {
  return std::any_of(batch.items.begin(), batch.items.end(), [&](const Mutation& item) {
    auto found = by_id.find(item.WireID());
    return found != by_id.end() && found->second->status == "applied";
  });
}

// The result as an entry that went under another id keeps it: under the entry's own id.
MutationResult OwnResult(const MutationResult& res, const Mutation& item) {
  MutationResult own = res;
  own.client_mutation_id = item.cmid;
  return own;
}

// Whether a not-found refusal of the entry says only that the server did not hold a row it names
// yet, and the entry goes again (behind the row's insert, nothing counted): while an insert of
// that row waits before it in the queue, the server learns of the row with the insert; and a
// refusal the server answered again (replayed) was made in an earlier round, perhaps before such
// an insert had landed, so that only the entry sent anew tells whether the row is missing.
base::Result<bool> NotFoundForNow(internal::TxContext& tx, const Mutation& item,
                                  const MutationResult& res) {
  if (res.replayed) return true;
  return internal::AwaitsInsert(tx.cancel(), tx.sql(), item);
}

}  // namespace

std::string MutationResult::ErrorCode() const {
  if (!error) return "";
  auto v = base::json::Parse(*error);
  if (!v || !v->is_object()) return "";
  return TextOf(*v, "code");
}

base::Result<std::string> ResultJSON(const MutationResult& r) {
  std::string out = "{\"client_mutation_id\":";
  base::json::AppendString(out, r.client_mutation_id, false);
  out += ",\"status\":";
  base::json::AppendString(out, r.status, false);
  out += r.replayed ? ",\"replayed\":true" : ",\"replayed\":false";
  AppendText(out, "model", r.model);
  AppendText(out, "id", r.id);
  if (r.resolved) {
    AppendKey(out, "resolved");
    out += "{\"model\":";
    base::json::AppendString(out, r.resolved->model, false);
    out += ",\"id\":";
    base::json::AppendString(out, r.resolved->id, false);
    out.push_back('}');
  }
  AppendInt(out, "version", r.version);
  AppendInt(out, "sync_id", r.sync_id);
  AppendText(out, "outcome", r.outcome);
  AppendText(out, "proposal_id", r.proposal_id);
  if (auto st = AppendRaw(out, "findings", r.findings); !st) return base::Fail(st.error());
  if (auto st = AppendRaw(out, "error", r.error); !st) return base::Fail(st.error());
  if (r.retryable) out += ",\"retryable\":true";
  if (auto st = AppendRaw(out, "warnings", r.warnings); !st) return base::Fail(st.error());
  out.push_back('}');
  return out;
}

base::Result<MutationResult> ParseResult(const Value& v) {
  if (!v.is_object()) return base::Fail("mutation result is not an object");
  MutationResult r;
  r.client_mutation_id = TextOf(v, "client_mutation_id");
  r.status = TextOf(v, "status");
  r.replayed = BoolOf(v, "replayed");
  r.model = TextOf(v, "model");
  r.id = TextOf(v, "id");
  if (auto it = v.find("resolved"); it != v.end() && it->is_object()) {
    r.resolved = Resolved{TextOf(*it, "model"), TextOf(*it, "id")};
  }
  r.version = IntOf(v, "version");
  r.sync_id = IntOf(v, "sync_id");
  r.outcome = TextOf(v, "outcome");
  r.proposal_id = TextOf(v, "proposal_id");
  r.findings = RawOf(v, "findings");
  r.error = RawOf(v, "error");
  r.retryable = BoolOf(v, "retryable");
  r.warnings = RawOf(v, "warnings");
  return r;
}

base::Status Outbox::ApplyResults(const base::Cancel& c, const Batch& batch,
                                  const std::vector<MutationResult>& results) {
  ResultsByID by_id;
  for (const MutationResult& r : results) by_id[r.client_mutation_id] = &r;
  return core_.Write(c, [&](internal::TxContext& tx) -> base::Status {
    const base::SysTime now = core_.Now();
    // Whether this answer took a write, counted among those the server took for the
    // organisation, and, once an attempt's outcome needs it, how many it took.
    internal::Evidence seen{.taken_now = AppliedAny(batch, by_id)};
    const std::string_view server = internal::ServerOf(batch.account);
    if (seen.taken_now) {
      if (auto st = internal::RecordWriteTaken(tx, server, batch.org_id); !st) return st;
    }
    bool taken_known = false;
    auto read_taken = [&]() -> base::Status {
      if (taken_known) return {};
      auto taken = internal::WritesTaken(tx, server, batch.org_id);
      if (!taken) return base::Fail(std::move(taken.error()));
      seen.taken = *taken;
      taken_known = true;
      return {};
    };
    // A failed attempt counts only when the server is shown to take other writes; one that does
    // not count waits the longest retry delay, as the server takes none.
    auto after_failure = [&](const Mutation& item) -> base::Result<Again> {
      if (auto st = read_taken(); !st) return base::Fail(std::move(st.error()));
      auto counted = internal::JudgeFailure(tx, item.cmid, seen);
      if (!counted) return base::Fail(std::move(counted.error()));
      const int64_t attempts = item.attempts + (*counted ? 1 : 0);
      return Again{attempts, now + (*counted ? core_.Backoff(attempts) : core_.LongestBackoff())};
    };
    // Note edits refused as stale, to enter again, with their refusals.
    std::vector<std::pair<const Mutation*, std::string>> stale;
    for (const Mutation& item : batch.items) {
      // Every update names the state it expects: an entry no longer "sending" was discarded
      // while the batch was on its way, and stays so.
      auto found = by_id.find(item.WireID());
      if (found == by_id.end()) {
        // The server passed over it: a failed attempt, so that an entry the server keeps passing
        // over ends "stuck" instead of going out again every second for ever.
        auto again = after_failure(item);
        if (!again) return base::Fail(std::move(again.error()));
        const std::string_view state = again->State();
        auto r = tx.Exec(kSQLNoResult, {state, again->attempts, again->NextAt(), item.cmid});
        if (!r) return base::Fail(std::move(r.error()));
        if (r->changes == 0) continue;
        tx.MarkDirty(internal::TargetOf(item));
        tx.Touch(item.cmid);
        if (auto st = internal::FollowHead(tx, item.cmid, state, "", item.error.value_or(""));
            !st) {
          return st;
        }
        continue;
      }
      const MutationResult& res = *found->second;
      if (res.status != "applied" && !res.retryable && res.ErrorCode() == "version_conflict" &&
          item.on_conflict == "reject") {
        auto again = internal::MergeIfRelaxed(tx, item, res.error.value_or(""));
        if (!again) return base::Fail(std::move(again.error()));
        if (*again) {
          tx.MarkDirty(internal::TargetOf(item));
          continue;
        }
      }
      auto text = item.sent_as.empty() ? ResultJSON(res) : ResultJSON(OwnResult(res, item));
      if (!text) return base::Fail(base::Wrap("encode result", std::move(text.error())));
      std::optional<Again> again;
      bool new_id = false;
      if (res.status != "applied" && res.retryable) {
        auto next = after_failure(item);
        if (!next) return base::Fail(std::move(next.error()));
        again = *next;
      } else if (res.status != "applied" && internal::NotFoundCode(res.ErrorCode())) {
        auto passing = NotFoundForNow(tx, item, res);
        if (!passing) return base::Fail(std::move(passing.error()));
        if (*passing) {
          again = Again{item.attempts, std::nullopt};
          new_id = true;
          if (auto st = read_taken(); !st) return st;
          if (auto st = internal::MarkAttempt(tx, item.cmid, seen.taken); !st) return st;
        }
      }
      auto state = StoreResult(tx, item.cmid, res, *text, now, again);
      if (!state) return base::Fail(std::move(state.error()));
      if (state->empty()) continue;
      if (new_id) {
        if (auto st = internal::SendUnderNewID(tx, item); !st) return st;
      }
      tx.MarkDirty(internal::TargetOf(item));
      tx.Touch(item.cmid);
      if (res.status == "applied" && res.resolved) {
        if (auto st = internal::RecordResolved(tx, item, *res.resolved); !st) return st;
      }
      const std::string error_text = res.status == "applied" ? "" : res.error.value_or("");
      if (auto st = internal::FollowHead(tx, item.cmid, *state, *text, error_text); !st) return st;
      if (*state == kStateApplied || *state == kStateDone) {
        if (auto st = internal::SupersedeOlder(tx, item); !st) return st;
      }
      if (*state == kStateRejected && res.ErrorCode() == "stale_mutation" &&
          item.model == "memory_note" && (item.op == "update" || item.op == "archive")) {
        stale.emplace_back(&item, res.error.value_or(""));
      }
    }
    // Entered again once every result of the batch is stored: each leaves out what the writer's
    // later edits of its row set, which the same batch may just have landed or refused.
    for (const auto& [item, error] : stale) {
      if (auto st = internal::Rebase(tx, *item, error, core_.Backoff(item->attempts + 1)); !st) {
        return st;
      }
    }
    if (auto st = internal::SettleApplied(tx, batch.org_id); !st) return st;
    return internal::ForgetIfLeft(tx, batch.org_id, batch.principal);
  });
}

}  // namespace kavro::replica

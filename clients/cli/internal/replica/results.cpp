// The server's results of a batch: applied, resolved, retried, rejected (with the rebase of a
// stale note edit); settling applied entries once the sync has caught up; and the entries of an
// organisation that was left.
#include <map>

#include "replica/batch.h"
#include "replica/id.h"
#include "replica/outbox.h"
#include "replica/outbox_internal.h"
#include "replica/store.h"
#include "replica/store_internal.h"
#include "replica/tracker_overlay.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

using base::json::Value;
using base::sqlite::Row;

constexpr auto kNoResultDelay = std::chrono::seconds(1);
constexpr int64_t kStuckAttempts = 5;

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

Target TargetOf(const Mutation& m) { return {m.org_id, m.model, m.id}; }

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

base::Status Store::ApplyResults(const base::Cancel& c, const Batch& batch,
                                 const std::vector<MutationResult>& results) {
  std::map<std::string, const MutationResult*> by_id;
  for (const MutationResult& r : results) by_id[r.client_mutation_id] = &r;  // a later one replaces
  return update(
      c,
      [&](Tx& tx) -> base::Status {
        const base::SysTime now_time = now();
        const std::string now = ts(now_time);
        for (const replica::Mutation& item : batch.items) {
          // Every update names the state it expects: an entry no longer "sending" was discarded
          // while the batch was on its way, and stays so.
          auto found = by_id.find(item.cmid);
          if (found == by_id.end()) {
            auto r = tx.exec(
                "UPDATE queue SET state = 'pending', next_at = ? WHERE cmid = ? AND state = "
                "'sending'",
                {ts(now_time + kNoResultDelay), item.cmid});
            if (!r) return base::Fail(std::move(r.error()));
            if (r->changes == 0) continue;
            tx.markDirty(TargetOf(item));
            tx.touched_.insert(item.cmid);
            continue;
          }
          const MutationResult& res = *found->second;
          auto text = ResultJSON(res);
          if (!text) return base::Fail(base::Wrap("encode result", std::move(text.error())));
          base::sqlite::Value error = res.error ? base::sqlite::Value(*res.error) : nullptr;
          std::string_view state;
          base::Result<base::sqlite::ExecResult> r;
          if (res.status == "applied") {
            state = res.resolved ? kStateDone : kStateApplied;
            base::sqlite::Value finished = res.resolved ? base::sqlite::Value(now) : nullptr;
            r = tx.exec(
                "UPDATE queue SET state = ?, result = ?, error = NULL, resolved = ?, "
                "applied_sync_id = ?,\n\t\t\t\t\tnext_at = NULL, finished_at = ? WHERE cmid = ? "
                "AND state = 'sending'",
                {state, *text, res.resolved.has_value(), res.sync_id, finished, item.cmid});
          } else if (res.retryable) {
            const int64_t attempts = item.attempts + 1;
            state = attempts >= kStuckAttempts ? kStateStuck : kStatePending;
            base::sqlite::Value next_at =
                state == kStatePending ? base::sqlite::Value(ts(now_time + backoff(attempts)))
                                       : nullptr;
            r = tx.exec(
                "UPDATE queue SET state = ?, attempts = ?, next_at = ?, result = ?, error = ? "
                "WHERE cmid = ? AND state = 'sending'",
                {state, attempts, next_at, *text, error, item.cmid});
          } else {
            state = kStateRejected;
            r = tx.exec(
                "UPDATE queue SET state = 'rejected', result = ?, error = ?, next_at = NULL,\n"
                "\t\t\t\t\tfinished_at = ? WHERE cmid = ? AND state = 'sending'",
                {*text, error, now, item.cmid});
          }
          if (!r) return base::Fail(std::move(r.error()));
          if (r->changes == 0) continue;
          tx.markDirty(TargetOf(item));
          tx.touched_.insert(item.cmid);
          if (res.status == "applied" && res.resolved) {
            if (auto st = tx.recordResolved(item, *res.resolved); !st) return st;
          }
          const std::string error_text = res.status == "applied" ? "" : res.error.value_or("");
          if (auto st = tx.followHead(item.cmid, state, *text, error_text); !st) return st;
          if (state == kStateRejected && res.ErrorCode() == "stale_mutation" &&
              item.model == "memory_note" && (item.op == "update" || item.op == "archive")) {
            if (auto st = tx.rebase(item); !st) return st;
          }
        }
        if (auto st = tx.Settle(batch.org_id); !st) return st;
        return tx.forgetIfLeft(batch.org_id);
      },
      false);
}

base::Status Tx::recordResolved(const Mutation& item, const Resolved& to) {
  auto r = exec(
      "INSERT INTO resolved(org_id, model, id, to_model, to_id) VALUES (?, ?, ?, ?, ?)\n"
      "\t\t\t\t\t\tON CONFLICT(org_id, model, id) DO UPDATE SET to_model = excluded.to_model, "
      "to_id = excluded.to_id",
      {item.org_id, item.model, item.id, to.model, to.id});
  if (!r) return base::Fail(std::move(r.error()));
  if (!IsTracker(item.model) || to.model != item.model || to.id == item.id) return {};
  // Unsent edits queued against the locally made row follow it to the id the server chose.
  RekeyHooks hooks{[this](const std::string& cmid) { touched_.insert(cmid); },
                   [this](Target t) { markDirty(std::move(t)); }};
  return rekeyResolved(c_, tx_, item.org_id, item.model, item.id, to.id, hooks);
}

base::Status Tx::rebase(const Mutation& item) {
  std::optional<int64_t> base_version = item.base_version;
  std::optional<std::string> server;
  auto found = tx_.QueryRow(c_, "SELECT data FROM rows WHERE org_id = ? AND model = ? AND id = ?",
                            {item.org_id, item.model, item.id},
                            [&](const Row& row) { server = row.OptText(0); });
  if (!found) return base::Fail(std::move(found.error()));
  if (server) {
    if (auto v = base::json::Parse(*server); v && v->is_object()) {
      if (auto it = v->find("version"); it != v->end() && it->is_number()) {
        base_version =
            it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
      }
    }
  }
  base::sqlite::Value data;
  if (item.data) {
    auto text = base::json::Marshal(*item.data);
    if (!text) return base::Fail(base::Wrap("encode rebased data", std::move(text.error())));
    data = std::move(*text);
  }
  const std::string cmid = std::string(DeviceOf(item.cmid)) + ":" + NewID();
  auto r = exec(
      "INSERT INTO queue(cmid, principal, org_id, model, op, id, base_version, data, via,\n"
      "\t\ton_conflict, created_at, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'merge', ?, "
      "'pending')",
      {cmid, item.principal, item.org_id, item.model, item.op, item.id, base_version, data,
       item.via, ts(s_.now())});
  if (!r) return base::Fail(std::move(r.error()));
  touched_.insert(cmid);
  return {};
}

base::Status Tx::Settle(std::string_view org_id) {
  struct Applied {
    std::string cmid;
    Target target;
  };
  std::vector<Applied> settling;
  // Folded entries carry no applied sync id of their own: they settle with their head.
  auto st = query(
      "SELECT q.cmid, q.model, q.id, coalesce(q.applied_sync_id, 0), coalesce(r.grp, ''),\n"
      "\t\tcoalesce((SELECT max(st.cursor) FROM sync_groups g JOIN sync_state st ON st.principal "
      "= g.principal AND st.org_id = g.org_id\n"
      "\t\t          WHERE g.org_id = q.org_id AND g.grp = r.grp), -1),\n"
      "\t\tEXISTS (SELECT 1 FROM sync_groups g WHERE g.org_id = q.org_id AND g.grp = r.grp)\n"
      "\t\tFROM queue q LEFT JOIN rows r ON r.org_id = q.org_id AND r.model = q.model AND r.id = "
      "q.id\n"
      "\t\tWHERE q.org_id = ? AND q.state = 'applied' AND q.folded_into IS NULL",
      {org_id}, [&](const Row& row) {
        const int64_t applied_at = row.Int(3);
        const int64_t cursor = row.Int(5);
        const bool received = row.Bool(6);
        // A row nobody receives never comes back through the sync: it settles at once.
        if (!received || applied_at <= cursor) {
          settling.push_back({row.Text(0), {std::string(org_id), row.Text(1), row.Text(2)}});
        }
      });
  if (!st) return st;
  const std::string now = ts(s_.now());
  for (Applied& a : settling) {
    auto r = exec(
        "UPDATE queue SET state = 'done', finished_at = ? WHERE cmid = ? AND state = "
        "'applied'",
        {now, a.cmid});
    if (!r) return base::Fail(std::move(r.error()));
    auto f = exec(
        "UPDATE queue SET state = 'done', finished_at = ? WHERE folded_into = ? AND state <> "
        "'discarded'",
        {now, a.cmid});
    if (!f) return base::Fail(std::move(f.error()));
    touched_.insert(std::move(a.cmid));
    markDirty(std::move(a.target));
  }
  return {};
}

base::Status Tx::forgetIfLeft(std::string_view org_id) {
  // An empty list means the organisations were not loaded yet, not that every one was left: as
  // the cleanup does, nothing is forgotten then.
  bool listed = false;
  auto found = tx_.QueryRow(c_,
                            "SELECT EXISTS (SELECT 1 FROM sync_orgs WHERE org_id = ?) OR NOT "
                            "EXISTS (SELECT 1 FROM sync_orgs)",
                            {org_id}, [&](const Row& row) { listed = row.Bool(0); });
  if (!found) return base::Fail(std::move(found.error()));
  if (listed) return {};
  for (std::string_view principal : {kAgent, kHuman}) {
    if (auto st = ForgetOrgQueue(principal, org_id); !st) return st;
    if (auto st = RejectUnsentOfOrg(principal, org_id, ProblemNotAMember); !st) return st;
  }
  return {};
}

}  // namespace kavro::replica

#include "replica/mutation.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "replica/store.h"

namespace kavro::replica {
namespace {

const std::string kSQLMutationByID = std::string(kSQLSelectMutation) + " WHERE cmid = ?";

std::optional<std::string> NonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

const std::string ProblemOffline =
    problemJSON("offline", "Offline",
                "The server is unreachable; the mutation is sent when the network is back.", 503);
const std::string ProblemBatchInProgress =
    problemJSON("batch_in_progress", "Batch in progress",
                "Another batch of this participant is on the way; retrying.", 409);
const std::string ProblemNotAMember = problemJSON(
    "not_a_member", "Not a member",
    "The account is no longer in this organization (access was taken away); the edit cannot be "
    "sent.",
    403);
const std::string ProblemOrgNotAllowed =
    problemJSON("org_not_allowed", "Organization not allowed",
                "This connection may not act in the organization; the edit cannot be sent.", 403);
const std::string ProblemAgentDisabled = problemJSON(
    "agent_disabled", "Agent disabled",
    "The agent of this machine is disabled in the organization; the edit cannot be sent.", 403);

std::string problemJSON(std::string_view code, std::string_view title, std::string_view hint,
                        int status) {
  std::string out = "{\"code\":";
  base::json::AppendString(out, code, false);
  out += ",\"hint\":";
  base::json::AppendString(out, hint, false);
  out += ",\"status\":" + std::to_string(status) + ",\"title\":";
  base::json::AppendString(out, title, false);
  out += ",\"type\":\"about:blank\"}";
  return out;
}

Mutation scanMutation(const base::sqlite::Row& row) {
  Mutation m;
  m.seq = row.Int(0);
  m.cmid = row.Text(1);
  m.principal = row.Text(2);
  m.org_id = row.Text(3);
  m.model = row.Text(4);
  m.op = row.Text(5);
  m.id = row.Text(6);
  m.base_version = row.OptInt(7);
  if (auto text = row.OptText(8); text && !text->empty()) {
    if (auto v = base::json::Parse(*text); v && v->is_object()) m.data = std::move(*v);
  }
  m.via = row.Text(9);
  m.on_conflict = row.Text(10);
  m.created_at = row.Text(11);
  m.state = row.Text(12);
  m.attempts = row.Int(13);
  m.next_at = row.Text(14);
  m.sent = row.Bool(15);
  m.folded_into = row.Text(16);
  m.resolved = row.Bool(17);
  m.result = row.OptText(18);
  m.error = row.OptText(19);
  m.applied_sync_id = row.OptInt(20);
  m.finished_at = row.Text(21);
  return m;
}

MutationState Mutation::StateView() const {
  MutationState v;
  v.client_mutation_id = cmid;
  v.principal = principal;
  v.org_id = org_id;
  v.model = model;
  v.op = op;
  v.id = id;
  v.via = via;
  v.state = state;
  v.attempts = attempts;
  v.created_at = created_at;
  if (state == "pending") v.next_attempt_at = NonEmpty(next_at);
  v.folded_into = NonEmpty(folded_into);
  v.result = result;
  v.error = error;
  return v;
}

base::Result<Mutation> readMutation(const base::Cancel& c, base::sqlite::Querier& q,
                                    std::string_view cmid) {
  Mutation m;
  auto found = q.QueryRow(c, kSQLMutationByID, {cmid},
                          [&](const base::sqlite::Row& row) { m = scanMutation(row); });
  if (!found) return base::Fail(std::move(found.error()));
  if (!*found) return base::Fail(ErrNotFound());
  return m;
}

base::Result<MutationState> Store::Mutation(const base::Cancel& c, std::string_view cmid) {
  auto m = readMutation(c, *w_, cmid);
  if (!m) return base::Fail(std::move(m.error()));
  MutationState view = m->StateView();
  if (!m->folded_into.empty()) {
    if (auto head = readMutation(c, *w_, m->folded_into)) {
      view.state = head->state;
      view.result = head->result;
      view.error = head->error;
    }
  }
  return view;
}

}  // namespace kavro::replica

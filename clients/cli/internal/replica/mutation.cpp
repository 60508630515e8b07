/*
 * Builds the problem documents that are stored in queue entries, and turns an entry into the state
 * shown to its readers. The fixed documents are made once by ProblemJSON, during static
 * initialisation, and shared from then on.
 */
#include "replica/mutation.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kavro::replica {
namespace {

std::optional<std::string> NonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

// These strings are filled at program start, so a static initialiser in another source file must
// not read them: it may run first and find them empty.
const std::string ProblemOffline =
    ProblemJSON("offline", "Offline",
                "The server is unreachable; the mutation is sent when the network is back.", 503);
const std::string ProblemBatchInProgress =
    ProblemJSON("batch_in_progress", "Batch in progress",
                "Another batch of this participant is on the way; retrying.", 409);
const std::string ProblemNotAMember = ProblemJSON(
    "not_a_member", "Not a member",
    "The account is no longer in this organization (access was taken away); the edit cannot be "
    "sent.",
    403);
const std::string ProblemOrgNotAllowed =
    ProblemJSON("org_not_allowed", "Organization not allowed",
                "This connection may not act in the organization; the edit cannot be sent.", 403);
const std::string ProblemAgentDisabled = ProblemJSON(
    "agent_disabled", "Agent disabled",
    "The agent of this machine is disabled in the organization; the edit cannot be sent.", 403);
const std::string ProblemSuperseded = ProblemJSON(
    "superseded", "Superseded",
    "A later edit of the same writer, which reached the server, set everything this one changes; "
    "it is not sent.",
    409);

std::string ProblemJSON(std::string_view code, std::string_view title, std::string_view hint,
                        int status) {
  // Written by hand to fix the key order and leave out white space. The three texts pass through
  // AppendString, which writes them as JSON strings; status goes in as a bare number, such as 503.
  std::string out = "{\"code\":";
  base::json::AppendString(out, code, false);
  out += ",\"hint\":";
  base::json::AppendString(out, hint, false);
  out += ",\"status\":" + std::to_string(status) + ",\"title\":";
  base::json::AppendString(out, title, false);
  out += ",\"type\":\"about:blank\"}";
  return out;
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
  // A next attempt is shown only for a pending entry. In other states a leftover next_at is
  // withheld, and an empty one counts as none.
  if (state == "pending") v.next_attempt_at = NonEmpty(next_at);
  v.folded_into = NonEmpty(folded_into);
  v.result = result;
  v.error = error;
  return v;
}

}  // namespace kavro::replica

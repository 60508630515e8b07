// The submission of an agent's write: queued as the agent through "mcp", with a bounded wait
// for the server's outcome; and the findings of the secret scanner as answers show them.
#include <nlohmann/json.hpp>

#include "replica/store.h"
#include "secrets/secrets.h"
#include "toolrun/handler.h"

namespace kavro::toolrun {
namespace {

using Value = base::json::Value;

constexpr std::chrono::milliseconds kDefaultWriteWait{4000};

// The server's result kept on the entry: present, not empty and not the literal null.
std::optional<replica::MutationResult> StoredResult(const replica::MutationState& state) {
  if (!state.result || state.result->empty() || *state.result == "null") return std::nullopt;
  base::Result<Value> parsed = base::json::Parse(*state.result);
  if (!parsed) return std::nullopt;
  base::Result<replica::MutationResult> result = replica::ParseResult(*parsed);
  if (!result) return std::nullopt;
  return std::move(*result);
}

// The server's problem of a refused write; "Rejected" when it sent none.
Problem RefusalOf(const replica::MutationResult& result) {
  if (result.error) {
    base::Result<Value> problem = base::json::Parse(*result.error);
    if (problem && problem->is_object()) return std::move(*problem);
  }
  return MakeProblem("Rejected", 422, "rejected", "The server refused the write.");
}

// Relaxes the conflict rule of a write answered "queued", whether or not a batch has taken it.
// Nobody waits for the answer any more, so the call's own token must not stop it; a failure
// leaves "reject".
void RelaxConflictRule(const Env& env, std::string_view cmid) {
  (void)env.store->outbox().RelaxConflictRule(base::Cancel(), cmid);
}

}  // namespace

void AddSecretFindings(std::string_view field, std::string_view text, Value& findings) {
  for (const secrets::Finding& hit : secrets::Scan(text)) {
    findings.push_back({{"kind", "secret"},
                        {"rule", hit.kind},
                        {"field", field},
                        {"line", hit.line},
                        {"severity", "block"},
                        {"message", "looks like a secret (" + hit.kind + ") in line " +
                                        std::to_string(hit.line) + " of " + std::string(field)}});
  }
}

std::chrono::nanoseconds WriteWait(const Env& env) {
  return env.write_wait > std::chrono::nanoseconds::zero() ? env.write_wait : kDefaultWriteWait;
}

OrProblem<WriteOutcome> Submit(const base::Cancel& c, const Env& env, replica::NewMutation m) {
  if (!env.writer || !env.store) {
    return tl::unexpected(InternalProblem(base::Error("no writer: nothing can be written here")));
  }
  m.principal = std::string(replica::kAgent);
  m.via = "mcp";
  const bool relaxable = m.on_conflict == "reject";
  base::Result<replica::MutationState> queued = env.writer->Enqueue(c, std::move(m));
  if (!queued) {
    if (const replica::Invalid* refused = base::As<replica::Invalid>(queued.error())) {
      return tl::unexpected(MakeProblem("Invalid write", 422, "validation_failed", refused->msg));
    }
    return tl::unexpected(InternalProblem(queued.error()));
  }
  return Outcome(c, env, std::move(*queued), relaxable);
}

WriteOutcome Outcome(const base::Cancel& c, const Env& env, replica::MutationState queued,
                     bool relaxable) {
  WriteOutcome out{.state = std::move(queued)};
  {
    const base::Cancel until_outcome = c.WithTimeout(WriteWait(env));
    Writer::Outcome waited = env.writer->Wait(until_outcome, out.state.client_mutation_id);
    if (waited.settled) out.state = std::move(waited.state);
  }
  out.result = StoredResult(out.state);
  const std::string& state = out.state.state;
  if (state == replica::kStateRejected && out.result && !out.result->retryable) {
    out.refusal = RefusalOf(*out.result);
  } else if ((state == replica::kStateApplied || state == replica::kStateDone) && out.result) {
    // Final: the server's result is the answer.
  } else {
    out.queued = true;
    if (relaxable) RelaxConflictRule(env, out.state.client_mutation_id);
  }
  return out;
}

std::string Key(std::string_view prefix, std::string_view agent_key) {
  if (agent_key.empty()) return "";
  std::string key(prefix);
  key.push_back('\0');
  key += agent_key;
  return key;
}

}  // namespace kavro::toolrun

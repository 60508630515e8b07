// What the tool packages share to write their tools on the runtime: strict argument decoding,
// scopes, the small readers of generic JSON values, the agent's spaces, the problem of a local
// error and the submission of a write with its bounded wait.
//
// Everything runs on the thread of the tool call.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "replica/batch.h"
#include "replica/outbox.h"
#include "replica/views.h"
#include "toolrun/toolrun.h"

namespace kavro::toolrun {

// ---- Arguments ----

// CallArgs is step one of a call: arguments that are empty, white space or null once trimmed
// become "{}"; any others continue unchanged, untrimmed.
std::string_view CallArgs(std::string_view args);

// One declared member of a tool's arguments and where its value goes. A JSON null leaves the
// target as it was (an optional stays empty), except for a raw value, which then holds the null.
struct Arg {
  using Target = std::variant<std::string*, std::optional<std::string>*, int64_t*,
                              std::optional<int64_t>*, bool*, std::optional<bool>*,
                              std::vector<std::string>*, std::optional<base::json::Value>*>;
  std::string_view name;
  Target target;
};

// Decode reads the first JSON value of args strictly into the declared members: a member that is
// not declared, a value of another type (an integer must be written as one) and arguments that
// are not an object give the "Invalid arguments" problem (422, "validation_failed") whose hint
// names the first fault. What follows the first value is not examined.
std::optional<Problem> Decode(std::string_view args, std::initializer_list<Arg> declared);

// ---- Scopes ----

// Scopes are the agent's granted scopes from the stored identity; none when the identity holds
// no list of texts.
std::vector<std::string> Scopes(const base::Cancel& c, const Env& env);

// NeedScope passes when no scopes are recorded or one of `needed` is granted; otherwise the
// "Missing scope" problem (403, "missing_scope") with the needed scopes in order and a hint chosen
// by the first of them.
std::optional<Problem> NeedScope(const base::Cancel& c, const Env& env,
                                 std::initializer_list<std::string_view> needed);

// ---- Small shared readers ----

// IntOf is the integer of a decoded JSON value: an integer as is (clamped to 64 bits), a
// floating-point number truncated toward zero (clamped, NaN gives 0); anything else 0.
int64_t IntOf(const base::json::Value& v);
// Str is the value when it is text, else "".
std::string Str(const base::json::Value& v);

// ClientOr is the environment's client, or "claude-code" when it is empty.
std::string ClientOr(const Env& env);

// CwdRemotes are the normalised remotes of the repository around the session folder, without
// empty ones; the known facts before any detection; none for an empty session folder.
std::vector<std::string> CwdRemotes(const Env& env);

// AddSecretFindings appends to findings one "secret" finding per hit of the secret scanner in
// text, naming field, the line and the rule, never the text found.
void AddSecretFindings(std::string_view field, std::string_view text, base::json::Value& findings);

// OfflineWarning is [] when a writer is present and online, else one "offline_cache" warning.
base::json::Value OfflineWarning(const Env& env);

// SpaceIndexOf is the replica's space index as the agent participant sees it; the notes of each
// space are counted only when asked, as memory_spaces shows them.
base::Result<replica::SpaceIndex> SpaceIndexOf(
    const base::Cancel& c, const Env& env, replica::NoteCounts counts = replica::NoteCounts::kSkip);

// JoinFields is the text's words joined by one blank: runs of white space made one, none at the
// ends.
std::string JoinFields(std::string_view text);

// ---- Failures and writes ----

// InternalProblem is the problem of an unexpected local error: "Local error" (500,
// "internal_error") with the error's text as `detail`; Internal is its failed answer.
Problem InternalProblem(const base::Error& err);
ToolResult Internal(const base::Error& err);

// What Submit hands back: the entry as the wait left it, the server's result when it arrived,
// whether the outcome is still open, and the server's refusal of a write it will not retry.
struct WriteOutcome {
  replica::MutationState state;
  std::optional<replica::MutationResult> result;
  bool queued = false;
  std::optional<Problem> refusal;
};

// WriteWait is how long a write waits for its outcome: Env::write_wait, or 4 s when that is zero
// or less.
std::chrono::nanoseconds WriteWait(const Env& env);

// Submit queues the mutation as the agent through "mcp", waits for its outcome at most the write
// wait (Env::write_wait; 0 or less: 4 s) and reads it. A problem means nothing was queued: the
// replica's refusal ("Invalid write", 422) or any other failure ("Local error", 500). An outcome
// that is still open is queued; an entry queued with the rule "reject" and not sent yet is then
// switched to "merge", whether or not the call was cancelled meanwhile.
OrProblem<WriteOutcome> Submit(const base::Cancel& c, const Env& env, replica::NewMutation m);

// Outcome waits for the outcome of an entry already queued, as Submit does after queueing: for
// the answer of a retried write from the entry of its first call.
WriteOutcome Outcome(const base::Cancel& c, const Env& env, replica::MutationState queued,
                     bool relaxable);

// Key is a mutation's idempotency key: the prefix, one NUL byte and the agent's key; empty when
// the agent gave none.
std::string Key(std::string_view prefix, std::string_view agent_key);

}  // namespace kavro::toolrun

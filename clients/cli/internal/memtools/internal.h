// What the files of memtools share among themselves: strict argument decoding, scopes, the
// small readers of generic JSON values and the answer budgets. Not for other packages.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "memtools/memtools.h"
#include "startctx/startctx.h"

namespace kavro::memtools {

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

// OfflineWarning is [] when a writer is present and online, else one "offline_cache" warning.
base::json::Value OfflineWarning(const Env& env);

// ---- Answer budgets ----

// AnswerSize is the larger of the sizes of the text and of the structured answer written as JSON
// with < > & escaped, both measured in the budget's unit.
int64_t AnswerSize(const startctx::Budget& budget, std::string_view text,
                   const base::json::Value& structured);

// FitIssue shortens an issue answer that exceeds the budget: the oldest comments first, then the
// end of the description, and records what it left out in the member "truncated". render gives
// the answer's text for the answer's current state.
void FitIssue(const startctx::Budget& budget, base::json::Value& answer,
              const std::function<std::string(const base::json::Value&)>& render);

}  // namespace kavro::memtools

/*
 * Gives tool handlers their common readings of a call's environment and of loose JSON values. Most
 * of these helpers answer missing or unfit input with a default instead of an error: zero, an
 * empty text or an empty list. NeedScope builds on that, taking an empty list from Scopes to mean
 * that no grants are recorded and letting the call pass.
 */
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/unicode.h"
#include "replica/store.h"
#include "toolrun/handler.h"

namespace kavro::toolrun {

base::SysTime Env::Now() const { return clock ? clock() : base::Now(); }

// Cuts fractions toward zero and clamps to the range: 2.9 gives 2, -2.9 gives -2, 1e300 the
// maximum. The unsigned test comes first because is_number_integer also holds for unsigned values,
// and those above the maximum would not survive the plain read.
int64_t IntOf(const base::json::Value& v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(d)) return 0;
    // 2^63 is the first double above the range; every double below it converts exactly.
    if (d >= 9223372036854775808.0) return kMax;
    if (d <= static_cast<double>(kMin)) return kMin;
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::string Str(const base::json::Value& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string ClientOr(const Env& env) { return env.client.empty() ? "claude-code" : env.client; }

std::vector<std::string> CwdRemotes(const Env& env) {
  if (env.cwd.empty()) return {};
  return gitinfo::DetectCtx(env.git, env.cwd).NormalizedRemotes();
}

base::json::Value OfflineWarning(const Env& env) {
  base::json::Value warnings = base::json::Value::array();
  // No writer counts as offline. Online gives an empty array, not null.
  if (env.writer && env.writer->Online()) return warnings;
  warnings.push_back(
      {{"code", "offline_cache"},
       {"message", "Kavro is offline; the answer comes from this machine's copy of memory."}});
  return warnings;
}

std::vector<std::string> Scopes(const base::Cancel& c, const Env& env) {
  if (!env.store) return {};
  const std::string text = env.store->Identity(c).agent_scopes;
  base::Result<base::json::Value> list = base::json::Parse(text);
  if (!list || !list->is_array()) return {};
  std::vector<std::string> scopes;
  for (const base::json::Value& s : *list) {
    // One element that is no text voids the list, so ["memory:read", 5] reads as nothing recorded.
    if (!s.is_string()) return {};
    scopes.push_back(s.get<std::string>());
  }
  return scopes;
}

namespace {

std::string ScopeHint(std::string_view first) {
  constexpr std::string_view kReconnect =
      "Reconnect Kavro (sign this machine in again in the Kavro app) and grant ";
  // Any scope outside "issues:", the empty one included, gets the memory hint.
  if (first.starts_with("issues:")) {
    if (first.ends_with(":write")) return std::string(kReconnect) + "write access to issues.";
    return std::string(kReconnect) + "access to issues.";
  }
  return std::string(kReconnect) + "memory access.";
}

}  // namespace

std::optional<Problem> NeedScope(const base::Cancel& c, const Env& env,
                                 std::initializer_list<std::string_view> needed) {
  const std::vector<std::string> granted = Scopes(c, env);
  if (granted.empty()) return std::nullopt;
  // The needed scopes are alternatives: one exact match, letter case included, is enough.
  for (std::string_view want : needed) {
    for (const std::string& have : granted) {
      if (want == have) return std::nullopt;
    }
  }
  base::json::Value scopes = base::json::Value::array();
  for (std::string_view want : needed) scopes.push_back(want);
  // The hint follows the first needed scope alone, while the problem lists them all.
  const std::string_view first = needed.size() ? *needed.begin() : std::string_view();
  return MakeProblem("Missing scope", 403, "missing_scope", ScopeHint(first),
                     {{"scopes", std::move(scopes)}});
}

// env.store must not be null here, whereas Scopes reads a null store as no scopes.
base::Result<replica::SpaceIndex> SpaceIndexOf(const base::Cancel& c, const Env& env,
                                               replica::NoteCounts counts) {
  return env.store->SpaceIndex(c, {std::string(replica::kAgent)}, counts);
}

std::string JoinFields(std::string_view text) {
  std::string out;
  for (std::string_view w : base::FieldsFunc(text, base::IsWhiteSpace)) {
    // Added only once out holds text, so the result never starts with the separator.
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace kavro::toolrun

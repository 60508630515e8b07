/*
 * Shows the app which folders are protected, and refuses work on a folder that a rule covers. Both
 * paths load the rule set from the home directory on each request, so no copy in memory can go
 * stale. The third entry point feeds that set: it takes the server's answer to a settings change
 * and saves the account's rules under the same home.
 */
#include "protected/protected.h"

#include <set>

#include "accountrules/accountrules.h"
#include "base/format.h"
#include "config/config.h"
#include "guard/guard.h"
#include "localapi/internal/api.h"
#include "localapi/internal/protected.h"

namespace kavro::localapi {

namespace {

// A rule without a path, such as one that names only a remote, and a rule whose path the matcher
// rejected are not expanded. They still appear in the list, with their path as written.
base::json::Value RuleJSON(const protected_::Rule& rule, std::string_view user_home,
                           const std::set<std::string, std::less<>>& invalid) {
  std::string expanded;
  if (!rule.path.empty() && !invalid.contains(rule.path)) {
    expanded = guard::Expand(rule.path, user_home);
  }
  return {{"path", Optional(rule.path)},
          {"expanded", Optional(expanded)},
          {"remote", Optional(rule.remote)},
          {"note", Optional(rule.note)},
          {"source", rule.source}};
}

// No error becomes a JSON null, so the "error" key is present either way.
base::json::Value ErrorText(const std::optional<base::Error>& err) {
  if (!err) return nullptr;
  return err->message;
}

}  // namespace

void ProtectedRoutes::Register(httpserver::Router& router) {
  Route(router, "GET /v1/protected", this, &ProtectedRoutes::HandleProtected);
}

void ProtectedRoutes::HandleProtected(httpserver::Request&, httpserver::ResponseWriter& w) {
  const protected_::Set set = protected_::LoadDir(ctx_.options.home);
  const std::string user_home = ctx_.UserHome();
  const protected_::Matcher matcher = set.MakeMatcher(user_home);
  const std::set<std::string, std::less<>> invalid(matcher.Invalid().begin(),
                                                   matcher.Invalid().end());
  base::json::Value rules = base::json::Value::array();
  for (const protected_::Rule& rule : set.Rules()) {
    rules.push_back(RuleJSON(rule, user_home, invalid));
  }
  // The version and both times start as null and are filled in only when account data was loaded,
  // so the app finds the same keys in either case.
  base::json::Value account = {{"state", set.account_state},
                               {"version", nullptr},
                               {"updated_at", nullptr},
                               {"synced_at", nullptr},
                               {"error", ErrorText(set.account_err)}};
  if (set.account_info) {
    account["version"] = set.account_info->settings_version;
    account["updated_at"] = Optional(set.account_info->updated_at);
    account["synced_at"] = Optional(set.account_info->synced_at);
  }
  base::json::Value invalid_list = base::json::Value::array();
  for (const std::string& path : matcher.Invalid()) invalid_list.push_back(path);
  WriteJSON(w, 200,
            {{"rules", std::move(rules)},
             {"account", std::move(account)},
             {"local",
              {{"config", config::Path(ctx_.options.home)}, {"error", ErrorText(set.local_err)}}},
             {"invalid", std::move(invalid_list)},
             {"silent", set.Silent().has_value()}});
}

// True means that the 403 has already been written, so the caller must return without answering
// again. False leaves the response untouched.
bool RefuseProtectedGit(const Context& ctx, httpserver::ResponseWriter& w, std::string_view folder,
                        const std::optional<gitinfo::Info>& git) {
  const protected_::Set set = protected_::LoadDir(ctx.options.home);
  const protected_::Verdict verdict =
      set.CheckTargets(ctx.UserHome(), {protected_::Target{std::string(folder), git}}, {});
  if (!verdict.is_protected) return false;
  Problem(w, 403, "folder_protected", "Protected folder", protected_::Hint(verdict));
  return true;
}

// Runs after the answer has been relayed, so nothing here can reach the app any more. A body that
// does not parse or names no account is dropped silently; a failed save is only logged.
void SettingsSaved(const Context& ctx, std::string_view server, std::string_view body) {
  auto settings = accountrules::ParseSettings(body);
  if (!settings || settings->account_id.empty()) return;
  auto saved = accountrules::Save(ctx.options.home, server, &*settings, true, false, ctx.Now());
  if (!saved) ctx.Log(base::Sprintf("app: protected folders of the account: %v", saved.error()));
}

}  // namespace kavro::localapi

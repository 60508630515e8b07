/*
 * Sets up a fake server as a ready-made demo account and approves its device sign-ins. PlayDemo
 * scripts the identity answer, adds the memory space to the organisation's sync, grants write
 * access to it and turns on direct memory imports. ApproveDemoDevices is separate because it acts
 * on sign-ins that exist when it is called, so it has to be repeated for later ones. The ids in
 * the two JSON texts and in the sync calls come from the same constants and must stay equal.
 */
#include "fakeserver/demo.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kavro::fakeserver {

namespace {

using base::json::Value;

// The constants are string views, which neither convert to std::string implicitly nor join a
// literal with +.
std::string Text(std::string_view s) { return std::string(s); }

std::string IdentityJSON() {
  // The JSON library reads a braced list as an object when every element is a pair starting with a
  // string, and otherwise as an array. So the scopes become an array, and the extra braces around
  // the organisation make "orgs" an array of one object.
  const Value me = {{"actor", {{"type", "agent"}, {"id", "agent-demo"}, {"name", "Demo machine"}}},
                    {"org_id", kDemoOrg},
                    {"account_id", kDemoAccount},
                    {"machine_id", "machine-demo"},
                    {"login", "demo"},
                    {"name", "Demo"},
                    {"features", {"tracker"}},
                    {"timezone", "UTC"},
                    {"scopes",
                     {"issues:read", "issues:write", "sessions:write", "questions:write",
                      "git:write", "memory:read", "memory:propose", "memory:write", "rules:read"}},
                    {"orgs",
                     {{{"id", kDemoOrg},
                       {"slug", "demo"},
                       {"name", "Demo"},
                       {"kind", "personal"},
                       {"role", "owner"}}}}};
  return base::json::Marshal(me).value_or("{}");
}

// The space as the server sends it: owned by the account, so that the program names it
// "personal", and written to directly.
std::string PersonalSpaceJSON() {
  // The empty list is spelled Value::array() because bare braces would not give an empty array.
  const Value space = {{"id", kDemoSpace},
                       {"kind", "personal"},
                       {"slug", kDemoSpaceSlug},
                       {"name", "Personal"},
                       {"description", nullptr},
                       {"team_id", nullptr},
                       {"parent_id", nullptr},
                       {"write_policy", "direct"},
                       {"auto_accept_types", Value::array()},
                       {"agents_read_only", false},
                       {"encryption", "server"},
                       {"index_limits", {{"max_lines", 200}, {"max_bytes", 24576}}},
                       {"status", "active"},
                       {"owner_account_id", kDemoAccount},
                       {"archived_at", nullptr},
                       {"created_at", "2026-01-01T00:00:00Z"},
                       {"version", 1}};
  return base::json::Marshal(space).value_or("{}");
}

}  // namespace

void PlayDemo(Server& server) {
  // The interval applies to later device authorizations only, so it is set before a client can ask
  // for one.
  server.auth().SetDeviceInterval(std::chrono::seconds(1));
  server.Script("GET /v1/me", JSONAnswer(200, IdentityJSON()));
  server.sync().AddChange(kDemoOrg, {.group = "memory:" + Text(kDemoSpace),
                                     .op = "insert",
                                     .model = "memory_space",
                                     .id = Text(kDemoSpace),
                                     .row = PersonalSpaceJSON()});
  // The change above only delivers the space's row; the right to write to it is granted here.
  server.sync().SetSpaces(kDemoOrg, {{Text(kDemoSpace), "write"}});
  server.store().AcceptMemoryImports();
}

void ApproveDemoDevices(Server& server) {
  // No scope is named, so each approval grants the scope that the device asked for.
  const TokenClaims demo{
      .subject = "demo-1", .email = "demo@example.com", .name = "Demo", .login = "demo"};
  // The loop walks a returned list of its own, so approving a grant does not disturb it.
  for (const DeviceGrant& grant : server.auth().DeviceGrants()) {
    server.auth().ApproveDevice(grant.user_code, demo);
  }
}

}  // namespace kavro::fakeserver

/*
 * Builds the JSON answers a fake server gives and fills a replica with matching rows, so that a
 * daemon test starts from a known state. The pieces fit together only through ids repeated by
 * hand: account "me", organisation "oP", space "sP" and machine "m1". A change to one of them has
 * to be made in each helper that names it.
 */
#include "daemon/sync_testutil.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/json.h"
#include "home/home.h"
#include "replica/outbox.h"
#include "replica/store.h"
#include "replica/tx.h"

namespace kavro::daemon::testutil {

using Json = nlohmann::json;

std::string AgentMe(const std::vector<std::string>& features) {
  return Json{
      {"actor", {{"type", "agent"}, {"id", "ag1"}, {"name", "Agent One"}}},
      {"org_id", "oP"},
      {"account_id", "me"},
      {"machine_id", "m1"},
      {"scopes", {"memory:read", "memory:write"}},
      {"features", features},
      {"orgs",
       {{{"id", "oP"}, {"slug", "me"}, {"name", "Me"}, {"kind", "personal"}, {"role", "owner"}}}}}
      .dump();
}

std::string YourOwnMe() {
  // Starts from AgentMe, so the machine, the scopes and the agent's name stay equal and only the
  // account, the actor's id and the organisation differ.
  Json me = Json::parse(AgentMe({"memory"}));
  me["account_id"] = "you";
  me["actor"]["id"] = "ag2";
  me["org_id"] = "oQ";
  me["orgs"] = {
      {{"id", "oQ"}, {"slug", "you"}, {"name", "You"}, {"kind", "personal"}, {"role", "owner"}}};
  return me.dump();
}

// A failed ASSERT returns from this helper only, so the calling test runs on unless it checks for
// fatal failures itself.
void SeedPersonalSpace(const std::string& home) {
  ASSERT_TRUE(home::Ensure(home));
  auto store = replica::Open(home::CachePath(home));
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE((*store)->UpdateIdentity(base::Cancel(), [](replica::Identity& id) {
    id.account_id = "me";
    id.personal_org_id = "oP";
    id.machine_id = "m1";
  }));
  ASSERT_TRUE((*store)->SetOrgs(base::Cancel(), {{"oP", "me", "Me", "personal", "owner", false}}));
  // A parse or write error leaves the lambda as its status and surfaces at the assertion on put.
  auto put = (*store)->Update(base::Cancel(), [](replica::Tx& tx) -> base::Status {
    auto space = base::json::Parse(
        R"({"id":"sP","slug":"home","name":"Home","kind":"personal","status":"active",)"
        R"("owner_account_id":"me"})");
    if (!space) return base::Fail(space.error());
    // The agent receives the space's group, so what it writes there comes back by the sync.
    if (auto st = tx.AddGroup("agent", "oP", "memory:sP"); !st) return st;
    return tx.PutServerRow("agent", "oP", "memory:sP", "memory_space", *space, 1);
  });
  ASSERT_TRUE(put) << put.error().message;
}

void KeepSeededRows(fakeserver::Server& fake) {
  for (const char* route :
       {"GET /v1/sync/bootstrap", "GET /v1/sync/delta", "GET /v1/memory/spaces"}) {
    fake.Script(route, fakeserver::JSONAnswer(503, R"({"type":"about:blank","status":503,)"
                                                   R"("code":"unavailable"})"));
  }
}

std::string NoteInsertData(const std::string& slug) {
  return Json{{"space_id", "sP"},        {"slug", slug},      {"name", "Note " + slug},
              {"description", "A note"}, {"type", "project"}, {"body", "Text of " + slug}}
      .dump();
}

// The NUL is appended as a char because a literal would be cut off there: "k1" gives 12 + 1 + 2 =
// 15 bytes.
std::string NoteCreatedAnswer(const std::string& idempotency_key) {
  // The tool's key: its name, one NUL, the agent's key.
  const std::string key = std::string("memory_write") + '\0' + idempotency_key;
  // The mutation id is recomputed, not read from the request, so it depends on the replica's
  // machine id being "m1".
  return Json{{"protocol", 1},
              {"sync_id", 1},
              {"results",
               {{{"client_mutation_id", replica::CMIDFor("m1", key)},
                 {"status", "applied"},
                 {"model", "memory_note"},
                 {"version", 1},
                 {"sync_id", 1},
                 {"outcome", "version_created"}}}}}
      .dump();
}

}  // namespace kavro::daemon::testutil

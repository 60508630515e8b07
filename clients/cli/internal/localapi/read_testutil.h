// A replica holding memory of two organisations, for the tests of the memory read and import
// routes: acme (oA) with the spaces notes (sA), old (sX, archived) and bare (sN, no status), beta
// (oB) with its own notes (sB); notes with and without links, proposals (one of a space the
// replica lacks) and bindings.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "localapi/status_testutil.h"
#include "replica/tx.h"

namespace kavro::localapi {

// Stores server rows (model, organisation, object as JSON text) in one transaction.
inline void PutRows(AppRig& rig,
                    const std::vector<std::tuple<std::string, std::string, std::string>>& rows) {
  auto st = rig.store->Update(rig.c, [&](replica::Tx& tx) -> base::Status {
    for (const auto& [model, org, object] : rows) {
      auto put =
          tx.PutServerRow("agent", org, "memory:all", model, base::json::Value::parse(object), 1);
      if (!put) return put;
    }
    return {};
  });
  ASSERT_TRUE(st) << st.error().message;
}

// Records a participant's access levels to spaces: (participant, space id, access).
inline void PutAccess(
    AppRig& rig, const std::vector<std::tuple<std::string, std::string, std::string>>& levels) {
  auto st = rig.store->Update(rig.c, [&](replica::Tx& tx) -> base::Status {
    for (const auto& [who, space, access] : levels) {
      if (auto set = tx.SetAccess(who, space, access); !set) return set;
    }
    return {};
  });
  ASSERT_TRUE(st) << st.error().message;
}

// The memory described above. The agent reads sA; the person administers it.
inline void PutMemory(AppRig& rig) {
  ASSERT_TRUE(rig.store->SetOrgs(rig.c, {{"oA", "acme", "Acme", "team", "member", false},
                                         {"oB", "beta", "Beta", "", "", true}}));
  PutRows(
      rig,
      {{"memory_space", "oA",
        R"({"id":"sA","slug":"notes","kind":"team","status":"active","write_policy":"direct"})"},
       {"memory_space", "oB", R"({"id":"sB","slug":"notes","kind":"team","status":"active"})"},
       {"memory_space", "oA", R"({"id":"sX","slug":"old","kind":"team","status":"archived"})"},
       {"memory_space", "oA", R"({"id":"sN","slug":"bare","kind":"team"})"},
       {"memory_note", "oA",
        R"({"id":"n1","space_id":"sA","slug":"deploy","name":"Deploy","status":"active",)"
        R"("type":"project","version":3,"body":"how we ship"})"},
       {"memory_note", "oA",
        R"({"id":"n2","space_id":"sA","slug":"rollback","name":"Rollback","status":"active",)"
        R"("type":"fact","body":"the walrus rolls back"})"},
       {"memory_note", "oA",
        R"({"id":"n3","space_id":"sA","slug":"solo","name":"Solo","status":"active",)"
        R"("type":"fact","body":"a walrus alone"})"},
       {"memory_note", "oA",
        R"({"id":"n4","space_id":"sA","slug":"gone","name":"Gone","status":"archived"})"},
       {"memory_note", "oB",
        R"({"id":"n5","space_id":"sB","slug":"deploy","name":"Deploy B","status":"active",)"
        R"("body":"a walrus in beta"})"},
       {"memory_link", "oA",
        R"({"id":"l1","space_id":"sA","from_note_id":"n1","to_slug":"rollback",)"
        R"("to_note_id":"n2","origin":"body"})"},
       {"memory_proposal", "oA",
        R"({"id":"p2","space_id":"sA","slug":"deploy","action":"update","status":"pending"})"},
       {"memory_proposal", "oA",
        R"({"id":"p1","space_id":"sA","slug":"solo","action":"archive","status":"accepted"})"},
       {"memory_proposal", "oA",
        R"({"id":"p0","space_id":"s-gone","slug":"x","action":"create","status":"pending"})"},
       {"memory_binding", "oA",
        R"({"id":"b1","space_id":"sA","kind":"folder","pattern":"/work/z"})"},
       {"memory_binding", "oA",
        R"({"id":"b2","space_id":"sA","kind":"folder","pattern":"/work/a"})"},
       {"memory_binding", "oB",
        R"({"id":"b3","space_id":"sB","kind":"branch","pattern":"main"})"}});
  PutAccess(rig, {{"agent", "sA", "read"}, {"human", "sA", "admin"}, {"agent", "sB", "write"}});
}

}  // namespace kavro::localapi

// A replica of 100,000 generated notes in ten spaces of one organisation, stored as a sync stream
// stores them, for the benchmarks of the memory search: one fixture per benchmark program, made
// on first use. Its folder is a home folder: the replica is its cache.db.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/json.h"
#include "home/home.h"
#include "replica/store.h"
#include "replica/tx.h"
#include "testsupport/notegen.h"
#include "testsupport/tempdir.h"

namespace kavro::testsupport {

struct NoteReplica {
  static constexpr int kNotes = 100'000;
  static constexpr int kSpaces = 10;
  static constexpr const char* kOrg = "org-1";

  TempDir dir;
  std::unique_ptr<replica::Store> store;
  std::vector<std::string> keys;  // every space's local key
  std::string query;              // two words of many hits

  NoteReplica() {
    auto opened = replica::Open(home::CachePath(dir.path()));
    if (!opened) Die(opened.error());
    store = std::move(*opened);
    base::Cancel c;
    if (auto orgs = store->SetOrgs(c, {{kOrg, "acme", "Acme", "", "", false}}); !orgs) {
      Die(orgs.error());
    }
    const NoteGenerator gen;
    query = gen.Word(4) + " " + gen.Word(9);
    for (int s = 0; s < kSpaces; ++s) {
      Check(store->Update(c, [&](replica::Tx& tx) { return PutSpace(tx, gen, s); }));
    }
    auto index = store->SpaceIndex(c, {"agent"});
    if (!index) Die(index.error());
    for (const replica::Space& s : index->List()) keys.push_back(s.key);
  }

  // Shared is the program's one fixture.
  static NoteReplica& Shared() {
    static NoteReplica fixture;
    return fixture;
  }

 private:
  // PutSpace stores space s with every tenth note, starting at note s.
  static base::Status PutSpace(replica::Tx& tx, const NoteGenerator& gen, int s) {
    const std::string space = "space-" + std::to_string(s);
    const base::json::Value row = {
        {"id", space}, {"slug", "team-" + std::to_string(s)}, {"status", "active"}};
    if (auto st = tx.PutServerRow("agent", kOrg, "memory:" + space, "memory_space", row, 1); !st) {
      return st;
    }
    for (int i = s; i < kNotes; i += kSpaces) {
      const base::json::Value note = gen.Row(i, space);
      if (auto st = tx.PutServerRow("agent", kOrg, "memory:" + space, "memory_note", note, 2);
          !st) {
        return st;
      }
    }
    return {};
  }

  static void Check(const base::Status& st) {
    if (!st) Die(st.error());
  }
  [[noreturn]] static void Die(const base::Error& e) {
    std::fprintf(stderr, "note replica: %s\n", e.message.c_str());
    std::abort();
  }
};

}  // namespace kavro::testsupport

#include "replica/internal/spacekeys.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "cache/write.h"
#include "replica/internal/projection.h"
#include "replica/internal/recompute.h"
#include "replica/internal/rowjson.h"
#include "replica/internal/schema.h"

namespace kavro::replica::internal {
namespace {

bool TakesPart(const SpaceInfo& s) { return s.status == "active" && !s.slug.empty(); }

// A key no real key can be: a NUL character and the space id.
std::string Temporary(const std::string& space_id) { return std::string(1, '\0') + space_id; }

// Empties a key in every notes-cache table filed by key.
base::Status ClearKey(TxContext& tx, std::string_view key) {
  if (auto st = cache::ClearSpace(tx.cancel(), tx.sql(), key); !st) {
    return base::Fail(base::Wrap("clear space key", st.error()));
  }
  return {};
}

// Renames a key in every notes-cache table filed by key and in the notes' records.
base::Status RenameKey(TxContext& tx, std::string_view from, std::string_view to) {
  if (auto st = cache::RenameSpace(tx.cancel(), tx.sql(), from, to); !st) {
    return base::Fail(base::Wrap("rename space key", st.error()));
  }
  auto st = tx.Run("UPDATE rows SET proj_key = ? WHERE model = 'memory_note' AND proj_key = ?",
                   {to.empty() ? base::sqlite::Value() : base::sqlite::Value(to), from});
  if (!st) return base::Fail(base::Wrap("rename space key", st.error()));
  return {};
}

// Projects every note and binding of a space again, as if never projected.
base::Status ReprojectSpace(TxContext& tx, std::string_view space_id) {
  std::vector<Target> targets;
  auto st = tx.Query(
      "SELECT org_id, model, id FROM rows WHERE space_id = ? AND eff IS NOT NULL "
      "AND model IN ('memory_note', 'memory_binding')",
      {space_id}, [&](const base::sqlite::Row& row) {
        targets.push_back({row.Text(0), row.Text(1), row.Text(2)});
      });
  if (!st) return base::Fail(base::Wrap("reproject space", st.error()));
  for (const Target& t : targets) {
    std::string text;
    auto found = tx.QueryRow("SELECT eff FROM rows WHERE org_id = ? AND model = ? AND id = ?",
                             {t.org, t.model, t.id},
                             [&](const base::sqlite::Row& row) { text = row.Text(0); });
    if (!found) return base::Fail(base::Wrap("reproject space", found.error()));
    auto eff = base::json::Parse(text);
    if (!eff) return base::Fail(base::Wrap("reproject space", eff.error()));
    auto rec = LoadRow(tx, t);
    if (!rec) return base::Fail(std::move(rec.error()));
    rec->proj_key.clear();
    rec->proj_slug.clear();
    if (auto s = Project(tx, t, std::move(*eff), *rec); !s) return s;
  }
  return FlushNotes(tx);
}

}  // namespace

std::map<std::string, std::string> WantedKeys(const std::vector<SpaceInfo>& spaces,
                                              const std::map<std::string, std::string>& org_slugs,
                                              std::string_view me) {
  auto mine = [&](const SpaceInfo& s) {
    return s.kind == "personal" && !me.empty() && s.owner == me;
  };
  std::vector<const SpaceInfo*> taking;
  std::map<std::string, int> uses;
  for (const SpaceInfo& s : spaces) {
    if (!TakesPart(s)) continue;
    taking.push_back(&s);
    if (!mine(s)) ++uses[s.slug];
  }

  // Organisation labels; a prefix that is also another organisation's label gives way to the
  // full id.
  std::map<std::string, std::string> label;
  std::set<std::string> prefixed;
  for (const SpaceInfo* s : taking) {
    if (label.count(s->org)) continue;
    auto it = org_slugs.find(s->org);
    if (it != org_slugs.end() && !it->second.empty()) {
      label[s->org] = it->second;
    } else {
      label[s->org] = s->org.substr(0, 8);
      prefixed.insert(s->org);
    }
  }
  std::map<std::string, int> label_uses;
  for (const auto& [org, l] : label) ++label_uses[l];
  for (const std::string& org : prefixed) {
    if (label_uses[label[org]] > 1) label[org] = org;
  }

  std::stable_sort(taking.begin(), taking.end(), [](const SpaceInfo* a, const SpaceInfo* b) {
    if (a->created_at.empty() != b->created_at.empty()) return b->created_at.empty();
    if (a->created_at != b->created_at) return a->created_at < b->created_at;
    return a->id < b->id;
  });
  std::map<std::string, std::string> keys;
  std::set<std::string> taken;
  for (const SpaceInfo* s : taking) {
    const std::string qualified = label[s->org] + "/" + s->slug;
    std::string wanted = qualified;
    if (mine(*s)) {
      wanted = "personal";
    } else if (uses[s->slug] == 1 && s->slug != "personal") {
      wanted = s->slug;
    }
    for (const std::string& key : {wanted, qualified, s->org + "/" + s->slug}) {
      if (taken.insert(key).second) {
        keys[s->id] = key;
        break;
      }
    }
  }
  return keys;
}

namespace {

// PutSpaceOrgs files the organisation of every unqualified key in the notes cache that shows.
base::Status PutSpaceOrgs(TxContext& tx, const std::map<std::string, std::string>& wanted,
                          std::map<std::string, std::string>& org_of,
                          const std::map<std::string, std::string>& org_slugs,
                          const std::set<std::string, std::less<>>& hidden) {
  for (const auto& [space, key] : wanted) {
    if (key.find('/') != std::string::npos || hidden.contains(key)) continue;
    auto slug = org_slugs.find(org_of[space]);
    if (slug == org_slugs.end() || slug->second.empty()) continue;
    if (auto st = cache::PutSpaceOrg(tx.cancel(), tx.sql(), key, slug->second); !st) {
      return base::Fail(base::Wrap("recompute space keys", st.error()));
    }
  }
  return {};
}

// Hides the keys of the spaces a move-in under way brings, and shows those of the spaces it no
// longer hides: their memory index, not kept up to date while hidden, is built whole unless it
// was built since their notes last changed (Tx::BuildIndexPart). Returns the keys hidden.
base::Result<std::set<std::string, std::less<>>> HideUnseen(
    TxContext& tx, const std::map<std::string, std::string>& wanted,
    const std::set<std::string>& unseen) {
  std::set<std::string, std::less<>> now;
  for (const std::string& space : unseen) {
    if (auto it = wanted.find(space); it != wanted.end()) now.insert(it->second);
  }
  auto was = cache::HiddenSpaces(tx.cancel(), tx.sql());
  if (!was) return base::Fail(base::Wrap("recompute space keys", was.error()));
  for (const auto& [key, indexed] : *was) {
    if (now.contains(key)) continue;
    if (auto st = cache::ShowSpace(tx.cancel(), tx.sql(), key); !st) {
      return base::Fail(base::Wrap("recompute space keys", st.error()));
    }
    if (!indexed) tx.state().index_changes[key].whole = true;
  }
  for (const std::string& key : now) {
    if (was->contains(key)) continue;
    if (auto st = cache::HideSpace(tx.cancel(), tx.sql(), key); !st) {
      return base::Fail(base::Wrap("recompute space keys", st.error()));
    }
  }
  tx.state().hidden_keys = now;
  return now;
}

}  // namespace

base::Status RecomputeSpaceKeys(TxContext& tx) {
  std::vector<SpaceInfo> spaces;
  std::set<std::string> unseen;  // the spaces a move-in under way stores unseen
  auto st =
      tx.Query("SELECT org_id, eff, NOT " + std::string(kSQLShown) +
                   " FROM rows WHERE model = 'memory_space' AND eff IS NOT NULL",
               {}, [&](const base::sqlite::Row& row) {
                 auto eff = base::json::Parse(row.TextView(1));
                 if (!eff) return;
                 spaces.push_back({MemberText(*eff, "id"), row.Text(0), MemberText(*eff, "slug"),
                                   MemberText(*eff, "kind"), MemberText(*eff, "owner_account_id"),
                                   MemberText(*eff, "status"), MemberText(*eff, "created_at")});
                 if (row.Bool(2)) unseen.insert(spaces.back().id);
               });
  if (!st) return base::Fail(base::Wrap("recompute space keys", st.error()));
  std::map<std::string, std::string> org_slugs;
  st = tx.Query("SELECT org_id, slug FROM sync_orgs", {},
                [&](const base::sqlite::Row& row) { org_slugs[row.Text(0)] = row.Text(1); });
  if (!st) return base::Fail(base::Wrap("recompute space keys", st.error()));
  const Identity& who = tx.Ident();
  const std::string& me = who.account_id.empty() ? who.human_id : who.account_id;
  const std::map<std::string, std::string> wanted = WantedKeys(spaces, org_slugs, me);

  std::map<std::string, std::string> current;
  std::map<std::string, std::string> current_org;
  st = tx.Query("SELECT space_id, key, org_id FROM space_keys", {},
                [&](const base::sqlite::Row& row) {
                  current[row.Text(0)] = row.Text(1);
                  current_org[row.Text(0)] = row.Text(2);
                });
  if (!st) return base::Fail(base::Wrap("recompute space keys", st.error()));
  std::map<std::string, std::string> org_of;
  for (const SpaceInfo& s : spaces) org_of[s.id] = s.org;
  // Mostly nothing changed (the periodic refresh of the organisations): then nothing is written.
  std::map<std::string, std::string> wanted_org;
  for (const auto& [space, key] : wanted) wanted_org[space] = org_of[space];
  const bool unchanged = current == wanted && current_org == wanted_org;

  // Every changing key goes to a temporary key first, so that two spaces can swap keys and a key
  // can pass from one space to another.
  std::vector<std::string> moved;
  for (const auto& [space, key] : current) {
    auto it = wanted.find(space);
    if (it != wanted.end() && it->second == key) continue;
    if (auto s = RenameKey(tx, key, Temporary(space)); !s) return s;
    moved.push_back(space);
  }
  if (!unchanged) {
    if (auto r = tx.Run("DELETE FROM space_keys"); !r) {
      return base::Fail(base::Wrap("recompute space keys", r.error()));
    }
    for (const auto& [space, key] : wanted) {
      auto r = tx.Run("INSERT INTO space_keys (space_id, org_id, key) VALUES (?, ?, ?)",
                      {space, org_of[space], key});
      if (!r) return base::Fail(base::Wrap("recompute space keys", r.error()));
    }
  }
  tx.state().space_keys.reset();

  for (const std::string& space : moved) {
    const std::string temp = Temporary(space);
    auto it = wanted.find(space);
    if (it != wanted.end()) {
      if (auto s = ClearKey(tx, it->second); !s) return s;
      if (auto s = RenameKey(tx, temp, it->second); !s) return s;
      tx.state().index_changes[it->second].whole = true;
      continue;
    }
    if (auto s = ClearKey(tx, temp); !s) return s;
    auto r = tx.Run(
        "UPDATE rows SET proj_key = NULL, proj_slug = NULL WHERE model = 'memory_note' AND "
        "proj_key = ?",
        {temp});
    if (!r) return base::Fail(base::Wrap("recompute space keys", r.error()));
    // The space's bindings left the notes cache with its key; another space bound to the same
    // remote or folder may now hold it.
    st = tx.Query(
        "SELECT proj_key, proj_slug FROM rows WHERE model = 'memory_binding' AND space_id = ? AND "
        "proj_key IS NOT NULL",
        {space}, [&](const base::sqlite::Row& row) {
          tx.state().bindings.insert({row.Text(0), row.Text(1)});
        });
    if (!st) return base::Fail(base::Wrap("recompute space keys", st.error()));
  }
  for (const auto& [space, key] : wanted) {
    if (current.count(space)) continue;
    if (auto s = ClearKey(tx, key); !s) return s;
    if (auto s = ReprojectSpace(tx, space); !s) return s;
    tx.state().index_changes[key].whole = true;
  }
  auto hidden = HideUnseen(tx, wanted, unseen);
  if (!hidden) return base::Fail(std::move(hidden.error()));
  // Last, as clearing a key above also clears the organisation filed for it.
  return PutSpaceOrgs(tx, wanted, org_of, org_slugs, *hidden);
}

}  // namespace kavro::replica::internal

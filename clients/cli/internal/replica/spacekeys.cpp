// The recompute of space keys and the move of the notes cache's rows from old keys to new ones.
#include "replica/spacekeys.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "cache/write.h"
#include "replica/recompute.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

// A space that fails this test gets no key and is not counted as a user of its slug, so an
// inactive "docs" does not force an active "docs" into the qualified form.
bool TakesPart(const SpaceInfo& s) { return s.status == "active" && !s.slug.empty(); }

// A key no real key can be: a NUL character and the space id.
std::string Temporary(const std::string& space_id) { return std::string(1, '\0') + space_id; }

}  // namespace

// Gives each space the shortest key that is still unambiguous. A slug used once is the key itself:
// "docs". If organisations acme and beta both have "docs", the keys are "acme/docs" and
// "beta/docs". The result depends only on the arguments, not on the keys stored now.
std::map<std::string, std::string> wantedKeys(const std::vector<SpaceInfo>& spaces,
                                              const std::map<std::string, std::string>& org_slugs,
                                              std::string_view me) {
  // Without the check for an empty me, a personal space with no owner would match an unknown
  // identity.
  auto mine = [&](const SpaceInfo& s) {
    return s.kind == "personal" && !me.empty() && s.owner == me;
  };
  std::vector<const SpaceInfo*> taking;
  std::map<std::string, int> uses;
  for (const SpaceInfo& s : spaces) {
    if (!TakesPart(s)) continue;
    taking.push_back(&s);
    // The caller's own personal spaces are keyed "personal", so their slugs stay free for one
    // other space to use unqualified.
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
      // An organisation without a known slug is labelled by the first 8 characters of its id, or
      // the whole id if it is shorter.
      label[s->org] = s->org.substr(0, 8);
      prefixed.insert(s->org);
    }
  }
  std::map<std::string, int> label_uses;
  // Counted once, before any label changes: if two ids share their 8-character prefix, both see a
  // count of 2 and both switch to the full id, whatever the loop order. A label taken from a slug
  // never gives way.
  for (const auto& [org, l] : label) ++label_uses[l];
  for (const std::string& org : prefixed) {
    if (label_uses[label[org]] > 1) label[org] = org;
  }

  // Older spaces choose first, so a newcomer does not take a key from them. Spaces without a
  // creation time come last, and the id breaks ties, which keeps the result the same for any input
  // order.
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
      // The slug "personal" is reserved for the caller's own space, so another space with that
      // slug is qualified even when it is the only one.
      wanted = s->slug;
    }
    // The first free candidate wins. With three spaces "docs" in one organisation acme, the oldest
    // gets "acme/docs", the second gets the full organisation id plus "/docs", and the third finds
    // all candidates taken and gets no entry.
    for (const std::string& key : {wanted, qualified, s->org + "/" + s->slug}) {
      if (taken.insert(key).second) {
        keys[s->id] = key;
        break;
      }
    }
  }
  return keys;
}

// A space without a key yields an empty string, not an error. The whole table is read on the first
// call and kept in keys_ until recomputeKeys resets it.
base::Result<std::string> Tx::keyOf(std::string_view space_id) {
  if (!keys_) {
    std::map<std::string, std::string> keys;
    auto st = query("SELECT space_id, key FROM space_keys", {},
                    [&](const base::sqlite::Row& row) { keys[row.Text(0)] = row.Text(1); });
    if (!st) return base::Fail(base::Wrap("read space keys", st.error()));
    // Stored only after a complete read, so a failed query leaves keys_ unset and the next call
    // reads again.
    keys_ = std::move(keys);
  }
  auto it = keys_->find(std::string(space_id));
  return it == keys_->end() ? std::string() : it->second;
}

base::Status Tx::clearKey(std::string_view key) {
  if (auto st = cache::ClearSpace(c_, tx_, key); !st) {
    return base::Fail(base::Wrap("clear space key", st.error()));
  }
  return {};
}

// Moves the notes cache and the matching note rows together; changing one alone would leave
// proj_key pointing at a key the cache no longer uses. Binding rows are not touched. An empty
// target stores NULL.
base::Status Tx::renameKey(std::string_view from, std::string_view to) {
  if (auto st = cache::RenameSpace(c_, tx_, from, to); !st) {
    return base::Fail(base::Wrap("rename space key", st.error()));
  }
  auto r = exec("UPDATE rows SET proj_key = ? WHERE model = 'memory_note' AND proj_key = ?",
                {to.empty() ? base::sqlite::Value() : base::sqlite::Value(to), from});
  if (!r) return base::Fail(base::Wrap("rename space key", r.error()));
  return {};
}

base::Status Tx::reprojectSpace(std::string_view space_id) {
  // The targets are collected first and projected after the query has ended. Only their ids are
  // held; each eff text is read again in the loop, one at a time.
  std::vector<Target> targets;
  auto st = query(
      "SELECT org_id, model, id FROM rows WHERE space_id = ? AND eff IS NOT NULL\n"
      "\t\tAND model IN ('memory_note', 'memory_binding')",
      {space_id}, [&](const base::sqlite::Row& row) {
        targets.push_back({row.Text(0), row.Text(1), row.Text(2)});
      });
  if (!st) return base::Fail(base::Wrap("reproject space", st.error()));
  for (const Target& t : targets) {
    std::string text;
    auto found = tx_.QueryRow(c_, "SELECT eff FROM rows WHERE org_id = ? AND model = ? AND id = ?",
                              {t.org, t.model, t.id},
                              [&](const base::sqlite::Row& row) { text = row.Text(0); });
    if (!found) return base::Fail(base::Wrap("reproject space", found.error()));
    auto eff = base::json::Parse(text);
    if (!eff) return base::Fail(base::Wrap("reproject space", eff.error()));
    auto rec = loadRow(t);
    if (!rec) return base::Fail(std::move(rec.error()));
    // The old projection is blanked so that the record handed to project names no earlier key or
    // slug.
    rec->proj_key.clear();
    rec->proj_slug.clear();
    if (auto s = project(t, std::move(*eff), *rec); !s) return s;
  }
  return {};
}

// Works in phases: compute the wanted keys, park changed ones under temporary names, rewrite
// space_keys, move the parked content to its final keys, then project spaces that had no key
// before. An error at any step returns at once, with the earlier steps already done in this
// transaction.
base::Status Tx::recomputeKeys() {
  std::vector<SpaceInfo> spaces;
  auto st = query("SELECT org_id, eff FROM rows WHERE model = 'memory_space' AND eff IS NOT NULL",
                  {}, [&](const base::sqlite::Row& row) {
                    auto eff = base::json::Parse(row.TextView(1));
                    // A space whose JSON does not parse is left out, so it is handled like one
                    // that is gone and loses its key.
                    if (!eff) return;
                    spaces.push_back({str(*eff, "id"), row.Text(0), str(*eff, "slug"),
                                      str(*eff, "kind"), str(*eff, "owner_account_id"),
                                      str(*eff, "status"), str(*eff, "created_at")});
                  });
  if (!st) return base::Fail(base::Wrap("recompute space keys", st.error()));
  std::map<std::string, std::string> org_slugs;
  st = query("SELECT org_id, slug FROM sync_orgs", {},
             [&](const base::sqlite::Row& row) { org_slugs[row.Text(0)] = row.Text(1); });
  if (!st) return base::Fail(base::Wrap("recompute space keys", st.error()));
  const Identity& who = ident();
  const std::string& me = who.account_id.empty() ? who.human_id : who.account_id;
  const std::map<std::string, std::string> wanted = wantedKeys(spaces, org_slugs, me);

  std::map<std::string, std::string> current;
  st = query("SELECT space_id, key FROM space_keys", {},
             [&](const base::sqlite::Row& row) { current[row.Text(0)] = row.Text(1); });
  if (!st) return base::Fail(base::Wrap("recompute space keys", st.error()));
  std::map<std::string, std::string> org_of;
  for (const SpaceInfo& s : spaces) org_of[s.id] = s.org;

  // Every changing key goes to a temporary key first, so that two spaces can swap keys and a key
  // can pass from one space to another.
  std::vector<std::string> moved;
  for (const auto& [space, key] : current) {
    auto it = wanted.find(space);
    // A space missing from wanted is parked too; the loop over moved then clears it.
    if (it != wanted.end() && it->second == key) continue;
    if (auto s = renameKey(key, Temporary(space)); !s) return s;
    moved.push_back(space);
  }
  // The key column is UNIQUE, so updating row by row would fail when two spaces swap keys.
  // Emptying the table first avoids that.
  if (auto r = exec("DELETE FROM space_keys"); !r) {
    return base::Fail(base::Wrap("recompute space keys", r.error()));
  }
  for (const auto& [space, key] : wanted) {
    auto r = exec("INSERT INTO space_keys(space_id, org_id, key) VALUES (?, ?, ?)",
                  {space, org_of[space], key});
    if (!r) return base::Fail(base::Wrap("recompute space keys", r.error()));
  }
  // Must come after the inserts and before the reprojecting below, so that a later keyOf reads the
  // new table and not the old map.
  keys_.reset();

  // The organisation of every unqualified key, whatever happens below; failures are ignored.
  struct SpaceOrgs {
    Tx& tx;
    const std::map<std::string, std::string>& wanted;
    std::map<std::string, std::string>& org_of;
    const std::map<std::string, std::string>& org_slugs;
    // Being a destructor, this runs on each return from here on, error returns included. The
    // locals it refers to were declared earlier and so outlive it. Keys with a slash are skipped,
    // as they already carry an organisation label.
    ~SpaceOrgs() {
      for (const auto& [space, key] : wanted) {
        if (key.find('/') != std::string::npos) continue;
        auto slug = org_slugs.find(org_of[space]);
        if (slug == org_slugs.end() || slug->second.empty()) continue;
        (void)cache::PutSpaceOrg(tx.c_, tx.tx_, key, slug->second);
      }
    }
  } space_orgs{*this, wanted, org_of, org_slugs};

  for (const std::string& space : moved) {
    const std::string temp = Temporary(space);
    auto it = wanted.find(space);
    if (it != wanted.end()) {
      // The previous holder of this key, if any, was parked above, so what is cleared is only
      // leftover content that would otherwise mix with the space's own.
      if (auto s = clearKey(it->second); !s) return s;
      if (auto s = renameKey(temp, it->second); !s) return s;
      dirty_keys_.insert(it->second);
      continue;
    }
    if (auto s = clearKey(temp); !s) return s;
    auto r = exec(
        "UPDATE rows SET proj_key = NULL, proj_slug = NULL WHERE model = 'memory_note' AND "
        "proj_key = ?",
        {temp});
    if (!r) return base::Fail(base::Wrap("recompute space keys", r.error()));
    // The space's bindings left the notes cache with its key; another space bound to the same
    // remote or folder may now hold it.
    st = query(
        "SELECT proj_key, proj_slug FROM rows WHERE model = 'memory_binding' AND space_id = ? AND "
        "proj_key IS NOT NULL",
        {space}, [&](const base::sqlite::Row& row) {
          // The pairs are only noted in binding_keys_ here; this method does not reassign them.
          binding_keys_.insert({row.Text(0), row.Text(1)});
        });
    if (!st) return base::Fail(base::Wrap("recompute space keys", st.error()));
  }
  for (const auto& [space, key] : wanted) {
    // Spaces that had a key were dealt with above. A new one has no content to move, so its key is
    // cleared and filled from its stored rows.
    if (current.count(space)) continue;
    if (auto s = clearKey(key); !s) return s;
    if (auto s = reprojectSpace(space); !s) return s;
    dirty_keys_.insert(key);
  }
  return {};
}

}  // namespace kavro::replica

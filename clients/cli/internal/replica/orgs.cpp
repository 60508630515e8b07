/*
 * Keeps the stored list of organisations in step with a given one. The new list is compared by id
 * with the rows stored before: listed ones are inserted or overwritten, and missing ones are
 * removed together with both participants' data, all through one update. The ids of the removed
 * ones go back to the caller.
 */
#include <nlohmann/json.hpp>
#include <set>

#include "replica/mutation.h"
#include "replica/store.h"
#include "replica/store_internal.h"
#include "replica/tx.h"

namespace kavro::replica {

// Rows come in the order SetOrgs was given, with the slug deciding between equal positions. A NULL
// kind or role is read as empty text.
base::Result<std::vector<Org>> Store::Orgs(const base::Cancel& c) {
  std::vector<Org> orgs;
  auto st = r_->Query(c,
                      "SELECT org_id, slug, name, coalesce(kind, ''), coalesce(role, ''), guest "
                      "FROM sync_orgs ORDER BY position, slug",
                      {}, [&](const base::sqlite::Row& row) {
                        orgs.push_back({row.Text(0), row.Text(1), row.Text(2), row.Text(3),
                                        row.Text(4), row.Bool(5)});
                      });
  if (!st) return base::Fail(std::move(st.error()));
  return orgs;
}

// With a and b stored, the list b, c updates b, inserts c and returns a. An empty list drops every
// stored organisation.
base::Result<std::vector<std::string>> Store::SetOrgs(const base::Cancel& c,
                                                      const std::vector<Org>& orgs) {
  auto old = Orgs(c);
  if (!old) return base::Fail(std::move(old.error()));
  std::set<std::string> listed;
  for (const Org& o : orgs) listed.insert(o.id);

  std::vector<std::string> dropped;
  auto st = update(
      c,
      [&](Tx& tx) -> base::Status {
        // The index is stored as the position. An id listed twice keeps its later values and
        // position: a, b, a reads back as b, a.
        for (size_t i = 0; i < orgs.size(); ++i) {
          const Org& o = orgs[i];
          auto r = tx.exec(
              "INSERT INTO sync_orgs(org_id, slug, name, kind, role, guest, position) VALUES (?, "
              "?, ?, ?, ?, ?, ?)\n"
              "\t\t\t\tON CONFLICT(org_id) DO UPDATE SET slug = excluded.slug, name = "
              "excluded.name, kind = excluded.kind, role = excluded.role,\n"
              "\t\t\t\tguest = excluded.guest, position = excluded.position",
              {o.id, o.slug, o.name, o.kind, o.role, o.guest ? 1 : 0, static_cast<int64_t>(i)});
          if (!r) return base::Fail(std::move(r.error()));
        }
        for (const Org& o : *old) {
          if (listed.count(o.id)) continue;
          dropped.push_back(o.id);
          // The clean-up calls take one participant at a time, so both are gone through before the
          // organisation itself is dropped.
          for (std::string_view who : {kAgent, kHuman}) {
            if (auto s = tx.PurgeOrg(who, o.id); !s) return s;
            if (auto s = tx.ForgetOrgQueue(who, o.id); !s) return s;
            if (auto s = tx.RejectUnsentOfOrg(who, o.id, ProblemNotAMember); !s) return s;
          }
          if (auto s = tx.DropOrg(o.id); !s) return s;
          tx.Reset(o.id, "not_a_member");
        }
        // An organisation's slug can be part of a space key, so the keys are recomputed whether
        // or not anything changed.
        tx.spaces_changed_ = true;
        return {};
      },
      false);
  if (!st) return base::Fail(std::move(st.error()));
  return dropped;
}

}  // namespace kavro::replica

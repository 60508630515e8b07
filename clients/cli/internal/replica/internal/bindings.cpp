// Memory bindings in the notes cache: each git remote, and each folder of this machine, that
// bindings point at has one row in `bindings`, and one row per tied space in
// `binding_candidates`.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "cache/write.h"
#include "gitinfo/gitinfo.h"
#include "replica/internal/projection.h"
#include "replica/internal/rowjson.h"

namespace kavro::replica::internal {
namespace {

// Whether the space belongs to an organisation the account is a guest of.
bool GuestSpace(TxContext& tx, std::string_view space_id) {
  bool guest = false;
  auto found = tx.QueryRow(R"sql(
SELECT coalesce(o.guest, 0) FROM rows r JOIN sync_orgs o ON o.org_id = r.org_id
WHERE r.model = 'memory_space' AND r.id = ?)sql",
                           {space_id}, [&](const base::sqlite::Row& row) { guest = row.Bool(0); });
  return found && *found && guest;
}

}  // namespace

std::pair<std::string, std::string> BindingOf(const Identity& who, const Value& eff) {
  const std::string kind = MemberText(eff, "kind");
  const std::string pattern = MemberText(eff, "pattern");
  if (kind == "folder") {
    // Folder bindings of other machines never reach this machine's notes cache.
    const std::string& machine = who.machine_id;
    if (machine.empty() || MemberText(eff, "machine_id") != machine) return {};
    return {"folder", pattern};
  }
  if (kind == "git_remote") {
    std::string norm = gitinfo::NormalizeRemote(pattern);
    return {"remote", norm.empty() ? pattern : norm};
  }
  return {};
}

base::Status RecomputeBinding(TxContext& tx, const std::pair<std::string, std::string>& binding) {
  const auto& [kind, key] = binding;
  struct Claim {
    std::string space;  // the bound space's key
    bool own = false;
    double priority = 0;
  };
  std::vector<base::json::Value> rows;
  auto st = tx.Query(
      "SELECT eff FROM rows WHERE model = 'memory_binding' AND eff IS NOT NULL AND kind = ?",
      {kind == "folder" ? "folder" : "git_remote"}, [&](const base::sqlite::Row& row) {
        if (auto v = base::json::Parse(row.TextView(0))) rows.push_back(std::move(*v));
      });
  if (!st) return base::Fail(base::Wrap("recompute binding", st.error()));

  std::optional<Claim> best;
  std::vector<std::string> candidates;
  for (const base::json::Value& eff : rows) {
    if (BindingOf(tx.Ident(), eff) != binding) continue;
    const std::string space_id = MemberText(eff, "space_id");
    auto space = KeyOf(tx, space_id);
    if (!space) return base::Fail(std::move(space.error()));
    if (space->empty()) continue;
    Claim c{*space, !GuestSpace(tx, space_id), 0};
    if (const base::json::Value* p = Member(eff, "priority"); p && p->is_number()) {
      c.priority = p->get<double>();
    }
    // An own space always beats a guest space, whatever the priorities; within one class the
    // higher priority wins and equal priorities tie.
    if (!best || (c.own && !best->own) || (c.own == best->own && c.priority > best->priority)) {
      best = c;
      candidates = {c.space};
    } else if (c.own == best->own && c.priority == best->priority &&
               std::find(candidates.begin(), candidates.end(), c.space) == candidates.end()) {
      candidates.push_back(c.space);
    }
  }

  if (!best) st = cache::DeleteBinding(tx.cancel(), tx.sql(), kind, key);
  if (best) {
    std::sort(candidates.begin(), candidates.end());
    const std::string winner = candidates.front();
    // A single claim is no choice: only ties are recorded as candidates.
    if (candidates.size() < 2) candidates.clear();
    st = cache::PutBinding(tx.cancel(), tx.sql(), {kind, key, winner, std::move(candidates)});
  }
  if (!st) return base::Fail(base::Wrap("recompute binding", st.error()));
  return {};
}

}  // namespace kavro::replica::internal

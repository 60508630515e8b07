// The tracker hooks of the recompute: the tracker overlay, the pairing of relation rows, the
// related issues announced after an issue changed, and the groups of rows that exist only
// locally. The rules themselves live in tracker_overlay.cpp, tracker_inserts.cpp, rowread.cpp
// and rekey.cpp; here they are given the transaction to read through.
#include <nlohmann/json.hpp>

#include "replica/mutation.h"
#include "replica/recompute.h"
#include "replica/tracker_overlay.h"
#include "replica/tx.h"

namespace kavro::replica {

base::Result<std::optional<base::json::Value>> Tx::overlayTracker(
    const Target& t, std::optional<base::json::Value> cur, const Mutation& m) {
  TrackerRows rows(tx_, c_, ident());
  return replica::overlayTracker(rows, t, std::move(cur), m);
}

base::Result<std::string> Tx::relationInverse(const Target& t, const RowRec& rec) {
  return replica::relationInverse(c_, tx_, t, rec.data);
}

base::Result<std::vector<Mutation>> Tx::relationMutations(const Target& t,
                                                          std::string_view inverse) {
  return replica::relationMutations(c_, tx_, t, inverse);
}

void Tx::afterRecompute(const Target& t, std::string_view inverse) {
  if (t.model == "issue") {
    recomputed_issues_[t.org].insert(t.id);
  } else if (t.model == "issue_relation" && !inverse.empty()) {
    markDirty({t.org, t.model, std::string(inverse)});
  }
}

base::Status Tx::announceRelatedIssues() {
  if (recomputed_issues_.empty()) return {};
  // Views of related and parent issues show the recomputed issues' titles and states: name them
  // in the change event without recomputing them. One look per organisation, once every row of
  // the transaction is in place, keeps a page of issues linear in its size.
  TrackerRows rows(tx_, c_, ident());
  for (const auto& [org, issues] : recomputed_issues_) {
    auto related = relatedIssues(rows, org, issues);
    if (!related) return base::Fail(std::move(related.error()));
    for (const std::string& id : *related) {
      if (!dirty_.count({org, "issue", id})) extra_.push_back({org, "issue", id, "upsert"});
    }
  }
  return {};
}

base::Result<std::string> Tx::trackerGroup(const Target& t, const base::json::Value& eff) {
  TrackerRows rows(tx_, c_, ident());
  return replica::trackerGroup(rows, t, eff);
}

}  // namespace kavro::replica

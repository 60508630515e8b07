// The tracker hooks of the recompute. Each is one seam that the tracker overlay fills; until then
// tracker rows show their server data unchanged (their pending mutations still count for the row
// state), relation rows are not paired, related issues are not announced, and a tracker row that
// exists only locally has no rule for its group.
#include <nlohmann/json.hpp>

#include "replica/mutation.h"
#include "replica/recompute.h"
#include "replica/tx.h"

namespace kavro::replica {

std::optional<base::json::Value> Tx::overlayTracker(const Target&,
                                                    std::optional<base::json::Value> cur,
                                                    const Mutation&) {
  return cur;
}

std::string Tx::relationInverse(const Target&, const RowRec&) { return {}; }

base::Result<std::vector<Mutation>> Tx::relationMutations(const Target& t, std::string_view) {
  return overlayMutations(t);
}

void Tx::afterRecompute(const Target&, std::string_view) {}

std::string Tx::trackerGroup(const Target&, const base::json::Value&) { return {}; }

}  // namespace kavro::replica

// Local keys of memory spaces: "personal" for the user's own personal space, the space's slug when
// no other space uses it, else the organisation's slug, "/" and the space's slug. The notes cache
// files everything of a space under its key.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "replica/internal/txcontext.h"

namespace kavro::replica::internal {

// One memory space as the key recompute reads it.
struct SpaceInfo {
  std::string id, org, slug, kind, owner, status, created_at;
};

// The key of every space that takes part (active, with a slug), by space id. `org_slugs` maps
// organisation ids to their listed slugs; `me` is the user's account id (empty: nobody).
// Ties never give two spaces one key: spaces are taken oldest first (by created_at, a space
// without one counting as newest, then by id), and a space whose key is already taken falls back
// to the qualified key, then to the organisation's full id, "/" and its slug; a space for which
// all three are taken gets no key. An organisation without a listed slug stands as the first 8
// characters of its id, or its full id when that prefix is another organisation's label.
std::map<std::string, std::string> WantedKeys(const std::vector<SpaceInfo>& spaces,
                                              const std::map<std::string, std::string>& org_slugs,
                                              std::string_view me);

// Recomputes every space's key, stores it in `space_keys`, and moves the notes cache's rows from
// old keys to new ones through a temporary key (a NUL character and the space id), so that two
// spaces can swap keys; a space newly keyed is projected anew. The keys of the spaces a move-in
// under way stores unseen stay hidden in the notes cache (cache::HideSpace) until it ends; a key
// shown again gets its memory index built whole. Finally records the organisation slug of every
// unqualified key that shows in `space_orgs`.
base::Status RecomputeSpaceKeys(TxContext& tx);

}  // namespace kavro::replica::internal

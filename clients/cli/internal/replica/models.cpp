/*
 * Answers membership questions about participants and models by exact, case-sensitive comparison
 * with fixed lists, and cuts the kind out of a group name.
 */
#include "replica/models.h"

#include <algorithm>

namespace kavro::replica {

bool ValidPrincipal(std::string_view p) { return p == kAgent || p == kHuman; }

bool IsTracker(std::string_view model) {
  return std::find(kTrackerModels.begin(), kTrackerModels.end(), model) != kTrackerModels.end();
}

bool KnownModel(std::string_view model) {
  static constexpr std::array<std::string_view, 6> kOthers = {
      "memory_link",    "memory_note",     "memory_space",
      "memory_binding", "memory_proposal", "account_settings"};
  return IsTracker(model) || std::find(kOthers.begin(), kOthers.end(), model) != kOthers.end();
}

// "project:p1" gives "project". The result is a view into group's characters, so they must outlive
// it.
std::string_view GroupKind(std::string_view group) { return group.substr(0, group.find(':')); }

}  // namespace kavro::replica

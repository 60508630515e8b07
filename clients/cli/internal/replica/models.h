// Participants, the model catalogue and sync group names.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kavro::replica {

// A participant: "agent" (the machine's agent sign-in) or "human" (the person in the app).
using Principal = std::string;
inline constexpr std::string_view kAgent = "agent";
inline constexpr std::string_view kHuman = "human";

// ValidPrincipal is true for exactly "agent" and "human".
bool ValidPrincipal(std::string_view p);

// The 18 tracker models, in catalogue order.
inline constexpr std::array<std::string_view, 18> kTrackerModels = {
    "project",      "project_member", "workflow_state", "label",      "milestone",
    "issue",        "issue_relation", "issue_link",     "attachment", "comment",
    "reaction",     "issue_activity", "work_session",   "reminder",   "subscription",
    "notification", "saved_view",     "preferences"};

// IsTracker is true for a tracker model.
bool IsTracker(std::string_view model);

// KnownModel is true for the memory models, "account_settings" and every tracker model; the sync
// engine keeps only rows of known models.
bool KnownModel(std::string_view model);

// GroupKind is the part of a sync group name before its first ":" (the whole name without one).
std::string_view GroupKind(std::string_view group);

}  // namespace kavro::replica

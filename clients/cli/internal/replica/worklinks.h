// Work links (table `work_links`): which local AI session works on a tracker work session. The
// server knows the work sessions; only this machine knows their sessions. A link is recorded when
// a work session is made, possibly before its AI session is known, and bound later to the session
// that calls the agent tools about its issue.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace kavro::replica {

namespace internal {
class Core;
}

// One link; every member is text, empty where the column is NULL.
struct WorkLink {
  std::string ws_id;  // the work session's id
  std::string org_id;
  std::string project_id;
  std::string issue_id;  // empty for a link to a project
  std::string role;      // "issue" for a link to an issue
  std::string session;   // the local AI session; empty while unbound
  std::string created_at;
  std::string bound_at;      // empty while unbound
  std::string seen_sent_at;  // empty until the session was first reported as seen
  std::string state;         // the work session state the tools last recorded

  bool operator==(const WorkLink&) const = default;
};

// The work links of one store (Store::work_links). Writes are single fenced statements (kWiped
// after a wipe); reads go through the writer's connection.
class WorkLinks {
 public:
  // An unbound link of an issue can be bound this long after it was made.
  static constexpr auto kBindWindow = std::chrono::minutes(15);

  explicit WorkLinks(internal::Core& core) : core_(core) {}
  WorkLinks(const WorkLinks&) = delete;
  WorkLinks& operator=(const WorkLinks&) = delete;

  // Records a link made now. For a work session already linked only the session changes, and
  // only when one is given; its other columns stay.
  base::Status Add(const base::Cancel& c, const WorkLink& link);
  // Binds the session to the oldest unbound issue link of the issue made within the bind window,
  // and returns that link with its session. Nothing (and no error) for an empty issue or session
  // id or when no link can be bound; a link another session bound first is passed over.
  base::Result<std::optional<WorkLink>> BindSession(const base::Cancel& c, std::string_view session,
                                                    std::string_view issue_id);
  // The links bound to the session, oldest first; none for an empty session id.
  base::Result<std::vector<WorkLink>> SessionLinks(const base::Cancel& c, std::string_view session);
  // Records the work session's state; when `seen`, also that the session was reported as seen
  // now.
  base::Status Mark(const base::Cancel& c, std::string_view ws_id, std::string_view state,
                    bool seen);

 private:
  internal::Core& core_;
};

}  // namespace kavro::replica

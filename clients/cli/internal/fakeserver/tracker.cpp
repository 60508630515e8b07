// The tracker's server side beyond the sync of rows: issue numbers and the main-session claim.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "fakeserver/internal/state.h"

namespace kavro::fakeserver {

namespace {

// A missing field and one that isn't a string both read as "", so callers can't tell them apart.
std::string TextOf(const base::json::Value& row, const char* name) {
  auto it = row.find(name);
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Gives a new issue its number and key in place, counting per project. An insert that already
// brings a key is left as it is. With the project's key "APP" and its counter at 4, the row gets
// number 5 and key "APP-5".
void State::NumberIssue(SyncOrg& org, const std::string& model, const std::string& op,
                        base::json::Value& row) {
  if (model != "issue" || op != "insert" || !TextOf(row, "key").empty()) return;
  const std::string project_id = TextOf(row, "project_id");
  auto project = org.rows.find({"project", project_id});
  std::string prefix =
      project != org.rows.end() ? TextOf(project->second.second, "key") : std::string();
  // Used when the organisation doesn't hold the project, or holds it without a key.
  if (prefix.empty()) prefix = "ISS";
  // A project's counter starts at 0 on first use, so its first issue is number 1.
  const int64_t number = ++org.issue_numbers[project_id];
  row["number"] = number;
  row["key"] = prefix + "-" + std::to_string(number);
}

// Raises the project's counter to a number that a row already carries, so that NumberIssue doesn't
// hand it out again. With the counter at 7, a row numbered 12 makes the next issue 13, while a row
// numbered 3 changes nothing.
void State::KeepIssueNumber(SyncOrg& org, const std::string& model, const base::json::Value& row) {
  const auto number = row.find("number");
  if (model != "issue" || number == row.end() || !number->is_number()) return;
  int64_t& last = org.issue_numbers[TextOf(row, "project_id")];
  last = std::max(last, number->get<int64_t>());
}

// Finds the milestone that an insert would duplicate: same project and same name, ignoring case
// and outer white space, so " Beta " matches "beta". Other mutations, and those without data, give
// none.
std::optional<State::RowKey> State::SameMilestone(const SyncOrg& org,
                                                  const base::json::Value& mutation) const {
  const base::json::Value* data = base::json::Member(mutation, "data");
  if (TextOf(mutation, "model") != "milestone" || TextOf(mutation, "op") != "insert" || !data) {
    return std::nullopt;
  }
  const std::string project_id = TextOf(*data, "project_id");
  const auto name_key = [](std::string_view name) {
    return base::ToLowerText(base::TrimWhiteSpace(name));
  };
  const std::string name = name_key(TextOf(*data, "name"));
  // Rows are ordered by model and then id, so the milestones sit together: the scan starts at the
  // first and ends at the next model.
  for (auto it = org.rows.lower_bound({"milestone", ""});
       it != org.rows.end() && it->first.first == "milestone"; ++it) {
    const base::json::Value& row = it->second.second;
    // An archived milestone no longer holds its name; an absent or null date counts as not
    // archived.
    const auto archived = row.find("archived_at");
    if (TextOf(row, "project_id") == project_id && name_key(TextOf(row, "name")) == name &&
        (archived == row.end() || archived->is_null())) {
      return it->first;
    }
  }
  return std::nullopt;
}

void State::AddTrackerRoutes() {
  // The caller's session becomes the project's main one: a new "main" work session.
  router.Handle("POST /v1/projects/{id}/main-session", [this](Request& req, ResponseWriter& w) {
    const std::string project_id = req.PathValue("id");
    // A body that can't be read or parsed isn't refused: the client is just left empty.
    auto body = base::json::Parse(req.ReadBody(1 << 20).value_or(""));
    const std::string client = body ? BodyText(*body, "client") : "";
    base::json::Value answer = base::json::Value::object();
    {
      std::lock_guard<std::mutex> lock(mu);
      SyncOrg& org = sync_orgs[req.headers().Get("X-Kavro-Org")];
      auto project = org.rows.find({"project", project_id});
      if (project == org.rows.end()) {
        base::json::Value problem = {{"type", "about:blank"},
                                     {"title", "Project not found"},
                                     {"status", 404},
                                     {"code", "project_not_found"}};
        return Reply(req, w, JSONAnswer(404, Marshal(problem)));
      }
      // The counter is shared by the organisations, so their session ids don't collide.
      const std::string ws = "ws-main-" + std::to_string(++main_sessions);
      base::json::Value row = {{"id", ws},
                               {"project_id", project_id},
                               {"role", "main"},
                               {"client", client},
                               {"state", "working"}};
      // The session is logged under the project's own group, the first half of its stored pair.
      AppendChange(org, {{"group", project->second.first},
                         {"op", "insert"},
                         {"model", "work_session"},
                         {"id", ws},
                         {"row", row}});
      answer["main_session"] = {{"work_session_id", ws}, {"client", client}};
    }
    Reply(req, w, JSONAnswer(200, Marshal(answer)));
  });
}

}  // namespace kavro::fakeserver

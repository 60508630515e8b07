// The tracker fixture of the app API tests: the API over a temporary replica holding two
// organisations with projects (one archived), workflow states, milestones, members, saved views,
// issues and relations, an engine that records wake-ups, and helpers that read what the replica
// holds afterwards.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/sqlite.h"
#include "localapi/status_testutil.h"
#include "replica/outbox.h"
#include "replica/tx.h"
#include "replica/uploads.h"
#include "replica/worklinks.h"
#include "trackview/folders.h"
#include "trackview/trackview.h"

namespace kavro::localapi {

// The tracker rows of the fixture:
//   acme (o1, member): project p1 acme/app "APP" (space s1, states backlog, todo, doing,
//     done; milestones m1, m2; one member) with issues i1 APP-1 (backlog, m1), i2 APP-2
//     (doing, m1), i3 APP-3 (done, m2), i4 APP-4 (archived), i5 without key (todo);
//     i1 blocks i2 and relates to j1; project p2 acme/old "OLD" archived.
//   beta (o2, member): project p3 beta/app "APP" (the zero space; a started state that is
//     archived only) with j1 APP-1 (todo).
//   Saved views v1 (filter: category started or completed; order by title desc) and v2 (no
//   filter, order by number asc), both of p1.
class TrackerRig {
  // First, so that they outlive the API, which may log until it stops.
  std::mutex log_mu_;  // guards logs_
  std::vector<std::string> logs_;

 public:
  TrackerRig() { Fill(); }

  std::shared_ptr<ReportingEngine> engine = std::make_shared<ReportingEngine>();
  AppRig rig{Options{.engine = engine, .log = [this](std::string_view line) { Logged(line); }}};

  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return logs_;
  }

  // Put stores a server row of the model in the organisation.
  void Put(const std::string& org, const std::string& model, const base::json::Value& row) {
    auto st = rig.store->Update(rig.c, [&](replica::Tx& tx) {
      return tx.PutServerRow("human", org, "project:" + org, model, row, 1);
    });
    ASSERT_TRUE(st) << st.error().message;
  }

  // Puts many rows of one model in one transaction.
  void PutAll(const std::string& org, const std::string& model,
              const std::vector<base::json::Value>& rows) {
    auto st = rig.store->Update(rig.c, [&](replica::Tx& tx) -> base::Status {
      for (const base::json::Value& row : rows) {
        if (auto put = tx.PutServerRow("human", org, "project:" + org, model, row, 1); !put) {
          return put;
        }
      }
      return {};
    });
    ASSERT_TRUE(st) << st.error().message;
  }

  void SetMachine(const std::string& machine_id) {
    ASSERT_TRUE(rig.store->UpdateIdentity(
        rig.c, [&](replica::Identity& id) { id.machine_id = machine_id; }));
  }

  void SignInPerson() { rig.SignIn(true, {.subject = "h1"}); }

  // Do sends a request with the app key; a failed exchange gives status 0.
  testsupport::HTTPAnswer Do(const std::string& method, const std::string& target,
                             const std::string& body = "") {
    auto answer = rig.Client().Do(method, target, body);
    EXPECT_TRUE(answer) << method << " " << target << ": " << answer.error().message;
    return answer ? *answer : testsupport::HTTPAnswer{};
  }
  // Get and Post expect 200 and give the answer's JSON.
  base::json::Value Get(const std::string& target) { return OK("GET", target, ""); }
  base::json::Value Post(const std::string& target, const std::string& body) {
    return OK("POST", target, body);
  }

  // The queue's entries, in queue order.
  std::vector<replica::MutationState> Queued() {
    auto items = rig.store->outbox().List(rig.c, "", {}, 1000);
    EXPECT_TRUE(items) << items.error().message;
    return items ? *items : std::vector<replica::MutationState>{};
  }
  // The data object of a queue entry, as queued.
  base::json::Value QueuedData(const std::string& client_mutation_id) {
    auto conn = base::sqlite::Conn::Open(rig.served->Home() + "/cache.db",
                                         base::sqlite::Mode::kReadWrite, {"busy_timeout = 5000"});
    EXPECT_TRUE(conn) << conn.error().message;
    if (!conn) return nullptr;
    std::string text;
    auto found = (*conn)->QueryRow(rig.c, "SELECT data FROM queue WHERE cmid = ?",
                                   {client_mutation_id},
                                   [&](const base::sqlite::Row& row) { text = row.Text(0); });
    EXPECT_TRUE(found && *found) << client_mutation_id;
    return base::json::Parse(text).value_or(base::json::Value());
  }
  std::map<std::string, std::string> Remembered() {
    return trackview::LocalFolders(rig.c, *rig.store);
  }

 private:
  base::json::Value OK(const std::string& method, const std::string& target,
                       const std::string& body) {
    const testsupport::HTTPAnswer a = Do(method, target, body);
    EXPECT_EQ(a.status, 200) << method << " " << target << ": " << a.body;
    return JSONOf(a);
  }

  void Logged(std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mu_);
    logs_.emplace_back(line);
  }

  void Fill() {
    ASSERT_TRUE(rig.store->SetOrgs(rig.c, {{.id = "o1", .slug = "acme", .name = "Acme",
                                             .role = "member"},
                                            {.id = "o2", .slug = "beta", .name = "Beta",
                                             .role = "member"}}));
    Put("o1", "project",
        {{"id", "p1"}, {"slug", "app"}, {"key", "APP"}, {"name", "App"},
         {"memory_space_id", "s1"}});
    Put("o1", "project",
        {{"id", "p2"}, {"slug", "old"}, {"key", "OLD"}, {"name", "Old"},
         {"archived_at", "2026-01-01T00:00:00Z"}});
    Put("o2", "project",
        {{"id", "p3"}, {"slug", "app"}, {"key", "APP"}, {"name", "Beta app"},
         {"memory_space_id", "00000000-0000-0000-0000-000000000000"}});
    const auto state = [&](const std::string& org, const std::string& id,
                           const std::string& project, const std::string& category, int position,
                           bool archived = false) {
      base::json::Value row = {{"id", id},       {"project_id", project}, {"name", id},
                               {"category", category}, {"position", position}};
      if (archived) row["archived_at"] = "2026-01-01T00:00:00Z";
      Put(org, "workflow_state", row);
    };
    state("o1", "backlog", "p1", "backlog", 0);
    state("o1", "todo", "p1", "unstarted", 1);
    state("o1", "doing", "p1", "started", 2);
    state("o1", "done", "p1", "completed", 3);
    state("o2", "b-todo", "p3", "unstarted", 0);
    state("o2", "b-doing", "p3", "started", 1, true);
    Put("o1", "milestone", {{"id", "m1"}, {"project_id", "p1"}, {"name", "One"}, {"sort_order", 1}});
    Put("o1", "milestone", {{"id", "m2"}, {"project_id", "p1"}, {"name", "Two"}, {"sort_order", 2}});
    Put("o1", "project_member",
        {{"id", "pm1"}, {"project_id", "p1"}, {"role", "lead"}, {"source", "shared"}});
    const auto issue = [&](const std::string& org, const std::string& id,
                           const std::string& project, const std::string& key, int number,
                           const std::string& state_id, base::json::Value extra) {
      base::json::Value row = {{"id", id},         {"project_id", project},
                               {"key", key},       {"number", number},
                               {"title", "Issue " + id}, {"state_id", state_id}};
      for (const auto& [name, value] : extra.items()) row[name] = value;
      if (key.empty()) row.erase("key");
      Put(org, "issue", row);
    };
    const base::json::Value none = base::json::Value::object();
    issue("o1", "i1", "p1", "APP-1", 1, "backlog", {{"milestone_id", "m1"}});
    issue("o1", "i2", "p1", "APP-2", 2, "doing", {{"milestone_id", "m1"}});
    issue("o1", "i3", "p1", "APP-3", 3, "done", {{"milestone_id", "m2"}});
    issue("o1", "i4", "p1", "APP-4", 4, "todo", {{"archived_at", "2026-01-02T00:00:00Z"}});
    issue("o1", "i5", "p1", "", 5, "todo", none);
    issue("o2", "j1", "p3", "APP-1", 1, "b-todo", none);
    Put("o1", "issue_relation",
        {{"id", "r1"}, {"issue_id", "i1"}, {"related_issue_id", "i2"}, {"type", "blocks"},
         {"inverse_id", "r2"}});
    Put("o1", "issue_relation",
        {{"id", "r2"}, {"issue_id", "i2"}, {"related_issue_id", "i1"}, {"type", "blocked_by"},
         {"inverse_id", "r1"}});
    Put("o1", "issue_relation",
        {{"id", "r3"}, {"issue_id", "i1"}, {"related_issue_id", "j1"}, {"type", "related"}});
    Put("o1", "saved_view",
        {{"id", "v1"}, {"project_id", "p1"}, {"name", "Doing"},
         {"filter", {{"field", "category"}, {"op", "in"}, {"value", {"started", "completed"}}}},
         {"order_by", {{"field", "title"}, {"direction", "desc"}}}});
    Put("o1", "saved_view",
        {{"id", "v2"}, {"project_id", "p1"}, {"name", "By number"},
         {"order_by", {{"field", "number"}, {"direction", "asc"}}}});
  }
};

// The ids of a list answer's items, in order.
inline std::vector<std::string> ItemIDs(const base::json::Value& answer) {
  std::vector<std::string> ids;
  for (const base::json::Value& item : answer["items"]) ids.push_back(item["row"]["id"]);
  return ids;
}

// Git makes a repository in folder with the remote origin at url.
inline void GitRepository(const std::string& folder, const std::string& url) {
  for (std::vector<std::string> argv :
       {std::vector<std::string>{"git", "init", "-q", folder},
        std::vector<std::string>{"git", "-C", folder, "remote", "add", "origin", url}}) {
    auto run = base::RunCommand({.argv = argv, .env = base::CurrentEnvironment()},
                                {.timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(run && run->exit_code == 0) << argv[1];
  }
}

}  // namespace kavro::localapi

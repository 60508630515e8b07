// The app's tracker screens answer from the store's shared index of tracker rows, brought up to
// date from the log of changed rows by each request. After changes the person made through the
// app, server pages written through another connection to the file (as another process writes
// it) and an organisation dropped, every screen answers byte for byte what it answers over a store
// opened afresh, whose index reads every tracker row once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "localapi/localapi_benchutil.h"
#include "replica/outbox.h"
#include "replica/tx.h"
#include "testsupport/appclient.h"
#include "testsupport/tempdir.h"
#include "trackgen/trackgen.h"

namespace kavro::localapi {
namespace {

// The person's edit of a row, queued through the store's outbox.
replica::NewMutation EditHere(const replica::RowView& row, base::json::Value data) {
  return {.principal = "human",
          .org_id = row.org_id,
          .model = row.model,
          .op = "update",
          .id = row.id,
          .data = std::move(data),
          .via = "web"};
}

// An API over a store of the file, paired.
struct Served {
  Served(const std::string& home, const std::string& db) {
    auto opened = replica::Open(db);
    EXPECT_TRUE(opened) << opened.error().message;
    if (!opened) return;
    store = std::move(*opened);
    api = std::make_unique<PairedAPI>(Options{.home = home, .store = store.get(), .now = [] {
                                                return base::SysTime(
                                                    std::chrono::seconds(1'800'000'000));
                                              }});
    client = std::make_unique<testsupport::AppClient>(api->socket(), api->key());
  }

  // The answer's status and body.
  std::string Get(const std::string& target) {
    auto answer = client->Do("GET", target);
    return answer ? std::to_string(answer->status) + " " + answer->body : answer.error().message;
  }

  std::unique_ptr<replica::Store> store;
  std::unique_ptr<PairedAPI> api;
  std::unique_ptr<testsupport::AppClient> client;
};

class AppSharedIndexTest : public ::testing::TestWithParam<int> {
 protected:
  std::string Db() const { return tmp_.Join("cache.db"); }

  testsupport::TempDir tmp_;
  base::Cancel c_;
};

TEST_P(AppSharedIndexTest, AfterChangesFromEverywhereEveryScreenAnswersAsOverAFreshIndex) {
  const trackgen::Tracker tracker({.issues = GetParam(), .pending_writes = 20});
  Served served(tmp_.Join("home"), Db());
  ASSERT_TRUE(served.store);
  ASSERT_TRUE(trackgen::BuildReplica(c_, *served.store, tracker));
  const std::string project = tracker.ProjectKey();
  ASSERT_EQ(served.Get("/v1/issues?project_id=" + project).substr(0, 3), "200");

  // The person's changes through the outbox, and the server's through another connection.
  auto issue =
      served.store->Rows(c_, "issue", "json_extract(eff, '$.key') = ?", {tracker.IssueKey(4)});
  ASSERT_TRUE(issue && !issue->empty());
  const replica::RowView row = issue->front();
  ASSERT_TRUE(
      served.store->outbox().Enqueue(c_, EditHere(row, base::json::Value{{"priority", 1}})));
  ASSERT_EQ(served.Get("/v1/issues/" + row.id).substr(0, 3), "200");
  // A notification the person read, one the server changed and one it deleted, of an
  // organisation that stays.
  auto notes = served.store->Rows(c_, "notification", "org_id <> ?", {tracker.Orgs().back().id});
  ASSERT_TRUE(notes && notes->size() >= 3);
  const replica::RowView read = notes->front(), changed = notes->back(), gone = (*notes)[1];
  ASSERT_TRUE(served.store->outbox().Enqueue(
      c_, EditHere(read, base::json::Value{{"read_at", "2027-01-01T00:00:00Z"}})));
  ASSERT_EQ(served.Get("/v1/inbox").substr(0, 3), "200");
  // A project the person described, one the server renamed and a milestone it deleted.
  auto projects = served.store->Rows(c_, "project", "org_id <> ?", {tracker.Orgs().back().id});
  auto milestones = served.store->Rows(c_, "milestone", "org_id <> ?", {tracker.Orgs().back().id});
  ASSERT_TRUE(projects && projects->size() >= 2 && milestones && !milestones->empty());
  const replica::RowView described = projects->front(), renamed_project = projects->back();
  const replica::RowView deleted_milestone = milestones->front();
  ASSERT_TRUE(served.store->outbox().Enqueue(
      c_, EditHere(described, base::json::Value{{"description", "here"}})));
  ASSERT_EQ(served.Get("/v1/projects").substr(0, 3), "200");
  {
    auto other = replica::Open(Db());
    ASSERT_TRUE(other);
    base::json::Value renamed = row.row;
    renamed["title"] = "Renamed by the server";
    renamed["archived_at"] = "2026-01-01T00:00:00Z";
    ASSERT_TRUE((*other)->Update(c_, [&](replica::Tx& tx) {
      return tx.PutServerRow("human", row.org_id, row.group, "issue", renamed, 1 << 30);
    }));
    base::json::Value snoozed = changed.row;
    snoozed["snoozed_until"] = "2099-01-01T00:00:00Z";
    snoozed["created_at"] = "2030-01-01T00:00:00Z";
    ASSERT_TRUE((*other)->Update(c_, [&](replica::Tx& tx) {
      base::Status put = tx.PutServerRow("human", changed.org_id, changed.group, "notification",
                                         snoozed, (1 << 30) + 1);
      return put ? tx.DeleteServerRow(gone.org_id, "notification", gone.id) : put;
    }));
    base::json::Value renamed_row = renamed_project.row;
    renamed_row["name"] = "Renamed project";
    ASSERT_TRUE((*other)->Update(c_, [&](replica::Tx& tx) {
      base::Status put = tx.PutServerRow("human", renamed_project.org_id, renamed_project.group,
                                         "project", renamed_row, (1 << 30) + 2);
      return put ? tx.DeleteServerRow(deleted_milestone.org_id, "milestone", deleted_milestone.id)
                 : put;
    }));
    std::vector<replica::Org> orgs = tracker.Orgs();
    orgs.pop_back();
    ASSERT_TRUE((*other)->SetOrgs(c_, orgs));
    ASSERT_TRUE((*other)->Close());
  }

  Served fresh(tmp_.Join("fresh"), Db());
  ASSERT_TRUE(fresh.store);
  const std::vector<std::string> targets = {
      "/v1/projects",
      "/v1/projects?include_archived=true",
      "/v1/projects/" + project,
      "/v1/projects/" + described.id,
      "/v1/projects/" + renamed_project.id,
      "/v1/projects/" + deleted_milestone.row.value("project_id", ""),
      "/v1/issues?project_id=" + project,
      "/v1/issues?project_id=" + project + "&include_relations=true&order_by=priority&limit=50",
      "/v1/issues?filter=is:open&order_by=title&direction=desc&limit=100",
      "/v1/issues?include_archived=true&order_by=number&cursor=40&limit=60",
      "/v1/issues/" + row.id,
      "/v1/issues/" + tracker.IssueKey(0),
      "/v1/issues/" + tracker.IssueKey(7),
      "/v1/views",
      "/v1/inbox",
      "/v1/inbox?unread=true&include_archived=true",
      "/v1/people",
      "/v1/preferences",
      "/v1/search?q=the",
      "/v1/search?q=" + tracker.IssueKey(2),
      "/v1/search?q=renamed&types=issue",
      "/v1/project-for-folder?folder=/nowhere",
  };
  for (const std::string& target : targets) {
    const std::string answer = served.Get(target);
    EXPECT_TRUE(answer.starts_with("200 ")) << target << ": " << answer.substr(0, 300);
    EXPECT_EQ(answer, fresh.Get(target)) << target;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AppSharedIndexTest, ::testing::Values(150, 400));

}  // namespace
}  // namespace kavro::localapi

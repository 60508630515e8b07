// The tracker tools answer from the store's shared index of tracker rows, which each call brings
// up to date from the log of changed rows. After a series of changes (the tools' own writes, the
// server's pages, an organisation dropped, written through another connection to the file as
// another process would), every tool answers byte for byte what it answers over a store opened
// afresh, whose index reads every tracker row of the replica once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "replica/tx.h"
#include "toolrun/toolrun_testutil.h"
#include "trackgen/trackgen.h"

namespace kavro::tracktools {
namespace {

struct TrackerSize {
  int issues;
  int pending_writes;
};

class SharedIndexTest : public toolrun::testutil::ToolTest,
                        public ::testing::WithParamInterface<TrackerSize> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ToolTest::SetUp());
    tracker_ = std::make_unique<trackgen::Tracker>(
        trackgen::Scale{.issues = GetParam().issues, .pending_writes = GetParam().pending_writes});
    auto built = trackgen::BuildReplica(c_, *store_, *tracker_);
    ASSERT_TRUE(built) << built.error().message;
    writer_ = std::make_unique<toolrun::testutil::FakeWriter>(*store_);
    env_.writer = writer_.get();
    env_.write_wait = std::chrono::milliseconds(1);
    env_.lang = "en";
    // A fixed clock: both stores' answers are made at the same moment.
    env_.clock = [] { return base::SysTime(std::chrono::seconds(1'800'000'000)); };
  }

  // The answer as one text: its structured part, its text and whether it failed.
  static std::string Answer(const toolrun::ToolResult& r) {
    return (r.structured ? base::json::Marshal(*r.structured).value_or("unwritable") : "none") +
           "\n" + r.text + (r.is_error ? "\nerror" : "");
  }

  std::string Ask(replica::Store& store, std::string_view tool, const base::json::Value& args) {
    toolrun::Env env = env_;
    env.store = &store;
    env.writer = nullptr;
    return Answer(Call(c_, env, tool, args.dump()));
  }

  void Write(std::string_view tool, const base::json::Value& args) {
    const toolrun::ToolResult r = Call(c_, env_, tool, args.dump());
    EXPECT_FALSE(r.is_error) << tool << " " << args.dump() << ": " << Answer(r);
  }

  // Another connection to the file, as another process has: what it writes reaches this store's
  // index only through the log of changes.
  std::unique_ptr<replica::Store> Other() {
    auto opened = replica::Open(dir_.Join("cache.db"));
    EXPECT_TRUE(opened) << opened.error().message;
    return opened ? std::move(*opened) : nullptr;
  }

  // The issue row of the key as the replica holds it.
  base::json::Value IssueRow(const std::string& key) {
    auto rows = store_->Rows(c_, "issue", "json_extract(eff, '$.key') = ?", {key});
    EXPECT_TRUE(rows && !rows->empty()) << key;
    return rows && !rows->empty() ? rows->front().row : base::json::Value::object();
  }

  // The calls whose answers are compared: every read tool, on projects and issues the series
  // touched and on others.
  std::vector<std::pair<std::string, base::json::Value>> Calls() const {
    const std::string project = tracker_->ProjectKey();
    std::vector<std::pair<std::string, base::json::Value>> calls = {
        {"project_list", {}},
        {"project_list", {{"include_archived", true}}},
        {"project_get", {{"project", project}}},
        {"milestone_list", {{"project", project}, {"include_archived", true}}},
        {"label_list", {{"project", project}}},
        {"project_for_folder", {{"cwd", "/nowhere"}}},
        {"issue_list", {{"project", project}}},
        {"issue_list", {{"project", project}, {"limit", 100}, {"order_by", "priority"}}},
        {"issue_list", {{"filter", "is:open"}, {"order_by", "title"}, {"direction", "asc"}}},
        {"issue_list", {{"filter", "assignee:me"}, {"limit", 100}, {"order_by", "state"}}},
        {"issue_list", {{"filter", "relation written"}, {"limit", 100}}},
        {"issue_list", {{"filter", "is:blocked OR is:blocking"}, {"limit", 100}}},
        {"issue_list", {{"filter", "is:subscribed is:open"}, {"limit", 100}}},
        {"issue_list", {{"project", project}, {"detail", "full"}, {"limit", 5}}},
        {"issue_list", {{"project", project}, {"cursor", "o25"}, {"order_by", "number"}}},
        {"search", {{"query", "written"}, {"types", {"issue", "project"}}}},
        {"search", {{"query", tracker_->IssueKey(3)}, {"types", {"issue"}}}},
        {"search", {{"query", "the"}, {"types", {"issue", "project"}}, {"limit", 50}}},
        {"search", {{"query", "the"}, {"project", project}, {"types", {"issue"}}}},
    };
    for (int k : {0, 1, 2, 3, 7, 11}) {
      calls.push_back({"issue_get", {{"issue", tracker_->IssueKey(k)}}});
      calls.push_back({"issue_get",
                       {{"issue", tracker_->IssueKey(k)},
                        {"include", {"children", "relations", "activity", "comments"}}}});
    }
    for (const std::string& key : created_) calls.push_back({"issue_get", {{"issue", key}}});
    return calls;
  }

  std::unique_ptr<trackgen::Tracker> tracker_;
  std::unique_ptr<toolrun::testutil::FakeWriter> writer_;
  std::vector<std::string> created_;  // ids of issues the series created
};

TEST_P(SharedIndexTest, AfterChangesFromEverywhereEveryToolAnswersAsOverAFreshIndex) {
  const std::string project = tracker_->ProjectKey();
  // The first call builds the index; every change after reaches it through the log.
  ASSERT_FALSE(Ask(*store_, "issue_list", {{"project", project}}).ends_with("error"));

  // The tools' own writes, queued.
  Write("issue_create",
        {{"project", project}, {"title", "A written issue"}, {"description", "written DUP-1"}});
  Write("issue_update",
        {{"issue", tracker_->IssueKey(0)}, {"title", "Retitled, written"}, {"state", "done"}});
  Write("issue_update", {{"issue", tracker_->IssueKey(1)}, {"archived", true}});
  Write("comment_add", {{"issue", tracker_->IssueKey(2)}, {"body", "a written comment"}});
  Write("relation_set", {{"issue", tracker_->IssueKey(2)},
                         {"type", "blocks"},
                         {"target", tracker_->IssueKey(3)},
                         {"op", "add"}});
  ASSERT_FALSE(Ask(*store_, "issue_get", {{"issue", tracker_->IssueKey(2)}}).ends_with("error"));
  auto inserted = store_->Rows(c_, "issue", "state = 'pending_insert'");
  ASSERT_TRUE(inserted);
  for (const replica::RowView& row : *inserted) created_.push_back(row.id);

  // The server's pages and an organisation dropped, through another connection.
  std::unique_ptr<replica::Store> other = Other();
  ASSERT_TRUE(other);
  base::json::Value moved = IssueRow(tracker_->IssueKey(7));
  moved["title"] = "Moved by the server, written";
  moved["priority"] = 1;
  base::json::Value parented = IssueRow(tracker_->IssueKey(11));
  parented["parent_id"] = IssueRow(tracker_->IssueKey(7))["id"];
  parented["mentioned_issue_ids"] =
      base::json::Value::array({IssueRow(tracker_->IssueKey(3))["id"]});
  auto rows7 = store_->Rows(c_, "issue", "json_extract(eff, '$.key') = ?", {tracker_->IssueKey(7)});
  ASSERT_TRUE(rows7 && !rows7->empty());
  const replica::RowView& row7 = rows7->front();
  auto comments = store_->RowsOfIssue(c_, "comment", row7.id);
  ASSERT_TRUE(comments);
  auto st = other->Update(c_, [&](replica::Tx& tx) -> base::Status {
    if (auto put = tx.PutServerRow("agent", row7.org_id, row7.group, "issue", moved, 1 << 30);
        !put) {
      return put;
    }
    if (auto put = tx.PutServerRow("agent", row7.org_id, row7.group, "issue", parented, 1 << 30);
        !put) {
      return put;
    }
    for (const replica::RowView& comment : *comments) {
      if (auto gone = tx.DeleteServerRow(comment.org_id, "comment", comment.id); !gone) return gone;
    }
    return {};
  });
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_FALSE(Ask(*store_, "search", {{"query", "written"}}).ends_with("error"));
  std::vector<replica::Org> orgs = tracker_->Orgs();
  ASSERT_GE(orgs.size(), 3u);
  orgs.pop_back();
  ASSERT_TRUE(other->SetOrgs(c_, orgs));
  ASSERT_TRUE(other->Close());

  std::unique_ptr<replica::Store> fresh = Other();
  ASSERT_TRUE(fresh);
  for (const auto& [tool, args] : Calls()) {
    EXPECT_EQ(Ask(*store_, tool, args), Ask(*fresh, tool, args)) << tool << " " << args.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SharedIndexTest,
                         ::testing::Values(TrackerSize{150, 0}, TrackerSize{400, 30}),
                         [](const auto& info) {
                           return std::to_string(info.param.issues) + "issues" +
                                  std::to_string(info.param.pending_writes) + "pending";
                         });

}  // namespace
}  // namespace kavro::tracktools

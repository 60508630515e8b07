/*
 * Builds small generated trackers and compares what readers get back with what the Tracker says it
 * made. The fixture's tests go the whole way: Build makes a Tracker, stores it with BuildReplica
 * in a database in a temporary folder and loads a snapshot of it, so a row can be checked both in
 * the store and in the snapshot. The plain TrackerTest cases need no replica: one compares the
 * text of the rows between scales, the other asks a preloaded fake server for them. Expected
 * numbers come from LiveRows, Deleted and PendingWrites, or are worked out from kIssues.
 */
#include "trackgen/trackgen.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <tuple>

#include "fakeserver/fakeserver.h"
#include "replica/models.h"
#include "replica/store.h"
#include "testsupport/tempdir.h"
#include "trackview/trackview.h"

namespace kavro::trackgen {
namespace {

using base::json::Value;

// Divisible by 20, so the integer divisions below lose nothing: 600 issues give 900 comments, 60
// relations and bounds of 30 children and 120 issues in milestones.
constexpr int kIssues = 600;

class GeneratedReplicaTest : public ::testing::Test {
 protected:
  // Builds the tracker of the scale into a new replica and loads its snapshot.
  void Build(Scale scale) {
    // A failed ASSERT leaves only Build, not the test that called it, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE. Without that they would go on to use a null store_ or snapshot_.
    tracker_ = std::make_unique<Tracker>(scale);
    auto opened = replica::Open(dir_.Join("cache.db"));
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
    auto built = BuildReplica(c_, *store_, *tracker_);
    ASSERT_TRUE(built) << built.error().message;
    auto loaded = trackview::Load(c_, *store_);
    ASSERT_TRUE(loaded) << loaded.error().message;
    snapshot_ = std::make_unique<trackview::Snapshot>(std::move(*loaded));
  }

  // Every row of the model, as the replica holds it.
  std::vector<replica::RowView> All(std::string_view model) const {
    // A failed read is recorded as a test failure and then counts as no rows, so callers can loop
    // over the result without a check of their own.
    auto rows = store_->Rows(c_, model, "");
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? std::move(*rows) : std::vector<replica::RowView>{};
  }

  // Reads the whole model again on each call and scans it, which is fine for a few hundred rows.
  // The row is moved out of the temporary list, so it stays valid after the call.
  std::optional<replica::RowView> Find(std::string_view model, std::string_view id) const {
    for (replica::RowView& row : All(model)) {
      if (row.id == id) return std::move(row);
    }
    return std::nullopt;
  }

  // Every issue of the snapshot.
  std::vector<const trackview::Issue*> Issues() const {
    std::vector<const trackview::Issue*> issues;
    for (const replica::RowView& row : All("issue")) issues.push_back(snapshot_->IssueByID(row.id));
    return issues;
  }

  // The order matters at teardown: members are destroyed from the last to the first, so the
  // snapshot and the store are gone before dir_ removes the folder that holds the database.
  testsupport::TempDir dir_;
  base::Cancel c_;
  std::unique_ptr<Tracker> tracker_;
  std::unique_ptr<replica::Store> store_;
  std::unique_ptr<trackview::Snapshot> snapshot_;
};

TEST_F(GeneratedReplicaTest, HoldsTheAskedCountsAndTheSnapshotReadsItWhole) {
  ASSERT_NO_FATAL_FAILURE(Build({.issues = kIssues}));
  const std::map<std::string, int64_t> live = tracker_->LiveRows();
  EXPECT_EQ(live.at("issue"), kIssues);
  // 600 * 3 / 2 = 900, multiplied first so that the ratio of 1.5 is not cut down to 1.
  EXPECT_EQ(live.at("comment"), kIssues * 3 / 2);
  EXPECT_EQ(live.at("issue_relation"), 2 * (kIssues / 10)) << "two rows per relation";
  for (std::string_view model : replica::kTrackerModels) {
    // LiveRows may have no entry for a model without rows, so a missing entry means that the
    // replica must hold none, not that the model goes unchecked.
    const auto want = live.find(std::string(model));
    EXPECT_EQ(static_cast<int64_t>(All(model).size()), want == live.end() ? 0 : want->second)
        << model;
  }
  EXPECT_EQ(Issues().size(), static_cast<size_t>(kIssues));
  EXPECT_EQ(snapshot_->projects.size(), 6u);
  EXPECT_EQ(snapshot_->orgs.size(), 3u);
  EXPECT_EQ(snapshot_->MyLogin(), "ann");

  // Every issue is linked: to a project, a workflow state of it, a parent that is loaded.
  int children = 0, archived = 0, in_milestones = 0;
  for (const trackview::Issue* issue : Issues()) {
    const std::string& id = issue->ID();
    ASSERT_NE(issue->project, nullptr) << id;
    const replica::RowView& row = snapshot_->Row(*issue);
    EXPECT_NE(snapshot_->StateRow(trackview::Str(row.row, "state_id")), nullptr) << id;
    EXPECT_EQ(row.local.state, "synced") << id;
    children += static_cast<int>(snapshot_->Children(*issue).size());
    archived += issue->IsArchived();
    in_milestones += !trackview::Str(row.row, "milestone_id").empty();
  }
  // Lower bounds only, as the exact spread of parents, archived issues and milestones is the
  // generator's business. They make sure that the loop above met such issues at all.
  EXPECT_GT(children, kIssues / 20);
  EXPECT_GT(archived, 0);
  EXPECT_GT(in_milestones, kIssues / 5);
  int blocked = 0;
  for (const trackview::Issue* issue : Issues()) blocked += snapshot_->Blocked(*issue);
  EXPECT_GT(blocked, 0);

  auto project = snapshot_->ResolveProject(tracker_->ProjectKey());
  ASSERT_TRUE(project) << project.error().message;
  // Keys of the one big project whose key is not shared, so each must resolve without an ambiguity
  // and lead back to the project that ProjectKey names.
  for (int k : {0, 1, 2, 50}) {
    auto issue = snapshot_->ResolveIssue(tracker_->IssueKey(k));
    ASSERT_TRUE(issue) << tracker_->IssueKey(k) << ": " << issue.error().message;
    EXPECT_EQ((*issue)->project, *project);
  }
  // The team's project and the guest organisation's one share a key.
  auto shared = snapshot_->ResolveProject("WEB");
  ASSERT_FALSE(shared);
  EXPECT_TRUE(base::Is(shared.error(), trackview::kAmbiguous)) << shared.error().message;
}

TEST_F(GeneratedReplicaTest, TheRowsTheServerDeletedAreGone) {
  ASSERT_NO_FATAL_FAILURE(Build({.issues = kIssues}));
  std::map<std::string, int> deleted;
  for (const replica::Org& org : tracker_->Orgs()) {
    for (const DeletedRow& gone : tracker_->Deleted(org.id)) {
      ++deleted[gone.model];
      // Looked up in two ways, in the list of the model and by id, since either read could still
      // show a row that the other has dropped.
      EXPECT_EQ(Find(gone.model, gone.id), std::nullopt) << gone.model << " " << gone.id;
      auto row = store_->Row(c_, gone.model, gone.id);
      EXPECT_FALSE(row) << gone.model << " " << gone.id;
    }
  }
  // Without this the loops above would pass for a tracker that deleted nothing.
  for (std::string_view model : {"issue", "comment", "issue_relation", "issue_link"}) {
    EXPECT_GT(deleted[std::string(model)], 0) << model;
  }
}

// Every pending write shows in the snapshot: inserts as rows of their own, the last value of each
// updated member, archives, deletes of comments softly, and the mirror of a relation.
TEST_F(GeneratedReplicaTest, PendingWritesAreLaidOverTheServersRows) {
  // Ten kinds of write take turns, so 40 writes make four of each kind.
  ASSERT_NO_FATAL_FAILURE(Build({.issues = kIssues, .pending_writes = 40}));
  const std::vector<replica::NewMutation> writes = tracker_->PendingWrites();
  ASSERT_EQ(writes.size(), 40u);
  // The value expected in the end, by model, id and member. Writes are taken in queue order and a
  // later one replaces an earlier one: if two renames hit the same issue, only the second title is
  // looked for.
  std::map<std::tuple<std::string, std::string, std::string>, Value> last;
  std::set<std::string> models, inserted_issues;
  for (const replica::NewMutation& m : writes) {
    models.insert(m.model + " " + m.op);
    if (m.op == "insert") {
      if (m.model == "issue") inserted_issues.insert(m.id);
      last[{m.model, m.id, "id"}] = m.id;
    } else if (m.op == "archive") {
      // The time of an archive or a delete is not known here, so "set" stands for any text that is
      // not empty; the check below treats it apart from real values.
      last[{m.model, m.id, "archived_at"}] = "set";
    } else if (m.op == "delete") {
      last[{m.model, m.id, "deleted_at"}] = "set";
      last[{m.model, m.id, "body"}] = "";
    } else {
      for (const auto& [name, value] : m.data->items()) last[{m.model, m.id, name}] = value;
    }
  }
  // Eight pairs from ten kinds, as two kinds are issue updates and two are comment inserts. Kinds
  // that find nothing to write to turn into issue updates, so the pairs for relations, comment
  // deletes and notifications also show that not all of those fell back.
  EXPECT_EQ(models, (std::set<std::string>{"comment delete", "comment insert", "issue archive",
                                           "issue insert", "issue update", "issue_relation insert",
                                           "notification update", "saved_view insert"}));
  for (const auto& [where, want] : last) {
    const auto& [model, id, member] = where;
    const std::optional<replica::RowView> row = Find(model, id);
    ASSERT_NE(row, std::nullopt) << model << " " << id;
    EXPECT_TRUE(row->local.pending) << model << " " << id;
    if (want == "set") {
      EXPECT_FALSE(trackview::Str(row->row, member).empty()) << model << " " << id << " " << member;
    } else {
      EXPECT_EQ(row->row.value(member, Value()), want) << model << " " << id << " " << member;
    }
  }
  for (const replica::NewMutation& m : writes) {
    if (m.model != "issue_relation") continue;
    // One queued insert has to show as two rows. For "A blocks B" the mirror has the id given as
    // inverse_id, B as its issue_id and the type blocked_by.
    const std::optional<replica::RowView> mirror =
        Find(m.model, (*m.data)["inverse_id"].get<std::string>());
    ASSERT_NE(mirror, std::nullopt);
    EXPECT_EQ(mirror->row["issue_id"], (*m.data)["related_issue_id"]);
    EXPECT_EQ(mirror->row["type"], "blocked_by");
  }
  // Inserted issues come on top of the server's: writes 0, 10, 20 and 30 each insert one, so 604
  // are expected. Archived issues still count.
  EXPECT_EQ(Issues().size(), kIssues + inserted_issues.size());
  for (const std::string& id : inserted_issues) {
    EXPECT_EQ(snapshot_->Row(*snapshot_->IssueByID(id)).local.state, "pending_insert");
  }
}

// The same scale makes the same rows; another seed makes others.
TEST(TrackerTest, RowsFollowFromTheSpec) {
  // Puts the rows into one text, a line each, so that a changed order of the rows counts as a
  // difference as well as a changed value.
  const auto rows = [](Scale scale) {
    std::string all;
    const Tracker tracker(scale);
    for (const replica::Org& org : tracker.Orgs()) {
      auto st = tracker.EachRow(org.id, [&](ServerRow row) -> base::Status {
        all += row.org_id + " " + row.group + " " + row.model + " " +
               base::json::Marshal(row.row).value() + "\n";
        return {};
      });
      EXPECT_TRUE(st);
    }
    return all;
  };
  const std::string first = rows({.issues = 200});
  EXPECT_EQ(rows({.issues = 200}), first);
  EXPECT_NE(rows({.issues = 200, .seed = 2}), first);
}

// A fake server preloaded with the tracker holds its live rows as they were made, and not the
// deleted ones.
TEST(TrackerTest, APreloadedFakeServerHoldsTheLiveRows) {
  const Tracker tracker({.issues = 300});
  auto fake = fakeserver::Server::Start();
  ASSERT_TRUE(fake) << fake.error().message;
  Preload(**fake, tracker);
  int rows = 0;
  for (const replica::Org& org : tracker.Orgs()) {
    // EachRow also hands out the rows that were deleted later, so they are collected first and
    // passed over below; they must be missing from the server, not match it.
    std::set<std::pair<std::string, std::string>> gone;
    for (const DeletedRow& d : tracker.Deleted(org.id)) {
      gone.emplace(d.model, d.id);
      EXPECT_FALSE((*fake)->sync().Row(org.id, d.model, d.id)) << d.model << " " << d.id;
    }
    auto st = tracker.EachRow(org.id, [&](ServerRow row) -> base::Status {
      const std::string id = row.row["id"];
      if (gone.contains({row.model, id})) return {};
      ++rows;
      const std::optional<std::string> held = (*fake)->sync().Row(org.id, row.model, id);
      EXPECT_TRUE(held) << row.model << " " << id;
      if (held) {
        // Compared as marshalled text, so the server must hold the row exactly as Marshal writes
        // it, not merely an equal value.
        EXPECT_EQ(*held, base::json::Marshal(row.row).value());
      }
      return {};
    });
    EXPECT_TRUE(st);
  }
  // Ties the two counts together: the rows left over from EachRow across the organisations must be
  // as many as LiveRows reports over its models.
  int64_t live = 0;
  for (const auto& [model, count] : tracker.LiveRows()) live += count;
  EXPECT_EQ(rows, live);
}

}  // namespace
}  // namespace kavro::trackgen

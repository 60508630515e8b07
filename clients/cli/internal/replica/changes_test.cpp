#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "replica/internal/testutil.h"
#include "replica/store.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

using namespace testutil;

class TrackerChangesTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Join("cache.db"); }

  void Put(Store& store, const std::string& model, const std::string& id,
           const std::string& extra = "") {
    auto row = base::json::Parse(R"({"id":")" + id + R"(","issue_id":"i1")" + extra + "}");
    ASSERT_TRUE(row);
    auto st = store.Update(
        c_, [&](Tx& tx) { return tx.PutServerRow("agent", "o", "project:p", model, *row, 1); });
    ASSERT_TRUE(st) << st.error().message;
  }

  static std::vector<std::string> Ids(const TrackerChanges& changes) {
    std::vector<std::string> ids;
    for (const RowKey& k : changes.rows) ids.push_back(k.model + " " + k.id);
    return ids;
  }

  testsupport::TempDir dir_;
  base::Cancel c_;
};

// What another connection to the file writes, as another process does, is in the log: new rows,
// changed ones once each, rows that go; rows of other models and writes that change no effective
// object are not.
TEST_F(TrackerChangesTest, TheLogHoldsEveryTrackerRowThatAnotherWriterChanged) {
  auto reader = MustOpen(Path());
  auto writer = MustOpen(Path());
  ASSERT_TRUE(reader && writer);
  auto start = reader->TrackerChangesAfter(c_, -1);
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->whole) << "a reader that read nothing yet reads everything";

  Put(*writer, "issue", "i1");
  Put(*writer, "comment", "c1");
  Put(*writer, "comment", "c1", R"(,"body":"edited")");
  Put(*writer, "comment", "c1", R"(,"body":"edited")");  // the same object again
  Put(*writer, "memory_note", "n1");
  auto gone = writer->Update(c_, [](Tx& tx) { return tx.DeleteServerRow("o", "issue", "i1"); });
  ASSERT_TRUE(gone);

  auto changes = reader->TrackerChangesAfter(c_, start->last);
  ASSERT_TRUE(changes);
  EXPECT_FALSE(changes->whole);
  EXPECT_EQ(Ids(*changes), (std::vector<std::string>{"issue i1", "comment c1"}));
  EXPECT_GT(changes->last, start->last);

  auto after = reader->TrackerChangesAfter(c_, changes->last);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->whole);
  EXPECT_TRUE(after->rows.empty());
  EXPECT_EQ(after->last, changes->last);
}

// A reader whose place the log no longer reaches, or that the log has not reached, reads every row
// again rather than miss a change.
TEST_F(TrackerChangesTest, APlaceTheLogNoLongerHoldsMeansEveryRowAgain) {
  auto store = MustOpen(Path());
  ASSERT_TRUE(store);
  Put(*store, "issue", "i1");
  Put(*store, "issue", "i2");
  Put(*store, "issue", "i3");
  auto all = store->TrackerChangesAfter(c_, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->rows.size(), 3u);
  auto raw = Raw(Path());
  Sql(*raw, "DELETE FROM tracker_changes WHERE seq <= 2");
  struct Case {
    int64_t after;
    bool whole;
  } cases[] = {{0, true}, {1, true}, {2, false}, {all->last + 5, true}};
  for (const Case& tc : cases) {
    auto got = store->TrackerChangesAfter(c_, tc.after);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->whole, tc.whole) << tc.after;
    EXPECT_EQ(got->last, all->last) << tc.after;
  }
}

// Rows of an issue are found through their index, in the replica's order, and stored rows are
// read in the replica's order too, from a store whose readers map the file.
TEST_F(TrackerChangesTest, RowsOfAnIssueAndStoredRows) {
  auto store = MustOpen(Path(), {.map_reads = true});
  ASSERT_TRUE(store);
  Put(*store, "comment", "c2");
  Put(*store, "comment", "c1");
  Put(*store, "comment", "c3", R"(,"issue_id":"i2")");
  auto rows = store->RowsOfIssue(c_, "comment", "i1");
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (const RowView& r : *rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c2", "c1"}));
  EXPECT_FALSE(store->RowsOfIssue(c_, "issue", "i1"));

  std::vector<std::string> stored;
  ASSERT_TRUE(store->EachStored(c_, "comment", "", {}, [&](StoredRow& r) -> base::Status {
    stored.push_back(r.id);
    return {};
  }));
  EXPECT_EQ(stored, (std::vector<std::string>{"c2", "c1", "c3"}));
  auto after = store->Rows(c_, "comment", "");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 3u);
}

}  // namespace
}  // namespace kavro::replica

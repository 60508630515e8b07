#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "replica/internal/testutil.h"
#include "replica/pages.h"
#include "replica/store.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

using namespace testutil;

// A row inserted, its effective object changed, and the row deleted.
constexpr std::string_view kInsert =
    "INSERT INTO rows (org_id, model, id, grp, principal, data, eff) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kRowWrites[] = {
    kInsert,
    "UPDATE rows SET eff = ? WHERE org_id = ? AND model = ? AND id = ?",
    "DELETE FROM rows WHERE org_id = ? AND model = ? AND id = ?",
};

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

  // The opcodes of a statement's program, its triggers' included.
  static std::vector<std::string> Program(base::sqlite::Querier& q, std::string_view sql) {
    const base::sqlite::Args nulls(std::count(sql.begin(), sql.end(), '?'));
    std::vector<std::string> ops;
    auto st = q.Query(base::Cancel(), "EXPLAIN " + std::string(sql), nulls,
                      [&](const base::sqlite::Row& op) { ops.push_back(op.Text(1)); });
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().message);
    return ops;
  }

  // What the tracker's log and indexes cost a write of a row of any model. An insert runs no
  // trigger: SQLite gives an insert that fires one (and computes the indexes' expressions) a
  // statement journal, a copy aside of every page it changes. No write builds a temporary table,
  // which a list of models tested by a trigger or a partial index is built into for every row
  // written. A first sync of notes paid both with every note.
  static void ExpectRowWritesCostLittle(base::sqlite::Querier& q) {
    for (std::string_view sql : kRowWrites) {
      const std::vector<std::string> ops = Program(q, sql);
      EXPECT_EQ(std::count(ops.begin(), ops.end(), "OpenEphemeral"), 0) << sql;
      if (sql == kInsert) EXPECT_EQ(std::count(ops.begin(), ops.end(), "Program"), 0) << sql;
    }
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

// A file made now: its tracker objects cost other rows' writes nothing.
TEST_F(TrackerChangesTest, AnInsertFiresNoTriggerAndNoWriteBuildsATemporaryTable) {
  ASSERT_TRUE(MustOpen(Path()));
  auto raw = Raw(Path());
  ASSERT_TRUE(raw);
  ExpectRowWritesCostLittle(*raw);
}

// A file of an earlier version, whose log had a trigger on inserts and whose triggers and index of
// the rows of an issue tested lists of models, loses the one and gets the others anew at its
// opening: the rows stored before are found through the index, and every way a tracker row
// changes is still logged.
TEST_F(TrackerChangesTest, AFileOfAnEarlierVersionGetsTheTriggersAndIndexAnew) {
  {
    auto store = MustOpen(Path());
    ASSERT_TRUE(store);
    Put(*store, "comment", "c1");
  }
  {
    auto raw = Raw(Path());
    ASSERT_TRUE(raw);
    for (const char* trigger :
         {"rows_tracker_insert", "rows_tracker_update", "rows_tracker_delete"}) {
      Sql(*raw, std::string("DROP TRIGGER IF EXISTS ") + trigger);
    }
    const std::string log = " BEGIN INSERT INTO tracker_changes (org_id, model, id) VALUES ";
    Sql(*raw,
        "CREATE TRIGGER rows_tracker_insert AFTER INSERT ON rows WHEN new.model IN ('issue', "
        "'comment', 'project') AND new.eff IS NOT NULL" +
            log + "(new.org_id, new.model, new.id); END");
    Sql(*raw,
        "CREATE TRIGGER rows_tracker_update AFTER UPDATE OF eff ON rows WHEN new.model IN "
        "('issue', 'comment', 'project') AND old.eff IS NOT new.eff" +
            log + "(new.org_id, new.model, new.id); END");
    Sql(*raw,
        "CREATE TRIGGER rows_tracker_delete AFTER DELETE ON rows WHEN old.model IN ('issue', "
        "'comment', 'project') AND old.eff IS NOT NULL" +
            log + "(old.org_id, old.model, old.id); END");
    Sql(*raw, "DROP INDEX rows_of_issue");
    Sql(*raw,
        "CREATE INDEX rows_of_issue ON rows (model, json_extract(eff, '$.issue_id')) WHERE model "
        "IN ('issue_relation', 'comment', 'reaction')");
  }
  auto store = MustOpen(Path());
  ASSERT_TRUE(store);
  auto raw = Raw(Path());
  ASSERT_TRUE(raw);
  ExpectRowWritesCostLittle(*raw);
  auto before = store->RowsOfIssue(c_, "comment", "i1");
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ(before->front().id, "c1");

  PageWriter boot(
      *store, "agent", "o", [](std::string_view) { return true; }, [] {});
  auto row = [](const std::string& id, const std::string& extra = "") {
    return base::json::Value::parse(R"({"id":")" + id + R"(","issue_id":"i1")" + extra + "}");
  };
  struct Step {
    const char* name;
    std::function<base::Status()> write;
    std::vector<std::string> logged;
  } steps[] = {
      {"a server row",
       [&] {
         return store->Update(c_, [&](Tx& tx) {
           return tx.PutServerRow("agent", "o", "project:p", "comment", row("c2"), 1);
         });
       },
       {"comment c2"}},
      {"a bootstrap moving in",
       [&] {
         Snapshot snapshot{.sync_id = 2, .groups = {"project:p"}};
         snapshot.rows = {{"project:p", "issue", row("i1")},
                          {"project:p", "comment", row("c1", R"(,"body":"kept")")},
                          {"project:p", "memory_note", row("n1")}};
         return boot.ApplyBootstrap(c_, snapshot, {});
       },
       {"comment c1", "comment c2", "issue i1"}},
      {"a local edit",
       [&] {
         Queue(*raw, {.cmid = "dev:1",
                      .model = "issue",
                      .id = "i1",
                      .data = R"({"title":"edited"})",
                      .org = "o"});
         return Recompute(*store, *raw, {{"o", "issue", "i1"}});
       },
       {"issue i1"}},
      {"a row stored again unchanged",
       [&] {
         return Recompute(*store, *raw, {{"o", "comment", "c1"}});
       },
       {}},
      {"a row the server deleted",
       [&] {
         return store->Update(c_, [](Tx& tx) { return tx.DeleteServerRow("o", "comment", "c1"); });
       },
       {"comment c1"}},
  };
  auto start = store->TrackerChangesAfter(c_, 0);
  ASSERT_TRUE(start);
  int64_t place = start->last;
  for (Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto st = step.write();
    ASSERT_TRUE(st) << st.error().message;
    auto changes = store->TrackerChangesAfter(c_, place);
    ASSERT_TRUE(changes);
    EXPECT_FALSE(changes->whole);
    // In no particular order: a move-in enters the rows that showed before it as it writes them,
    // and those it brings when it ends.
    std::vector<std::string> logged = Ids(*changes);
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(logged, step.logged);
    place = changes->last;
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

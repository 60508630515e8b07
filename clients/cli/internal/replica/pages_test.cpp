#include "replica/pages.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <tuple>

#include "replica/internal/testutil.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

using namespace testutil;
using Json = base::json::Value;

const std::set<std::string, std::less<>> kKeptKinds = {
    "org", "user", "agent", "memory", "account", "machine", "project", "memory_proposals"};

Json RowOf(const std::string& id, int64_t v) { return Json{{"id", id}, {"v", v}}; }

ServerChange RowChange(int64_t sync_id, const std::string& group, const std::string& op,
                       const std::string& model, const std::string& id, bool with_row = true) {
  ServerChange ch{.sync_id = sync_id, .group = group, .op = op, .model = model, .id = id};
  if (with_row) ch.row = RowOf(id, sync_id);
  return ch;
}

ServerChange Purged(ServerChange ch) {
  ch.purged = true;
  return ch;
}

ServerChange GroupChange(const std::string& op, const std::string& target) {
  return {.op = op, .target_group = target};
}

SnapshotRow Line(const std::string& group, const std::string& model, const std::string& id,
                 int64_t v) {
  return {group, model, RowOf(id, v)};
}

SnapshotRow SpaceLine(const std::string& space) {
  return {"memory:" + space, "memory_space",
          Json{{"id", space}, {"slug", "team-" + space}, {"status", "active"}}};
}

using Rows = std::map<std::string, std::string>;  // "model/id" -> Stream::Server(model, id)
using Floors = std::map<std::string, int64_t>;
using Hashes = std::map<std::string, std::string>;

// The agent's sync stream of "o1" on a store of its own: the page writer, the resets announced
// after the seed and the count of requests for a fresh access read. The seed: cursor 30, groups
// project:p1, project:p2 and memory:s1 (with its space row), issues i1 (p1) and i2 (p2), label
// l1 (p1), floors p1|issue 40 and p1|label 50, hashes issue h1, label "", comment c1, project ph,
// widget w1.
class Stream {
 public:
  Stream() {
    Options opts;
    opts.clock = FixedClock(kEpoch);
    store = MustOpen(dir.Join("cache.db"), opts);
    raw = Raw(dir.Join("cache.db"));
    EXPECT_TRUE(store->SetOrgs(base::Cancel(), {{"o1", "acme", "Acme", "", "", false}}));
    writer = std::make_unique<PageWriter>(
        *store, "agent", "o1", [](std::string_view kind) { return kKeptKinds.contains(kind); },
        [this] { ++asks; });
    auto st = store->Update(base::Cancel(), [&](Tx& tx) -> base::Status {
      for (const char* g : {"project:p1", "project:p2", "memory:s1"}) {
        if (auto s = tx.AddGroup("agent", "o1", g); !s) return s;
      }
      for (const auto& [grp, model, id] :
           {std::tuple{"project:p1", "issue", "i1"}, std::tuple{"project:p2", "issue", "i2"},
            std::tuple{"project:p1", "label", "l1"}}) {
        if (auto s = tx.PutServerRow("agent", "o1", grp, model, RowOf(id, 30), 30); !s) return s;
      }
      const SnapshotRow space = SpaceLine("s1");
      if (auto s = tx.PutServerRow("agent", "o1", space.group, space.model, *space.row, 30); !s) {
        return s;
      }
      if (auto s = tx.SetCursor("agent", "o1", 30); !s) return s;
      if (auto s = tx.SetFloor("agent", "o1", "project:p1", "issue", 40); !s) return s;
      if (auto s = tx.SetFloor("agent", "o1", "project:p1", "label", 50); !s) return s;
      return tx.SetSchemaHashes(
          "agent", "o1",
          {{"issue", "h1"}, {"label", ""}, {"comment", "c1"}, {"project", "ph"}, {"widget", "w1"}});
    });
    EXPECT_TRUE(st) << st.error().message;
    events = std::make_unique<Recorder>(store->bus());
  }

  SyncState State() {
    auto s = store->State(base::Cancel(), "agent", "o1");
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : SyncState{};
  }

  // "<group> v<N>" for a row with server data, "" for one without or none.
  std::string Server(const std::string& model, const std::string& id) {
    Stored s = Load(*raw, model, id);
    if (!s.exists || s.data.is_null()) return "";
    return s.grp + " v" + std::to_string(s.data.value("v", -1));
  }

  void ExpectRows(const Rows& rows) {
    for (const auto& [key, want] : rows) {
      const size_t slash = key.find('/');
      EXPECT_EQ(Server(key.substr(0, slash), key.substr(slash + 1)), want) << key;
    }
  }

  // The reasons of the resets published since the last call, and whether any "changes" event
  // came with them.
  std::vector<std::string> Resets() {
    std::vector<std::string> out;
    changed = false;
    for (const Event& e : events->Take()) {
      if (e.type == kEventReset) out.push_back(e.reason);
      if (e.type == kEventChanges) changed = true;
    }
    return out;
  }

  std::string Access(const std::string& space) {
    return Text(*raw,
                "SELECT coalesce((SELECT coalesce(access, 'NULL') FROM space_access WHERE "
                "principal = 'agent' AND space_id = ?), 'none')",
                {space});
  }

  testsupport::TempDir dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<base::sqlite::Conn> raw;
  std::unique_ptr<PageWriter> writer;
  std::unique_ptr<Recorder> events;
  int asks = 0;
  bool changed = false;
};

const std::vector<std::string> kSeedGroups = {"memory:s1", "project:p1", "project:p2"};
const Rows kSeedRows = {
    {"issue/i1", "project:p1 v30"}, {"issue/i2", "project:p2 v30"}, {"label/l1", "project:p1 v30"}};
const Floors kSeedFloors = {{"project:p1|issue", 40}, {"project:p1|label", 50}};
const Hashes kSeedHashes = {
    {"comment", "c1"}, {"issue", "h1"}, {"label", ""}, {"project", "ph"}, {"widget", "w1"}};

Rows With(Rows rows, const Rows& changes) {
  for (const auto& [k, v] : changes) rows[k] = v;
  return rows;
}

struct DeltaCase {
  std::string name;
  DeltaPage page;
  std::vector<FollowUp> follow_ups = {};
  std::vector<std::string> groups = kSeedGroups;
  Rows rows = kSeedRows;
  Floors floors = {{"project:p1|label", 50}};  // the cursor of 45 drops the issue floor
  Hashes hashes = kSeedHashes;
  std::vector<std::string> resets = {};
  int asks = 0;
  std::vector<std::string> refused = {};
};

TEST(PageWriter, DeltaPagesStoreRowsGroupsFloorsHashesAndEvents) {
  const std::vector<DeltaCase> cases = {
      {.name = "unknown model and group not held are skipped",
       .page = {.sync_id = 45,
                .changes = {RowChange(41, "project:p1", "insert", "widget", "w1"),
                            RowChange(42, "project:p9", "insert", "issue", "i9")}},
       .rows = With(kSeedRows, {{"widget/w1", ""}, {"issue/i9", ""}})},
      {.name = "a change at the floor is skipped, one above it stored",
       .page = {.sync_id = 45,
                .changes = {RowChange(40, "project:p1", "update", "issue", "i1"),
                            RowChange(41, "project:p1", "insert", "issue", "i3"),
                            RowChange(44, "project:p1", "update", "label", "l1")}},
       .rows = With(kSeedRows, {{"issue/i3", "project:p1 v41"}})},
      {.name = "the cursor drops the floors it reaches", .page = {.sync_id = 50}, .floors = {}},
      {.name = "floors above the cursor stay", .page = {.sync_id = 39}, .floors = kSeedFloors},
      {.name = "a delete sent in another group than the row's leaves the row",
       .page = {.sync_id = 45,
                .changes = {RowChange(41, "project:p1", "delete", "issue", "i2", false),
                            RowChange(42, "project:p2", "delete", "label", "l9", false)}},
       .rows = With(kSeedRows, {{"label/l9", ""}})},
      {.name = "a delete in the row's group drops its server data",
       .page = {.sync_id = 45,
                .changes = {RowChange(42, "project:p2", "delete", "issue", "i2", false),
                            RowChange(51, "project:p1", "delete", "label", "l1", false)}},
       .rows = With(kSeedRows, {{"issue/i2", ""}, {"label/l1", ""}})},
      {.name = "archive with a row stores it, without one nothing happens",
       .page = {.sync_id = 45,
                .changes = {RowChange(41, "project:p1", "archive", "issue", "i1"),
                            RowChange(42, "project:p2", "archive", "issue", "i2", false),
                            RowChange(43, "project:p2", "update", "issue", "i4", false),
                            RowChange(44, "project:p2", "frobnicate", "issue", "i5")}},
       .rows = With(kSeedRows, {{"issue/i1", "project:p1 v41"}, {"issue/i5", ""}})},
      {.name = "purged changes are skipped whatever their op",
       .page = {.sync_id = 45,
                .changes = {Purged(RowChange(41, "project:p1", "update", "issue", "i1")),
                            Purged(RowChange(42, "project:p2", "delete", "issue", "i2", false)),
                            Purged(RowChange(43, "project:p2", "insert", "issue", "i6"))}},
       .rows = With(kSeedRows, {{"issue/i6", ""}})},
      {.name = "rows of a group the page adds wait for its refetch",
       .page = {.sync_id = 45,
                .changes = {GroupChange("group_added", "project:p3"),
                            RowChange(41, "project:p3", "insert", "issue", "i3"),
                            GroupChange("group_added", "foo:x"),
                            GroupChange("group_added", "project:p1"),
                            GroupChange("group_added", "memory:s2"),
                            GroupChange("proposal_decided", "memory_proposals:s1")}},
       .follow_ups = {{"project:p3", ""}, {"memory:s2", ""}},
       .rows = With(kSeedRows, {{"issue/i3", ""}}),
       .asks = 1},
      {.name = "a removed group is dropped with the changes that follow it",
       .page = {.sync_id = 45,
                .changes = {GroupChange("group_removed", "project:p2"),
                            RowChange(41, "project:p2", "update", "issue", "i2"),
                            GroupChange("group_removed", "memory_proposals:s9"),
                            GroupChange("group_removed", "project:p9")}},
       .groups = {"memory:s1", "project:p1"},
       .rows = With(kSeedRows, {{"issue/i2", ""}}),
       .resets = {"group_removed"},
       .asks = 1},
      {.name = "a removed memory group asks for the access rights",
       .page = {.sync_id = 45, .changes = {GroupChange("group_removed", "memory:s1")}},
       .groups = {"project:p1", "project:p2"},
       .resets = {"group_removed"},
       .asks = 1},
      {.name = "a changed hash of a known model waits for the model's refetch",
       .page = {.sync_id = 45,
                .schema_hashes = {{"issue", "h2"},
                                  {"label", "l2"},
                                  {"comment", "c1"},
                                  {"widget", "w2"},
                                  {"milestone", "m1"}}},
       .follow_ups = {{"", "issue"}},
       .hashes = {{"issue", "h1"},
                  {"label", "l2"},
                  {"comment", "c1"},
                  {"widget", "w2"},
                  {"milestone", "m1"}}},
      {.name = "a page without hashes keeps the stored ones", .page = {.sync_id = 45}},
      {.name = "a page without groups drops none",
       .page = {.sync_id = 45, .changes = {RowChange(41, "project:p2", "update", "issue", "i2")}},
       .rows = With(kSeedRows, {{"issue/i2", "project:p2 v41"}})},
      {.name = "listed groups replace the held ones",
       .page = {.sync_id = 45,
                .groups = std::vector<std::string>{"project:p4", "project:p1", "user:u1", "foo:x"}},
       .follow_ups = {{"project:p4", ""}, {"user:u1", ""}},
       .groups = {"project:p1"},
       .rows = With(kSeedRows, {{"issue/i2", ""}}),
       .resets = {"group_removed", "group_removed"},
       .asks = 2},
      {.name = "an empty list drops every held group",
       .page = {.sync_id = 45, .groups = std::vector<std::string>{}},
       .groups = {},
       .rows = {{"issue/i1", ""}, {"issue/i2", ""}, {"label/l1", ""}},
       .floors = {},
       .resets = {"group_removed", "group_removed", "group_removed"},
       .asks = 3},
      {.name = "follow-ups: added groups in page order, changed models, listed groups sorted",
       .page = {.sync_id = 45,
                .groups = std::vector<std::string>{"project:p1", "project:p2", "memory:s1",
                                                   "project:p7", "project:p3", "project:p5",
                                                   "project:p4", "memory_proposals:s1"},
                .schema_hashes = {{"issue", "h2"}, {"comment", "c2"}},
                .changes = {GroupChange("group_added", "project:p5"),
                            GroupChange("group_added", "project:p3"),
                            GroupChange("group_added", "project:p5"),
                            GroupChange("group_added", "project:p6")}},
       .follow_ups = {{"project:p5", ""},
                      {"project:p3", ""},
                      {"", "comment"},
                      {"", "issue"},
                      {"memory_proposals:s1", ""},
                      {"project:p4", ""}},
       .hashes = {{"issue", "h1"}, {"comment", "c1"}},
       .asks = 1,
       .refused = {"project:p6", "project:p7"}},
  };
  for (const DeltaCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Stream s;
    for (const std::string& g : tc.refused) s.writer->Refuse(g);

    auto follow_ups = s.writer->ApplyDelta(base::Cancel(), tc.page, s.State());
    ASSERT_TRUE(follow_ups) << follow_ups.error().message;
    EXPECT_EQ(*follow_ups, tc.follow_ups);
    const SyncState after = s.State();
    EXPECT_EQ(after.cursor, tc.page.sync_id);
    EXPECT_EQ(after.groups, tc.groups);
    EXPECT_EQ(after.floors, tc.floors);
    EXPECT_EQ(after.schema_hashes, tc.hashes);
    s.ExpectRows(tc.rows);
    EXPECT_EQ(s.Resets(), tc.resets);
    EXPECT_EQ(s.asks, tc.asks);
  }
}

TEST(PageWriter, DeltaSettlesTheAppliedMutationsItsCursorCovers) {
  Stream s;
  Queue(*s.raw, {.cmid = "m1", .model = "issue", .id = "i1", .org = "o1", .state = "applied"});
  Sql(*s.raw, "UPDATE queue SET applied_sync_id = 45 WHERE cmid = 'm1'");
  auto state = [&] { return Text(*s.raw, "SELECT state FROM queue WHERE cmid = 'm1'"); };

  ASSERT_TRUE(s.writer->ApplyDelta(base::Cancel(), {.sync_id = 44}, s.State()));
  EXPECT_EQ(state(), "applied");
  ASSERT_TRUE(s.writer->ApplyDelta(base::Cancel(), {.sync_id = 45}, s.State()));
  EXPECT_EQ(state(), "done");
}

TEST(PageWriter, AFailedPageStoresNothing) {
  Stream s;
  const SyncState before = s.State();
  ServerChange bad = RowChange(41, "project:p1", "update", "issue", "i1");
  bad.row = Json{{"v", 41}};
  DeltaPage page{.sync_id = 45,
                 .groups = std::vector<std::string>{"project:p1"},
                 .changes = {GroupChange("group_removed", "project:p2"),
                             RowChange(41, "project:p1", "insert", "issue", "i3"), bad}};
  auto got = s.writer->ApplyDelta(base::Cancel(), page, before);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("row without id"), std::string::npos) << got.error().message;
  EXPECT_EQ(s.State(), before);
  s.ExpectRows(With(kSeedRows, {{"issue/i3", ""}}));
  EXPECT_TRUE(s.Resets().empty());
  EXPECT_FALSE(s.changed);
}

TEST(PageWriter, BootstrapReplacesTheOrganisationAndLeavesRevokedSpacesOut) {
  Stream s;
  const Snapshot snapshot{.sync_id = 100,
                          .groups = {"project:p1", "memory:s1", "memory:s2", "memory_proposals:s2",
                                     "foo:x", "project:p3"},
                          .schema_hashes = {{"issue", "h9"}},
                          .rows = {Line("project:p1", "issue", "i1", 100),
                                   SpaceLine("s1"),
                                   SpaceLine("s2"),
                                   Line("memory_proposals:s2", "memory_proposal", "mp1", 100),
                                   Line("foo:x", "issue", "i7", 100),
                                   Line("project:p3", "widget", "w1", 100),
                                   {"project:p3", "issue", std::nullopt},
                                   Line("project:p9", "issue", "i9", 100)}};
  AccessRead access{.rights = std::map<std::string, std::string>{{"s1", "write"}},
                    .revoked = {"s2"}};

  ASSERT_TRUE(s.writer->ApplyBootstrap(base::Cancel(), snapshot, access));
  const SyncState after = s.State();
  EXPECT_EQ(after.cursor, 100);
  EXPECT_EQ(after.groups, (std::vector<std::string>{"memory:s1", "project:p1", "project:p3"}));
  EXPECT_EQ(after.floors, Floors{});
  EXPECT_EQ(after.schema_hashes, (Hashes{{"issue", "h9"}}));
  s.ExpectRows({{"issue/i1", "project:p1 v100"},
                {"issue/i2", ""},
                {"label/l1", ""},
                {"memory_proposal/mp1", ""},
                {"issue/i7", ""},
                {"widget/w1", ""},
                {"issue/i9", ""}});
  EXPECT_EQ(Load(*s.raw, "memory_space", "s1").grp, "memory:s1");
  EXPECT_FALSE(Load(*s.raw, "memory_space", "s2").exists);
  EXPECT_EQ(s.Access("s1"), "write");
  // The reset "bootstrap" stands alone: the stored access level announces nothing more.
  EXPECT_EQ(s.Resets(), std::vector<std::string>{"bootstrap"});
  EXPECT_TRUE(s.writer->Refused("memory:s2"));
  EXPECT_TRUE(s.writer->Refused("memory_proposals:s2"));
  EXPECT_FALSE(s.writer->Refused("memory:s1"));
}

TEST(PageWriter, ABootstrapInPartsShowsNothingUntilItsEndAndKeepsWhatItsLastHeaderRecords) {
  Stream s;
  const AccessRead access{.rights = std::map<std::string, std::string>{{"s1", "write"}}};
  ASSERT_TRUE(s.writer->BeginBootstrap(base::Cancel()));
  s.writer->BootstrapHeader({.sync_id = 90, .groups = {"project:p1"}}, access);
  ASSERT_TRUE(s.writer->StageRows(base::Cancel(), {Line("project:p3", "issue", "i3", 90)}));
  s.writer->BootstrapHeader({.sync_id = 100, .groups = {"project:p1", "project:p3"}}, access);
  ASSERT_TRUE(s.writer->StageRows(base::Cancel(), {Line("project:p1", "issue", "i1", 100),
                                                   Line("project:p2", "issue", "i2", 100)}));
  // Until the end the organisation reads as before.
  EXPECT_EQ(s.State().cursor, 30);
  s.ExpectRows(kSeedRows);
  EXPECT_TRUE(s.Resets().empty());

  ASSERT_TRUE(s.writer->FinishBootstrap(base::Cancel()));
  EXPECT_EQ(s.State().cursor, 100);
  EXPECT_EQ(s.State().groups, (std::vector<std::string>{"project:p1", "project:p3"}));
  s.ExpectRows({{"issue/i1", "project:p1 v100"},
                {"issue/i2", ""},
                {"issue/i3", "project:p3 v90"},
                {"label/l1", ""}});
  EXPECT_EQ(Count(*s.raw, "SELECT count(*) FROM boot_rows"), 0);
}

TEST(PageWriter, GroupRefetchReplacesTheGroupAndRaisesItsFloors) {
  Floors all;
  for (const char* m :
       {"memory_space", "memory_binding", "memory_note", "memory_link", "memory_proposal"}) {
    all[std::string("project:p1|") + m] = 60;
  }
  for (std::string_view m : kTrackerModels) all["project:p1|" + std::string(m)] = 60;
  all["project:p2|issue"] = 60;

  struct {
    std::string name;
    Snapshot snapshot;
    std::vector<std::string> groups;
    Floors floors;
  } cases[] = {
      {"no groups or models named: the group itself, every model",
       {.sync_id = 60, .rows = {Line("project:p1", "issue", "i1", 60)}},
       kSeedGroups,
       [&] {
         Floors f = all;
         f.erase("project:p2|issue");
         return f;
       }()},
      {"the named groups and models",
       {.sync_id = 60,
        .groups = {"project:p1", "project:p2", "foo:x"},
        .models = {"issue"},
        .rows = {Line("project:p1", "issue", "i1", 60), Line("project:p2", "issue", "i2", 60),
                 Line("foo:x", "issue", "i7", 60)}},
       kSeedGroups,
       {{"project:p1|issue", 60}, {"project:p2|issue", 60}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Stream s;
    ASSERT_TRUE(s.writer->ApplyGroup(base::Cancel(), "project:p1", tc.snapshot, AccessRead{}));
    const SyncState after = s.State();
    EXPECT_EQ(after.cursor, 30);
    EXPECT_EQ(after.groups, tc.groups);
    EXPECT_EQ(after.floors, tc.floors);
    s.ExpectRows({{"issue/i1", "project:p1 v60"}, {"label/l1", ""}, {"issue/i7", ""}});
    EXPECT_TRUE(s.Resets().empty());
    EXPECT_TRUE(s.changed);
    // A change older than the refetch is skipped; a newer one is stored.
    ASSERT_TRUE(
        s.writer->ApplyDelta(base::Cancel(),
                             {.sync_id = 61,
                              .changes = {RowChange(59, "project:p1", "update", "issue", "i1"),
                                          RowChange(61, "project:p1", "insert", "issue", "i3")}},
                             s.State()));
    s.ExpectRows({{"issue/i1", "project:p1 v60"}, {"issue/i3", "project:p1 v61"}});
  }
}

TEST(PageWriter, GroupRefetchOfARevokedSpaceRecordsNothingAndDropsWhatWasHeld) {
  Stream s;
  const Snapshot snapshot{
      .sync_id = 60,
      .groups = {"memory:s1", "memory_proposals:s1"},
      .rows = {SpaceLine("s1"), Line("memory_proposals:s1", "memory_proposal", "mp1", 60)}};
  AccessRead access{.rights = std::map<std::string, std::string>{}, .revoked = {"s1"}};
  ASSERT_EQ(PageWriter::KeptGroups(snapshot, "memory:s1"), snapshot.groups);
  ASSERT_TRUE(s.writer->ApplyGroup(base::Cancel(), "memory:s1", snapshot, access));
  EXPECT_EQ(s.State().groups, (std::vector<std::string>{"project:p1", "project:p2"}));
  EXPECT_EQ(Load(*s.raw, "memory_space", "s1").data, nlohmann::json());
  s.ExpectRows({{"memory_proposal/mp1", ""}});
  EXPECT_EQ(s.Resets(), std::vector<std::string>{"group_removed"});
  EXPECT_TRUE(s.writer->Refused("memory:s1"));
}

TEST(PageWriter, ModelRefetchReplacesEveryRowOfTheModel) {
  Stream s;
  ASSERT_TRUE(s.store->Update(base::Cancel(), [](Tx& tx) {
    return tx.PutServerRow("agent", "o1", "project:p2", "issue", RowOf("i5", 30), 30);
  }));
  const SyncState before = s.State();
  s.Resets();
  const Snapshot snapshot{
      .sync_id = 70,
      .groups = {"project:p1", "project:p2", "memory:s1"},
      .models = {"issue"},
      .schema_hashes = {{"issue", "h2"}, {"label", "lx"}},
      .rows = {Line("project:p1", "issue", "i1", 70), Line("project:p2", "issue", "i2", 70),
               Line("project:p9", "issue", "i9", 70), Line("project:p1", "label", "l1", 70)}};

  ASSERT_TRUE(s.writer->ApplyModel(base::Cancel(), "issue", snapshot, before));
  const SyncState after = s.State();
  s.ExpectRows({{"issue/i1", "project:p1 v70"},
                {"issue/i2", "project:p2 v70"},
                {"issue/i5", ""},
                {"issue/i9", ""},
                {"label/l1", "project:p1 v30"}});
  EXPECT_EQ(after.floors, (Floors{{"memory:s1|issue", 70},
                                  {"project:p1|issue", 70},
                                  {"project:p1|label", 50},
                                  {"project:p2|issue", 70}}));
  Hashes hashes = kSeedHashes;
  hashes["issue"] = "h2";
  EXPECT_EQ(after.schema_hashes, hashes);
  EXPECT_EQ(after.cursor, 30);
  EXPECT_EQ(s.Resets(), std::vector<std::string>{"schema_changed"});
}

TEST(PageWriter, ForbiddenGroupsAreReadFromTheProblem) {
  struct {
    std::string problem;  // empty: none
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {R"({"code":"group_forbidden"})", {}},
      {R"({"groups":"project:p1"})", {}},
      {R"({"groups":["project:p1",7,null,{"g":1},"memory:s1"]})", {"project:p1", "memory:s1"}},
      {R"(["project:p1"])", {}},
  };
  for (const auto& tc : cases) {
    std::optional<Json> problem;
    if (!tc.problem.empty()) problem = Json::parse(tc.problem);
    EXPECT_EQ(PageWriter::ForbiddenGroups(problem ? &*problem : nullptr), tc.want) << tc.problem;
  }
}

TEST(PageWriter, ForbiddenGroupsAreRefusedAndDropped) {
  for (const std::vector<std::string>& groups :
       {std::vector<std::string>{"project:p2", "memory:s1"}, std::vector<std::string>{}}) {
    Stream s;
    ASSERT_TRUE(s.writer->PurgeForbidden(base::Cancel(), groups));
    std::vector<std::string> left = kSeedGroups;
    std::erase_if(left, [&](const std::string& g) {
      return std::find(groups.begin(), groups.end(), g) != groups.end();
    });
    EXPECT_EQ(s.State().groups, left);
    EXPECT_EQ(s.Resets(), std::vector<std::string>{"group_removed"});
    for (const std::string& g : groups) EXPECT_TRUE(s.writer->Refused(g)) << g;
    EXPECT_FALSE(s.writer->Refused("project:p1"));
    s.writer->ClearRefused();
    for (const std::string& g : groups) EXPECT_FALSE(s.writer->Refused(g)) << g;
  }
}

SnapshotRow NoteLine(const std::string& space, const std::string& id, const std::string& slug) {
  return {"memory:" + space, "memory_note",
          Json{{"id", id},
               {"space_id", space},
               {"slug", slug},
               {"status", "active"},
               {"name", "Note " + slug},
               {"body", "body of " + slug}}};
}

// The notes cache's notes of a key: "slug=body" in slug order.
std::string CachedNotes(base::sqlite::Conn& raw, const std::string& key) {
  return Text(raw,
              "SELECT coalesce(group_concat(slug || '=' || body, ' '), '') FROM (SELECT slug, body "
              "FROM notes WHERE space = ? ORDER BY slug)",
              {key});
}

// Notes that trade slugs on another device while this machine is away, each rename accepted by
// the server (through a spare slug, as slugs are unique), all stay in the notes cache that search
// reads: whether the renames arrive in one page or across pages, and in whichever order their
// rows come.
TEST(PageWriter, NotesThatTradeSlugsAllStayInTheNotesCache) {
  using Slugs = std::vector<std::pair<std::string, std::string>>;  // note id, slug
  const std::map<std::string, std::string> words = {
      {"n1", "walrus"}, {"n2", "pelican"}, {"n3", "heron"}};
  const auto change = [&](int64_t sync_id, const std::string& id, const std::string& slug) {
    return ServerChange{.sync_id = sync_id,
                        .group = "memory:s1",
                        .op = "update",
                        .model = "memory_note",
                        .id = id,
                        .row = Json{{"id", id},
                                    {"space_id", "s1"},
                                    {"slug", slug},
                                    {"status", "active"},
                                    {"name", "Note " + id},
                                    {"body", "about the " + words.at(id)}}};
  };
  struct Case {
    std::string name;
    Slugs start;
    Slugs renames;  // in the server's order
  } cases[] = {
      {"a swap", {{"n1", "x"}, {"n2", "y"}}, {{"n1", "spare"}, {"n2", "x"}, {"n1", "y"}}},
      {"a swap begun by the other note",
       {{"n1", "x"}, {"n2", "y"}},
       {{"n2", "spare"}, {"n1", "y"}, {"n2", "x"}}},
      {"a rotation",
       {{"n1", "x"}, {"n2", "y"}, {"n3", "z"}},
       {{"n1", "spare"}, {"n3", "x"}, {"n2", "z"}, {"n1", "y"}}},
      {"a rotation the other way",
       {{"n1", "x"}, {"n2", "y"}, {"n3", "z"}},
       {{"n1", "spare"}, {"n2", "x"}, {"n3", "y"}, {"n1", "z"}}},
  };
  for (const Case& tc : cases) {
    // Every page length, from one rename a page to all of them in one.
    for (size_t per_page = 1; per_page <= tc.renames.size(); ++per_page) {
      SCOPED_TRACE(tc.name + ", " + std::to_string(per_page) + " a page");
      Stream s;
      int64_t sync_id = 30;
      DeltaPage first{.sync_id = ++sync_id};
      for (const auto& [id, slug] : tc.start) first.changes.push_back(change(sync_id, id, slug));
      ASSERT_TRUE(s.writer->ApplyDelta(base::Cancel(), first, s.State()));
      std::map<std::string, std::string> slug_of(tc.start.begin(), tc.start.end());
      for (size_t i = 0; i < tc.renames.size(); i += per_page) {
        DeltaPage page;
        for (size_t j = i; j < std::min(i + per_page, tc.renames.size()); ++j) {
          const auto& [id, slug] = tc.renames[j];
          page.changes.push_back(change(++sync_id, id, slug));
          slug_of[id] = slug;
        }
        page.sync_id = sync_id;
        ASSERT_TRUE(s.writer->ApplyDelta(base::Cancel(), page, s.State()));
      }

      std::map<std::string, std::string> want;  // by slug
      for (const auto& [id, slug] : slug_of) want[slug] = "about the " + words.at(id);
      std::string shown;
      for (const auto& [slug, body] : want) shown += (shown.empty() ? "" : " ") + slug + "=" + body;
      EXPECT_EQ(CachedNotes(*s.raw, "team-s1"), shown);
      for (const auto& [id, slug] : slug_of) {
        auto hits = s.store->cache().Search(base::Cancel(), words.at(id), std::nullopt, 10);
        ASSERT_TRUE(hits) << hits.error().message;
        EXPECT_EQ(hits->size(), 1u) << id;
        if (hits->size() == 1) {
          EXPECT_EQ((*hits)[0].slug, slug) << id;
        }
      }
      std::string index;
      for (const auto& [slug, body] : want) index += (index.empty() ? "" : " ") + slug;
      EXPECT_EQ(Text(*s.raw,
                     "SELECT group_concat(slug, ' ') FROM (SELECT slug FROM index_entries WHERE "
                     "space = 'team-s1' ORDER BY slug)"),
                index);
    }
  }
}

// A bootstrap (after an expired cursor) that finds two notes with their slugs traded keeps both
// in the notes cache.
TEST(PageWriter, ABootstrapOfNotesThatTradedSlugsKeepsBoth) {
  Stream s;
  DeltaPage first{.sync_id = 31};
  for (const auto& [id, slug] : {std::pair{"n1", "x"}, std::pair{"n2", "y"}}) {
    first.changes.push_back({.sync_id = 31,
                             .group = "memory:s1",
                             .op = "insert",
                             .model = "memory_note",
                             .id = id,
                             .row = NoteLine("s1", id, slug).row});
  }
  ASSERT_TRUE(s.writer->ApplyDelta(base::Cancel(), first, s.State()));
  ASSERT_EQ(CachedNotes(*s.raw, "team-s1"), "x=body of x y=body of y");

  const AccessRead access{.rights = std::map<std::string, std::string>{{"s1", "write"}}};
  ASSERT_TRUE(s.writer->BeginBootstrap(base::Cancel()));
  s.writer->BootstrapHeader({.sync_id = 40, .groups = {"memory:s1"}}, access);
  SnapshotRow n1 = NoteLine("s1", "n1", "y"), n2 = NoteLine("s1", "n2", "x");
  (*n1.row)["body"] = "body of x";
  (*n2.row)["body"] = "body of y";
  ASSERT_TRUE(s.writer->StageRows(base::Cancel(), {SpaceLine("s1"), n1, n2}));
  ASSERT_TRUE(s.writer->FinishBootstrap(base::Cancel()));
  EXPECT_EQ(CachedNotes(*s.raw, "team-s1"), "x=body of y y=body of x");
}

// The rows of a bootstrap move in with the pending edits laid over them, and the notes of a space
// that arrives with them end in the notes cache and its index under the space's key.
TEST(PageWriter, ABootstrapMovesItsRowsInWithPendingEditsAndProjectsTheirNotes) {
  Stream s;
  Queue(*s.raw, {.cmid = "d:1", .id = "n2", .data = R"({"body":"edited here"})"});
  const AccessRead access{.rights =
                              std::map<std::string, std::string>{{"s1", "write"}, {"s2", "write"}}};
  ASSERT_TRUE(s.writer->BeginBootstrap(base::Cancel()));
  s.writer->BootstrapHeader({.sync_id = 100, .groups = {"memory:s1", "memory:s2"}}, access);
  // The notes come before their space.
  ASSERT_TRUE(s.writer->StageRows(base::Cancel(),
                                  {NoteLine("s2", "n1", "alpha"), NoteLine("s2", "n2", "beta"),
                                   NoteLine("s1", "n3", "gamma")}));
  ASSERT_TRUE(s.writer->StageRows(base::Cancel(), {SpaceLine("s1"), SpaceLine("s2")}));
  ASSERT_TRUE(s.writer->FinishBootstrap(base::Cancel()));

  EXPECT_EQ(CachedNotes(*s.raw, "team-s2"), "alpha=body of alpha beta=edited here");
  EXPECT_EQ(CachedNotes(*s.raw, "team-s1"), "gamma=body of gamma");
  EXPECT_EQ(Text(*s.raw,
                 "SELECT group_concat(space || ':' || slug, ' ') FROM (SELECT * FROM "
                 "index_entries ORDER BY space, position)"),
            "team-s1:gamma team-s2:alpha team-s2:beta");
  const Stored moved = Load(*s.raw, "memory_note", "n1");
  EXPECT_EQ(moved.state, "synced");
  EXPECT_EQ(moved.eff, moved.data);
  EXPECT_EQ(moved.space_id, "s2");
  EXPECT_EQ(moved.slug, "alpha");
  EXPECT_EQ(Text(*s.raw, "SELECT sync_id || ' ' || proj_key FROM rows WHERE id = 'n1'"),
            "100 team-s2");
  const Stored edited = Load(*s.raw, "memory_note", "n2");
  EXPECT_EQ(edited.state, "pending_update");
  EXPECT_EQ(edited.data["body"], "body of beta");
  EXPECT_EQ(edited.eff["body"], "edited here");
  EXPECT_EQ(Count(*s.raw, "SELECT count(*) FROM boot_rows"), 0);
  EXPECT_EQ(s.State().cursor, 100);
}

// A row sent again in one bootstrap after a later header keeps its last copy, in the rows, the
// notes cache and the index, and is announced once.
TEST(PageWriter, ARowSentTwiceInABootstrapKeepsItsLastCopyAndIsAnnouncedOnce) {
  Stream s;
  const AccessRead access{.rights = std::map<std::string, std::string>{{"s1", "write"}}};
  ASSERT_TRUE(s.writer->BeginBootstrap(base::Cancel()));
  s.writer->BootstrapHeader({.sync_id = 100, .groups = {"memory:s1"}}, access);
  ASSERT_TRUE(
      s.writer->StageRows(base::Cancel(), {SpaceLine("s1"), NoteLine("s1", "n1", "alpha")}));
  s.writer->BootstrapHeader({.sync_id = 110, .groups = {"memory:s1"}}, access);
  ASSERT_TRUE(s.writer->StageRows(base::Cancel(), {NoteLine("s1", "n1", "beta")}));
  ASSERT_TRUE(s.writer->FinishBootstrap(base::Cancel()));

  EXPECT_EQ(Load(*s.raw, "memory_note", "n1").slug, "beta");
  EXPECT_EQ(CachedNotes(*s.raw, "team-s1"), "beta=body of beta");
  EXPECT_EQ(Text(*s.raw, "SELECT group_concat(slug, ' ') FROM index_entries"), "beta");
  int announced = 0;
  for (const Event& e : s.events->Take()) {
    for (const ChangeItem& item : e.items) announced += item.id == "n1" ? 1 : 0;
  }
  EXPECT_EQ(announced, 1);
}

// A bootstrap whose end fails part way through moving its rows in leaves everything as before:
// no row, note or index entry of it shows, and the cursor stays.
TEST(PageWriter, ABootstrapThatFailsWhileMovingInShowsNothing) {
  Stream s;
  const AccessRead access{.rights =
                              std::map<std::string, std::string>{{"s1", "write"}, {"s2", "write"}}};
  ASSERT_TRUE(s.writer->BeginBootstrap(base::Cancel()));
  s.writer->BootstrapHeader({.sync_id = 100, .groups = {"memory:s1", "memory:s2"}}, access);
  ASSERT_TRUE(s.writer->StageRows(base::Cancel(), {SpaceLine("s2"), NoteLine("s2", "n1", "alpha"),
                                                   NoteLine("s2", "n2", "beta")}));
  // A kept row that cannot be read, after rows that moved in.
  Sql(*s.raw,
      "INSERT INTO boot_rows (principal, org_id, grp, model, id, data) VALUES ('agent', 'o1', "
      "'memory:s2', 'memory_note', 'n9', '{\"id\":')");
  EXPECT_FALSE(s.writer->FinishBootstrap(base::Cancel()));

  EXPECT_EQ(s.State().cursor, 30);
  EXPECT_EQ(s.State().groups, kSeedGroups);
  s.ExpectRows(kSeedRows);
  EXPECT_FALSE(Load(*s.raw, "memory_note", "n1").exists);
  EXPECT_FALSE(Load(*s.raw, "memory_space", "s2").exists);
  EXPECT_EQ(Count(*s.raw, "SELECT count(*) FROM notes"), 0);
  EXPECT_EQ(Count(*s.raw, "SELECT count(*) FROM index_entries"), 0);
  EXPECT_EQ(Count(*s.raw, "SELECT count(*) FROM space_keys WHERE space_id = 's2'"), 0);
  EXPECT_TRUE(s.Resets().empty());
}

// Moving a bootstrap in widens the writer's page cache; the cache gives its memory back after it,
// whether the bootstrap failed after several parts had moved in or ended.
TEST(PageWriter, ABootstrapGivesTheMemoryOfItsWiderCacheBackHoweverItEnds) {
  Stream s;
  const AccessRead access{.rights = std::map<std::string, std::string>{{"s1", "write"}}};
  const int64_t at_rest = sqlite3_memory_used();
  for (const bool fails : {true, false}) {
    ASSERT_TRUE(s.writer->BeginBootstrap(base::Cancel()));
    s.writer->BootstrapHeader({.sync_id = 100, .groups = {"memory:s1"}}, access);
    // Some 30 MB of pages: rows, notes and their index, which a cache kept wide would hold.
    std::vector<SnapshotRow> rows = {SpaceLine("s1")};
    for (int i = 0; i < 3000; ++i) {
      SnapshotRow line = NoteLine("s1", "n" + std::to_string(i), "note-" + std::to_string(i));
      (*line.row)["body"] = std::string(2000, static_cast<char>('a' + i % 26)) + std::to_string(i);
      rows.push_back(std::move(line));
    }
    ASSERT_TRUE(s.writer->StageRows(base::Cancel(), rows));
    if (fails) {
      Sql(*s.raw,
          "INSERT INTO boot_rows (principal, org_id, grp, model, id, data) VALUES ('agent', "
          "'o1', 'memory:s1', 'memory_note', 'n9', '{\"id\":')");
    }
    auto finished = s.writer->FinishBootstrap(base::Cancel());
    EXPECT_EQ(static_cast<bool>(finished), !fails);
    // What stays are the prepared statements of a few megabytes.
    EXPECT_LT(sqlite3_memory_used(), at_rest + (12 << 20)) << (fails ? "failed" : "ended");
  }
  EXPECT_EQ(Count(*s.raw, "SELECT count(*) FROM notes"), 3000);
}

// Rows of megabytes move in a few to a part, each once and in order.
TEST(PageWriter, ABootstrapOfLargeRowsMovesInWhole) {
  Stream s;
  const AccessRead access{.rights = std::map<std::string, std::string>{{"s1", "write"}}};
  ASSERT_TRUE(s.writer->BeginBootstrap(base::Cancel()));
  s.writer->BootstrapHeader({.sync_id = 100, .groups = {"memory:s1"}}, access);
  std::vector<SnapshotRow> rows = {SpaceLine("s1")};
  std::string want;
  for (int i = 0; i < 7; ++i) {
    const std::string slug = "note-" + std::to_string(i);
    SnapshotRow line = NoteLine("s1", "n" + std::to_string(i), slug);
    (*line.row)["body"] = std::string(size_t{3} << 19, static_cast<char>('a' + i));
    rows.push_back(std::move(line));
    want += (want.empty() ? "" : " ") + slug + "=" + std::string(1, static_cast<char>('a' + i));
  }
  ASSERT_TRUE(s.writer->StageRows(base::Cancel(), rows));
  ASSERT_TRUE(s.writer->FinishBootstrap(base::Cancel()));

  EXPECT_EQ(Text(*s.raw,
                 "SELECT group_concat(slug || '=' || substr(body, 1, 1), ' ') FROM (SELECT slug, "
                 "body FROM notes WHERE length(body) = 1572864 ORDER BY slug)"),
            want);
  EXPECT_EQ(Count(*s.raw, "SELECT count(*) FROM rows WHERE model = 'memory_note'"), 7);
  EXPECT_EQ(Count(*s.raw, "SELECT count(*) FROM boot_rows"), 0);
}

// The rows of a bootstrap that will not end, those a process that stopped during one left, and
// those of an organisation that is left, are dropped a part at a time: writes asked for while they
// go are answered between the parts, not after the whole of it. Nothing kept is left, and the log
// is cut after the last part when no write of the organisation's own follows it.
TEST(PageWriter, WritesAreAnsweredWhileTheRowsOfAFailedBootstrapAreDropped) {
  struct Case {
    std::string name;
    std::function<base::Status(Stream&)> drop;
    bool last_is_a_part = true;
  } cases[] = {
      {"a bootstrap that will not end",
       [](Stream& s) { return s.writer->AbandonBootstrap(base::Cancel()); }},
      {"rows a stopped process left",
       [](Stream& s) { return DropStagedRows(*s.store, base::Cancel()); }},
      {"an organisation no longer listed",
       [](Stream& s) -> base::Status {
         auto left = s.store->SetOrgs(base::Cancel(), {});
         if (!left) return base::Fail(std::move(left.error()));
         EXPECT_EQ(*left, std::vector<std::string>{"o1"});
         return {};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    ASSERT_TRUE(s.writer->BeginBootstrap(base::Cancel()));
    constexpr int64_t kParts = 40;
    constexpr int64_t kRows = 1000;  // of a part, as a bootstrap keeps them
    for (int64_t part = 0; part < kParts; ++part) {
      std::vector<SnapshotRow> rows;
      for (int64_t i = 0; i < kRows; ++i) {
        SnapshotRow line = Line("project:p1", "issue", "i" + std::to_string(part * kRows + i), 1);
        (*line.row)["title"] = std::string(500, 'x');
        rows.push_back(std::move(line));
      }
      ASSERT_TRUE(s.writer->StageRows(base::Cancel(), rows));
    }
    const std::string kept = "SELECT count(*) FROM boot_rows";
    ASSERT_EQ(Count(*s.raw, kept), kParts * kRows);

    // Writes one after another until one is answered after the drop began and before it ended.
    int64_t left = kParts * kRows;  // the kept rows the last write found, once answered
    std::atomic<bool> over{false};
    base::Status dropped;
    std::thread dropping([&] {
      dropped = c.drop(s);
      over = true;
    });
    for (int i = 0; left == kParts * kRows && !over.load(); ++i) {
      const base::Status written = s.store->SetMeta(base::Cancel(), "note", std::to_string(i));
      if (!written) ADD_FAILURE() << written.error().message;
      left = Count(*s.raw, kept);
    }
    dropping.join();
    ASSERT_TRUE(dropped) << dropped.error().message;
    EXPECT_GT(left, 0) << "the write waited for the whole drop";
    EXPECT_LT(left, kParts * kRows) << "no write was asked for while the rows went";
    EXPECT_EQ(Count(*s.raw, kept), 0);
    if (!c.last_is_a_part) continue;
    // No write follows the last part: the log it leaves is cut.
    const std::string log = s.dir.Join("cache.db-wal");
    const auto deadline = base::Clock::now() + std::chrono::seconds(60);
    while (std::filesystem::file_size(log) > 0 && base::Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(std::filesystem::file_size(log), 0u);
  }
}

// A file with the organisation "o1" listed and none of its rows, and a second store of the same
// file, as another process has.
class FirstSync {
 public:
  static constexpr int kPartRows = 1000;

  // Rows of one model in one group, `parts` parts of kPartRows, with ids from `prefix` and 0.
  struct Kept {
    std::string group;
    std::string model;
    std::string prefix;
    int parts = 0;
  };

  // What readers see, and the rows still kept.
  struct Seen {
    int64_t issues = 0;
    int64_t notifications = 0;
    int64_t notes = 0;  // memory notes, of the rows and of the notes cache
    int64_t kept = 0;
  };

  FirstSync() {
    store = MustOpen(path);
    other = MustOpen(path);
    raw = Raw(path);
    EXPECT_TRUE(store->SetOrgs(base::Cancel(), {{"o1", "acme", "Acme", "", "", false}}));
  }

  // A participant's bootstrap of the groups of `rows`, its rows kept as a stream keeps them.
  std::unique_ptr<PageWriter> Keep(const std::string& principal, const std::vector<Kept>& rows) {
    auto writer = std::make_unique<PageWriter>(
        *store, principal, "o1", [](std::string_view) { return true; }, [] {});
    EXPECT_TRUE(writer->BeginBootstrap(base::Cancel()));
    std::vector<std::string> groups;
    for (const Kept& k : rows) groups.push_back(k.group);
    writer->BootstrapHeader({.sync_id = 100, .groups = groups}, {});
    for (const Kept& k : rows) {
      for (int part = 0; part < k.parts; ++part) {
        std::vector<SnapshotRow> lines;
        for (int i = 0; i < kPartRows; ++i) {
          SnapshotRow line =
              Line(k.group, k.model, k.prefix + std::to_string(part * kPartRows + i), 100);
          (*line.row)["title"] = std::string(300, 'x');
          lines.push_back(std::move(line));
        }
        EXPECT_TRUE(writer->StageRows(base::Cancel(), lines));
      }
    }
    return writer;
  }

  // A memory organisation's bootstrap by the agent: the space "s1" (key "team"), `parts` parts of
  // kPartRows notes of it and a binding of a git remote to it, kept as a stream keeps them.
  std::unique_ptr<PageWriter> KeepMemory(int parts) {
    auto writer = std::make_unique<PageWriter>(
        *store, "agent", "o1", [](std::string_view) { return true; }, [] {});
    EXPECT_TRUE(writer->BeginBootstrap(base::Cancel()));
    writer->BootstrapHeader({.sync_id = 100, .groups = {"memory:s1"}}, {});
    std::vector<SnapshotRow> lines = {
        {"memory:s1", "memory_space",
         Json{{"id", "s1"}, {"slug", "team"}, {"kind", "team"}, {"status", "active"}}},
        {"memory:s1", "memory_binding",
         Json{{"id", "b1"},
              {"space_id", "s1"},
              {"kind", "git_remote"},
              {"pattern", "https://example.com/team.git"}}}};
    for (int i = 0; i < parts * kPartRows; ++i) {
      const std::string n = std::to_string(i);
      lines.push_back({"memory:s1", "memory_note",
                       Json{{"id", "n" + n},
                            {"space_id", "s1"},
                            {"slug", "note-" + n},
                            {"name", "Note " + n},
                            {"type", "project"},
                            {"status", "active"},
                            {"body", "The harbour opens at dawn. " + std::string(300, 'x')}}});
      if (lines.size() >= kPartRows) {
        EXPECT_TRUE(writer->StageRows(base::Cancel(), lines));
        lines.clear();
      }
    }
    EXPECT_TRUE(writer->StageRows(base::Cancel(), lines));
    return writer;
  }

  // The notes that readers find, through both stores: the rows, the spaces listed with their
  // notes, the app's search of notes and the notes cache's search of every space and of the key
  // "team" (the same for both).
  int64_t FoundNotes() {
    int64_t found = 0;
    for (Store* s : {store.get(), other.get()}) {
      const base::Cancel c;
      auto locals = s->LocalsOf(c, "memory_note");
      auto index = s->SpaceIndex(c, {"agent"});
      auto hits = s->cache().Search(c, "harbour", std::nullopt, -1);
      auto team = s->cache().Search(c, "harbour", std::vector<std::string>{"team"}, -1);
      auto stats = s->cache().Stats(c);
      EXPECT_TRUE(locals && index && hits && team && stats);
      if (!locals || !index || !hits || !team || !stats) return -1;
      auto page = s->Notes(c, {.query = "harbour", .limit = 500}, *index);
      EXPECT_TRUE(page);
      if (!page) return -1;
      const Space* space = index->ByID("s1");
      const int64_t counts[] = {
          static_cast<int64_t>(locals->size()),      space ? space->note_count : 0,
          static_cast<int64_t>(hits->size()),        static_cast<int64_t>(team->size()),
          stats->empty() ? 0 : stats->front().notes, static_cast<int64_t>(page->notes.size())};
      for (int64_t n : counts) found = std::max(found, n);
    }
    return found;
  }

  // The rows of the model that readers see, through both stores (the same for both).
  int64_t Shown(const std::string& model) {
    auto mine = store->LocalsOf(base::Cancel(), model);
    auto theirs = other->LocalsOf(base::Cancel(), model);
    EXPECT_TRUE(mine && theirs);
    if (!mine || !theirs) return -1;
    EXPECT_EQ(mine->size(), theirs->size());
    return static_cast<int64_t>(mine->size());
  }
  int64_t KeptRows() { return Count(*raw, "SELECT count(*) FROM boot_rows"); }

  // Runs the move-ins on threads of their own, each begun once the first part of the one before
  // it went in; meanwhile writes one after another, in turn through this process's store and
  // through the other one (with a call's time-out), and after each answer reads what readers see
  // and then the rows still kept. Returns what each of the two writers saw; a failed move-in or
  // write fails the test.
  std::array<std::vector<Seen>, 2> WriteWhileMovingIn(const std::vector<PageWriter*>& moving) {
    std::atomic<size_t> over{0};
    std::atomic<size_t> begun{1};
    std::vector<base::Status> ended(moving.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < moving.size(); ++i) {
      moving[i]->AfterEachPart([&begun, i]() -> base::Status {
        if (begun.load() == i + 1) ++begun;
        return {};
      });
      threads.emplace_back([&, i] {
        while (begun.load() <= i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ended[i] = moving[i]->FinishBootstrap(base::Cancel());
        ++over;
      });
    }
    std::array<std::vector<Seen>, 2> seen;
    for (int i = 0; over.load() < moving.size(); ++i) {
      Store& by = i % 2 == 0 ? *store : *other;
      const base::Status written = by.SetMeta(base::Cancel().WithTimeout(std::chrono::seconds(20)),
                                              "note", std::to_string(i));
      if (!written) ADD_FAILURE() << written.error().message;
      Seen now{
          .issues = Shown("issue"), .notifications = Shown("notification"), .notes = FoundNotes()};
      now.kept = KeptRows();
      seen[i % 2].push_back(now);
    }
    for (std::thread& t : threads) t.join();
    for (PageWriter* w : moving) w->AfterEachPart(nullptr);
    for (const base::Status& st : ended) EXPECT_TRUE(st) << st.error().message;
    return seen;
  }

  testsupport::TempDir dir;
  const std::string path = dir.Join("cache.db");
  std::unique_ptr<Store> store;
  std::unique_ptr<Store> other;
  std::unique_ptr<base::sqlite::Conn> raw;
};

// Whether some write was answered while the kept rows were neither all there nor gone: between two
// parts of a move-in.
bool AnsweredBetweenParts(const std::vector<FirstSync::Seen>& seen, int64_t kept) {
  return std::any_of(seen.begin(), seen.end(),
                     [&](const FirstSync::Seen& s) { return s.kept > 0 && s.kept < kept; });
}

// The tracker rows of a large first sync move in a part at a time: writes of this process and of
// another are answered between the parts, not after the whole of it, yet no reader sees a row of
// the organisation until the last part is in; then every row shows, with the edits queued over
// rows of its first and of its last part laid over them.
TEST(PageWriter, WritesAreAnsweredWhileALargeBootstrapMovesInAndItsRowsShowOnlyAtItsEnd) {
  FirstSync f;
  constexpr int kParts = 8;
  constexpr int64_t kTotal = kParts * FirstSync::kPartRows;
  auto writer = f.Keep("agent", {{"project:p1", "issue", "i", kParts}});
  for (const char* id : {"i7", "i7007"}) {
    Queue(*f.raw, {.cmid = std::string("d:") + id,
                   .model = "issue",
                   .id = id,
                   .data = R"({"title":"edited"})"});
  }
  ASSERT_EQ(f.KeptRows(), kTotal);

  for (const auto& by : f.WriteWhileMovingIn({writer.get()})) {
    EXPECT_TRUE(AnsweredBetweenParts(by, kTotal)) << "a writer waited for the whole move-in";
    for (const FirstSync::Seen& s : by) {
      if (s.kept > 0) {
        EXPECT_EQ(s.issues, 0) << s.kept << " rows still kept";
      }
    }
  }
  EXPECT_EQ(f.Shown("issue"), kTotal);
  EXPECT_EQ(f.KeptRows(), 0);
  EXPECT_EQ(Count(*f.raw, "SELECT count(*) FROM arrivals"), 0);
  for (const char* id : {"i7", "i7007"}) {
    const Stored edited = Load(*f.raw, "issue", id);
    EXPECT_EQ(edited.state, "pending_update") << id;
    EXPECT_EQ(edited.eff["title"], "edited") << id;
    EXPECT_EQ(edited.data["v"], 100) << id;
  }
  auto state = f.store->State(base::Cancel(), "agent", "o1");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->cursor, 100);
}

// A first sync of a large memory organisation moves in a part at a time too, its notes projected
// into the notes cache part by part: writes of this process and of another are answered between
// the parts, and no reader finds a note of it (its rows, its space listed, the app's search, the
// notes cache's search of every space or of its key) until the last part is in; then every note
// shows, with its space's memory index and the binding of a remote to it.
TEST(PageWriter, AMemoryOrganisationsFirstSyncMovesInAPartAtATimeAndItsNotesShowOnlyAtItsEnd) {
  FirstSync f;
  constexpr int kParts = 3;
  constexpr int64_t kNotes = kParts * FirstSync::kPartRows;
  auto writer = f.KeepMemory(kParts);
  const int64_t kept = f.KeptRows();
  ASSERT_EQ(kept, kNotes + 2);

  for (const auto& by : f.WriteWhileMovingIn({writer.get()})) {
    EXPECT_TRUE(AnsweredBetweenParts(by, kept)) << "a writer waited for the whole move-in";
    for (const FirstSync::Seen& s : by) {
      if (s.kept > 0) {
        EXPECT_EQ(s.notes, 0) << s.kept << " rows still kept";
      }
    }
  }
  EXPECT_EQ(f.FoundNotes(), kNotes);
  EXPECT_EQ(Count(*f.raw, "SELECT count(*) FROM index_entries WHERE space = 'team'"), kNotes);
  EXPECT_EQ(Count(*f.raw, "SELECT count(*) FROM hidden_spaces"), 0);
  EXPECT_EQ(Text(*f.raw, "SELECT space FROM bindings WHERE kind = 'remote'"), "team");
  EXPECT_EQ(Count(*f.raw, "SELECT count(*) FROM arrivals"), 0);
  auto state = f.store->State(base::Cancel(), "agent", "o1");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->cursor, 100);
}

// The memory index of a space a first sync brings is built under its hidden key before the space
// shows; a note of it that another participant's sync changes after that shows in the index as it
// now is.
TEST(PageWriter, ANoteThatChangesAfterTheIndexOfItsArrivingSpaceWasBuiltShowsInItAsItIs) {
  FirstSync f;
  auto writer = f.KeepMemory(1);
  writer->PartRows(FirstSync::kPartRows / 2);
  const auto entries = [&] {
    return Count(*f.raw, "SELECT count(*) FROM index_entries WHERE space = 'team'");
  };
  bool changed = false;
  writer->AfterEachPart([&]() -> base::Status {
    if (changed || entries() < FirstSync::kPartRows) return {};
    changed = true;
    return f.other->Update(base::Cancel(), [](Tx& tx) {
      return tx.PutServerRow("human", "o1", "memory:s1", "memory_note",
                             Json{{"id", "n7"},
                                  {"space_id", "s1"},
                                  {"slug", "note-7"},
                                  {"name", "Renamed"},
                                  {"status", "active"},
                                  {"body", "The harbour is closed."}},
                             101);
    });
  });
  ASSERT_TRUE(writer->FinishBootstrap(base::Cancel()));
  EXPECT_TRUE(changed) << "the index was not built before the space showed";
  EXPECT_EQ(
      Text(*f.raw, "SELECT title FROM index_entries WHERE space = 'team' AND slug = 'note-7'"),
      "Renamed");
  EXPECT_EQ(entries(), FirstSync::kPartRows);
}

// The person's first sync of an organisation whose rows the agent's brought already: those rows
// keep showing while it moves in, written over where they are, and the rows that only the person
// receives show at its end.
TEST(PageWriter, ASecondParticipantsBootstrapKeepsShowingTheRowsTheFirstBrought) {
  FirstSync f;
  constexpr int kParts = 4;
  constexpr int64_t kIssues = kParts * FirstSync::kPartRows;
  ASSERT_TRUE(
      f.Keep("agent", {{"project:p1", "issue", "i", kParts}})->FinishBootstrap(base::Cancel()));
  ASSERT_EQ(f.Shown("issue"), kIssues);
  auto writer = f.Keep(
      "human", {{"project:p1", "issue", "i", kParts}, {"user:hu1", "notification", "nt", 1}});
  const int64_t kept = f.KeptRows();
  ASSERT_EQ(kept, kIssues + FirstSync::kPartRows);

  for (const auto& by : f.WriteWhileMovingIn({writer.get()})) {
    EXPECT_TRUE(AnsweredBetweenParts(by, kept)) << "a writer waited for the whole move-in";
    for (const FirstSync::Seen& s : by) {
      EXPECT_EQ(s.issues, kIssues) << s.kept << " rows still kept";
      if (s.kept > 0) {
        EXPECT_EQ(s.notifications, 0) << s.kept << " rows still kept";
      }
    }
  }
  EXPECT_EQ(f.Shown("notification"), FirstSync::kPartRows);
  EXPECT_EQ(Load(*f.raw, "issue", "i1").principal, "human");
}

// The two participants' first syncs of one organisation, ending one after the other, move in one
// after the other: readers see all of one's rows or none, never some of them while the other
// still moves in. The agent brings three parts of issues; the person, whose bootstrap ends after
// the agent's first part went in, the first of them, then notifications.
TEST(PageWriter, TwoParticipantsBootstrapsOfOneOrganisationShowTheirRowsWhole) {
  FirstSync f;
  constexpr int kParts = 3;
  constexpr int64_t kIssues = kParts * FirstSync::kPartRows;
  auto agent = f.Keep("agent", {{"project:p1", "issue", "i", kParts}});
  auto person =
      f.Keep("human", {{"project:p1", "issue", "i", 1}, {"user:hu1", "notification", "nt", 5}});
  const int64_t kept = f.KeptRows();
  // None, the person's, or all of them.
  const std::set<int64_t> whole = {0, FirstSync::kPartRows, kIssues};

  for (const auto& by : f.WriteWhileMovingIn({agent.get(), person.get()})) {
    EXPECT_TRUE(AnsweredBetweenParts(by, kept)) << "a writer waited for the whole move-in";
    for (const FirstSync::Seen& s : by) {
      EXPECT_TRUE(whole.contains(s.issues)) << s.issues << " issues showed";
    }
  }
  EXPECT_EQ(f.Shown("issue"), kIssues);
  EXPECT_EQ(f.Shown("notification"), 5 * FirstSync::kPartRows);
  EXPECT_EQ(f.KeptRows(), 0);
  for (const char* who : {"agent", "human"}) {
    auto state = f.store->State(base::Cancel(), who, "o1");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->cursor, 100) << who;
  }
}

// A process killed (kill -9) while its first sync moves in, after some parts went in: nothing of
// the organisation shows; the next start drops what the move-in left (DropStagedRows, as the sync
// engine does first), and the bootstrap made again shows every row, once. A move-in that fails
// after parts went in shows nothing either, and abandoning its bootstrap drops what it left.
TEST(PageWriter, ABootstrapCutOffByAKillWhileMovingInShowsNothingAndIsMadeAgainWhole) {
  constexpr int kParts = 6;
  constexpr int64_t kTotal = kParts * FirstSync::kPartRows;
  const std::vector<FirstSync::Kept> rows = {{"project:p1", "issue", "i", kParts}};
  FirstSync f;
  f.store.reset();
  f.other.reset();
  int parted[2];
  ASSERT_EQ(::pipe(parted), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    f.store = MustOpen(f.path);
    auto writer = f.Keep("agent", rows);
    // Two parts in, the child says so and waits for its kill between two parts.
    writer->PartRows(FirstSync::kPartRows);
    int parts = 0;
    writer->AfterEachPart([&]() -> base::Status {
      if (++parts == 2) {
        (void)::write(parted[1], "x", 1);
        ::pause();
      }
      return {};
    });
    (void)writer->FinishBootstrap(base::Cancel());
    ::_exit(3);  // the move-in ended before its second part
  }
  ::close(parted[1]);
  char said = 0;
  const bool cut = ::read(parted[0], &said, 1) == 1;
  ::close(parted[0]);
  const int64_t kept = f.KeptRows();
  EXPECT_TRUE(kept > 0 && kept < kTotal) << kept << " rows kept when two parts were in";
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(cut) << "no part of the move-in went in before it ended";
  ASSERT_TRUE(WIFSIGNALED(status));

  f.store = MustOpen(f.path);
  f.other = MustOpen(f.path);
  EXPECT_EQ(f.Shown("issue"), 0);
  EXPECT_GT(Count(*f.raw, "SELECT count(*) FROM rows WHERE arrival > 0"), 0);
  ASSERT_TRUE(DropStagedRows(*f.store, base::Cancel()));
  EXPECT_EQ(f.KeptRows(), 0);
  EXPECT_EQ(Count(*f.raw, "SELECT count(*) FROM rows"), 0);
  EXPECT_EQ(Count(*f.raw, "SELECT count(*) FROM arrivals"), 0);

  ASSERT_TRUE(f.Keep("agent", rows)->FinishBootstrap(base::Cancel()));
  EXPECT_EQ(f.Shown("issue"), kTotal);
  EXPECT_EQ(Count(*f.raw, "SELECT count(DISTINCT id) FROM rows WHERE model = 'issue'"), kTotal);

  // The person's move-in fails on a kept row it cannot read, after parts went in: none of its
  // rows shows, and the stream's abandoning of the bootstrap drops them.
  auto person = f.Keep("human", {{"user:hu1", "notification", "nt", 3}});
  person->PartRows(FirstSync::kPartRows);
  Sql(*f.raw,
      "INSERT INTO boot_rows (principal, org_id, grp, model, id, data) VALUES ('human', 'o1', "
      "'user:hu1', 'notification', 'nt9', '{\"id\":')");
  EXPECT_FALSE(person->FinishBootstrap(base::Cancel()));
  EXPECT_EQ(f.Shown("notification"), 0);
  EXPECT_GT(Count(*f.raw, "SELECT count(*) FROM rows WHERE model = 'notification'"), 0);
  ASSERT_TRUE(person->AbandonBootstrap(base::Cancel()));
  EXPECT_EQ(Count(*f.raw, "SELECT count(*) FROM rows WHERE model = 'notification'"), 0);
  EXPECT_EQ(Count(*f.raw, "SELECT count(*) FROM arrivals"), 0);
  EXPECT_EQ(f.Shown("issue"), kTotal);
}

// A move-in whose organisation is left, revoked or purged between two of its parts shows none of
// its rows and stores no cursor: it fails at its next part, and dropping what it kept leaves
// nothing of it. The leave drops the kept rows first, a part at a time; a revocation purges the
// participant's rows in the organisation.
TEST(PageWriter, AMoveInWhoseOrganisationGoesWhileItRunsShowsNothing) {
  constexpr int kParts = 6;
  struct {
    std::string name;
    std::function<base::Status(Tx&)> cut;
  } cases[] = {
      {"left: its kept rows go first",
       [](Tx& tx) -> base::Status {
         auto more = tx.DropStagedPart("agent", "o1");
         if (!more) return base::Fail(std::move(more.error()));
         return {};
       }},
      {"revoked or purged", [](Tx& tx) { return tx.PurgeOrg("agent", "o1"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FirstSync f;
    auto writer = f.Keep("agent", {{"project:p1", "issue", "i", kParts}});
    writer->PartRows(FirstSync::kPartRows);
    int parts = 0;
    writer->AfterEachPart([&]() -> base::Status {
      EXPECT_EQ(f.Shown("issue"), 0) << "after part " << parts;
      if (++parts == 2) {
        auto st = f.other->Update(base::Cancel(), tc.cut);
        if (!st) ADD_FAILURE() << st.error().message;
      }
      return {};
    });
    EXPECT_FALSE(writer->FinishBootstrap(base::Cancel()));
    EXPECT_EQ(parts, 2) << "the move-in went on after its organisation went";
    EXPECT_EQ(f.Shown("issue"), 0);
    auto state = f.store->State(base::Cancel(), "agent", "o1");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->cursor, std::nullopt);

    ASSERT_TRUE(DropOrgStagedRows(*f.store, base::Cancel(), "o1"));
    EXPECT_EQ(f.KeptRows(), 0);
    EXPECT_EQ(Count(*f.raw, "SELECT count(*) FROM rows"), 0);
    EXPECT_EQ(Count(*f.raw, "SELECT count(*) FROM arrivals"), 0);
  }
}

TEST(PageWriter, AnExpiredCursorDropsEverythingSynced) {
  Stream s;
  ASSERT_TRUE(s.writer->ExpireCursor(base::Cancel()));
  const SyncState after = s.State();
  EXPECT_EQ(after.cursor, std::nullopt);
  EXPECT_TRUE(after.groups.empty());
  EXPECT_TRUE(after.floors.empty());
  EXPECT_TRUE(after.schema_hashes.empty());
  s.ExpectRows({{"issue/i1", ""}, {"issue/i2", ""}, {"label/l1", ""}});
  EXPECT_EQ(s.Resets(), std::vector<std::string>{"cursor_expired"});
}

TEST(AccessRead, CoversTheMemoryGroupsOfRevokedSpaces) {
  const AccessRead read{.revoked = {"s2"}};
  struct {
    std::string group;
    bool covered;
  } cases[] = {
      {"memory:s2", true},    {"memory_proposals:s2", true},
      {"memory:s1", false},   {"project:s2", false},
      {"memory", false},      {"memory_proposals", false},
      {"memory:s2:x", false}, {"s2", false},
      {"memory:", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(read.Covers(tc.group), tc.covered) << tc.group;
  EXPECT_FALSE(AccessRead{}.Covers("memory:s2"));
}

TEST(PageWriter, MemorySpacesAreAskedForOnlyWhenMemoryGroupsAreKept) {
  const std::vector<std::string> groups = {"memory:s1", "memory_proposals:s2", "project:p1",
                                           "memory:s3", "memory"};
  Stream s;
  using Spaces = std::set<std::string, std::less<>>;
  EXPECT_EQ(s.writer->MemorySpaces(groups), (Spaces{"s1", "s3"}));
  PageWriter person(
      *s.store, "human", "o1", [](std::string_view kind) { return kind != "memory"; }, [] {});
  EXPECT_TRUE(person.MemorySpaces(groups).empty());
}

TEST(PageWriter, StoredAccessDropsRevokedSpacesAndAnnouncesChangedLevels) {
  struct {
    std::string name;
    AccessRead read;
    std::vector<std::string> groups;
    std::vector<std::string> resets;
    std::string s1_access;
  } cases[] = {
      {"a held space no longer listed loses both its groups",
       {.rights = std::map<std::string, std::string>{{"s3", "read"}}, .revoked = {"s1"}},
       {"project:p1", "project:p2"},
       {"group_removed"},
       "none"},
      {"a revoked space that was not held announces nothing",
       {.rights = std::map<std::string, std::string>{}, .revoked = {"s4"}},
       kSeedGroups,
       {},
       "none"},
      {"a changed level of a listed space",
       {.rights = std::map<std::string, std::string>{{"s1", "write"}}},
       kSeedGroups,
       {"access_changed"},
       "write"},
      {"a read without a request stores nothing", {}, kSeedGroups, {}, "none"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Stream s;
    ASSERT_TRUE(s.writer->StoreAccess(base::Cancel(), tc.read, s.State().groups));
    EXPECT_EQ(s.State().groups, tc.groups);
    EXPECT_EQ(s.Resets(), tc.resets);
    EXPECT_EQ(s.Access("s1"), tc.s1_access);
    for (const std::string& space : tc.read.revoked) {
      EXPECT_TRUE(s.writer->Refused("memory:" + space));
      EXPECT_TRUE(s.writer->Refused("memory_proposals:" + space));
    }
  }
  // The same level again announces nothing.
  Stream s;
  const AccessRead read{.rights = std::map<std::string, std::string>{{"s1", "write"}}};
  ASSERT_TRUE(s.writer->StoreAccess(base::Cancel(), read, s.State().groups));
  s.Resets();
  ASSERT_TRUE(s.writer->StoreAccess(base::Cancel(), read, s.State().groups));
  EXPECT_TRUE(s.Resets().empty());
}

}  // namespace
}  // namespace kavro::replica

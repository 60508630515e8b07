/*
 * Checks how queued local changes are laid over stored tracker rows, and how the rows around them
 * are read, grouped and rekeyed. Tests seed the rows and queue tables with SQL, build a mutation,
 * and compare the JSON that comes back from OverlayTracker or its helpers. Most mutations are
 * handed over directly; the relation and rekey tests take theirs from the queue table. Lookups of
 * states, labels, members and parents read the same database, so rows must be put before the call
 * that needs them. Throughout, an empty optional means there is no row to show, while an error
 * means that a read or write failed, and the tests keep the two apart.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "replica/id.h"
#include "replica/internal/testutil.h"
#include "replica/internal/tracker.h"
#include "replica/mutation.h"

namespace kavro::replica::internal {
namespace {

using base::json::Value;
using testutil::Sql;

// The organisation of seeded rows, queue entries and mutations unless a test names another. Rows
// under "o2" exist to show that reads stay inside one organisation.
constexpr const char* kOrg = "o1";
constexpr const char* kAt = "2026-03-01T10:00:00.000000Z";
// One day after kAt, so that a test laying two mutations in turn can tell which of them stamped a
// time.
constexpr const char* kLater = "2026-03-02T10:00:00.000000Z";

// Expectations are compared as parsed values, so the spacing and line breaks inside the raw
// literals do not matter.
Value J(const char* text) { return Value::parse(text); }

// Fixture for all tests here: it adds the local identity, short ways to seed rows and queue
// entries, and wrappers that turn an unexpected error into a test failure.
class TrackerOverlayTest : public testutil::StoreTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function. The macro makes this one
    // return too, instead of going on with a store that was not set up.
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    // The ids all differ so that an expectation shows which one a field took: acc-me for
    // assignees, leads and account_id, agent-1 for created_by and updated_by, mach-1 for the
    // machine of a work session.
    ident_.account_id = "acc-me";
    ident_.login = "me";
    ident_.name = "Me Myself";
    ident_.agent_id = "agent-1";
    ident_.human_id = "human-1";
    ident_.machine_id = "mach-1";
    // Differs from kOrg, so a project inserted under kOrg has no owner, while one inserted under
    // o-personal is owned by this person.
    ident_.personal_org_id = "o-personal";
  }

  // Each call builds a new reader from the current ident_, with a cancel that nobody stops. A test
  // that changes ident_ calls this again afterwards.
  TrackerRows Rows() { return TrackerRows(*raw_, base::Cancel(), ident_); }

  // A row as the recompute stored it: effective value, and server data unless local.
  void Put(const std::string& model, const std::string& id, const std::string& eff,
           const std::string& grp = "project:p1", bool server = true,
           const std::string& org = kOrg) {
    // The group column is stored as given and not derived from the JSON. The states and labels of
    // p2 are put with the default "project:p1", so finding them by project depends on project_id
    // inside eff.
    Sql(*raw_,
        "INSERT OR REPLACE INTO rows(org_id, model, id, grp, principal, data, eff) "
        "VALUES (?, ?, ?, ?, 'agent', ?, ?)",
        {org, model, id, grp, server ? base::sqlite::Value(eff) : base::sqlite::Value(), eff});
  }

  void Queue(const std::string& cmid, const std::string& model, const std::string& op,
             const std::string& id, const std::string& data, const std::string& state = "pending",
             int sent = 0) {
    // Empty data is stored as NULL, the form a delete has here. The defaults, pending with sent 0,
    // describe an entry that is still waiting; the rekey test varies both.
    Sql(*raw_,
        "INSERT INTO queue(cmid, principal, org_id, model, op, id, data, via, created_at, state, "
        "sent) VALUES (?, 'agent', ?, ?, ?, ?, ?, 'mcp', ?, ?, ?)",
        {cmid, kOrg, model, op, id,
         data.empty() ? base::sqlite::Value() : base::sqlite::Value(data), kAt, state, sent});
  }

  // Builds the mutation in memory without touching the queue table. The created_at passed here is
  // the time that the overlay stamps into updated_at, started_at, archived_at and the like.
  static Mutation M(const std::string& op, const std::string& id, const char* data = nullptr,
                    const char* at = kAt) {
    Mutation m;
    m.principal = "agent";
    m.org_id = kOrg;
    m.op = op;
    m.id = id;
    m.via = "mcp";
    m.created_at = at;
    // Without a patch the data member keeps its default, as archive and delete need no data. That
    // is not the same as passing "{}".
    if (data) m.data = J(data);
    return m;
  }

  // Two projects: p1 with a started state and labels "Bug" and "Docs"; p2 with an archived
  // started state, a default unstarted state, a completed state and a label "bug".
  void TwoProjects() {
    Put("project", "p1", R"({"id":"p1"})", "project:p1");
    Put("project", "p2", R"({"id":"p2"})", "project:p2");
    // The default state of p1, which an issue inserted without a state gets.
    Put("workflow_state", "s1-todo",
        R"({"id":"s1-todo","project_id":"p1","name":"Todo","category":"unstarted","position":1,"is_default":true})");
    Put("workflow_state", "s1-doing",
        R"({"id":"s1-doing","project_id":"p1","name":"Doing","category":"started","position":2})");
    Put("workflow_state", "s1-done",
        R"({"id":"s1-done","project_id":"p1","name":"Done","category":"completed","position":3})");
    Put("workflow_state", "s1-dropped",
        R"({"id":"s1-dropped","project_id":"p1","name":"Dropped","category":"canceled","position":4})");
    // The only started state of p2, and archived, so a move from s1-doing finds no usable state of
    // the same category there.
    Put("workflow_state", "s2-doing",
        R"({"id":"s2-doing","project_id":"p2","name":"Doing","category":"started","archived_at":"2026-01-01T00:00:00Z"})");
    Put("workflow_state", "s2-new",
        R"({"id":"s2-new","project_id":"p2","name":"New","category":"unstarted","is_default":true})");
    Put("workflow_state", "s2-done",
        R"({"id":"s2-done","project_id":"p2","name":"Done","category":"completed"})");
    Put("label", "l1-bug", R"({"id":"l1-bug","project_id":"p1","name":"Bug"})");
    Put("label", "l1-docs", R"({"id":"l1-docs","project_id":"p1","name":"Docs"})");
    // Spelled in another case than the "Bug" of p1: a move has to match label names without regard
    // to case.
    Put("label", "l2-bug", R"({"id":"l2-bug","project_id":"p2","name":"BUG"})");
    Put("milestone", "m1", R"({"id":"m1","project_id":"p1","name":"M1"})");
  }

  // An issue in p1 with every field that a move has to clear or translate filled in: number, key,
  // state, labels, milestone and roadmap position.
  Value Issue() {
    return J(R"({"id":"i1","project_id":"p1","number":7,"key":"P1-7","state_id":"s1-doing",
      "label_ids":["l1-bug","l1-docs"],"milestone_id":"m1","roadmap_position":4,
      "started_at":"2026-01-01T00:00:00Z","completed_at":null,"canceled_at":null})");
  }

  // Lays one mutation over cur and returns the resulting row. An error and a hidden row both come
  // back as an empty optional, but the error has already failed the test, so callers may read
  // empty as "no row".
  std::optional<Value> Overlay(const std::string& model, const std::string& id,
                               std::optional<Value> cur, const Mutation& m) {
    auto rows = Rows();
    auto out = OverlayTracker(rows, {kOrg, model, id}, std::move(cur), m);
    // EXPECT rather than ASSERT, since gtest's fatal assertions return without a value and do not
    // compile in a function that returns one.
    EXPECT_TRUE(out) << out.error().message;
    return out ? std::move(*out) : std::nullopt;
  }

  // The row a local insert builds; empty when the read failed (a failure of the test).
  Value Synthesize(TrackerRows& rows, const Target& t, const Mutation& m) {
    // Two levels can be empty: the outer one when a read failed, the inner one when the model has
    // no local insert. Called directly because Overlay fixes the organisation to kOrg, and the
    // owner of a project depends on it.
    auto row = SynthesizeTracker(rows, t, m);
    EXPECT_TRUE(row && *row) << (row ? "no row" : row.error().message);
    return row && *row ? **row : Value();
  }

  Identity ident_;
};

TEST_F(TrackerOverlayTest, IssueMoveTakesStateOfSameCategoryAndLabelsByName) {
  TwoProjects();
  auto out = Overlay("issue", "i1", Issue(),
                     M("update", "i1", R"({"project_id":"p2","roadmap_position":9})"));
  ASSERT_TRUE(out);
  const Value& i = *out;
  EXPECT_EQ(i["project_id"], "p2");
  // The only started state of p2 is archived: the default state.
  EXPECT_EQ(i["state_id"], "s2-new");
  // l1-bug "Bug" becomes l2-bug "BUG" by name. l1-docs has no namesake in p2 and is dropped.
  EXPECT_EQ(i["label_ids"], J(R"(["l2-bug"])"));
  // These values belong to the old project. The roadmap_position of 9 in the same patch is not
  // applied either: a move leaves the position null.
  for (const char* k : {"number", "key", "milestone_id", "roadmap_position"}) {
    EXPECT_TRUE(i[k].is_null()) << k;
  }
  EXPECT_EQ(i["updated_at"], kAt);
  // The author comes from the mutation's principal: "agent" selects the agent_id of the identity,
  // not the account.
  EXPECT_EQ(i["updated_by"], J(R"({"type":"agent","id":"agent-1"})"));
  EXPECT_EQ(i["via"], "mcp");
}

TEST_F(TrackerOverlayTest, IssueMoveEdges) {
  TwoProjects();
  // A project that is not in the replica moves nothing, and the position is not applied.
  auto unknown = Overlay("issue", "i1", Issue(),
                         M("update", "i1", R"({"project_id":"p9","roadmap_position":9})"));
  // The move is dropped as a whole. Changing project_id alone would leave an issue with the state
  // and labels of another project.
  EXPECT_EQ((*unknown)["project_id"], "p1");
  EXPECT_EQ((*unknown)["state_id"], "s1-doing");
  EXPECT_EQ((*unknown)["label_ids"], J(R"(["l1-bug","l1-docs"])"));
  EXPECT_EQ((*unknown)["roadmap_position"], 4);

  // A move with a state of the target project ends in that state: the move goes first.
  auto both = Overlay("issue", "i1", Issue(),
                      M("update", "i1", R"({"project_id":"p2","state_id":"s2-done"})"));
  EXPECT_EQ((*both)["state_id"], "s2-done");
  // s2-done is a completed state, so entering it also stamps completed_at with the time of the
  // mutation.
  EXPECT_EQ((*both)["completed_at"], kAt);

  // The issue's own project moves nothing and keeps its number; a position is applied.
  auto own = Overlay("issue", "i1", Issue(),
                     M("update", "i1", R"({"project_id":"p1","roadmap_position":2})"));
  // Naming the current project is not a move, so number 7 survives and position 2 replaces 4,
  // where a real move would have set both to null.
  EXPECT_EQ((*own)["number"], 7);
  EXPECT_EQ((*own)["roadmap_position"], 2);

  // A project without states leaves the state alone.
  Put("project", "p3", R"({"id":"p3"})", "project:p3");
  auto bare = Overlay("issue", "i1", Issue(), M("update", "i1", R"({"project_id":"p3"})"));
  // The project does change to p3, yet the state stays s1-doing of p1, as p3 offers neither a
  // started state nor a default one.
  EXPECT_EQ((*bare)["state_id"], "s1-doing");
  // Neither "Bug" nor "Docs" exists in p3. The result is an empty array, not null, so readers can
  // go on treating the field as a list.
  EXPECT_EQ((*bare)["label_ids"], Value::array());
}

TEST_F(TrackerOverlayTest, StateTimes) {
  TwoProjects();
  Value fresh = J(R"({"id":"i2","project_id":"p1","state_id":"s1-todo","started_at":null})");
  auto done = Overlay("issue", "i2", fresh, M("update", "i2", R"({"state_id":"s1-done"})"));
  EXPECT_EQ((*done)["state_id"], "s1-done");
  // The issue goes straight from unstarted to completed. started_at was null, so it is filled with
  // the same time as completed_at.
  EXPECT_EQ((*done)["started_at"], kAt);
  EXPECT_EQ((*done)["completed_at"], kAt);

  auto back = Overlay("issue", "i2", done, M("update", "i2", R"({"state_id":"s1-todo"})", kLater));
  EXPECT_EQ((*back)["started_at"], kAt);  // kept
  // Leaving a completed state clears completed_at, while started_at above keeps the first start
  // and not kLater.
  EXPECT_TRUE((*back)["completed_at"].is_null());
  EXPECT_TRUE((*back)["canceled_at"].is_null());

  auto dropped =
      Overlay("issue", "i2", back, M("update", "i2", R"({"state_id":"s1-dropped"})", kLater));
  // A canceled state stamps its own field with kLater; the start from the first step is still kAt.
  EXPECT_EQ((*dropped)["canceled_at"], kLater);
  EXPECT_EQ((*dropped)["started_at"], kAt);

  // A state of another project becomes the first of its category in the issue's project.
  auto foreign = Overlay("issue", "i2", fresh, M("update", "i2", R"({"state_id":"s2-done"})"));
  EXPECT_EQ((*foreign)["state_id"], "s1-done");
  // A state that is not in the replica is not applied.
  auto missing = Overlay("issue", "i2", fresh, M("update", "i2", R"({"state_id":"s-none"})"));
  EXPECT_EQ((*missing)["state_id"], "s1-todo");
  // As the state was not applied, no time may be stamped for it either.
  EXPECT_TRUE((*missing)["started_at"].is_null());
}

TEST_F(TrackerOverlayTest, LabelGroups) {
  TwoProjects();
  Put("label", "g-prio", R"({"id":"g-prio","project_id":"p1","name":"Priority","is_group":true})");
  Put("label", "l-high", R"({"id":"l-high","project_id":"p1","name":"High","parent_id":"g-prio"})");
  Put("label", "l-low", R"({"id":"l-low","project_id":"p1","name":"Low","parent_id":"g-prio"})");
  // Starts with one label outside any group, one label of g-prio, and l-gone, which has no label
  // row.
  Value issue = J(R"({"id":"i1","project_id":"p1","label_ids":["l1-bug","l-low","l-gone"]})");
  struct Case {
    const char* patch;
    // The exact list, order included: a newly added label goes to the end. In the second case
    // l-high pushes out l-low, then l-low pushes out l-high and is appended, which is why it ends
    // up behind l-gone.
    const char* want;
  } cases[] = {
      // A label of a group replaces the group's other label; unknown ids without a row stay.
      {R"({"add_label_ids":["l-high"]})", R"(["l1-bug","l-gone","l-high"])"},
      // Two labels of one group in one patch: the later wins.
      {R"({"add_label_ids":["l-high","l-low"]})", R"(["l1-bug","l-gone","l-low"])"},
      // Present already, or no label row: nothing changes.
      {R"({"add_label_ids":["l1-bug","l-none"]})", R"(["l1-bug","l-low","l-gone"])"},
      {R"({"remove_label_ids":["l-low","l-gone"]})", R"(["l1-bug"])"},
      // add_label_ids goes first, then label_ids replaces the list (key order).
      {R"({"add_label_ids":["l1-docs"],"label_ids":["l-high"]})", R"(["l-high"])"},
  };
  // Each case starts again from the same issue, so no case depends on the one before.
  for (const Case& c : cases) {
    auto out = Overlay("issue", "i1", issue, M("update", "i1", c.patch));
    EXPECT_EQ((*out)["label_ids"], J(c.want)) << c.patch;
  }
}

TEST_F(TrackerOverlayTest, MilestoneAssigneeAndDescription) {
  TwoProjects();
  // The details of an assignee are looked up among the project's members, by the account id inside
  // person.
  Put("project_member", "pm1",
      R"({"id":"pm1","project_id":"p1","person":{"account_id":"acc-ann","login":"ann","name":"Ann"}})");
  Put("milestone", "m2", R"({"id":"m2","project_id":"p1","name":"M2"})");
  Value issue = Issue();
  issue["description"] = "Intro\n";

  // An explicit null clears the milestone, while an id without a row, such as m9 below, leaves m1
  // in place.
  auto cleared = Overlay("issue", "i1", issue, M("update", "i1", R"({"milestone_id":null})"));
  EXPECT_TRUE((*cleared)["milestone_id"].is_null());
  auto set = Overlay("issue", "i1", issue, M("update", "i1", R"({"milestone_id":"m2"})"));
  EXPECT_EQ((*set)["milestone_id"], "m2");
  auto unknown = Overlay("issue", "i1", issue, M("update", "i1", R"({"milestone_id":"m9"})"));
  EXPECT_EQ((*unknown)["milestone_id"], "m1");

  auto ann = Overlay("issue", "i1", issue, M("update", "i1", R"({"assignee_id":"acc-ann"})"));
  EXPECT_EQ((*ann)["assignee"]["login"], "ann");
  auto me = Overlay("issue", "i1", issue, M("update", "i1", R"({"assignee_id":"acc-me"})"));
  // There is no member row for acc-me. The person comes from the local identity.
  EXPECT_EQ((*me)["assignee"], ident_.Person());
  auto stranger = Overlay("issue", "i1", issue, M("update", "i1", R"({"assignee_id":"acc-x"})"));
  // Unlike an unknown milestone, an unknown account id is still stored; only the person object
  // stays null, because no member row supplies a name.
  EXPECT_EQ((*stranger)["assignee_id"], "acc-x");
  EXPECT_TRUE((*stranger)["assignee"].is_null());

  auto desc = Overlay("issue", "i1", issue,
                      M("update", "i1", R"({"description_ops":[{"op":"append","text":"More"}]})"));
  // Checks only that old and new text are both present, and so does not fix how append joins them.
  EXPECT_NE((*desc)["description"].get<std::string>().find("More"), std::string::npos);
  EXPECT_NE((*desc)["description"].get<std::string>().find("Intro"), std::string::npos);
}

TEST_F(TrackerOverlayTest, ArchiveDeleteAndCommentSoftDelete) {
  Value issue = J(R"({"id":"i1","title":"T","archived_at":null})");
  auto archived = Overlay("issue", "i1", issue, M("archive", "i1"));
  // The expected row is a copy of the input with four fields changed, so the comparison also shows
  // that archiving touches nothing else.
  Value want = issue;
  want["archived_at"] = kAt;
  want["updated_at"] = kAt;
  want["updated_by"] = J(R"({"type":"agent","id":"agent-1"})");
  want["via"] = "mcp";
  EXPECT_EQ(*archived, want);

  Value comment = J(R"({"id":"c1","issue_id":"i1","body":"secret words"})");
  auto deleted = Overlay("comment", "c1", comment, M("delete", "c1"));
  ASSERT_TRUE(deleted);
  // A deleted comment stays as a row, marked by deleted_at, but its text is emptied so that the
  // words are no longer in the effective value.
  EXPECT_EQ((*deleted)["body"], "");
  EXPECT_EQ((*deleted)["deleted_at"], kAt);
  EXPECT_EQ((*deleted)["updated_at"], kAt);

  // A label has no soft delete: the overlay returns no row at all.
  EXPECT_FALSE(Overlay("label", "l1", J(R"({"id":"l1"})"), M("delete", "l1")));
  EXPECT_FALSE(Overlay("comment", "c9", std::nullopt, M("delete", "c9")));
  // An update cannot create a row. A patch alone lacks the common fields, so without a base row
  // the result stays empty.
  EXPECT_FALSE(Overlay("issue", "i9", std::nullopt, M("update", "i9", R"({"title":"x"})")));
  // An insert over a row that already exists keeps the row.
  EXPECT_EQ(*Overlay("label", "l1", J(R"({"id":"l1"})"), M("insert", "l1", R"({"name":"x"})")),
            J(R"({"id":"l1"})"));
}

TEST_F(TrackerOverlayTest, PatchesOfOtherModels) {
  auto edited = Overlay("comment", "c1", J(R"({"id":"c1","body":"a"})"),
                        M("update", "c1", R"({"body":"b","resolved_at":"2026-03-01T09:00:00Z"})"));
  EXPECT_EQ((*edited)["body"], "b");
  // edited_at follows a change of the body. Setting resolved_at in the same patch fills
  // resolved_by with the local person, and a null resolved_at clears it again.
  EXPECT_EQ((*edited)["edited_at"], kAt);
  EXPECT_EQ((*edited)["resolved_by"], ident_.Person());
  auto reopened = Overlay("comment", "c1", edited, M("update", "c1", R"({"resolved_at":null})"));
  EXPECT_TRUE((*reopened)["resolved_by"].is_null());

  auto finished = Overlay("work_session", "w1", J(R"({"id":"w1","state":"active"})"),
                          M("update", "w1", R"({"state":"finished"})"));
  // Only the state finished stamps the time; the patch itself carries no finished_at.
  EXPECT_EQ((*finished)["finished_at"], kAt);
  auto other = Overlay("work_session", "w1", J(R"({"id":"w1"})"),
                       M("update", "w1", R"({"state":"idle","last_seen_at":null})"));
  // Uses contains because operator[] on a mutable JSON object adds a missing key as null and could
  // not show that the field is absent.
  EXPECT_FALSE(other->contains("finished_at"));
  EXPECT_TRUE((*other)["last_seen_at"].is_null());
}

TEST_F(TrackerOverlayTest, PreferenceFavourites) {
  Value prefs =
      J(R"({"id":"pr","favorites":[{"kind":"issue","id":"i1"},{"kind":"project","id":"p1"}],
                     "collapsed":{"a":true,"b":true}})");
  // A favourite is identified by kind and id. The first item repeats i1 with an extra member and
  // is skipped, and v1 is given twice but added once.
  auto added = Overlay(
      "preferences", "pr", prefs,
      M("update", "pr",
        R"({"add_favorites":[{"kind":"issue","id":"i1","x":1},{"kind":"view","id":"v1"},{"kind":"view","id":"v1"}]})"));
  EXPECT_EQ(
      (*added)["favorites"],
      J(R"([{"kind":"issue","id":"i1"},{"kind":"project","id":"p1"},{"kind":"view","id":"v1"}])"));

  // Works on the list left by the previous step: one entry goes, and the other two keep their
  // order.
  auto removed = Overlay("preferences", "pr", added,
                         M("update", "pr", R"({"remove_favorites":[{"kind":"issue","id":"i1"}]})"));
  EXPECT_EQ((*removed)["favorites"],
            J(R"([{"kind":"project","id":"p1"},{"kind":"view","id":"v1"}])"));

  // Without a favourites array the list starts empty; collapsed merges as a merge patch.
  auto fresh =
      Overlay("preferences", "pr", J(R"({"id":"pr","favorites":"bad","collapsed":null})"),
              M("update", "pr",
                R"({"add_favorites":[{"kind":"issue","id":"i2"}],"collapsed":{"x":true}})"));
  EXPECT_EQ((*fresh)["favorites"], J(R"([{"kind":"issue","id":"i2"}])"));
  EXPECT_EQ((*fresh)["collapsed"], J(R"({"x":true})"));
  auto merged = Overlay("preferences", "pr", prefs,
                        M("update", "pr", R"({"collapsed":{"a":null,"c":false}})"));
  // In a merge patch null removes a key: a goes, b is untouched and c is added with its value
  // false.
  EXPECT_EQ((*merged)["collapsed"], J(R"({"b":true,"c":false})"));
}

TEST_F(TrackerOverlayTest, RelationAndItsMirror) {
  // A pending insert of r1 (A blocks B) whose mirror is r2.
  Queue("d:1", "issue_relation", "insert", "r1",
        R"({"issue_id":"A","related_issue_id":"B","type":"blocks","inverse_id":"r2"})");
  auto c = base::Cancel();
  const Target r1{kOrg, "issue_relation", "r1"}, r2{kOrg, "issue_relation", "r2"};
  // r1 is the id of the queued insert, so its partner is read from inverse_id. r2 has no entry of
  // its own and is found from the other side, as the inverse that r1 names.
  EXPECT_EQ(RelationInverse(c, *raw_, r1, std::nullopt), "r2");
  EXPECT_EQ(RelationInverse(c, *raw_, r2, std::nullopt), "r1");

  // Runs the steps in the order they depend on: first the partner id, then the pending mutations
  // that concern either row, then each mutation over the result of the one before.
  auto lay = [&](const Target& t) -> std::optional<Value> {
    auto inverse = RelationInverse(c, *raw_, t, std::nullopt);
    EXPECT_TRUE(inverse) << inverse.error().message;
    auto pending = RelationMutations(c, *raw_, t, inverse.value_or(""));
    EXPECT_TRUE(pending) << pending.error().message;
    // Starts without a base row, as the server has sent neither relation; whatever appears comes
    // from the queue alone.
    std::optional<Value> eff;
    for (const Mutation& m : *pending) eff = Overlay(t.model, t.id, std::move(eff), m);
    return eff;
  };
  auto mirror = lay(r2);
  ASSERT_TRUE(mirror);
  // The mirror is the same insert seen from B: the two issue ids change places, blocks becomes
  // blocked_by, and inverse_id points back to r1.
  EXPECT_EQ((*mirror)["issue_id"], "B");
  EXPECT_EQ((*mirror)["related_issue_id"], "A");
  EXPECT_EQ((*mirror)["type"], "blocked_by");
  EXPECT_EQ((*mirror)["inverse_id"], "r1");
  EXPECT_EQ((*mirror)["version"], 1);
  auto row = lay(r1);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["type"], "blocks");
  EXPECT_EQ((*row)["inverse_id"], "r2");

  // An update of one row changes only that row.
  Queue("d:2", "issue_relation", "update", "r1", R"({"note":"x"})");
  // The insert d:1 and the update d:2 are laid in turn, so the note lands on a row that the queue
  // itself created.
  EXPECT_EQ((*lay(r1))["note"], "x");
  EXPECT_FALSE(lay(r2)->contains("note"));

  // A delete of either row hides both.
  Queue("d:3", "issue_relation", "delete", "r2", "");
  // The delete names only r2. r1 disappears as well because its pending mutations include those of
  // its partner.
  EXPECT_FALSE(lay(r1));
  EXPECT_FALSE(lay(r2));

  // Settled or folded entries are not laid over.
  Sql(*raw_, "UPDATE queue SET state = 'done' WHERE cmid = 'd:3'");
  // With d:3 done, the pending insert and update build r1 again.
  EXPECT_TRUE(lay(r1));

  // The types form pairs, except relates, which is its own inverse. A type outside the known
  // pairs, like custom, is returned as it is.
  for (auto [type, inverse] : {std::pair{"duplicates", "duplicated_by"},
                               {"duplicated_by", "duplicates"},
                               {"blocked_by", "blocks"},
                               {"relates", "relates"},
                               {"custom", "custom"}}) {
    EXPECT_EQ(InverseType(type), inverse);
  }
}

TEST_F(TrackerOverlayTest, RelationInverseFromServerDataAndStoredRow) {
  auto c = base::Cancel();
  const Target r{kOrg, "issue_relation", "r5"};
  // No row is stored yet, so r6 can only come from the server data passed in.
  EXPECT_EQ(RelationInverse(c, *raw_, r, J(R"({"inverse_id":"r6"})")), "r6");
  Put("issue_relation", "r5", R"({"id":"r5","inverse_id":"r7"})");
  // An empty inverse_id in the server data counts as not given, and the stored row answers with
  // r7.
  EXPECT_EQ(RelationInverse(c, *raw_, r, J(R"({"inverse_id":""})")), "r7");
  // When no source knows a partner, the result is an empty string and not an error.
  EXPECT_EQ(RelationInverse(c, *raw_, {kOrg, "issue_relation", "r8"}, std::nullopt), "");
}

TEST_F(TrackerOverlayTest, RelatedIssuesOfAnIssue) {
  Put("issue_relation", "r1", R"({"id":"r1","issue_id":"A","related_issue_id":"X"})");
  // A relation with an empty issue_id names no issue and must add nothing to the result.
  Put("issue_relation", "r2", R"({"id":"r2","issue_id":"","related_issue_id":"X"})");
  Put("issue", "C", R"({"id":"C","parent_id":"X"})");
  // A is tied to X twice, through relation r1 and as a child, yet is expected once. It is also put
  // after C, so the expected order comes from sorting and not from insertion.
  Put("issue", "A", R"({"id":"A","parent_id":"X"})");
  Put("issue", "D", R"({"id":"D","parent_id":"Y"})");
  Put("issue", "E", R"({"id":"E","parent_id":"Z"})");
  auto rows = Rows();
  EXPECT_EQ(RelatedIssues(rows, kOrg, {"X"}), (std::vector<std::string>{"A", "C"}));
  // Asking for Y too adds its child D. E, a child of Z, belongs to neither and stays out.
  EXPECT_EQ(RelatedIssues(rows, kOrg, {"X", "Y"}), (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_EQ(RelatedIssues(rows, "o2", {"X", "Y"}), std::vector<std::string>{});
  EXPECT_EQ(RelatedIssues(rows, kOrg, {}), std::vector<std::string>{});
}

// --- Rows of local inserts ---

TEST_F(TrackerOverlayTest, InsertDefaultsOfEveryModel) {
  struct Case {
    const char* model;
    // Some inputs are meant to be overruled: a null color or subscribed gives way to the default,
    // a reminder for acc-other is assigned to acc-me, and the favourite 1, which is no object, is
    // left out.
    const char* data;
    int fields;        // the model's own fields, after the 8 common ones
    const char* want;  // members the row must hold
  } cases[] = {
      {"project", R"({"name":"P","key":"PK"})", 22,
       R"({"name":"P","key":"PK","slug":null,"description":"","state":"planned","private":false,
           "lead_id":"acc-me","auto_close_parent":false,"owner":null,"main_session":null,
           "memory_space_id":"00000000-0000-0000-0000-000000000000","git_remotes":[],
           "archived_at":null})"},
      {"label", R"({"name":"Bug","color":null})", 7,
       R"({"name":"Bug","color":"#8a8f98","is_group":false,"parent_id":null,"archived_at":null})"},
      {"milestone", R"({"name":"M","sort_order":3})", 6,
       R"({"name":"M","description":"","sort_order":3,"target_date":null,"archived_at":null})"},
      {"comment", R"({"issue_id":"i1","body":"hi"})", 10,
       R"({"issue_id":"i1","body":"hi","kind":"comment","deleted_at":null,"mentioned_issue_ids":[],
           "edited_at":null,"resolved_at":null,"resolved_by":null,
           "display_author":{"account_id":"acc-me","login":"me","name":"Me Myself"}})"},
      {"issue_link", R"({"issue_id":"i1","url":"https://x"})", 5,
       R"({"url":"https://x","title":null,"kind":"url"})"},
      {"issue_relation",
       R"({"issue_id":"A","related_issue_id":"B","type":"blocks","inverse_id":"r2"})", 4,
       R"({"issue_id":"A","related_issue_id":"B","type":"blocks","inverse_id":"r2"})"},
      {"reaction", R"({"issue_id":"i1","emoji":"+1"})", 4,
       R"({"emoji":"+1","comment_id":null,"person":{"account_id":"acc-me","login":"me","name":"Me Myself"}})"},
      {"reminder", R"({"account_id":"acc-other","issue_id":"i1","remind_at":"t"})", 5,
       R"({"account_id":"acc-me","remind_at":"t","note":null,"fired_at":null})"},
      {"subscription", R"({"issue_id":"i1","subscribed":null})", 4,
       R"({"account_id":"acc-me","subscribed":true,"reason":"manual"})"},
      {"preferences", R"({"favorites":[1]})", 4,
       R"({"account_id":"acc-me","favorites":[],"project_order":[],"collapsed":{}})"},
      {"saved_view", R"({"name":"V","layout":"board"})", 14,
       R"({"name":"V","layout":"board","show_completed":"all","show_sub_issues":true,
           "show_empty_groups":false,"display_properties":[],"position":0,"filter":null})"},
      {"work_session", R"({"project_id":"p1","issue_id":"i1"})", 10,
       R"({"role":"issue","machine_id":"mach-1","state":"starting","last_seen_at":null,
           "finished_at":null,"summary_comment_id":null})"},
      {"issue", R"({"title":"T"})", 22,
       R"({"title":"T","number":null,"key":null,"description":"","priority":0,"sort_order":0,
           "label_ids":[],"assignee":null,"mentioned_issue_ids":[],"started_at":null,
           "state_id":"00000000-0000-0000-0000-000000000000"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    auto row = Overlay(c.model, "new-1", std::nullopt, M("insert", "new-1", c.data));
    ASSERT_TRUE(row);
    // Catches fields that were added or lost without being listed in want; a project, for example,
    // must have 8 + 22 = 30. Counted before the lookups below, since operator[] would add a
    // missing key and change the size.
    EXPECT_EQ(row->size(), static_cast<size_t>(8 + c.fields));
    const Value want = J(c.want);
    for (const auto& [key, value] : want.items()) EXPECT_EQ((*row)[key], value) << key;
    EXPECT_EQ((*row)["id"], "new-1");
    EXPECT_EQ((*row)["org_id"], kOrg);
    EXPECT_EQ((*row)["version"], 1);
    EXPECT_EQ((*row)["updated_at"], (*row)["created_at"]);
    EXPECT_EQ((*row)["created_at"], kAt);
    EXPECT_EQ((*row)["created_by"], (*row)["updated_by"]);
    EXPECT_EQ((*row)["created_by"], J(R"({"type":"agent","id":"agent-1"})"));
    EXPECT_EQ((*row)["via"], "mcp");
  }
  // These models cannot be created by a local insert. The overlay returns no row, and no error
  // either.
  for (const char* model :
       {"workflow_state", "project_member", "attachment", "issue_activity", "notification"}) {
    EXPECT_FALSE(Overlay(model, "new-1", std::nullopt, M("insert", "new-1", R"({"name":"x"})")))
        << model;
  }
}

TEST_F(TrackerOverlayTest, InsertedIssueStateLabelsAndAssignee) {
  TwoProjects();
  auto plain =
      Overlay("issue", "n1", std::nullopt,
              M("insert", "n1", R"({"project_id":"p1","label_ids":["l1-docs","l-none","l1-bug"],
                                             "assignee_id":"acc-x"})"));
  // No state was given, so the default state of p1 is taken. It is unstarted, and started_at stays
  // null.
  EXPECT_EQ((*plain)["state_id"], "s1-todo");
  EXPECT_TRUE((*plain)["started_at"].is_null());
  // Ids without a label row are dropped on insert, and the rest keep the order of the patch. An
  // update differs: there, unknown ids already on the issue stay.
  EXPECT_EQ((*plain)["label_ids"], J(R"(["l1-docs","l1-bug"])"));
  EXPECT_TRUE((*plain)["assignee"].is_null());
  EXPECT_EQ((*plain)["creator"], ident_.Person());

  auto done = Overlay("issue", "n1", std::nullopt,
                      M("insert", "n1", R"({"project_id":"p1","state_id":"s1-done","label_ids":"x",
                                            "assignee_id":"acc-me"})"));
  // An issue created directly in a completed state counts as started and completed at the moment
  // of the insert.
  EXPECT_EQ((*done)["started_at"], kAt);
  EXPECT_EQ((*done)["completed_at"], kAt);
  EXPECT_TRUE((*done)["canceled_at"].is_null());
  // A label_ids value that is not an array is treated as an empty list.
  EXPECT_EQ((*done)["label_ids"], Value::array());
  EXPECT_EQ((*done)["assignee"], ident_.Person());

  auto unknown = Overlay("issue", "n1", std::nullopt,
                         M("insert", "n1", R"({"project_id":"p1","state_id":"s-none"})"));
  // An insert keeps an unknown state id, where an update would ignore it because the row already
  // has a state. Its category is unknown, so no time is stamped.
  EXPECT_EQ((*unknown)["state_id"], "s-none");
  EXPECT_TRUE((*unknown)["started_at"].is_null());
  EXPECT_TRUE((*unknown)["completed_at"].is_null());

  // A later edit of the inserted row lays over the built row.
  auto edited =
      Overlay("issue", "n1", plain, M("update", "n1", R"({"state_id":"s1-doing"})", kLater));
  // This is the first started state the issue enters, so the start is the time of the update,
  // while created_at still comes from the insert.
  EXPECT_EQ((*edited)["started_at"], kLater);
  EXPECT_EQ((*edited)["created_at"], kAt);
}

TEST_F(TrackerOverlayTest, InsertedProjectOwnerAndWorkSessionMachine) {
  auto rows = Rows();
  // The organisation matches personal_org_id, so the owner is filled with the same person as lead
  // and creator.
  Value personal = Synthesize(rows, {"o-personal", "project", "p"}, M("insert", "p", "{}"));
  EXPECT_EQ(personal["owner"], personal["lead"]);
  EXPECT_EQ(personal["owner"], personal["creator"]);
  EXPECT_EQ(personal["lead_id"], "acc-me");
  Value team = Synthesize(rows, {kOrg, "project", "p"}, M("insert", "p", R"({"lead_id":"acc-b"})"));
  EXPECT_TRUE(team["owner"].is_null());
  EXPECT_EQ(team["lead_id"], "acc-b");
  EXPECT_EQ(team["lead"], ident_.Person());

  // Without a machine id the field must be null, not an empty string. A new reader is built after
  // the change to carry the new identity.
  ident_.machine_id.clear();
  auto bare = Rows();
  Value ws = Synthesize(bare, {kOrg, "work_session", "w"}, M("insert", "w", "{}"));
  EXPECT_TRUE(ws["machine_id"].is_null());
  Value given =
      Synthesize(bare, {kOrg, "work_session", "w"}, M("insert", "w", R"({"machine_id":"m-9"})"));
  // A machine id in the data takes precedence over the identity.
  EXPECT_EQ(given["machine_id"], "m-9");
}

// --- Row reads, sync groups and rekeying ---

TEST_F(TrackerOverlayTest, RowReadsBindTheMemberName) {
  Put("label", "a", R"({"id":"a","project_id":"p1"})");
  Put("label", "b", R"({"id":"b","project_id":"p1"})");
  Put("label", "c", R"({"id":"c","project_id":"p2"})");
  Put("label", "d", R"({"id":"d","project_id":"p1"})", "project:p1", true, "o2");
  Sql(*raw_, "UPDATE rows SET eff = NULL WHERE id = 'b'");  // a pending delete
  auto rows = Rows();
  auto ids = [](const base::Result<std::vector<Value>>& list) {
    EXPECT_TRUE(list) << list.error().message;
    std::vector<std::string> out;
    for (const Value& v : list.value_or(std::vector<Value>{})) out.push_back(v["id"]);
    return out;
  };
  // Only a remains: b has no effective value, c belongs to p2, and d is in another organisation.
  EXPECT_EQ(ids(rows.EffRows(kOrg, "label", "project_id", "p1")), std::vector<std::string>{"a"});
  // A name that would change the statement, or address a nested member, reads nothing.
  for (const char* name : {"project_id') = 'p1' OR 1=1 OR ('", "project_id' OR 1=1 --", "a.b", "$",
                           "", "Project_ID"}) {
    // The last name, "Project_ID", shows that a member has to match exactly, upper and lower case
    // included.
    EXPECT_TRUE(ids(rows.EffRows(kOrg, "label", name, "p1")).empty()) << name;
  }
  struct Case {
    const char* org;
    const char* id;
    // An empty org searches all organisations and finds d, which kOrg does not. An empty id finds
    // nothing.
    bool found;
  } cases[] = {
      {kOrg, "a", true},  {kOrg, "b", false}, {kOrg, "", false},
      {kOrg, "d", false}, {"", "d", true},  // any organisation
  };
  for (const Case& c : cases) {
    auto row = rows.EffRow(c.org, "label", c.id);
    // Not finding a row is still a successful read; only the optional inside is empty.
    ASSERT_TRUE(row) << row.error().message;
    EXPECT_EQ(row->has_value(), c.found) << c.org << " " << c.id;
  }

  // A stored value that does not decode is an error, never an absent row.
  Sql(*raw_, "UPDATE rows SET eff = '{broken' WHERE id = 'a'");
  auto broken = rows.EffRow(kOrg, "label", "a");
  ASSERT_FALSE(broken);
  // rfind with position 0 tests for a prefix. The text after it comes from the JSON parser and is
  // not fixed here.
  EXPECT_EQ(broken.error().message.rfind("decode row label a: json: ", 0), 0u)
      << broken.error().message;
  auto listed = rows.EffRows(kOrg, "label", "project_id", "p1");
  ASSERT_FALSE(listed);
  // Here the failure comes earlier: SQLite has to parse eff to compare the member, so its own
  // message is reported, and one broken row fails the whole list.
  EXPECT_EQ(listed.error().message, "read rows label by $.project_id: malformed JSON");
}

// Every overlay step that reads another row fails with the read's error. Taking a failed read for
// an absent row used to drop the change silently (the state stayed, the label went missing) and
// commit that wrong row.
TEST_F(TrackerOverlayTest, AFailedReadFailsTheOverlay) {
  TwoProjects();
  struct Case {
    // Each case reaches a different lookup, so a step that swallowed a failed read would show up
    // under its own name.
    const char* name;
    const char* model;
    std::optional<Value> cur;
    Mutation m;
  } cases[] = {
      {"state", "issue", Issue(), M("update", "i1", R"({"state_id":"s1-done"})")},
      {"labels", "issue", Issue(), M("update", "i1", R"({"add_label_ids":["l1-bug"]})")},
      {"milestone", "issue", Issue(), M("update", "i1", R"({"milestone_id":"m1"})")},
      {"assignee", "issue", Issue(), M("update", "i1", R"({"assignee_id":"acc-x"})")},
      {"move", "issue", Issue(), M("update", "i1", R"({"project_id":"p2"})")},
      {"insert", "issue", std::nullopt, M("insert", "n1", R"({"project_id":"p1"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same call has to succeed first with a running reader; the failure below can then come
    // only from the stopped one.
    auto running = Rows();
    auto fine = OverlayTracker(running, {kOrg, c.model, c.m.id}, c.cur, c.m);
    ASSERT_TRUE(fine) << fine.error().message;
    ASSERT_TRUE(*fine);

    base::Cancel stopped;
    stopped.Stop();
    TrackerRows failing(*raw_, stopped, ident_);
    auto out = OverlayTracker(failing, {kOrg, c.model, c.m.id}, c.cur, c.m);
    ASSERT_FALSE(out);
    // The kind of the error must survive as well, so that a caller can tell a cancelled read from
    // damaged data.
    EXPECT_TRUE(base::Is(out.error(), base::kCanceled)) << out.error().message;
  }

  base::Cancel stopped;
  stopped.Stop();
  TrackerRows failing(*raw_, stopped, ident_);
  auto related = RelatedIssues(failing, kOrg, {"i1"});
  ASSERT_FALSE(related);
  EXPECT_TRUE(base::Is(related.error(), base::kCanceled));
  // The group of a comment is that of its issue, so this call has to read the issue row and can
  // fail.
  auto group = TrackerGroup(failing, {kOrg, "comment", "c9"}, J(R"({"issue_id":"i1"})"));
  ASSERT_FALSE(group);
  EXPECT_TRUE(base::Is(group.error(), base::kCanceled));
  // Without server data the partner must be looked up in the database, which makes the stopped
  // cancel take effect.
  auto inverse = RelationInverse(stopped, *raw_, {kOrg, "issue_relation", "r9"}, std::nullopt);
  ASSERT_FALSE(inverse);
  EXPECT_TRUE(base::Is(inverse.error(), base::kCanceled));
}

TEST_F(TrackerOverlayTest, SyncGroups) {
  // The stored group deliberately disagrees with project_id p1. A comment on this issue must get
  // project:p-stream, which shows that the stored group is used and not one derived from the JSON.
  Put("issue", "i-server", R"({"id":"i-server","project_id":"p1"})", "project:p-stream");
  Put("issue", "i-local", R"({"id":"i-local","project_id":"p7"})", "project:p7", false);
  auto rows = Rows();
  struct Case {
    const char* model;
    const char* eff;
    // Empty when no group can be named, as for a reaction whose issue has no row. A saved view
    // tries its owner, then its project, then the organisation, and an empty owner counts as none.
    const char* want;
  } cases[] = {
      {"comment", R"({"issue_id":"i-server"})", "project:p-stream"},
      {"comment", R"({"issue_id":"i-local"})", "project:p7"},
      {"reaction", R"({"issue_id":"i-none"})", ""},
      {"issue_relation", R"({"issue_id":"i-server"})", "project:p-stream"},
      {"project", R"({})", "project:new-1"},
      {"issue", R"({"project_id":"p3"})", "project:p3"},
      {"label", R"({})", "project:"},
      {"work_session", R"({"project_id":"p4"})", "project:p4"},
      {"preferences", R"({"account_id":"acc-me"})", "user:acc-me"},
      {"reminder", R"({"account_id":"acc-me"})", "user:acc-me"},
      {"saved_view", R"({"owner_account_id":"acc-b","project_id":"p1"})", "user:acc-b"},
      {"saved_view", R"({"owner_account_id":"","project_id":"p1"})", "project:p1"},
      {"saved_view", R"({})", "org:o1"},
      {"memory_note", R"({"space_id":"s"})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrackerGroup(rows, {kOrg, c.model, "new-1"}, J(c.eff)), c.want)
        << c.model << " " << c.eff;
  }
}

TEST_F(TrackerOverlayTest, RekeyFollowsTheResolvedId) {
  // The six entries differ in state, in sent and in where the old id occurs. Only unsent entries
  // that are pending or stuck may change; those already sent and the rejected one keep L-old.
  Queue("d:1", "label", "insert", "L-old", R"({"name":"Bug"})", "pending", 1);
  Queue("d:2", "label", "update", "L-old", R"({"name":"Bugs"})");
  Queue("d:3", "issue", "update", "i1", R"({"label_ids":["x","L-old"]})", "stuck");
  Queue("d:4", "issue", "update", "i2", R"({"label_ids":["L-old"]})", "pending", 1);
  Queue("d:5", "comment", "update", "c1", R"({"body":"see L-old-2"})");
  Queue("d:6", "issue", "update", "i3", R"({"label_ids":["L-old"]})", "rejected");
  std::vector<std::string> touched;
  std::vector<Target> dirty;
  // The hooks report what the rekey did: the first receives the cmid of each touched entry, the
  // second the rows whose effective value has to be computed again.
  RekeyHooks hooks{[&](const std::string& cmid) { touched.push_back(cmid); },
                   [&](Target t) { dirty.push_back(std::move(t)); }};
  ASSERT_TRUE(RekeyResolved(base::Cancel(), *raw_, kOrg, "label", "L-old", "L-new", hooks));

  auto entry = [&](const char* cmid) {
    return testutil::Text(*raw_, "SELECT id || ' ' || coalesce(data, '') FROM queue WHERE cmid = ?",
                          {cmid});
  };
  EXPECT_EQ(entry("d:1"), R"(L-old {"name":"Bug"})");  // sent already
  EXPECT_EQ(entry("d:2"), R"(L-new {"name":"Bugs"})");
  // Only the list item equal to the old id is replaced; the x beside it stays, and so does the
  // entry's own id i1.
  EXPECT_EQ(entry("d:3"), R"(i1 {"label_ids":["x","L-new"]})");
  EXPECT_EQ(entry("d:4"), R"(i2 {"label_ids":["L-old"]})");
  EXPECT_EQ(entry("d:5"), R"(c1 {"body":"see L-old-2"})");  // inside a longer text
  EXPECT_EQ(entry("d:6"), R"(i3 {"label_ids":["L-old"]})");
  // d:5 is reported although its text is unchanged, because L-old occurs inside its data. Compared
  // as sets, since neither order nor repeats matter.
  EXPECT_EQ(std::set<std::string>(touched.begin(), touched.end()),
            (std::set<std::string>{"d:2", "d:3", "d:5"}));
  std::set<Target> marked(dirty.begin(), dirty.end());
  // Both label ids are marked, the old one because its row loses the pending update and the new
  // one because it gains it. i2 and i3 are missing, as their entries were left alone.
  EXPECT_EQ(marked, (std::set<Target>{{kOrg, "label", "L-old"},
                                      {kOrg, "label", "L-new"},
                                      {kOrg, "issue", "i1"},
                                      {kOrg, "comment", "c1"}}));
}

TEST_F(TrackerOverlayTest, RekeyReportsWriteErrors) {
  Queue("d:2", "label", "update", "L-old", R"({"name":"Bugs"})");
  // Makes every later UPDATE of the queue fail. The entry above is inserted first, and the trigger
  // would not stop an insert anyway.
  Sql(*raw_,
      "CREATE TRIGGER no_rekey BEFORE UPDATE ON queue BEGIN SELECT RAISE(ABORT, 'refused'); END");
  RekeyHooks hooks{[](const std::string&) {}, [](Target) {}};
  auto st = RekeyResolved(base::Cancel(), *raw_, kOrg, "label", "L-old", "L-new", hooks);
  ASSERT_FALSE(st);
  // The message must name the entry that could not be written, so that the failure can be traced
  // to d:2.
  EXPECT_NE(st.error().message.find("rekey entry d:2"), std::string::npos) << st.error().message;
}

}  // namespace
}  // namespace kavro::replica::internal

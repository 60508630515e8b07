/*
 * Runs issue updates from their JSON arguments down to the mutations they queue, and checks the
 * result, the changed field names and the warnings. Update decodes the arguments, takes a fresh
 * snapshot, calls UpdateIssue and collects what the writer gained during that call. Writer and
 * store live through a whole test, so a later step can depend on what an earlier one queued, and
 * the order of steps matters. The writer starts offline, which leaves an update queued; a test
 * that needs a server's answer scripts it before the call.
 */
#include <gtest/gtest.h>

#include "replica/worklinks.h"
#include "tracktools/internal/write_update.h"
#include "tracktools/write_testutil.h"

namespace kavro::tracktools {
namespace {

using Value = nlohmann::json;

// KAV (acme): Todo and Done, a label, the issue KAV-1 with its sub-issue KAV-2, KAV-9 with its
// sub-issue KAV-3, and the archived KAV-4. OTHER (acme) with its own Todo; BETA (beta).
class UpdateIssueTest : public testutil::TrackerWriteTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns from that function alone; the macro ends this one
    // too, before writer_ is used.
    ASSERT_NO_FATAL_FAILURE(TrackerWriteTest::SetUp());
    PutProject("pK", "KAV");
    PutOf("workflow_state", "pK", R"("id":"sT","name":"Todo","category":"unstarted")");
    PutOf("workflow_state", "pK", R"("id":"sD","name":"Done","category":"completed")");
    PutOf("label", "pK", R"("id":"lB","name":"Bug")");
    // Version 3 is the one the base version test passes back, and the start time is the bound that
    // decides whether a summary comment still counts.
    PutOf("issue", "pK",
          R"("id":"i1","key":"KAV-1","title":"One","state_id":"sT","version":3,)"
          R"("started_at":"2026-02-01T00:00:00Z")");
    PutOf("issue", "pK", R"("id":"c1","key":"KAV-2","parent_id":"i1")");
    PutOf("issue", "pK", R"("id":"i9","key":"KAV-9")");
    PutOf("issue", "pK", R"("id":"o1","key":"KAV-3","parent_id":"i9")");
    PutOf("issue", "pK", R"("id":"a1","key":"KAV-4","archived_at":"2026-01-01T00:00:00Z")");
    PutProject("pO", "OTHER");
    PutOf("workflow_state", "pO", R"("id":"oT","name":"Todo","category":"unstarted")");
    // BETA sits in organization oB, so that a move of KAV-1 to it crosses organizations and must
    // be refused.
    Put("project", "oB", R"({"id":"pB","key":"BETA","slug":"beta","name":"Beta"})");
    writer_->SetOnline(false);
  }

  // out holds the result or the tool error, and queued is filled in either case, so a refusal can
  // be checked for stray writes too.
  struct Run {
    tl::expected<UpdatedIssue, ToolResult> out;
    Value queued;  // {"model", "op", "id", "data"} of every mutation queued
  };

  // Updates the issue (KAV-1 unless the arguments name another) as the handler would.
  Run Update(const std::string& args, const std::string& issue_id = "i1") {
    // Mutations() still lists what earlier updates of the same test wrote; the count taken here
    // lets the loop below skip them.
    const size_t before = writer_->Mutations().size();
    OrProblem<IssueUpdateArgs> decoded = DecodeIssueUpdate(args);
    // An ASSERT macro returns without a value, which a function returning Run cannot do, so a
    // failed decode is recorded here and the next line returns an error.
    EXPECT_TRUE(decoded) << args;
    if (!decoded) return {tl::unexpected(ErrorResult(decoded.error())), Value::array()};
    // The issue, the project to move to and the resolver all rest on this snapshot, so it has to
    // outlive the call to UpdateIssue.
    trackview::Snapshot snap = Snap();
    const trackview::Issue& issue = *snap.IssueByID(issue_id);
    // A null move_to means that no move was asked for. The lookup goes by id, hence "pO" in the
    // cases, while issues are named by key, as in "KAV-9".
    const trackview::Project* move_to =
        decoded->project.empty() ? nullptr : snap.ProjectByID(decoded->project);
    // The resolver gets the issue's present project even when move_to is another one, so state and
    // label names are looked up where the issue is now.
    Run run{UpdateIssue(c_, env_, Resolver{snap, *issue.project}, issue, move_to, *decoded),
            Value::array()};
    const std::vector<replica::NewMutation> all = writer_->Mutations();
    for (size_t i = before; i < all.size(); ++i) {
      // A mutation without data, such as an archive or a delete, gets a null data member, which
      // the expected JSON has to spell out.
      run.queued.push_back({{"model", all[i].model},
                            {"op", all[i].op},
                            {"id", all[i].id},
                            {"data", all[i].data ? Plain(*all[i].data) : Value()}});
    }
    return run;
  }

  // The streamed error is evaluated just when the check fails, so error() is not read on a good
  // result. A failed run gives null, which differs from the empty array of an update that changed
  // nothing.
  static Value Changed(const Run& run) {
    EXPECT_TRUE(run.out) << run.out.error().text;
    return run.out ? Value(ChangedFields(run.out->fields)) : Value();
  }
};

// The cases share one issue and one queue. The first queues a null estimate, yet the second
// expects 2.5 to change nothing, so queued edits are not what the arguments are compared with. In
// the move to pO, "done" gives sD, a state of pK, and "bug" and "BUG" both give lB, as names match
// whatever their case.
TEST_F(UpdateIssueTest, EachFieldOnItsOwn) {
  struct Case {
    std::string args;
    Value data;     // of the issue update; null: no update
    // The order is that of the update, not of the arguments: estimate before priority still gives
    // priority before estimate.
    Value changed;  // the changed field names
  };
  const Case cases[] = {
      {R"({"assignee":null,"estimate":null})",
       {{"assignee_id", nullptr}, {"estimate", nullptr}},
       {"assignee", "estimate"}},
      {R"({"estimate":2.5})", nullptr, Value::array()},
      {R"({"estimate":4,"priority":0})",
       {{"estimate", 4}, {"priority", 0}},
       {"priority", "estimate"}},
      {R"({"archived":false})", nullptr, Value::array()},
      {R"({"title":"Renamed\n"})", {{"title", "Renamed"}}, {"title"}},
      {R"({"project":"pK"})", nullptr, Value::array()},  // its own project
      {R"({"project":"pO","state":"done","add_labels":["bug"],"remove_labels":["BUG"]})",
       {{"project_id", "pO"},
        {"state_id", "sD"},
        {"add_label_ids", {"lB"}},
        {"remove_label_ids", {"lB"}}},
       {"project", "state", "labels"}},
      {R"({"due_date":null,"milestone":null,"parent":"KAV-9","roadmap_position":null})",
       {{"parent_id", "i9"},
        {"due_date", nullptr},
        {"milestone_id", nullptr},
        {"roadmap_position", nullptr}},
       {"milestone", "parent", "due_date", "roadmap_position"}},
      {R"({"description_ops":[{"op":"append","text":"x"}],"summary":{"done":"d","checked":"c"}})",
       {{"description_ops", {{{"op", "append"}, {"text", "x"}}}},
        {"summary", {{"done", "d"}, {"checked", "c"}}}},
       {"description", "summary"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args);
    Run run = Update(tc.args);
    EXPECT_EQ(Changed(run), tc.changed);
    if (tc.data.is_null()) {
      EXPECT_EQ(run.queued, Value::array());
    } else {
      // Stops here on a wrong count, since the lines below index the first entry.
      ASSERT_EQ(run.queued.size(), 1u);
      EXPECT_EQ(run.queued[0]["data"], tc.data);
      EXPECT_EQ(run.queued[0]["op"], "update");
      EXPECT_EQ(run.queued[0]["id"], "i1");
    }
  }
  // Archiving an archived issue does nothing either.
  Run archived = Update(R"({"archived":true})", "a1");
  EXPECT_EQ(Changed(archived), Value::array());
  EXPECT_EQ(archived.queued, Value::array());
  // Unarchiving it and archiving an active one do.
  EXPECT_EQ(Update(R"({"archived":false})", "a1").queued[0]["data"],
            Value::parse(R"({"archived_at":null})"));
  Run archive = Update(R"({"archived":true})");
  // Braces around one string build a JSON array of one element, not a string, so this compares
  // with a list of one name.
  EXPECT_EQ(Changed(archive), Value{"archived"});
  // Archiving is an operation of its own without data, while unarchiving above is an ordinary
  // update that sets archived_at to null.
  EXPECT_EQ(archive.queued, Value::parse(R"([{"model":"issue","op":"archive","id":"i1",
                                              "data":null}])"));
}

TEST_F(UpdateIssueTest, TheBaseVersionGoesOnlyWithADescription) {
  Update(R"({"description":"new","base_version":3})");
  // Base version 3 travels with the new description; the title edit below passes the same number
  // and its mutation carries none.
  EXPECT_EQ(writer_->Mutations().back().base_version, 3);
  Update(R"({"title":"T","base_version":3})");
  EXPECT_FALSE(writer_->Mutations().back().base_version);
}

TEST_F(UpdateIssueTest, Refusals) {
  struct Case {
    std::string args;
    Value problem;  // members the problem must have
  };
  const Case cases[] = {
      {R"({"project":"pB"})",
       {{"code", "validation_failed"}, {"hint", "An issue moves only within its organization."}}},
      {R"({"title":"Two\nlines"})",
       {{"code", "validation_failed"},
        {"errors", {{{"loc", {"title"}}, {"msg", "one non-empty line"}}}}}},
      {R"({"title":"  "})", {{"code", "validation_failed"}}},
      {R"({"state":"Todo2"})", {{"code", "state_not_found"}}},
      {R"({"due_date":"2026-02-30"})",
       {{"errors", {{{"loc", {"due_date"}}, {"msg", "not a date: 2026-02-30 (YYYY-MM-DD)"}}}}}},
      {R"({"add_children":["KAV-77"]})", {{"code", "issue_not_found"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args);
    Run run = Update(tc.args);
    ASSERT_FALSE(run.out);
    Value problem = ProblemOf(run.out.error());
    // Compares the listed members alone. A member the problem lacks reads as null here and fails
    // the comparison.
    for (const auto& [member, want] : tc.problem.items()) EXPECT_EQ(problem[member], want);
    EXPECT_EQ(run.queued, Value::array());
  }
  // The conflict needs at least one operation: one append beside a description is refused, an
  // empty list further down is not.
  auto both = DecodeIssueUpdate(R"({"description":"d","description_ops":[{"op":"append"}]})");
  ASSERT_TRUE(both);
  ASSERT_TRUE(DescriptionConflict(*both));
  EXPECT_EQ(Plain(*DescriptionConflict(*both))["hint"],
            "Pass description or description_ops, not both.");
  EXPECT_FALSE(DescriptionConflict(*DecodeIssueUpdate(R"({"description":"d",
                                                          "description_ops":[]})")));
}

TEST_F(UpdateIssueTest, ASessionStateAloneWritesNothing) {
  env_.session = "s1";
  Run run = Update(R"({"session_state":"waiting"})");
  ASSERT_TRUE(run.out);
  EXPECT_EQ(run.queued, Value::array());
  EXPECT_EQ(UpdateStatus(*run.out), "unchanged");
  EXPECT_EQ(Changed(run), Value::array());
  EXPECT_TRUE(run.out->no_work_session);
  trackview::Snapshot snap = Snap();
  // The arguments passed here are empty, so the warning must come from the result, which recorded
  // that the session has no work link.
  Value warnings = Plain(
      UpdateWarnings(c_, env_, snap, *snap.IssueByID("i1"), *run.out, *DecodeIssueUpdate("{}")));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["code"], "no_work_session");
  EXPECT_EQ(warnings[0]["field"], "session_state");

  // With an open work link of this session on the issue: reported at once, no warning.
  ASSERT_TRUE(store_->work_links().Add(c_, {.ws_id = "w1",
                                            .org_id = "oA",
                                            .project_id = "pK",
                                            .issue_id = "i1",
                                            .role = "issue",
                                            .session = "s1",
                                            .state = "working"}));
  // ReportLink skips a link whose work session has no row in the store, so the row is needed
  // beside the link. As "waiting" differs from the link's "working", the report does not wait for
  // the interval to pass.
  Put("work_session", "oA", R"({"id":"w1","issue_id":"i1","state":"working"})");
  Run linked = Update(R"({"session_state":"waiting"})");
  ASSERT_TRUE(linked.out);
  EXPECT_FALSE(linked.out->no_work_session);
  EXPECT_EQ(linked.queued, Value::parse(R"([{"model":"work_session","op":"update","id":"w1",
    "data":{"state":"waiting","last_seen_at":"2026-03-01T10:00:00Z"}}])"));
}

TEST_F(UpdateIssueTest, ADoneIssueWithoutASummaryIsWarnedAbout) {
  // Looks at the first warning alone, and gives false for a failed update after recording the
  // failure.
  const auto warned = [&](const std::string& args) {
    Run run = Update(args);
    EXPECT_TRUE(run.out);
    if (!run.out) return false;
    trackview::Snapshot snap = Snap();
    Value w = Plain(
        UpdateWarnings(c_, env_, snap, *snap.IssueByID("i1"), *run.out, *DecodeIssueUpdate(args)));
    return !w.empty() && w[0]["code"] == "summary_missing";
  };
  // This has to come first: once the third call has queued a summary, moving to done no longer
  // warns.
  EXPECT_TRUE(warned(R"({"state":"done"})"));
  EXPECT_FALSE(warned(R"({"state":"todo"})"));
  EXPECT_FALSE(warned(R"({"state":"done","summary":{"done":"d","checked":"c"}})"));
  // A summary edit is queued now: no warning.
  EXPECT_FALSE(warned(R"({"state":"done"})"));
}

TEST_F(UpdateIssueTest, ASummarySinceTheStartSilencesTheWarning) {
  // The comment dates from a day after KAV-1's start on 2026-02-01, so it counts as the summary of
  // this round of work.
  Put("comment", "oA",
      R"({"id":"cm1","issue_id":"i1","kind":"summary","created_at":"2026-02-02T00:00:00Z"})");
  Run run = Update(R"({"state":"done"})");
  ASSERT_TRUE(run.out);
  trackview::Snapshot snap = Snap();
  EXPECT_EQ(Plain(UpdateWarnings(c_, env_, snap, *snap.IssueByID("i1"), *run.out,
                                 *DecodeIssueUpdate(R"({"state":"done"})"))),
            Value::array());
}

TEST_F(UpdateIssueTest, TheServersAnswerBringsItsOwnWarnings) {
  // The scripted answer stands in for the server although the writer is offline. KAV-1 has no
  // summary, yet summary_missing is not expected, as the server's warnings take the place of the
  // local ones.
  writer_->ScriptNext({"applied", R"({"status":"applied","outcome":"version_created",)"
                                  R"("warnings":[{"code":"server_says"}]})"});
  Run run = Update(R"({"state":"done"})");
  ASSERT_TRUE(run.out);
  EXPECT_EQ(UpdateStatus(*run.out), "updated");
  trackview::Snapshot snap = Snap();
  EXPECT_EQ(Plain(UpdateWarnings(c_, env_, snap, *snap.IssueByID("i1"), *run.out,
                                 *DecodeIssueUpdate(R"({"state":"done"})"))),
            Value::parse(R"([{"code":"server_says"}])"));
}

TEST_F(UpdateIssueTest, ChildrenAndLinks) {
  // Two links share one address, so removing that address must delete both rows.
  Put("issue_link", "oA", R"({"id":"L1","issue_id":"i1","url":"https://example.com/a"})");
  Put("issue_link", "oA", R"({"id":"L2","issue_id":"i1","url":"https://example.com/a"})");
  writer_->ScriptNext({"applied", R"({"status":"applied","outcome":"version_created"})"});
  Run only_children = Update(R"({"add_children":["KAV-9"]})");
  ASSERT_TRUE(only_children.out);
  EXPECT_EQ(UpdateStatus(*only_children.out), "updated");
  EXPECT_EQ(Changed(only_children), Value{"children"});
  // The parent is stored on the child, so the write goes to i9 and KAV-1 itself gets none, though
  // "children" is reported as changed.
  EXPECT_EQ(only_children.queued, Value::parse(R"([{"model":"issue","op":"update","id":"i9",
                                                    "data":{"parent_id":"i1"}}])"));

  // KAV-3 belongs to KAV-9: naming it detaches nothing.
  Run other = Update(R"({"remove_children":["KAV-3"]})");
  EXPECT_EQ(Changed(other), Value::array());
  EXPECT_EQ(other.queued, Value::array());
  Run own = Update(R"({"remove_children":["KAV-3","KAV-2"]})");
  EXPECT_EQ(Changed(own), Value{"children"});
  EXPECT_EQ(own.queued, Value::parse(R"([{"model":"issue","op":"update","id":"c1",
                                          "data":{"parent_id":null}}])"));

  Run links = Update(R"({"add_links":[{"url":"https://x.example/pull/1"}],
                         "remove_links":["https://example.com/a","https://example.com/none"]})");
  EXPECT_EQ(Changed(links), Value{"links"});
  // The "/pull/1" address is given the kind "pr", and the address that matches no link is passed
  // over without an error.
  EXPECT_EQ(links.queued, Value::parse(R"([
    {"model":"issue_link","op":"insert","id":"",
     "data":{"issue_id":"i1","url":"https://x.example/pull/1","kind":"pr"}},
    {"model":"issue_link","op":"delete","id":"L1","data":null},
    {"model":"issue_link","op":"delete","id":"L2","data":null}])"));
  // The scripted answer was used up by the first update, so this one stays in the queue.
  EXPECT_EQ(UpdateStatus(*links.out), "queued");
}

TEST_F(UpdateIssueTest, ARepeatedKeyMapsToTheSameEntry) {
  Update(R"({"title":"T","idempotency_key":"k"})");
  Update(R"({"title":"T","idempotency_key":"k"})");
  auto entries = store_->outbox().List(c_, "agent", {}, 0);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
  // The length is explicit because the key holds a zero byte, at which a plain C string would end:
  // 12 characters of "issue_update", the zero byte and "k" make 14.
  EXPECT_EQ(writer_->Mutations().back().idempotency_key, std::string("issue_update\0k", 14));
}

}  // namespace
}  // namespace kavro::tracktools

/*
 * Runs the issue write tools against a replica filled with rows of two organizations and checks
 * both the JSON answer and the mutations left behind. The writer is offline unless a test turns it
 * on, so a successful write normally answers "queued"; one test plays the server from a second
 * thread to reach "created". `Ok` reads a tool's answer and `Refused` its problem. Counting the
 * writer's mutations after the refusals shows that they wrote nothing.
 */
#include <gtest/gtest.h>

#include <thread>

#include "replica/batch.h"
#include "tracktools/write_testutil.h"

namespace kavro::tracktools {
namespace {

using namespace std::chrono_literals;
using Value = nlohmann::json;

// Project KAV of acme (states Todo, Done), RO of acme where ann is a viewer, BETA of beta; the
// issues KAV-1 "Login redirects broken", KAV-2 and BETA-1.
class IssueToolsTest : public testutil::TrackerWriteTest {
 protected:
  void SetUp() override {
    // The base SetUp comes first because it prepares the store and the identity "ann"; the rows
    // below are stored into that replica.
    ASSERT_NO_FATAL_FAILURE(TrackerWriteTest::SetUp());
    PutProject("pK", "KAV");
    PutOf("workflow_state", "pK", R"("id":"sT","name":"Todo","category":"unstarted")");
    PutOf("workflow_state", "pK", R"("id":"sD","name":"Done","category":"completed")");
    PutOf("issue", "pK",
          R"("id":"i1","key":"KAV-1","title":"Login redirects broken",)"
          R"("state_id":"sT")");
    PutOf("issue", "pK", R"("id":"i2","key":"KAV-2","title":"Other","state_id":"sT")");
    PutProject("pR", "RO");
    // This row ties the account "me" to RO as a viewer, which is what makes RO read-only. KAV has
    // no member row and the tests write to it.
    PutOf("project_member", "pR", R"("id":"mR","role":"viewer","person":{"account_id":"me"})");
    PutOf("issue", "pR", R"("id":"r1","key":"RO-1","title":"Read me")");
    // Stored with a plain Put because PutProject and PutOf write only to organization oA, and BETA
    // has to belong to another one for the tests across organizations.
    Put("project", "oB", R"({"id":"pB","key":"BETA","slug":"beta","name":"Beta"})");
    Put("issue", "oB", R"({"id":"b1","project_id":"pB","key":"BETA-1"})");
    // Offline, no server answer arrives, so the tools answer "queued" without waiting for a
    // scripted result.
    writer_->SetOnline(false);
  }

  Value Ok(std::string_view tool, const std::string& args) { return AnswerOf(Run(tool, args)); }
  Value Refused(std::string_view tool, const std::string& args) {
    return ProblemOf(Run(tool, args));
  }
};

TEST_F(IssueToolsTest, IssueCreateAnswersTheWholeIssueAndItsLookAlikes) {
  // A description of 100,000 characters shows that the answer carries the text whole and does not
  // shorten it.
  const std::string description(100'000, 'd');
  const Value answer = Ok("issue_create", Value{{"project", "KAV"},
                                                {"title", "Fix login redirect"},
                                                {"description", description},
                                                {"state", "todo"}}
                                              .dump());
  EXPECT_EQ(answer["status"], "queued");
  EXPECT_EQ(answer["warnings"], Value::array());
  const Value& issue = answer["issue"];
  EXPECT_EQ(issue["title"], "Fix login redirect");
  // The number comes from the server, so an issue that is only queued has a null key.
  EXPECT_EQ(issue["key"], nullptr);
  EXPECT_EQ(issue["description"], description);
  for (const char* section :
       {"children", "relations", "links", "attachments", "comments", "mentioned_in"}) {
    EXPECT_TRUE(issue.contains(section)) << section;
  }
  // The write answers use the default sections, and the activity is not one of them.
  EXPECT_FALSE(issue.contains("activity"));
  // The look-alike is there, the new issue itself is not.
  ASSERT_EQ(answer["similar"].size(), 1u) << answer["similar"];
  EXPECT_EQ(answer["similar"][0]["key"], "KAV-1");
  // The id in the answer must be the id in the outbox: it is how the queued write and the issue
  // shown to the agent are known to be the same.
  auto entries = store_->outbox().List(c_, "agent", {}, 0);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(issue["id"], entries->front().id);
}

TEST_F(IssueToolsTest, IssueCreateIsCreatedWithItsKeyOnceTheServerNumbersIt) {
  writer_->SetOnline(true);
  writer_->ScriptNext({"applied", R"({"status":"applied","outcome":"version_created"})"});
  // Gives the tool time to wait while the thread below takes the batch and answers it.
  env_.write_wait = 10s;
  // Plays the server and the sync page: it takes the queued batch, reports the mutation as applied
  // and then stores the issue row with its number.
  std::thread server([&] {
    auto batch = NextBatchOnceQueued();
    ASSERT_TRUE(batch && *batch);
    replica::MutationResult applied;
    // The result is matched to the queued mutation by this id, so it has to be copied from the
    // batch.
    applied.client_mutation_id = (*batch)->items.at(0).cmid;
    applied.status = "applied";
    applied.sync_id = 5;
    ASSERT_TRUE(store_->outbox().ApplyResults(c_, **batch, {applied}));
    // The row reuses the id the tool chose for the new issue, so KAV-3 lands on that issue and not
    // on a second one.
    PutOf("issue", "pK",
          R"("id":")" + (*batch)->items.at(0).id +
              R"(","key":"KAV-3",)"
              R"("title":"New one","state_id":"sT")");
  });
  const Value answer = Ok("issue_create", R"({"project":"KAV","title":"New one"})");
  // Joined before the checks and before the locals go away: a std::thread destroyed while still
  // joinable ends the whole process.
  server.join();
  EXPECT_EQ(answer["status"], "created");
  EXPECT_EQ(answer["issue"]["key"], "KAV-3");
  EXPECT_EQ(answer["similar"], Value::array());
}

// An empty `hint` marks the cases about the roadmap position, where the problem's title is checked
// instead. Of those two, {"x":1} has no y, and the other has a y of 2e7, which is too large.
TEST_F(IssueToolsTest, IssueCreateRefusesBeforeQueueing) {
  struct Case {
    std::string args, code, hint;
  } cases[] = {
      {R"({"project":"KAV","title":"Fix\n"})", "validation_failed",
       "The title is one non-empty line."},
      {R"({"project":"KAV","title":"   "})", "validation_failed",
       "The title is one non-empty line."},
      {R"({"project":"NOPE","title":"T"})", "project_not_found",
       "Check the key with project_list and pass it as `project`."},
      {R"({"project":"RO","title":"T"})", "project_access_denied",
       "Tell the person; the project's lead can give write access."},
      {R"({"project":"KAV","title":"T","roadmap_position":{"x":1}})", "validation_failed", ""},
      {R"({"project":"KAV","title":"T","roadmap_position":{"x":1,"y":2e7}})", "validation_failed",
       ""},
  };
  for (const Case& tc : cases) {
    const Value problem = Refused("issue_create", tc.args);
    EXPECT_EQ(problem["code"], tc.code) << tc.args;
    if (!tc.hint.empty()) {
      EXPECT_EQ(problem["hint"], tc.hint) << tc.args;
    }
    if (tc.hint.empty()) {
      EXPECT_EQ(problem["title"], "Invalid roadmap position") << tc.args;
    }
  }
  EXPECT_TRUE(writer_->Mutations().empty());

  // A grant without issues:write refuses every write tool.
  ASSERT_TRUE(store_->UpdateIdentity(
      c_, [](replica::Identity& id) { id.agent_scopes = R"(["issues:read"])"; }));
  // The issue_create call names no project and must still answer missing_scope, so the scope is
  // judged before the project is looked for.
  for (const auto& [tool, args] :
       {std::pair<std::string_view, std::string>{"issue_create", R"({"title":"T"})"},
        {"issue_update", R"({"issue":"KAV-1","title":"T"})"},
        {"comment_add", R"({"issue":"KAV-1","body":"b"})"},
        {"relation_set", R"({"issue":"KAV-1","target":"KAV-2","type":"blocks","op":"add"})"}}) {
    EXPECT_EQ(Refused(tool, args)["code"], "missing_scope") << tool;
  }
  EXPECT_TRUE(writer_->Mutations().empty());
}

// Reading an issue has an effect here: a work link that was stored without a session is bound to
// the session that opens the issue, and its state goes from "starting" to "working".
TEST_F(IssueToolsTest, IssueGetBindsTheWaitingWorkLinkOfTheIssue) {
  ASSERT_TRUE(store_->work_links().Add(c_, {.ws_id = "w1",
                                            .org_id = "oA",
                                            .project_id = "pK",
                                            .issue_id = "i1",
                                            .role = "issue",
                                            .state = "starting"}));
  // The work session row has the same id as the link's ws_id.
  Put("work_session", "oA", R"({"id":"w1","state":"starting"})");
  env_.session = "s1";
  const ToolResult got = Run("issue_get", R"({"issue":"KAV-1"})");
  ASSERT_FALSE(got.is_error) << got.text;
  auto links = store_->work_links().SessionLinks(c_, "s1");
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ(links->front().state, "working");
}

// The first call changes two fields in one mutation, and the second gives only a session state,
// which changes no field of the issue. That is why the writer holds one mutation at the end.
TEST_F(IssueToolsTest, IssueUpdateAnswersTheIssueAfterTheChange) {
  const Value answer =
      Ok("issue_update", R"({"issue":"KAV-1","title":"Login works","state":"done"})");
  EXPECT_EQ(answer["status"], "queued");
  // These are the argument names of the tool, not the stored names such as state_id.
  EXPECT_EQ(answer["changed_fields"], Value::parse(R"(["title","state"])"));
  EXPECT_EQ(answer["issue"]["title"], "Login works");
  EXPECT_TRUE(answer["issue"].contains("mentioned_in"));
  // The state Done has the category "completed" and no summary was given, hence the one warning.
  ASSERT_EQ(answer["warnings"].size(), 1u);
  EXPECT_EQ(answer["warnings"][0]["code"], "summary_missing");

  const Value alone = Ok("issue_update", R"({"issue":"KAV-2","session_state":"waiting"})");
  EXPECT_EQ(alone["status"], "unchanged");
  EXPECT_EQ(alone["changed_fields"], Value::array());
  ASSERT_EQ(alone["warnings"].size(), 1u);
  EXPECT_EQ(alone["warnings"][0]["code"], "no_work_session");
  EXPECT_EQ(writer_->Mutations().size(), 1u);
}

TEST_F(IssueToolsTest, IssueUpdateRefusals) {
  // The project pGone is never stored, so the issue is found but its project is not. The cases
  // name it by its id "iz", which is accepted in place of a key.
  PutOf("issue", "pGone", R"("id":"iz","key":"GONE-1")");
  struct Case {
    std::string args, code, hint;
  } cases[] = {
      {R"({"issue":"KAV-9","title":"T"})", "issue_not_found", ""},
      {R"({"issue":"iz","title":"T"})", "project_not_found",
       "This folder is not in Kavro: create nothing unless the person asked; ask them which "
       "project to use, then pass it as `project`."},
      {R"({"issue":"RO-1","title":"T"})", "project_access_denied", ""},
      {R"({"issue":"KAV-1","project":"BETA"})", "validation_failed",
       "An issue moves only within its organization."},
      {R"({"issue":"KAV-1","description":"d","description_ops":[{"op":"append","text":"x"}]})",
       "validation_failed", "Pass description or description_ops, not both."},
      {R"({"issue":"KAV-1","roadmap_position":{"x":"1","y":2}})", "validation_failed", ""},
  };
  for (const Case& tc : cases) {
    const Value problem = Refused("issue_update", tc.args);
    EXPECT_EQ(problem["code"], tc.code) << tc.args;
    if (!tc.hint.empty()) {
      EXPECT_EQ(problem["hint"], tc.hint) << tc.args;
    }
  }
  // The project of the refusal is an empty string because IssueUpdate has no project name to
  // report for such an issue.
  EXPECT_EQ(Refused("issue_update", R"({"issue":"iz"})")["project"], "");
  EXPECT_TRUE(writer_->Mutations().empty());
}

TEST_F(IssueToolsTest, AViewerMayComment) {
  const Value answer = Ok("comment_add", R"({"issue":"RO-1","body":"  Seen it"})");
  EXPECT_EQ(answer["status"], "queued");
  // The body is kept as written, leading spaces included; only a body that is blank throughout is
  // refused below.
  EXPECT_EQ(answer["comment"]["body"], "  Seen it");
  EXPECT_EQ(answer["comment"]["parent_id"], nullptr);
  EXPECT_EQ(answer["issue"]["key"], "RO-1");
  ASSERT_EQ(writer_->Mutations().size(), 1u);
  EXPECT_EQ(writer_->Mutations()[0].model, "comment");

  EXPECT_EQ(Refused("comment_add", R"({"issue":"RO-1","body":" \n "})")["hint"],
            "The body is empty.");
  EXPECT_EQ(Refused("comment_add", R"({"issue":"RO-9","body":"b"})")["code"], "issue_not_found");
  EXPECT_EQ(writer_->Mutations().size(), 1u);
}

TEST_F(IssueToolsTest, RelationSetShowsTheRelationsAfterTheChange) {
  // A relation to an issue the agent cannot see.
  Put("issue_relation", "oA",
      R"({"id":"rx","issue_id":"i1","related_issue_id":"hidden","type":"relates"})");
  const Value added =
      Ok("relation_set", R"({"issue":"KAV-1","target":"KAV-2","type":"blocks","op":"add"})");
  EXPECT_EQ(added["status"], "queued");
  EXPECT_EQ(added["changed"], true);
  EXPECT_EQ(added["issue"]["key"], "KAV-1");
  ASSERT_EQ(added["relations"].size(), 2u) << added["relations"];
  // The relation to the hidden issue stays in the list with a null issue, so the agent learns that
  // it exists without seeing what it points to.
  EXPECT_EQ(added["relations"][0], Value::parse(R"({"type":"relates","issue":null})"));
  EXPECT_EQ(added["relations"][1]["type"], "blocks");
  EXPECT_EQ(added["relations"][1]["issue"]["key"], "KAV-2");

  // The same call again finds the relation in place and must not queue a second mutation.
  const Value again =
      Ok("relation_set", R"({"issue":"KAV-1","target":"KAV-2","type":"blocks","op":"add"})");
  EXPECT_EQ(again["status"], "unchanged");
  EXPECT_EQ(again["changed"], false);
  EXPECT_EQ(writer_->Mutations().size(), 1u);

  // The target is given by id and the issue by key, so the two texts differ. The refusal depends
  // on the resolved issues being the same.
  EXPECT_EQ(Refused("relation_set",
                    R"({"issue":"KAV-1","target":"i1","type":"blocks","op":"add"})")["hint"],
            "An issue cannot relate to itself: pick another issue.");
  // BETA-1 is in the replica and resolves, so this refusal is about the organization; KAV-7 below
  // does not exist and fails at the lookup.
  EXPECT_EQ(Refused("relation_set",
                    R"({"issue":"KAV-1","target":"BETA-1","type":"blocks","op":"add"})")["hint"],
            "Issues of different organizations cannot be related yet.");
  EXPECT_EQ(Refused("relation_set",
                    R"({"issue":"KAV-1","target":"KAV-7","type":"blocks","op":"add"})")["code"],
            "issue_not_found");
  EXPECT_EQ(writer_->Mutations().size(), 1u);
}

}  // namespace
}  // namespace kavro::tracktools

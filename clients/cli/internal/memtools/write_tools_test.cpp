// memory_propose, memory_link and memory_archive through the tool call on a replica, with a
// scripted writer.
#include <gtest/gtest.h>

#include "memtools/internal/write.h"
#include "toolrun/write_testutil.h"

namespace kavro::memtools::testutil {
namespace {

using toolrun::testutil::WriteToolTest;

// The cases run in one fixture, and each breaks one rule that has to be met before a proposal is
// queued. Several arguments would fail more than one check, so the expected code also fixes the
// order: a blank rationale is reported even when the scope is missing, and the scope is reported
// before the note is looked up.
TEST_F(WriteToolTest, ProposalsAreCheckedThenQueued) {
  // The last argument is spliced into the note's JSON, which is why it begins with a comma.
  // Version 4 comes back as `current_version` in the case that omits base_version.
  PutNote("n1", "deploy", 4,
          R"(,"pinned":true,"index":{"section":"Old","order":2},"header_style":"h",)"
          R"("extra_header":{"a":1},"status":"active")");
  // Needed by the last case, which proposes into acme/notes and must be accepted with no more than
  // read access.
  SetAccess("sA", "read");
  // The marker is joined from two pieces at run time, so the full text does not stand in this
  // source file.
  const std::string key = "-----BEGIN PRIVATE" + std::string(" KEY-----");
  // The case for this note sends only a new name. The secret can therefore come only from the
  // stored body, which shows that the check runs on the merged draft and not just on the
  // arguments.
  PutNote("n2", "leaky", 1, R"(,"body":")" + key + R"(")");
  struct Case {
    const char* name;
    // An empty string is turned into JSON null in the loop, so only the first two cases run with a
    // restricted scope list.
    std::string scopes;
    std::string args;
    std::string want_code;  // the problem's code; empty: accepted
    // Null means that only the code is compared. An object lists members that must match; the
    // problem may carry others beside them.
    Value want_extra = nullptr;
  } cases[] = {
      {"a blank rationale comes before the scope",
       R"(["memory:read"])",
       R"({"slug":"x","rationale":" \n "})",
       "validation_failed",
       {{"title", "Missing rationale"}, {"hint", "Say why this is a fact (`rationale`)."}}},
      {"no scope",
       R"(["memory:read"])",
       R"({"slug":"x","rationale":"r"})",
       "missing_scope",
       {{"scopes", {"memory:propose", "memory:write"}}}},
      {"base_version without a note",
       "",
       R"({"slug":"x","rationale":"r","base_version":1})",
       "note_not_found",
       {{"hint", "Drop base_version to propose a new note."}, {"slug", "x"}}},
      {"a note without base_version",
       "",
       R"({"slug":"Deploy","rationale":"r"})",
       "already_exists",
       {{"hint", "Pass base_version (the version you read) to propose a change."},
        {"current_version", 4}}},
      {"a new note without type has no errors listed",
       "",
       R"({"slug":"x","rationale":"r","name":"n","description":"d","body":"b"})",
       "validation_failed",
       {{"title", "Missing fields"},
        {"hint", "Proposing a new note needs name, description, type and body."}}},
      {"the stored body's secret counts for a change", "",
       R"({"slug":"leaky","rationale":"r","base_version":1,"name":"n"})", "secret_detected"},
      {"read access is enough to propose", "",
       R"({"slug":"x","space":"acme/notes","rationale":"r","name":"n","description":"d",)"
       R"("type":"t","body":"b"})",
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetScopes(tc.scopes.empty() ? "null" : tc.scopes);
    const ToolResult r = Run("memory_propose", tc.args);
    if (tc.want_code.empty()) {
      // An accepted call returns an answer and no problem, so the remaining checks do not apply.
      EXPECT_EQ(AnswerOf(r).value("status", ""), "queued");
      continue;
    }
    const Value problem = ProblemOf(r);
    EXPECT_EQ(problem.value("code", ""), tc.want_code) << problem;
    // This holds for each refusal here, including the missing type: the fields are named in the
    // hint, not in a list of errors.
    EXPECT_FALSE(problem.contains("errors"));
    if (tc.want_extra.is_object()) {
      for (const auto& [member, value] : tc.want_extra.items()) {
        EXPECT_EQ(problem[member], value) << member;
      }
    }
  }
  // Six of the seven cases are refused and one is accepted. A count of one proves that a refused
  // call leaves nothing in the queue.
  EXPECT_EQ(writer_->Mutations().size(), 1u);
}

// A change proposal's draft is the stored note with what the agent gave laid over it; only the
// index's section is replaced.
TEST_F(WriteToolTest, AChangeProposalCopiesTheNote) {
  // `review_after` is stored here but is absent from the draft expected below: the copy takes a
  // chosen set of members, not the whole row.
  PutNote("n1", "deploy", 4,
          R"(,"pinned":true,"index":{"section":"Old","order":2},"header_style":"h",)"
          R"("extra_header":{"a":1},"review_after":"2027-01-01")");
  // The slug differs from the stored one in case and still finds the note. The answer and the
  // mutation keep the caller's spelling, DEPLOY.
  const Value answer = AnswerOf(
      Run("memory_propose", R"({"slug":"DEPLOY","base_version":4,"section":"New",)"
                            R"("rationale":" why ","evidence":"e","idempotency_key":"k"})"));
  ASSERT_TRUE(answer.is_object());
  // The id is made during the call, so it is taken from the answer and put into the expected
  // value. The row lookup further down proves that it is the real one.
  const std::string id = answer.value("proposal_id", "");
  EXPECT_EQ(answer, Value({{"proposal_id", id},
                           {"status", "queued"},
                           {"action", "update"},
                           {"space", "acme/tools"},
                           {"slug", "DEPLOY"},
                           {"findings", Value::array()},
                           {"duplicates", Value::array()},
                           {"warnings", Plain(QueuedWarning(env_))}}));
  const std::vector<replica::NewMutation> sent = writer_->Mutations();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].model, "memory_proposal");
  EXPECT_EQ(sent[0].op, "insert");
  EXPECT_EQ(sent[0].on_conflict, "");
  // The tool name and the caller's key are joined by a NUL byte. The length must be given, since a
  // plain C string would end at that byte: 14 characters for the name, one NUL and one for the key
  // make 16.
  EXPECT_EQ(sent[0].idempotency_key, std::string("memory_propose\0k", 16));
  // The order 2 survives beside the new section, and the rationale keeps its outer blanks although
  // a rationale of blanks alone is refused.
  EXPECT_EQ(Plain(*sent[0].data),
            Value({{"space_id", "sT"},
                   {"action", "update"},
                   {"slug", "DEPLOY"},
                   {"draft",
                    {{"name", "N"},
                     {"description", "D"},
                     {"type", "project"},
                     {"body", "B"},
                     {"pinned", true},
                     {"index", {{"section", "New"}, {"order", 2}}},
                     {"header_style", "h"},
                     {"extra_header", {{"a", 1}}}}},
                   {"rationale", " why "},
                   {"provenance", {{"source", "memory_propose"}, {"client", "Claude Code 2.1"}}},
                   {"note_id", "n1"},
                   {"base_version", 4},
                   {"evidence", "e"}}));
  // The proposal can be read from the replica under the answered id while it is still only queued.
  EXPECT_EQ(RowOf("memory_proposal", id).value("action", ""), "update");

  // The server updated the agent's pending proposal.
  writer_->ScriptNext({.state = "applied",
                       .result = R"({"status":"applied","outcome":"draft_updated",)"
                                 R"("proposal_id":"p9","findings":[]})"});
  const Value updated = AnswerOf(
      Run("memory_propose", R"({"slug":"deploy","base_version":4,"body":"b2","rationale":"r"})"));
  EXPECT_EQ(updated.value("status", ""), "pending");
  // The id comes from the server's result and takes the place of the one made locally, because the
  // change went into a proposal that already existed.
  EXPECT_EQ(updated.value("proposal_id", ""), "p9");
  EXPECT_EQ(updated.value("updated", false), true);
  // The warning about queueing belongs only to an answer that is still queued; here the server has
  // settled the change.
  EXPECT_EQ(updated["warnings"], Value::array());
}

// The cases share one replica and one writer, so their order matters. The link to b must still
// exist when the third case adds it again, and is removed only by the sixth.
TEST_F(WriteToolTest, LinksChangeOncePerTarget) {
  PutNote("n1", "from", 1);
  PutNote("n2", "b", 1);
  // This link comes from the note's text. Adding it again changes nothing, and removing it is
  // refused with `link_in_body`.
  Put("memory_link", "oA",
      R"({"id":"l1","space_id":"sT","from_note_id":"n1","to_slug":"Body-Link","origin":"body"})");
  Put("memory_link", "oA",
      R"({"id":"l2","space_id":"sT","from_note_id":"n1","to_slug":"B","to_note_id":"n2",)"
      R"("origin":"explicit"})");
  struct Case {
    const char* name;
    std::string args;
    std::vector<std::string> queued;  // "op to_slug" of the mutations the call queues
    std::string want_code;            // the problem's code; empty: an answer
    // It also decides the expected status: with 0 the answer is "applied", since nothing had to be
    // sent, and otherwise it is "queued".
    int changed = 0;
  } cases[] = {
      {"an invalid op comes before the scope",
       R"({"from_slug":"from","to_slugs":["x"],"op":"swap"})",
       {},
       "validation_failed"},
      {"no targets", R"({"from_slug":"from","to_slugs":[]})", {}, "validation_failed"},
      {"an existing link in any case",
       R"({"from_slug":"FROM","to_slugs":["b","body-link"]})",
       {},
       ""},
      {"removing a link that does not exist",
       R"({"from_slug":"from","to_slugs":["zz"],"op":"remove"})",
       {},
       ""},
      {"a target listed twice is added once",
       R"({"from_slug":"from","to_slugs":["New","new","NEW"],"idempotency_key":"k"})",
       {"insert New"},
       "",
       1},
      {"a text link ends the call after an earlier removal",
       R"({"from_slug":"from","to_slugs":["b","BODY-LINK"],"op":"remove"})",
       {"delete l2"},
       "link_in_body"},
      {"an unknown note", R"({"from_slug":"ghost","to_slugs":["b"]})", {}, "note_not_found"},
  };
  SetScopes(R"(["memory:read"])");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The read-only scope serves the first case alone, to show that a bad op is reported before a
    // missing scope. The switch depends on the case's name and position, so renaming or moving
    // that case changes the scopes of those after it.
    if (std::string(tc.name) == "no targets") SetScopes("null");
    // The writer keeps the mutations of all cases. Remembering the count lets each case look only
    // at what its own call added.
    const size_t before = writer_->Mutations().size();
    const ToolResult r = Run("memory_link", tc.args);
    std::vector<std::string> queued;
    const std::vector<replica::NewMutation> all = writer_->Mutations();
    for (size_t i = before; i < all.size(); ++i) {
      // A deletion is identified by the id of the link row, so for it the id stands where an
      // insertion shows the slug: "delete l2" against "insert New".
      queued.push_back(all[i].op + " " +
                       (all[i].op == "delete" ? all[i].id : Str((*all[i].data)["to_slug"])));
    }
    EXPECT_EQ(queued, tc.queued);
    if (!tc.want_code.empty()) {
      const Value problem = ProblemOf(r);
      EXPECT_EQ(problem.value("code", ""), tc.want_code) << problem;
      if (tc.want_code == "link_in_body") {
        EXPECT_EQ(problem["to_slug"], "BODY-LINK");
      }
      if (tc.want_code == "validation_failed") {
        EXPECT_EQ(problem["hint"], "Pass to_slugs and op add or remove.");
      }
      continue;
    }
    const Value answer = AnswerOf(r);
    // The default of -1 keeps a missing member from passing for an expected 0.
    EXPECT_EQ(answer.value("changed", -1), tc.changed);
    EXPECT_EQ(answer.value("status", ""), tc.changed ? "queued" : "applied");
    // One case passes FROM, yet the answer has the stored spelling. This differs from
    // memory_propose, which answers with the slug as given.
    EXPECT_EQ(answer.value("from_slug", ""), "from");
  }
  // Each link has a key of its own; the removal before the refusal stays queued.
  const std::vector<replica::NewMutation> all = writer_->Mutations();
  ASSERT_EQ(all.size(), 2u);
  // The key includes the op and the target, because one call can queue several links and they must
  // not share a key. The parts give 19 characters, then a NUL and the caller's k: 21.
  EXPECT_EQ(all[0].idempotency_key, std::string("memory_link:add:New\0k", 21));
  // Without a key from the caller none is made up, so the field stays empty.
  EXPECT_EQ(all[1].idempotency_key, "");
  EXPECT_EQ(QueueColumn(writer_->Waited()[1], "op || ' ' || state"), "delete pending");
  // The links are read back after the change: the queued one is among them.
  const Value after = AnswerOf(Run("memory_link", R"({"from_slug":"from","to_slugs":["new"]})"));
  // The lower-case slug matches the queued link New, so a second insertion is not sent.
  EXPECT_EQ(after.value("changed", -1), 0);
  EXPECT_EQ(after["links"][1],
            Value({{"to_slug", "New"}, {"resolved", false}, {"origin", "explicit"}}))
      << after;
}

// The scripted results are used in order, one for each link of the call. The first link stays
// unsettled while the second comes back as a proposal, and the answer has to combine the two.
TEST_F(WriteToolTest, OneQueuedLinkKeepsTheCallQueued) {
  PutNote("n1", "from", 1);
  writer_->ScriptNext({.state = "pending", .settled = false});
  writer_->ScriptNext({.state = "applied",
                       .result = R"({"status":"applied","outcome":"proposal_created",)"
                                 R"("proposal_id":"p1"})"});
  const Value answer = AnswerOf(Run("memory_link", R"({"from_slug":"from","to_slugs":["a","b"]})"));
  // One unsettled link outweighs the settled one in the status, but the proposal id is still
  // passed on and both links count as changed.
  EXPECT_EQ(answer.value("status", ""), "queued");
  EXPECT_EQ(answer.value("proposal_id", ""), "p1");
  EXPECT_EQ(answer.value("changed", 0), 2);

  writer_->ScriptNext({.state = "applied",
                       .result = R"({"status":"applied","outcome":"proposal_created",)"
                                 R"("proposal_id":"p2"})"});
  const Value proposed = AnswerOf(Run("memory_link", R"({"from_slug":"from","to_slugs":["c"]})"));
  // With no link left waiting, the same server outcome now sets the status.
  EXPECT_EQ(proposed.value("status", ""), "accepted_as_proposal");
  EXPECT_EQ(proposed.value("proposal_id", ""), "p2");
}

TEST_F(WriteToolTest, ArchivesAreCheckedThenQueued) {
  PutNote("n1", "Old", 3);
  PutNote("n2", "new", 1);
  // This note exists under another space and organisation, so the successor case fails because of
  // the space and not because the slug is unknown everywhere.
  Put("memory_note", "oB",
      R"({"id":"b1","space_id":"sB","slug":"elsewhere","status":"active","version":1})");
  // All of these cases are refusals, so the loop reads a problem each time and the writer must be
  // empty after it.
  struct Case {
    const char* name;
    std::string scopes;
    std::string args;
    std::string want_code;
    Value want_extra = nullptr;
  } cases[] = {
      {"a blank reason comes before the scope",
       R"(["memory:read"])",
       R"({"slug":"old","base_version":3,"reason":"  "})",
       "validation_failed",
       {{"hint", "Pass base_version and reason."}}},
      {"no base_version",
       R"(["memory:read"])",
       R"({"slug":"old","reason":"r"})",
       "validation_failed",
       {{"hint", "Pass base_version and reason."}}},
      {"no scope", R"(["memory:read"])", R"({"slug":"old","base_version":3,"reason":"r"})",
       "missing_scope"},
      {"a successor in another space",
       "",
       R"({"slug":"old","base_version":3,"reason":"r","superseded_by":"elsewhere"})",
       "note_not_found",
       {{"hint", "`superseded_by` names no note of this space."}, {"slug", "elsewhere"}}},
      {"an unknown note",
       "",
       R"({"slug":"ghost","base_version":3,"reason":"r"})",
       "note_not_found",
       {{"hint", "Check the slug with memory_search or memory_index."}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetScopes(tc.scopes.empty() ? "null" : tc.scopes);
    const Value problem = ProblemOf(Run("memory_archive", tc.args));
    EXPECT_EQ(problem.value("code", ""), tc.want_code) << problem;
    if (tc.want_extra.is_object()) {
      for (const auto& [member, value] : tc.want_extra.items()) {
        EXPECT_EQ(problem[member], value) << member;
      }
    }
  }
  EXPECT_TRUE(writer_->Mutations().empty());

  SetScopes("null");
  // Both slugs are given in another case than the stored ones. The successor is sent as the note
  // id n2, and the reason keeps its blanks.
  const Value queued = AnswerOf(Run(
      "memory_archive",
      R"({"slug":"old","base_version":3,"reason":" gone ","superseded_by":"NEW","idempotency_key":"k"})"));
  // Version and proposal id are present but null, since only a server result can supply them.
  EXPECT_EQ(queued, Value({{"status", "queued"},
                           {"space", "acme/tools"},
                           {"slug", "Old"},
                           {"note_id", "n1"},
                           {"version", nullptr},
                           {"proposal_id", nullptr}}));
  const std::vector<replica::NewMutation> sent = writer_->Mutations();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].op, "archive");
  EXPECT_EQ(sent[0].id, "n1");
  EXPECT_EQ(sent[0].base_version, 3);
  EXPECT_EQ(sent[0].on_conflict, "reject");
  EXPECT_EQ(sent[0].idempotency_key, std::string("memory_archive\0k", 16));
  EXPECT_EQ(Plain(*sent[0].data), Value({{"reason", " gone "}, {"superseded_by_id", "n2"}}));
  // The mutation is handed over with "reject", but after the call its row in the queue holds
  // "merge". Both values are checked, as neither one shows the other.
  EXPECT_EQ(QueueColumn(writer_->Waited().back(), "on_conflict"), "merge");

  struct Outcome {
    const char* outcome;
    Value want;  // status, version, proposal_id
  } outcomes[] = {
      {"archived", {"archived", 4, "p1"}},
      {"unchanged", {"unchanged", nullptr, "p1"}},
      {"conflict_proposal", {"accepted_as_proposal", nullptr, "p1"}},
  };
  // The server's result has version 4 each time, but only "archived" passes it on; the other two
  // answer null. The proposal id is passed on in all three.
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.outcome);
    writer_->ScriptNext({.state = "applied",
                         .result = R"({"status":"applied","version":4,"proposal_id":"p1",)"
                                   R"("outcome":")" +
                                   std::string(o.outcome) + R"("})"});
    const Value answer =
        AnswerOf(Run("memory_archive", R"({"slug":"old","base_version":3,"reason":"r"})"));
    EXPECT_EQ(Value({answer["status"], answer["version"], answer["proposal_id"]}), o.want);
  }
}

// The writer of a process without a daemon only queues: every tool answers "queued", and what it
// wrote is in the replica at once.
TEST_F(WriteToolTest, AWriterThatOnlyQueuesAnswersQueued) {
  // This is set before the first call and holds for the whole test. The later calls build on what
  // the earlier ones left in the replica.
  writer_->SetOnline(false);
  const Value note = AnswerOf(Run("memory_write", R"({"slug":"a","name":"A","description":"d",)"
                                                  R"("type":"project","body":"see [[b]]"})"));
  // The test stops here on failure, because the link and the archive below both need this note.
  ASSERT_EQ(note.value("status", ""), "queued");
  const std::string id = note.value("note_id", "");
  EXPECT_EQ(RowOf("memory_note", id).value("name", ""), "A");

  const Value proposal =
      AnswerOf(Run("memory_propose", R"({"slug":"b","name":"B","description":"d","type":"project",)"
                                     R"("body":"x","rationale":"r"})"));
  ASSERT_EQ(proposal.value("status", ""), "queued");
  EXPECT_EQ(RowOf("memory_proposal", proposal.value("proposal_id", "")).value("slug", ""), "b");

  // The source note has only been queued, so this call succeeds only if note lookups see queued
  // rows.
  const Value link = AnswerOf(Run("memory_link", R"({"from_slug":"a","to_slugs":["c"]})"));
  EXPECT_EQ(link.value("status", ""), "queued");
  // The whole list is compared. The `[[b]]` in the body of the queued note has no entry in it.
  EXPECT_EQ(link["links"],
            Value({{{"to_slug", "c"}, {"resolved", false}, {"origin", "explicit"}}}));

  const Value archive =
      AnswerOf(Run("memory_archive", R"({"slug":"a","base_version":1,"reason":"r"})"));
  EXPECT_EQ(archive.value("status", ""), "queued");
  // The slug leads back to the id given by the queued write, so the archive refers to that same
  // note.
  EXPECT_EQ(archive.value("note_id", ""), id);
}

}  // namespace
}  // namespace kavro::memtools::testutil

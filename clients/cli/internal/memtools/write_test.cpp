// memory_write through the tool call on a replica, with a scripted writer: the problems in
// check order, what is queued, and the answers the server's outcomes give.
#include "memtools/internal/write.h"

#include <gtest/gtest.h>

#include <thread>

#include "toolrun/write_testutil.h"

namespace kavro::memtools::testutil {
namespace {

using toolrun::testutil::WriteToolTest;

// A secret-shaped line, made at run time so that no such literal sits in the repository.
std::string KeyLine() { return "-----BEGIN PRIVATE" + std::string(" KEY-----"); }

TEST_F(WriteToolTest, MemoryWriteRefusesInCheckOrder) {
  // Stored as "Deploy" at version 7, so the cases below can reach it as "deploy" and "DEPLOY" and
  // expect current_version 7.
  PutNote("n1", "Deploy", 7);
  // A space with the read-only switch on. It also gets plain read access below, so one case breaks
  // two rules and shows which of them is reported.
  Put("memory_space", "oA",
      R"({"id":"sR","slug":"frozen","name":"Frozen","kind":"team","status":"active",)"
      R"("agents_read_only":true})");
  SetAccess("sR", "read");
  SetAccess("sA", "read");
  // The four texts a create needs, so that a case fails for the reason in its name and not for
  // missing fields.
  const std::string create = R"("name":"n","description":"d","type":"project","body":"b")";
  // The cases follow the path of a call: decoding, provenance, scope, space, access, note look-up,
  // missing fields, empty update. Several break a later rule as well, such as the one without a
  // scope that also names an unknown space, so a changed check order shows up here.
  struct Case {
    const char* name;
    // Given as JSON text. An identity with no scopes recorded is not refused for its scopes, which
    // is why most cases leave this empty.
    std::string scopes;  // the identity's scopes; empty: none recorded
    std::string args;
    Value want;  // the problem, compared whole but for the hint where it is null
  } cases[] = {
      {"an undeclared member",
       "",
       R"({"slug":"x","colour":"red"})",
       {{"title", "Invalid arguments"},
        {"code", "validation_failed"},
        {"status", 422},
        {"hint", "Fix the arguments: json: unknown field \"colour\""}}},
      {"a provenance member of another type",
       "",
       R"({"slug":"x","provenance":{"model":5}})",
       {{"title", "Invalid arguments"},
        {"code", "validation_failed"},
        {"status", 422},
        {"hint",
         "Fix the arguments: json: cannot unmarshal number 5 into field \"model\" of type "
         "string"}}},
      {"no memory scope",
       R"(["memory:read"])",
       R"({"slug":"x","space":"nope"})",
       {{"title", "Missing scope"},
        {"code", "missing_scope"},
        {"status", 403},
        {"hint",
         "Reconnect Kavro (sign this machine in again in the Kavro app) and grant memory access."},
        {"scopes", {"memory:write", "memory:propose"}}}},
      {"an unknown space",
       R"(["memory:propose"])",
       R"({"slug":"x","space":"nope"})",
       {{"title", "Space not found"},
        {"code", "space_not_found"},
        {"status", 404},
        {"hint", "Call memory_spaces to see the available spaces."},
        {"space", "nope"}}},
      {"an ambiguous space",
       "",
       R"({"slug":"x","space":"notes"})",
       {{"title", "Ambiguous space"},
        {"code", "space_ambiguous"},
        {"status", 409},
        {"hint", "Pass the space as `org/slug`."},
        {"candidates", {"acme/notes", "beta/notes"}}}},
      {"read-only for agents wins over read access",
       "",
       R"({"slug":"x","space":"acme/frozen"})",
       {{"title", "Space is read-only for agents"},
        {"code", "space_read_only"},
        {"status", 403},
        {"hint", "Tell the user; a space admin can lift the switch."}}},
      {"read access only",
       "",
       R"({"slug":"x","space":"acme/notes"})",
       {{"title", "No write access"},
        {"code", "space_access_denied"},
        {"status", 403},
        {"hint", "Ask the space owner for access or write to your personal space."}}},
      {"base_version for a slug no note has",
       "",
       R"({"slug":"nothing","base_version":2,)" + create + "}",
       {{"title", "Note not found"},
        {"code", "note_not_found"},
        {"status", 404},
        {"hint", "Drop base_version to create the note."},
        {"slug", "nothing"}}},
      {"a slug that differs only in case",
       "",
       R"({"slug":"DEPLOY",)" + create + "}",
       {{"title", "Note exists"},
        {"code", "already_exists"},
        {"status", 409},
        {"hint",
         "Read the note with memory_get and change it with base_version, or pick another slug."},
        {"what", "note"},
        {"current_version", 7}}},
      {"missing fields are listed sorted, blank ones included",
       "",
       R"({"slug":"new","name":"n","description":"d","body":"   "})",
       {{"title", "Missing fields"},
        {"code", "validation_failed"},
        {"status", 422},
        {"hint", "Creating a note needs name, description, type and body."},
        {"errors", {"body", "type"}}}},
      {"an update with nothing but provenance",
       "",
       R"({"slug":"deploy","base_version":7,"provenance":{"model":"m"}})",
       {{"title", "Nothing to change"},
        {"code", "validation_failed"},
        {"status", 422},
        {"hint", "Pass the fields you change."}}},
      {"an update with no change at all",
       "",
       R"({"slug":"deploy","base_version":7})",
       {{"title", "Nothing to change"},
        {"code", "validation_failed"},
        {"status", 422},
        {"hint", "Pass the fields you change."}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Set anew for each case, so the narrow scopes of one do not leak into the next.
    SetScopes(tc.scopes.empty() ? "null" : tc.scopes);
    Value want = tc.want;
    // This member is the same in each problem, so it is added here instead of in the table.
    want["type"] = "about:blank";
    EXPECT_EQ(ProblemOf(Run("memory_write", tc.args)), want);
  }
  EXPECT_TRUE(writer_->Mutations().empty()) << "no refused call queues anything";
}

TEST_F(WriteToolTest, SecretsAreFoundByFieldAndLineAndNeverShown) {
  const std::string key = KeyLine();
  const Value args = {{"slug", "creds"},
                      {"name", "db " + key},
                      {"description", "d"},
                      {"type", "reference"},
                      {"body", "first line\n" + key + "\n"}};
  const ToolResult r = Run("memory_write", args.dump());
  // The refusal must not repeat the secret, or it would travel on into the agent's transcript.
  EXPECT_EQ(r.text.find("BEGIN"), std::string::npos) << r.text;
  auto finding = [](const char* field) {
    return Value{
        {"kind", "secret"},
        {"rule", "private-key"},
        {"field", field},
        {"line", std::string(field) == "body" ? 2 : 1},
        {"severity", "block"},
        {"message", "looks like a secret (private-key) in line " +
                        std::string(std::string(field) == "body" ? "2" : "1") + " of " + field}};
  };
  // Findings come in the order WriteNote hands the fields to SecretCheck: name, description, body.
  // The clean description leaves no finding.
  EXPECT_EQ(ProblemOf(r),
            Value({{"type", "about:blank"},
                   {"title", "Secret detected"},
                   {"status", 422},
                   {"code", "secret_detected"},
                   {"hint", "Remove the secret (keep it in a password manager) and write again."},
                   {"findings", {finding("name"), finding("body")}}}));

  // An update scans what it gives, not what the note already holds.
  PutNote("n1", "creds", 2, R"(,"body":")" + key + R"(")");
  // The stored body holds the key but the call gives just a name, so the scan sees an empty body
  // and the update is queued.
  EXPECT_EQ(AnswerOf(Run("memory_write", R"({"slug":"creds","base_version":2,"name":"db"})"))
                .value("status", ""),
            "queued");
}

// A write queued after the server ended the sign-in says so, and the way out, instead of
// blaming the network; the note stays queued for the next sign-in.
TEST_F(WriteToolTest, AWriteQueuedWhileSignedOutSaysTheSignInEnded) {
  struct Case {
    // The state the writer reports, the warning code expected for it and the whole message.
    std::string ended, code, message;
  } cases[] = {
      {"session_ended", "session_ended",
       "The server ended this machine's Kavro sign-in; the note is saved on this machine and is "
       "sent after the next sign-in. Ask the user to run kavro login."},
      {"machine_revoked", "machine_revoked",
       "The server revoked this machine's Kavro sign-in; the note is saved on this machine and is "
       "sent after the next sign-in. Ask the user to run kavro login."},
  };
  for (const Case& c : cases) {
    writer_->SetEndedSignIn(c.ended);
    // A slug per case keeps the second create from being taken for a repeat of the first, which
    // has the same texts.
    const std::string slug = "note-" + c.ended;
    const Value answer = AnswerOf(Run(
        "memory_write",
        R"({"slug":")" + slug + R"(","name":"N","description":"D","type":"project","body":"b"})"));
    EXPECT_EQ(answer.value("status", ""), "queued") << answer;
    // The whole array is compared, so the usual offline warning must not stand beside the sign-in
    // warning.
    EXPECT_EQ(answer["warnings"], Value::array({{{"code", c.code}, {"message", c.message}}}))
        << answer;
    // The note is already in the replica under the id from the answer, although nothing reached
    // the server.
    const std::string id = answer.value("note_id", "");
    EXPECT_EQ(RowOf("memory_note", id).value("slug", ""), slug);
  }
}

// Without an outcome every write is queued: the note is in the replica at once, an update waits
// under "merge", and only what the agent gave is sent.
TEST_F(WriteToolTest, QueuedWritesAreInTheReplicaAtOnce) {
  PutNote("n1", "deploy", 3);
  // A create that gives each optional member a create can have, so the mutation checked further
  // down shows where every argument ends up.
  const Value created = AnswerOf(
      Run("memory_write",
          R"({"slug":"Build","name":"Build","description":"How to build","type":"project",)"
          R"("body":"make","pinned":true,"section":"Ops","review_after":"2027-01-01",)"
          R"("idempotency_key":"k1","provenance":{"model":"opus","external_content":false}})"));
  ASSERT_TRUE(created.is_object());
  // The id exists before the server has answered: the queue assigned it, and the agent can use it
  // at once.
  const std::string new_id = created.value("note_id", "");
  ASSERT_FALSE(new_id.empty());
  Value want = NoteAnswer("acme/tools", "Build");
  // Starts from the plain queued answer and sets just what differs, so a member that changes by
  // accident fails the comparison.
  want.update({{"note_id", new_id}, {"warnings", Plain(QueuedWarning(env_))}});
  EXPECT_EQ(created, want);
  EXPECT_EQ(RowOf("memory_note", new_id).value("body", ""), "make");

  struct Update {
    std::string args;
    // Compared without provenance, which each update carries in addition. The last case shows that
    // a blank name is sent when an update gives one.
    Value data;  // what the mutation carries
  } updates[] = {
      {R"({"slug":"deploy","base_version":3,"pinned":false})", {{"pinned", false}}},
      {R"({"slug":"deploy","base_version":3,"section":"Ops"})", {{"index", {{"section", "Ops"}}}}},
      {R"({"slug":"deploy","base_version":3,"name":" ","provenance":{"client":"cli"}})",
       {{"name", " "}}},
  };
  for (const Update& u : updates) {
    SCOPED_TRACE(u.args);
    const Value answer = AnswerOf(Run("memory_write", u.args));
    EXPECT_EQ(answer.value("status", ""), "queued");
    EXPECT_EQ(answer.value("note_id", ""), "n1");
  }

  const std::vector<replica::NewMutation> sent = writer_->Mutations();
  // One create and three updates; none was folded into another.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].op, "insert");
  EXPECT_EQ(sent[0].model, "memory_note");
  EXPECT_EQ(sent[0].org_id, "oA");
  EXPECT_EQ(sent[0].principal, "agent");
  EXPECT_EQ(sent[0].via, "mcp");
  // An insert leaves the conflict rule unset when it is handed to the writer; the stored entry is
  // checked at the end of this test.
  EXPECT_EQ(sent[0].on_conflict, "");
  // The key joins tool name and given key with a NUL byte: 12 + 1 + 2 = 15 characters. The length
  // must be passed, since a plain C string would end at the NUL.
  EXPECT_EQ(sent[0].idempotency_key, std::string("memory_write\0k1", 15));
  // The provenance mixes what the call gave with the source and client the tool adds. Space id and
  // slug are in the data because this is an insert.
  EXPECT_EQ(Plain(*sent[0].data), Value({{"name", "Build"},
                                         {"description", "How to build"},
                                         {"type", "project"},
                                         {"body", "make"},
                                         {"pinned", true},
                                         {"index", {{"section", "Ops"}}},
                                         {"review_after", "2027-01-01"},
                                         {"provenance",
                                          {{"source", "memory_write"},
                                           {"client", "Claude Code 2.1"},
                                           {"model", "opus"},
                                           {"external_content", false}}},
                                         {"space_id", "sT"},
                                         {"slug", "Build"}}));
  // Entry 0 is the create, so entry i belongs to updates[i - 1].
  for (size_t i = 1; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].op, "update");
    EXPECT_EQ(sent[i].id, "n1");
    EXPECT_EQ(sent[i].base_version, 3);
    // This is the rule as submitted. The queue's own column, read below, has changed by then
    // because the answers were "queued".
    EXPECT_EQ(sent[i].on_conflict, "reject");
    Value data = Plain(*sent[i].data);
    // Removed so that the rest can be compared whole: an update must not send members the agent
    // did not give.
    data.erase("provenance");
    EXPECT_EQ(data, updates[i - 1].data);
  }
  // A client named by the call replaces the one the tool would fill in; the source stays the
  // tool's own.
  EXPECT_EQ((Plain(*sent[3].data))["provenance"],
            Value({{"source", "memory_write"}, {"client", "cli"}}));
  // Reads the stored entries after the calls. Updates went in with "reject" and were relaxed when
  // they were answered as queued.
  for (const std::string& cmid : writer_->Waited()) {
    SCOPED_TRACE(cmid);
    const bool update = QueueColumn(cmid, "op") == "update";
    EXPECT_EQ(QueueColumn(cmid, "on_conflict"), "merge") << (update ? "relaxed" : "as stored");
  }
}

// The outcome a wait brings back, and the answer it gives.
TEST_F(WriteToolTest, OutcomesOfTheServerBecomeTheAnswer) {
  PutNote("n1", "deploy", 3);
  // A trust value that is none of the known levels; the last case expects it to be shown as the
  // lowest one.
  PutNote("n2", "odd", 3, R"(,"trust":"unheard")");
  struct Case {
    const char* name;
    // Empty for a create of the slug "fresh".
    std::string slug;  // an existing note: an update of it
    Answer answer;
    Value want;  // the members of the answer that differ from the queued one, or the problem
    // Set when the call should fail; `want` is then the whole problem.
    bool problem = false;
  } cases[] = {
      {"a retryable rejection is queued",
       "deploy",
       {.state = "rejected", .result = R"({"status":"rejected","retryable":true})"},
       {{"status", "queued"}, {"warnings", Plain(QueuedWarning(env_))}}},
      {"applied without a result is queued",
       "deploy",
       {.state = "applied"},
       {{"status", "queued"}, {"warnings", Plain(QueuedWarning(env_))}}},
      {"a null result counts as absent",
       "deploy",
       {.state = "done", .result = "null"},
       {{"status", "queued"}, {"warnings", Plain(QueuedWarning(env_))}}},
      {"a refusal is passed on as the server wrote it",
       "deploy",
       {.state = "rejected",
        .result = R"({"status":"rejected","error":{"code":"rate_limited","retry_after":3}})"},
       {{"code", "rate_limited"}, {"retry_after", 3}},
       true},
      {"a refusal without a problem",
       "deploy",
       {.state = "rejected", .result = R"({"status":"rejected"})"},
       {{"type", "about:blank"},
        {"title", "Rejected"},
        {"status", 422},
        {"code", "rejected"},
        {"hint", "The server refused the write."}},
       true},
      {"merged into an existing note",
       "deploy",
       {.state = "applied", .result = R"({"status":"applied","outcome":"merged","version":4})"},
       {{"status", "updated"}, {"version", 4}, {"trust", "high"}}},
      {"a new note, with findings and the server's id",
       "",
       {.state = "done",
        .result = R"({"status":"applied","outcome":"version_created","version":1,)"
                  R"("resolved":{"model":"memory_note","id":"n1"},"findings":[{"x":1}]})"},
       {{"status", "created"},
        {"version", 1},
        {"note_id", "n1"},
        {"trust", "high"},
        {"findings", {{{"x", 1}}}}}},
      {"a proposal never shows a version",
       "deploy",
       {.state = "applied",
        .result = R"({"status":"applied","outcome":"proposal_updated","version":9,)"
                  R"("proposal_id":"p1"})"},
       {{"status", "accepted_as_proposal"},
        {"reason", "the space policy sends this write to review"},
        {"proposal_id", "p1"}}},
      {"a conflict proposal",
       "deploy",
       {.state = "applied",
        .result = R"({"status":"applied","outcome":"conflict_proposal",)"
                  R"("resolved":{"model":"memory_proposal","id":"p2"},"proposal_id":"p1"})"},
       {{"status", "accepted_as_proposal"},
        {"reason",
         "the note changed meanwhile; the edit waits for a person as a conflict proposal"},
        {"proposal_id", "p2"}}},
      {"an outcome of another name is the status",
       "deploy",
       {.state = "applied", .result = R"({"status":"applied","outcome":"held"})"},
       {{"status", "held"}, {"trust", "high"}}},
      {"a stored trust outside the three levels",
       "odd",
       {.state = "applied", .result = R"({"status":"applied","outcome":"merged","version":4})"},
       {{"status", "updated"}, {"version", 4}, {"trust", "low"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Scripted for the next write alone, so it has to come before each Run.
    writer_->ScriptNext(tc.answer);
    const std::string args =
        tc.slug.empty()
            ? R"({"slug":"fresh","name":"n","description":"d","type":"project","body":"b"})"
            : R"({"slug":")" + tc.slug + R"(","base_version":3,"body":"new"})";
    const ToolResult r = Run("memory_write", args);
    // A refusal carries none of the answer's members, so the comparison below does not apply.
    if (tc.problem) {
      EXPECT_EQ(ProblemOf(r), tc.want);
      continue;
    }
    const Value got = AnswerOf(r);
    ASSERT_TRUE(got.is_object());
    Value want = NoteAnswer("acme/tools", tc.slug.empty() ? "fresh" : tc.slug);
    // The id is copied from the answer and so is not tested by itself. The case that cares names
    // note_id in `want`, and the update on the next line puts that value back.
    want["note_id"] = got.value("note_id", Value());
    // Replaces top-level members whole and leaves the rest at their queued defaults. That is how
    // the proposal case proves its point: the result says version 9, yet the answer must keep a
    // null version.
    want.update(tc.want);
    EXPECT_EQ(got, want);
  }
}

TEST_F(WriteToolTest, TheWaitLastsTheWriteWait) {
  PutNote("n1", "deploy", 3);
  // Lives outside the loop because the callback writes to it during Run and the checks read it
  // afterwards.
  std::chrono::steady_clock::duration left{};
  // A write_wait of zero or less falls back to four seconds; a positive one is taken as it is.
  struct Case {
    std::chrono::milliseconds write_wait;
    std::chrono::milliseconds want;
  } cases[] = {{std::chrono::milliseconds(0), std::chrono::seconds(4)},
               {std::chrono::milliseconds(-5), std::chrono::seconds(4)},
               {std::chrono::seconds(2), std::chrono::seconds(2)}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.write_wait.count());
    env_.write_wait = tc.write_wait;
    // An outcome that does not settle, so the call gets as far as waiting and the callback can
    // look at the deadline.
    writer_->ScriptNext({.state = "pending", .settled = false});
    // Cleared so that a callback that does not run leaves zero, which fails the lower bound, and
    // not the previous case's value.
    left = {};
    writer_->SetDuringWait([&](const base::Cancel& c) {
      // Without a deadline this comes to about zero and fails the lower bound, so a wait without a
      // limit cannot pass unseen.
      left = c.Deadline().value_or(base::Clock::now()) - base::Clock::now();
    });
    Run("memory_write", R"({"slug":"deploy","base_version":3,"body":"x"})");
    // The deadline was set before this was measured, so the rest cannot exceed the wait. For four
    // seconds it must lie above three and at most at four.
    EXPECT_LE(left, tc.want);
    EXPECT_GT(left, tc.want - std::chrono::seconds(1)) << "a generous margin for a busy machine";
  }
}

// An update answered "queued" is relaxed wherever it is: "merge" replaces "reject" at once while
// no batch has taken the entry, else the relaxation waits for the batch's outcome.
TEST_F(WriteToolTest, AnUpdateAnsweredQueuedIsRelaxedWhereverItsBatchIs) {
  PutNote("n1", "deploy", 3);
  // The same update twice, with and without a batch taking the entry while the call waits.
  for (const bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "sent" : "unsent");
    // The wait ends unsettled, which makes the answer "queued" and triggers the relaxation.
    writer_->ScriptNext({.state = "sending", .settled = false});
    writer_->SetDuringWait([&](const base::Cancel&) {
      if (!sent) return;
      // Takes the entry as a sender would, in the middle of the wait, so it already counts as sent
      // when the tool tries to relax it.
      auto batch = store_->outbox().NextBatch(c_, "agent", store_->Identity(c_).Account("agent"),
                                              "oA", 10, 1 << 20);
      // The call must succeed and also yield a batch. In a callback this assertion leaves just the
      // callback, and the check of the "sent" column below then fails too.
      ASSERT_TRUE(batch && *batch) << "the entry goes into a batch";
    });
    EXPECT_EQ(AnswerOf(Run("memory_write", R"({"slug":"deploy","base_version":3,"body":"x"})"))
                  .value("status", ""),
              "queued");
    // The last wait is this round's; the entry of the round before is still in the queue.
    const std::string cmid = writer_->Waited().back();
    EXPECT_EQ(QueueColumn(cmid, "sent"), sent ? "1" : "0");
    // A batch already carries "reject" to the server, so the stored rule has to stay equal to what
    // was sent. The relaxed mark records the wish until the batch's outcome is known.
    EXPECT_EQ(QueueColumn(cmid, "on_conflict"), sent ? "reject" : "merge");
    EXPECT_EQ(QueueColumn(cmid, "relaxed"), "1");
  }
}

// A version conflict carries the note as the replica has it: at once without a version to wait
// for, once the row caught up, or the older row after the poll's limit.
TEST_F(WriteToolTest, AVersionConflictCarriesTheCurrentNote) {
  // CURRENT marks the place where a case adds current_version; with an empty addition the refusal
  // names no version to wait for.
  const std::string conflict =
      R"({"status":"rejected","error":{"type":"about:blank","title":"Version conflict",)"
      R"("status":409,"code":"version_conflict","hint":"Re-read the note.",)"
      R"("changed_fields":["body"]CURRENT}})";
  auto refusal = [&](const std::string& current) {
    std::string text = conflict;
    // 7 is the length of the marker. The search is case sensitive, and the marker is the one
    // upper-case run of that spelling in the text.
    text.replace(text.find("CURRENT"), 7, current);
    return text;
  };
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    // Used as id and as slug alike, one note per case, so a version raised in one case does not
    // affect the next.
    std::string note;     // the note's id and slug
    std::string current;  // what the refusal adds
    int catch_up;         // the version the server row gets during the wait; 0: none
    // The version the note in the problem must show: 5 after the row caught up, otherwise the 3 it
    // was stored with.
    int64_t want_version;
    // A minute where the poll should end early, so a poll that ran to its limit would be plain to
    // see; 300 ms where the limit itself is tested.
    milliseconds conflict_wait;  // the limit of the poll
    bool waits_the_limit = false;
  } cases[] = {
      {"no version to wait for", "c1", "", 0, 3, milliseconds(60000)},
      // A limit no machine reaches: the row arrives within it.
      {"the row catches up", "c2", R"(,"current_version":5)", 5, 5, milliseconds(60000)},
      {"the row stays older", "c3", R"(,"current_version":6)", 0, 3, milliseconds(300), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    PutNote(tc.note, tc.note, 3);
    env_.conflict_wait = tc.conflict_wait;
    // Declared here and not in the callback, because the thread outlives the callback and is
    // joined after Run.
    std::thread server;
    writer_->ScriptNext({.state = "rejected", .result = refusal(tc.current)});
    writer_->SetDuringWait([&](const base::Cancel&) {
      // No thread is started in the other two cases, which is why the join below asks whether
      // there is one.
      if (!tc.catch_up) return;
      // The pull brings the server's version while the tool polls, or before it looks.
      server = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(200));
        PutNote(tc.note, tc.note, tc.catch_up);
      });
    });
    const auto started = std::chrono::steady_clock::now();
    const Value problem = ProblemOf(
        Run("memory_write", R"({"slug":")" + tc.note + R"(","base_version":3,"body":"x"})"));
    // Taken before the join, so that waiting for the helper thread does not count as time the tool
    // took.
    const auto took = std::chrono::steady_clock::now() - started;
    // Joined before any check: destroying a thread that is still joinable ends the program, and
    // the thread uses this round's variables.
    if (server.joinable()) server.join();
    EXPECT_EQ(problem.value("code", ""), "version_conflict");
    EXPECT_EQ(problem["changed_fields"], Value({"body"}));
    EXPECT_EQ(problem["current"]["notice"], kMemoryNotice);
    // The third case expected version 6 but gets 3: after the limit the tool hands over the older
    // row instead of failing without one.
    EXPECT_EQ(problem["current"]["note"].value("version", 0), tc.want_version) << problem;
    EXPECT_EQ(problem["current"]["note"].value("slug", ""), tc.note);
    if (tc.waits_the_limit) {
      // A lower bound alone. An upper one would depend on how busy the machine is.
      EXPECT_GE(took, tc.conflict_wait);
    }
  }
}

// An undecided session proposes a new note in the personal space instead.
TEST_F(WriteToolTest, AnUndecidedSessionProposesInThePersonalSpace) {
  const std::string twice = dir_.Join("twice");
  // One folder bound to spaces of two organisations, which leaves the session without a single
  // target.
  BindFolder("b1", "oA", "sT", twice);
  BindFolder("b2", "oB", "sB", twice);
  // A set override would decide the space and hide the ambiguity of the folder.
  env_.space_override.clear();
  env_.cwd = twice;
  // The order is that of the resolver and not of the two bindings above, where acme's space came
  // first.
  const std::string reason = "space undetermined; candidates: beta/notes, acme/tools";
  // base_version and pinned are given on purpose: neither reaches the proposal, so the action is
  // "create" and the draft below has no pin.
  const Value answer = AnswerOf(
      Run("memory_write", R"({"slug":"tip","base_version":4,"pinned":true,"name":"Tip",)"
                          R"("description":"d","type":"project","body":"b","section":"S"})"));
  ASSERT_TRUE(answer.is_object());
  const std::string proposal_id = answer.value("proposal_id", "");
  EXPECT_FALSE(proposal_id.empty());
  // The status stays "queued" because the proposal is itself still in the queue, and note_id stays
  // null because no note was made.
  Value want = NoteAnswer("me/home", "tip");
  want.update({{"proposal_id", proposal_id},
               {"reason", reason},
               {"warnings", {{{"code", "space_ambiguous"}, {"message", reason}}}}});
  EXPECT_EQ(answer, want);
  const Value proposal = RowOf("memory_proposal", proposal_id);
  EXPECT_EQ(proposal.value("action", ""), "create");
  EXPECT_EQ(proposal.value("space_id", ""), "sP");
  EXPECT_EQ(proposal.value("rationale", ""), reason);
  // The section has moved into the index object, as in a stored note.
  EXPECT_EQ(proposal["draft"], Value({{"name", "Tip"},
                                      {"description", "d"},
                                      {"type", "project"},
                                      {"body", "b"},
                                      {"index", {{"section", "S"}}}}));

  // The personal space holding the slug refuses as the proposal does; `space` never proposes.
  Put("memory_note", "oP",
      R"({"id":"h1","space_id":"sP","slug":"tip","status":"active","version":2})");
  // No key and no repeat check on this path: Propose refuses any create whose slug is taken, with
  // the version of the note stored just above.
  EXPECT_EQ(ProblemOf(Run("memory_write", R"({"slug":"tip","name":"n","description":"d",)"
                                          R"("type":"project","body":"b"})"))
                .value("current_version", 0),
            2);
  // With a space named there are no candidates, so this is an ordinary write in acme/tools. The
  // ordinary queue warning proves it, since a proposal would say space_ambiguous.
  EXPECT_EQ(AnswerOf(Run("memory_write", R"({"slug":"tip","space":"acme/tools","name":"n",)"
                                         R"("description":"d","type":"project","body":"b"})"))
                .value("warnings", Value())[0]
                .value("code", ""),
            "offline_cache");
}

// Nothing is queued when the queue refuses: the replica's refusal is the agent's to fix, any
// other failure is local. A repeated idempotency key answers from the entry it made first.
TEST_F(WriteToolTest, QueueingFailuresAndRepeatedKeys) {
  const std::string create =
      R"({"slug":"k","name":"n","description":"d","type":"project","body":"b","idempotency_key":"same"})";
  // A refusal of the replica turns into a 422 whose hint is the replica's own message, so the
  // agent can correct the arguments.
  writer_->FailNextEnqueue(replica::ErrInvalid("data.slug is reserved"));
  EXPECT_EQ(ProblemOf(Run("memory_write", create)), Value({{"type", "about:blank"},
                                                           {"title", "Invalid write"},
                                                           {"status", 422},
                                                           {"code", "validation_failed"},
                                                           {"hint", "data.slug is reserved"}}));
  // Any other failure is a 500: the error text goes into `detail`, and the hint is general because
  // other arguments would not help.
  writer_->FailNextEnqueue(base::Error("disk I/O error"));
  EXPECT_EQ(ProblemOf(Run("memory_write", create)),
            Value({{"type", "about:blank"},
                   {"title", "Local error"},
                   {"status", 500},
                   {"code", "internal_error"},
                   {"hint", "Retry; if it repeats, run kavro doctor."},
                   {"detail", "disk I/O error"}}));
  EXPECT_TRUE(writer_->Waited().empty()) << "nothing was queued";

  // A create repeated answers from its own entry, not as a conflict with its own note; an update
  // repeated finds its own entry.
  const Value created = AnswerOf(Run("memory_write", create));
  EXPECT_EQ(created.value("status", ""), "queued");
  // Now the note exists and its key belongs to its insert, so RepeatOf answers from that entry.
  const Value repeated = AnswerOf(Run("memory_write", create));
  EXPECT_EQ(repeated.value("status", ""), "queued") << repeated;
  EXPECT_EQ(repeated["note_id"], created["note_id"]);
  PutNote("n1", "deploy", 3);
  const std::string update =
      R"({"slug":"deploy","base_version":3,"body":"x","idempotency_key":"again"})";
  // The repeat of an update does not go through RepeatOf. It is submitted again, and the queue
  // finds the entry by its key.
  EXPECT_EQ(AnswerOf(Run("memory_write", update)).value("note_id", ""), "n1");
  EXPECT_EQ(AnswerOf(Run("memory_write", update)).value("note_id", ""), "n1");
  const std::vector<std::string> waited = writer_->Waited();
  // Four calls waited, but on two entries: calls 0 and 1 on the create, calls 2 and 3 on the
  // update.
  ASSERT_EQ(waited.size(), 4u);
  EXPECT_EQ(waited[0], waited[1]) << "one queue entry";
  EXPECT_EQ(waited[2], waited[3]) << "one queue entry";
}

// A create whose answer was lost (the daemon died during the call) is repeated: with its key, or
// with the same slug and content, it gets the first call's answer and queues nothing more; only a
// different note under the slug is a conflict.
TEST_F(WriteToolTest, ARepeatedCreateAnswersAsItsFirstCall) {
  // Shared texts, so two creates of one slug differ just by what a case adds.
  const std::string fields = R"("name":"n","description":"d","type":"project","body":"b")";
  // Puts `extra` after the texts; it has to start with a comma or be empty.
  const auto create = [&](std::string slug, std::string extra) {
    return R"({"slug":")" + slug + R"(",)" + fields + extra + "}";
  };
  struct Case {
    // `first` makes the note, `repeat` is the call under test. Each case has its own slug.
    std::string name, first, repeat;
    testsupport::ScriptedWriter::Answer outcome;
    // Few members are named, since the point is which entry answers and not the full shape of the
    // answer.
    Value want;  // members of the repeated answer; a "code" member: the problem wanted
  } cases[] = {
      {"the same key, settled",
       create("a", R"(,"idempotency_key":"ka")"),
       create("a", R"(,"idempotency_key":"ka")"),
       {.state = "applied",
        .result = R"({"status":"applied","outcome":"version_created","version":1})"},
       {{"status", "created"}, {"version", 1}}},
      {"the same key, other words",
       create("b", R"(,"idempotency_key":"kb")"),
       R"({"slug":"b","name":"n2","description":"d2","type":"project","body":"b2",)"
       R"("idempotency_key":"kb"})",
       {.state = "pending", .settled = false},
       {{"status", "queued"}}},
      {"the same content without a key",
       create("c", ""),
       create("c", ""),
       {.state = "pending", .settled = false},
       {{"status", "queued"}}},
      {"other content under the slug",
       create("d", ""),
       R"({"slug":"d","name":"n","description":"d","type":"project","body":"other"})",
       {.state = "pending", .settled = false},
       {{"code", "already_exists"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Scripts the first call alone. The repeat has to find its outcome in the queue entry, as in
    // the settled case, where it reports "created" and version 1.
    writer_->ScriptNext(tc.outcome);
    const Value first = AnswerOf(Run("memory_write", tc.first));
    // Counted after the first call, so any growth comes from the repeat.
    const size_t queued = writer_->Mutations().size();
    const ToolResult repeat = Run("memory_write", tc.repeat);
    if (tc.want.contains("code")) {
      EXPECT_EQ(ProblemOf(repeat).value("code", ""), tc.want["code"]);
    } else {
      const Value again = AnswerOf(repeat);
      // The same id proves that the answer is about the first call's note.
      EXPECT_EQ(again["note_id"], first["note_id"]) << again;
      for (const auto& [name, value] : tc.want.items()) EXPECT_EQ(again[name], value) << name;
    }
    EXPECT_EQ(writer_->Mutations().size(), queued) << "the repeat queued another entry";
  }

  // A note the queue no longer remembers: the same content answers from the note.
  PutNote("n9", "old", 7, R"(,"name":"n","description":"d","type":"project","body":"b")");
  // PutNote stores the row without a queue entry, so the content matches but there is no entry to
  // ask. Status and version then come from the row.
  const Value old = AnswerOf(Run("memory_write", create("old", "")));
  EXPECT_EQ(old["note_id"], "n9");
  EXPECT_EQ(old["status"], "created");
  EXPECT_EQ(old["version"], 7);
}

// A long offline spell leaves more entries queued than a listing of the queue shows: a repeated
// create still finds its own pending entry behind them and answers queued, not created.
TEST_F(WriteToolTest, ARepeatedCreateFindsItsEntryBehindAThousandQueued) {
  // Puts 1001 updates ahead of the create. They go straight into the outbox, so the writer's
  // record of waits holds just the two creates below.
  for (int i = 0; i < 1001; ++i) {
    auto queued = store_->outbox().Enqueue(c_, {.principal = std::string(replica::kAgent),
                                                .org_id = "oA",
                                                .model = "memory_note",
                                                .op = "update",
                                                .id = "gone-" + std::to_string(i),
                                                .base_version = 1,
                                                .data = base::json::Value{{"body", "b"}},
                                                .via = "mcp"});
    ASSERT_TRUE(queued) << queued.error().message;
  }
  const std::string create =
      R"({"slug":"late","name":"n","description":"d","type":"project","body":"b"})";
  const Value first = AnswerOf(Run("memory_write", create));
  // Has to hold before the repeat means anything: the first entry must still be pending.
  ASSERT_EQ(first["status"], "queued") << first;
  const Value again = AnswerOf(Run("memory_write", create));
  // Had the entry been missed, the answer would come from the stored note and say "created" for a
  // note the server has not seen.
  EXPECT_EQ(again["status"], "queued") << again;
  EXPECT_EQ(again["note_id"], first["note_id"]);
  // Front is the first create's wait and back the repeat's; both name the same entry.
  EXPECT_EQ(writer_->Waited().back(), writer_->Waited().front()) << "the first call's entry";
}

// A create is a repeat only when the note holds everything the call gives: a call that adds a pin,
// a section, a review date or a provenance member to a note of the same texts is refused as a
// conflict, so that what it adds is not dropped behind an answer of success.
TEST_F(WriteToolTest, ACreateRepeatsOnlyWhenTheNoteHoldsAllItGives) {
  // The same in each call, so the outcome of a case depends on the extra members alone.
  const std::string texts = R"("name":"Deploy","description":"How we deploy","type":"project",)"
                            R"("body":"Run the pipeline.")";
  // The three optional members together, for cases that repeat them with one changed or with some
  // left out.
  const std::string extras = R"(,"pinned":true,"section":"Decisions","review_after":"2027-01-01")";
  struct Case {
    std::string name;
    std::string first, repeat;  // members after the slug and the texts
    // True when the second call gets the first one's answer, false when it must be refused with
    // 409.
    bool repeats;
  } cases[] = {
      {"a pin added", "", R"(,"pinned":true)", false},
      {"a section added", "", R"(,"section":"Decisions")", false},
      {"a review date added", "", R"(,"review_after":"2027-01-01")", false},
      {"external content said", "", R"(,"provenance":{"external_content":true})", false},
      {"a model named", "", R"(,"provenance":{"model":"m2"})", false},
      {"all three added", "", extras, false},
      {"another section", extras, R"(,"pinned":true,"section":"Ops","review_after":"2027-01-01")",
       false},
      {"another review date", extras,
       R"(,"pinned":true,"section":"Decisions","review_after":"2028-01-01")", false},
      {"unpinned", extras, R"(,"pinned":false,"section":"Decisions","review_after":"2027-01-01")",
       false},
      {"the same plain call", "", "", true},
      {"a pin of false, as stored", "", R"(,"pinned":false)", true},
      {"the same call with everything", extras + R"(,"provenance":{"model":"m1"})",
       extras + R"(,"provenance":{"model":"m1"})", true},
      {"less than the first call gave", extras, R"(,"section":"Decisions")", true},
  };
  // Numbers the slugs, so no case finds the note of another. The calls carry no idempotency key,
  // which leaves the content as the sole ground for a repeat.
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string slug = "deploy-notes-" + std::to_string(++n);
    const auto call = [&](const std::string& more) {
      return R"({"slug":")" + slug + R"(",)" + texts + more + "}";
    };
    // The first create settles at once, so a repeat answers "created" from its outcome. A conflict
    // therefore cannot be blamed on an entry that is still pending.
    writer_->ScriptNext(
        {.state = "applied",
         .result = R"({"status":"applied","outcome":"version_created","version":1})"});
    const Value first = AnswerOf(Run("memory_write", call(tc.first)));
    ASSERT_EQ(first.value("status", ""), "created") << first;
    // A snapshot of the row after the first call, to show later that the second one left it alone.
    const Value stored = RowOf("memory_note", first["note_id"]);
    const size_t queued = writer_->Mutations().size();

    const ToolResult repeat = Run("memory_write", call(tc.repeat));
    if (tc.repeats) {
      const Value again = AnswerOf(repeat);
      // The last case gives less than the note holds and still belongs here: the comparison runs
      // from the call to the note, so members the call leaves out do not matter.
      EXPECT_EQ(again["status"], "created") << again;
      EXPECT_EQ(again["note_id"], first["note_id"]);
    } else {
      Value problem = ProblemOf(repeat);
      // The refusal tells the agent how to get its addition in: read the note, then change it with
      // base_version.
      EXPECT_EQ(problem["status"], 409) << problem;
      EXPECT_EQ(problem["code"], "already_exists");
      EXPECT_EQ(problem["hint"],
                "Read the note with memory_get and change it with base_version, or pick another "
                "slug.");
      EXPECT_EQ(problem["what"], "note");
    }
    // Holds for repeats and conflicts alike, since both return before anything is submitted.
    EXPECT_EQ(writer_->Mutations().size(), queued) << "the repeat queued another entry";
    // Compares the whole row, so a pin or section written in spite of the refusal would show.
    EXPECT_EQ(RowOf("memory_note", first["note_id"]), stored) << "the repeat changed the note";
  }
}

}  // namespace
}  // namespace kavro::memtools::testutil

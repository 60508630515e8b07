// Rows built for local inserts of the memory models, seen through the recompute.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "replica/internal/overlay.h"
#include "replica/internal/testutil.h"

namespace kavro::replica::internal {
namespace {

using namespace testutil;
using nlohmann::json;

// Gives each test a signed-in store and one helper, Insert, which queues an insert, recomputes its
// row and returns the effective JSON. The tests therefore check the builder's result as it is
// stored, not its direct return value.
class MemoryInsertTest : public testutil::StoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    // The login is set because the note's display_author shows it.
    ASSERT_NO_FATAL_FAILURE(SignIn([](Identity& id) { id.human_login = "ann"; }));
  }
  // The effective row of a queued insert, or null when none was built.
  json Insert(const std::string& model, const std::string& data,
              const std::string& principal = "agent") {
    // A fresh id for each call (r1, r2 and so on) keeps the inserts of one test from landing on
    // the same row.
    const std::string id = "r" + std::to_string(++n_);
    Queue(*raw_, {.cmid = "d:" + id,
                  .model = model,
                  .op = "insert",
                  .id = id,
                  .data = data,
                  .principal = principal,
                  .via = principal == "human" ? "web" : "mcp"});
    // The recompute is what builds the row from the queued entry, so it must run before the row is
    // loaded.
    auto st = Recompute(*store_, *raw_, {{"o1", model, id}});
    EXPECT_TRUE(st) << st.error().message;
    Stored s = Load(*raw_, model, id);
    // The common fields are checked here for each row that was built, so the tests below look only
    // at members of their own model. A model without a builder leaves no row, and the null it
    // returns is what OnlyMemoryModelsAreBuilt expects.
    if (s.exists) {
      EXPECT_EQ(s.state, "pending_insert");
      EXPECT_EQ(s.eff["version"], 1);
      EXPECT_EQ(s.eff["id"], id);
      EXPECT_EQ(s.eff["org_id"], "o1");
      EXPECT_EQ(s.eff["created_at"], "2026-03-01T10:00:00.000000Z");
      EXPECT_EQ(s.eff["updated_at"], s.eff["created_at"]);
      // Nobody has changed the row since its insert, so both author fields name the same writer.
      EXPECT_EQ(s.eff["created_by"], s.eff["updated_by"]);
      EXPECT_EQ(s.eff["via"], principal == "human" ? "web" : "mcp");
    }
    return s.eff;
  }

  int n_ = 0;
};

// Both inserts must leave the rows table empty, not just return null: a row stored without an
// effective value would pass the first checks but fail the count.
TEST_F(MemoryInsertTest, OnlyMemoryModelsAreBuilt) {
  EXPECT_TRUE(Insert("account_settings", R"({"a":1})").is_null());
  // Tracker inserts are built by the tracker overlay; a tracker model without a builder gives
  // no row either.
  EXPECT_TRUE(Insert("workflow_state", R"({"name":"t","project_id":"p"})").is_null());
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM rows"), 0);
}

TEST_F(MemoryInsertTest, NoteTrustFollowsTheWriterAndExternalContent) {
  struct Case {
    const char* principal;
    const char* provenance;
    const char* trust;
  };
  // The fourth member of the table shows external content lowering an agent's note too, and the
  // last that a text "true" is not the flag and leaves the trust at "medium".
  const Case cases[] = {
      {"human", "", "high"},
      {"agent", "", "medium"},
      {"human", R"(,"provenance":{"external_content":true})", "low"},
      {"agent", R"(,"provenance":{"external_content":true})", "low"},
      {"agent", R"(,"provenance":{"external_content":"true"})", "medium"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.principal) + c.provenance);
    // The provenance fragment begins with its own comma, so an empty one still leaves valid JSON.
    json row =
        Insert("memory_note", std::string(R"({"slug":"x")") + c.provenance + "}", c.principal);
    EXPECT_EQ(row["trust"], c.trust);
  }
}

TEST_F(MemoryInsertTest, NoteDefaultsEnterTheContentHash) {
  // The text "true" for pinned is there on purpose: only a boolean pins a note, so the row must
  // show false.
  json row = Insert("memory_note", R"({"name":"N","body":"B","pinned":"true",
                                       "index":{"title":"T","weight":3}})");
  EXPECT_EQ(row["header_style"], "root");
  EXPECT_EQ(row["extra_header"], json::object());
  EXPECT_EQ(row["pinned"], false);
  EXPECT_EQ(row["index"],
            json::parse(R"({"section":null,"title":"T","hook":null,"order":null,"weight":3})"));
  EXPECT_EQ(row["status"], "active");
  EXPECT_TRUE(row["review_after"].is_null());
  // The expected hash is taken from a smaller object with the defaults for header_style and
  // extra_header written out. It must match although the row also holds null index members, the
  // unknown "weight", empty texts and a false pinned, so none of these may change the hash.
  EXPECT_EQ(row["content_hash"],
            ContentHash(base::json::Value::parse(
                R"({"name":"N","body":"B","header_style":"root","extra_header":{},
                    "index":{"title":"T"}})")));
  // The insert was made by the agent, yet the display author is the signed-in person.
  EXPECT_EQ(row["display_author"], json::parse(R"({"account_id":"hu1","login":"ann","name":""})"));
}

TEST_F(MemoryInsertTest, NoteProvenanceCarriesMachineFactsOnlyForTheAgent) {
  json agent = Insert("memory_note", R"({"slug":"a"})");
  EXPECT_EQ(agent["provenance"]["machine_id"], "m1");
  EXPECT_EQ(agent["provenance"]["machine_name"], "laptop");
  EXPECT_EQ(agent["provenance"]["actor"],
            json::parse(R"({"type":"agent","id":"ag1","name":"Agent One"})"));
  // The author field carries no name, while the provenance actor above does.
  EXPECT_EQ(agent["created_by"], json::parse(R"({"type":"agent","id":"ag1"})"));

  json human = Insert("memory_note", R"({"slug":"h"})", "human");
  // The members are present but null: a human's note does not take the facts of the machine it was
  // queued on.
  EXPECT_TRUE(human["provenance"]["machine_id"].is_null());
  EXPECT_TRUE(human["provenance"]["machine_name"].is_null());
  EXPECT_EQ(human["provenance"]["actor"], json::parse(R"({"type":"human","id":"hu1"})"));
  EXPECT_EQ(human["provenance"]["via"], "web");

  // Each provenance member is replaced on its own. The given machine_id "m2" wins, while
  // machine_name, which the data leaves out, keeps the local default "laptop".
  json given = Insert("memory_note", R"({"slug":"g","provenance":{"machine_id":"m2",
                                          "session_id":"sess","client":"claude-code"}})");
  EXPECT_EQ(given["provenance"]["machine_id"], "m2");
  EXPECT_EQ(given["provenance"]["machine_name"], "laptop");
  EXPECT_EQ(given["provenance"]["session_id"], "sess");
  EXPECT_EQ(given["provenance"]["client"], "claude-code");
  EXPECT_EQ(given["provenance"]["external_content"], false);
}

TEST_F(MemoryInsertTest, InsertDataCannotClaimAnotherActorOrChannel) {
  // The agent's insert names a human actor and the channel "web". Both must be replaced from the
  // queue entry, which says "mcp".
  const std::string forged =
      R"({"slug":"f","provenance":{"actor":{"type":"human","id":"hu1","name":"Ann"},
          "via":"web","source":"s"}})";
  // Notes and proposals start from different provenance objects but share the step that sets the
  // actor and channel, so both are tried.
  for (const char* model : {"memory_note", "memory_proposal"}) {
    SCOPED_TRACE(model);
    json row = Insert(model, forged);
    EXPECT_EQ(row["provenance"]["actor"],
              json::parse(R"({"type":"agent","id":"ag1","name":"Agent One"})"));
    EXPECT_EQ(row["provenance"]["via"], "mcp");
    // The harmless member still comes through, which shows that the data is merged and not dropped
    // as a whole.
    EXPECT_EQ(row["provenance"]["source"], "s");
  }
}

TEST_F(MemoryInsertTest, SpaceWritePolicyFollowsItsKind) {
  struct Case {
    const char* data;
    const char* policy;
  };
  // The last case gives a policy of its own, which must win over the "propose_only" that its kind
  // "team" would bring.
  const Case cases[] = {
      {R"({"kind":"team"})", "propose_only"},
      {R"({"kind":"org"})", "propose_only"},
      {R"({"kind":"personal"})", "auto_accept_types"},
      {R"({})", "auto_accept_types"},
      {R"({"kind":"team","write_policy":"open"})", "open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(Insert("memory_space", c.data)["write_policy"], c.policy);
  }
  // Three members test how odd data is read: the number 7 is kept as the description, the text "x"
  // is no array and gives an empty list, and the given owner is ignored.
  json row = Insert("memory_space", R"({"kind":"team","slug":"s","name":"S","description":7,
                                        "auto_accept_types":"x","owner_account_id":"me"})");
  json want = {{"kind", "team"},
               {"slug", "s"},
               {"name", "S"},
               {"description", 7},
               {"team_id", nullptr},
               {"parent_id", nullptr},
               {"write_policy", "propose_only"},
               {"auto_accept_types", json::array()},
               {"agents_read_only", false},
               {"encryption", "server"},
               {"index_limits", {{"max_lines", 200}, {"max_bytes", 24576}}},
               {"status", "active"},
               {"owner_account_id", nullptr},
               {"archived_at", nullptr}};
  // Only the members listed above are compared, so a further member in the row would not fail this
  // test.
  for (const auto& [k, v] : want.items()) EXPECT_EQ(row[k], v) << k;
}

TEST_F(MemoryInsertTest, BindingPatternAndPriority) {
  struct Case {
    const char* data;
    json pattern;
    json priority;
  };
  // The cases in order: a remote is normalised, a path that is no remote stays as it is with a
  // null priority read as 0, a "folder" pattern is left alone even though it looks like a remote,
  // and values of the wrong type pass through unchanged.
  const Case cases[] = {
      {R"({"kind":"git_remote","pattern":"git@GitHub.com:Acme/Tool.git"})", "github.com/acme/tool",
       0},
      {R"({"kind":"git_remote","pattern":"/srv/repos/tool","priority":null})", "/srv/repos/tool",
       0},
      {R"({"kind":"folder","pattern":"git@github.com:acme/tool.git","priority":2})",
       "git@github.com:acme/tool.git", 2},
      {R"({"kind":"git_remote","pattern":5,"priority":"high"})", 5, "high"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    json row = Insert("memory_binding", c.data);
    EXPECT_EQ(row["pattern"], c.pattern);
    EXPECT_EQ(row["priority"], c.priority);
    EXPECT_TRUE(row["machine_id"].is_null());
    EXPECT_TRUE(row["agent_id"].is_null());
  }
}

TEST_F(MemoryInsertTest, LinkFindsItsSpaceAndTarget) {
  // Server rows for four notes: three in the space s1, one of which is deleted next, and one in s2
  // to show that the lookup stays inside the source note's space.
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) -> base::Status {
    for (const char* obj : {R"({"id":"from","space_id":"s1","slug":"a","status":"active"})",
                            R"({"id":"live","space_id":"s1","slug":"b","status":"active"})",
                            R"({"id":"other","space_id":"s2","slug":"c","status":"active"})",
                            R"({"id":"gone","space_id":"s1","slug":"d","status":"active"})"}) {
      if (auto st = tx.PutServerRow("agent", "o1", "memory:s1", "memory_note",
                                    base::json::Value::parse(obj), 1);
          !st) {
        return st;
      }
    }
    return base::Status{};
  }));
  Queue(*raw_, {.cmid = "d:gone", .op = "delete", .id = "gone"});
  // Until this recompute the queued delete has not reached the rows table, and the lookup by slug,
  // which asks for an effective row, would still find the note.
  ASSERT_TRUE(Recompute(*store_, *raw_, {{"o1", "memory_note", "gone"}}));

  struct Case {
    const char* data;
    const char* space;
    json to;
  };
  // A target that is not found gives a null to_note_id, not a failed insert. With an unknown
  // source note the link is built as well, with an empty space.
  const Case cases[] = {
      {R"({"from_note_id":"from","to_slug":"b"})", "s1", "live"},
      {R"({"from_note_id":"from","to_slug":"c"})", "s1", nullptr},  // another space
      {R"({"from_note_id":"from","to_slug":"d"})", "s1", nullptr},  // deleted locally
      {R"({"from_note_id":"from","to_slug":"B"})", "s1", nullptr},  // slugs are exact
      {R"({"from_note_id":"nowhere","to_slug":"b"})", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    json row = Insert("memory_link", c.data);
    EXPECT_EQ(row["space_id"], c.space);
    EXPECT_EQ(row["to_note_id"], c.to);
    EXPECT_EQ(row["origin"], "explicit");
  }
}

TEST_F(MemoryInsertTest, ProposalIgnoresAGivenKindAndStatus) {
  // The data claims another kind, an accepted status and high trust; the row must show "proposal",
  // "pending" and "medium" instead.
  json row = Insert("memory_proposal", R"({"space_id":"s1","action":"create","kind":"other",
      "status":"accepted","trust":"high","draft":{"body":"x"},"slug":"n"})");
  json want = {
      {"space_id", "s1"},
      {"action", "create"},
      {"kind", "proposal"},
      {"note_id", nullptr},
      {"slug", "n"},
      {"base_version", nullptr},
      {"draft", {{"body", "x"}}},
      {"split_drafts", nullptr},
      {"merge_note_ids", nullptr},
      {"rationale", nullptr},
      {"evidence", nullptr},
      {"space_undetermined", false},
      {"candidate_space_ids", json::array()},
      {"findings", json::array()},
      {"trust", "medium"},
      {"provenance",
       {{"actor", {{"type", "agent"}, {"id", "ag1"}, {"name", "Agent One"}}}, {"via", "mcp"}}},
      {"status", "pending"},
      {"decided_by", nullptr},
      {"decided_at", nullptr},
      {"decision_reason", nullptr},
      {"result_note_id", nullptr},
      {"result_version", nullptr}};
  for (const auto& [k, v] : want.items()) EXPECT_EQ(row[k], v) << k;
  // The 22 members listed and the eight common ones make 30, so a member that the builder adds or
  // lets through from the data fails here, which the loop alone would miss. The eight are those
  // checked in Insert: id, org_id, version, both times, both authors and via.
  EXPECT_EQ(row.size(), want.size() + 8);  // and the eight common fields
}

}  // namespace
}  // namespace kavro::replica::internal

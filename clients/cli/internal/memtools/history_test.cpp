/*
 * Runs memory_history through Call against a replica holding one note, with and without a scripted
 * server, and checks both the structured answer and its text. SetUp stores the note, UseServer
 * must come before History if a server is to answer, and History leaves the whole result in last_
 * for the text checks. The fake server looks answers up by path and records requests, so a test
 * fills answers first and reads requests afterwards. The HistoryLine test needs none of this and
 * calls the formatter directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memtools/internal/tools.h"
#include "toolrun/toolrun_testutil.h"

namespace kavro::memtools {
namespace {

using toolrun::testutil::FakeServerAPI;
using toolrun::testutil::MemoryTest;

// Answers are stored under this bare path, while recorded requests also carry the query and the
// organisation, so expected requests append both to it.
constexpr const char* kVersionsPath = "/v1/memory/spaces/sT/notes/deploy/versions";

class HistoryTest : public MemoryTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function; the macro stops here too,
    // before Put needs the store.
    ASSERT_NO_FATAL_FAILURE(MemoryTest::SetUp());
    // The upper-case trust is not one of the values TrustOf accepts, so answers show low. The row
    // has no provenance, so the version is credited to an agent with the nil id, while updated_by
    // still makes the block's author human.
    Put("memory_note", "oA",
        R"({"id":"n1","space_id":"sT","slug":"deploy","name":"Deploy","type":"project",)"
        R"("status":"active","trust":"HIGH","version":3,"content_hash":"h3","body":"Ship it.",)"
        R"("updated_at":"2026-02-03T04:05:06Z","via":"mcp","updated_by":{"type":"human"}})");
  }

  base::json::Value History(const std::string& args) {
    last_ = Call(c_, env_, "memory_history", args);
    // An error's text is the problem as JSON; text that does not parse becomes null, so a
    // comparison fails instead of an exception being thrown.
    if (last_.is_error) return base::json::Parse(last_.text).value_or(nullptr);
    return last_.structured.value_or(nullptr);
  }

  void UseServer() {
    server_ = std::make_shared<FakeServerAPI>();
    // The lambda captures the fixture, so it hands out whatever server_ holds at the time of the
    // call.
    env_.api_client = [this] { return server_; };
  }

  std::shared_ptr<FakeServerAPI> server_;
  ToolResult last_;
};

TEST(HistoryLine, AuthorDetailsChannelAndChangedFields) {
  struct Case {
    std::string version;
    std::string line;
  } cases[] = {
      {R"({"version":7,"created_at":"2025-03-01T10:00:00Z","provenance":{"actor":{"type":)"
       R"("agent","name":"Ann\nLee"},"client":"claude-code","machine_name":"laptop","via":"mcp"}})",
       "v7 2025-03-01 — Ann Lee (claude-code, laptop) via mcp"},
      {R"({"version":2.9,"created_at":"2025-03-01","provenance":{"actor":{"type":"human"},)"
       R"("model":"m1"},"changed_fields":["body","name"]})",
       "v2 2025-03-01 — human (m1) via : body, name"},
      {R"({"version":"4","created_at":7,"changed_fields":[],"provenance":"odd"})", "v0  —  via "},
      {R"({"version":1,"created_at":"2025","changed_fields":["body",3]})",
       "v1 2025 —  via : body, "},
  };
  // The odd inputs show the fallbacks: 2.9 is cut to 2, the text "4" counts as 0, a numeric date
  // becomes empty, and a non-text changed field leaves an empty name after its comma. An empty
  // changed_fields list drops the colon as well.
  for (const Case& tc : cases) {
    EXPECT_EQ(HistoryLine(base::json::Parse(tc.version).value()), tc.line) << tc.version;
  }
}

TEST_F(HistoryTest, WithoutAServerTheCurrentVersionIsTheOnlyOne) {
  // The slug matches in another letter case, and the cursor is ignored rather than refused because
  // the replica has just one version to give.
  const base::json::Value a =
      History(R"({"slug":"DEPLOY","cursor":"abc","with_body":true,"space":"acme/tools"})");
  ASSERT_FALSE(last_.is_error) << last_.text;
  EXPECT_EQ(*Marshal(a),
            R"({"next_cursor":null,"note_id":"n1","notice":)" + *Marshal(kMemoryNotice) +
                R"(,"slug":"deploy","space":"acme/tools","versions":[{"body":"Ship it.",)"
                R"("changed_fields":[],"content_hash":"h3","created_at":"2026-02-03T04:05:06Z",)"
                R"("description":"","name":"Deploy","parents":[],"provenance":{"actor":{"id":)"
                R"("00000000-0000-0000-0000-000000000000","type":"agent"},"via":"mcp"},)"
                R"("status":"active","trust":"low","type":"project","version":3}],"warnings":)"
                R"([{"code":"offline_cache","message":"Kavro is offline: only the current )"
                R"(version is known on this machine."}]})");
  // The line says agent because it reads the provenance fallback; author_type says human because
  // it reads updated_by.
  EXPECT_EQ(last_.text,
            "v3 2026-02-03 — agent via mcp\n\n<kavro-note space=\"acme/tools\" slug=\"deploy\" "
            "type=\"project\" trust=\"low\" author_type=\"human\" updated=\"2026-02-03\" "
            "version=\"3\">\nDeploy\n\nShip it.\n</kavro-note>");
}

TEST_F(HistoryTest, TheServersVersionsAreShownAsItSentThem) {
  UseServer();
  server_->answers[kVersionsPath] =
      base::json::Parse(
          R"({"items":[{"version":3,"created_at":"2026-02-03T04:05:06Z","name":"Deploy",)"
          R"("trust":"high","type":"project","body":"Ship it.","changed_fields":["body"],)"
          R"("provenance":{"actor":{"type":"agent","name":"Bot"},"via":"mcp"}},)"
          R"({"version":1,"created_at":"2026-01-01T00:00:00Z","name":"First","body":"Old.",)"
          R"("rollback_of":null,"parents":null,"provenance":{"actor":{"type":"human"},)"
          R"("via":"app"}}],"next_cursor":"c2"})")
          .value();
  const base::json::Value a = History(R"({"slug":"deploy","space":"tools","with_body":true})");
  ASSERT_FALSE(last_.is_error) << last_.text;
  EXPECT_EQ(server_->requests,
            std::vector<std::string>{std::string(kVersionsPath) + "?include=body&limit=20 org=oA"});
  EXPECT_EQ(a["next_cursor"], "c2");
  EXPECT_FALSE(a.contains("warnings"));
  // Fatal on a mismatch, because the next check reads the second element and an index past the end
  // of a const JSON array is undefined.
  ASSERT_EQ(a["versions"].size(), 2u);
  // Scalars the server left out come back as null, while a missing changed_fields and a null
  // parents both become empty lists.
  EXPECT_EQ(*Marshal(a["versions"][1]),
            R"({"body":"Old.","changed_fields":[],"content_hash":null,)"
            R"("created_at":"2026-01-01T00:00:00Z","description":null,"name":"First","parents":[],)"
            R"("provenance":{"actor":{"type":"human"},"via":"app"},"rollback_of":null,)"
            R"("status":null,"trust":null,"type":null,"version":1})");
  // Every block carries the author type of the note's current version.
  EXPECT_EQ(last_.text,
            "v3 2026-02-03 — Bot via mcp: body\nv1 2026-01-01 — human via app\n\n"
            "<kavro-note space=\"acme/tools\" slug=\"deploy\" type=\"project\" trust=\"high\" "
            "author_type=\"human\" updated=\"2026-02-03\" version=\"3\">\nDeploy\n\nShip "
            "it.\n</kavro-note>\n\n<kavro-note space=\"acme/tools\" slug=\"deploy\" "
            "trust=\"low\" author_type=\"human\" updated=\"2026-01-01\" version=\"1\">\nFirst\n\n"
            "Old.\n</kavro-note>");

  // Limits outside 1..50 ask for 20; the cursor goes on unchanged; no body unless asked.
  struct Case {
    std::string args;
    // The space in the cursor "c 2" is encoded as a plus sign, and cursor stands before limit in
    // the query.
    std::string query;
  } cases[] = {
      {R"({"slug":"deploy","space":"tools","limit":0})", "limit=20"},
      {R"({"slug":"deploy","space":"tools","limit":51})", "limit=20"},
      {R"({"slug":"deploy","space":"tools","limit":50,"cursor":"c 2"})", "cursor=c+2&limit=50"}};
  for (const Case& tc : cases) {
    // The check compares the whole list, so requests of earlier calls must be gone.
    server_->requests.clear();
    History(tc.args);
    EXPECT_EQ(server_->requests,
              std::vector<std::string>{std::string(kVersionsPath) + "?" + tc.query + " org=oA"})
        << tc.args;
  }
}

TEST_F(HistoryTest, ARefusedCursorIsAProblemAndOtherFailuresFallBack) {
  UseServer();
  // With a cursor in the call, status 400 is reported as a bad cursor instead of being hidden
  // behind the replica's version.
  server_->answers[kVersionsPath] = tl::unexpected(ServerFailure{400, "HTTP 400"});
  EXPECT_EQ(*Marshal(History(R"({"slug":"deploy","space":"tools","cursor":"bad"})")),
            R"({"error":{"code":"invalid_cursor","hint":"Start again without `cursor`.",)"
            R"("status":400,"title":"Invalid cursor","type":"about:blank"}})");
  // These failures give the same answer as having no server: the replica's current version with
  // the offline_cache warning.
  for (int status : {0, 401, 404, 500}) {
    server_->answers[kVersionsPath] = tl::unexpected(ServerFailure{status, "failed"});
    const base::json::Value a = History(R"({"slug":"deploy","space":"tools"})");
    EXPECT_EQ(a["versions"].size(), 1u) << status;
    EXPECT_EQ(a["warnings"][0]["code"], "offline_cache") << status;
  }
}

TEST_F(HistoryTest, TheNoteIsLookedForInTheSessionsSpacesOnly) {
  const replica::SpaceIndex index = Index();
  // The note lives in sT, which this handle does not carry, so the search must miss it although
  // the index knows that space.
  auto handle = SignContext(c_, env_, {.write = *index.ByID("sA"), .read = {*index.ByID("sB")}});
  ASSERT_TRUE(handle);
  EXPECT_EQ(*Marshal(History(R"({"slug":"deploy","context_id":")" + handle->id + "\"}")),
            R"({"error":{"code":"note_not_found","hint":"Check the slug with memory_search or )"
            R"(memory_index.","slug":"deploy","status":404,"title":"Note not found",)"
            R"("type":"about:blank"}})");
  // Having sT among the read spaces is enough; the write space sA is searched first and has no
  // such note.
  auto reads = SignContext(c_, env_, {.write = *index.ByID("sA"), .read = {*index.ByID("sT")}});
  ASSERT_TRUE(reads);
  EXPECT_EQ(History(R"({"slug":"deploy","context_id":")" + reads->id + "\"}")["note_id"], "n1");
  // A named space that matches several spaces, or none, ends the call with the selector's own
  // problem and not with note_not_found.
  EXPECT_EQ(History(R"({"slug":"deploy","space":"notes"})")["error"]["code"], "space_ambiguous");
  EXPECT_EQ(History(R"({"slug":"deploy","space":"gone"})")["error"]["code"], "space_not_found");
}

}  // namespace
}  // namespace kavro::memtools

/*
 * Runs memory_get on rows put in the test's store and checks its argument rules, the order in
 * which spaces are searched, the character budget, links and text blocks, and what happens when an
 * older version is asked for. Tests write notes, call the tool through a helper that returns its
 * JSON, and look at last_ for the text and error flag of the latest call. Where the server
 * matters, a fake one gives answers by path and records its requests, so a test can also prove
 * that no request was made.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memtools/internal/tools.h"
#include "toolrun/toolrun_testutil.h"

namespace kavro::memtools {
namespace {

using toolrun::testutil::FakeServerAPI;
using toolrun::testutil::MemoryTest;

class GetTest : public MemoryTest {
 protected:
  // Every note starts at version 5, which decides below whether a version asked for is the current
  // one. The body is marshalled so that quotes and line breaks stay valid JSON; extra is pasted in
  // before the closing brace and so must begin with a comma.
  void Note(const std::string& org, const std::string& id, const std::string& space,
            const std::string& slug, const std::string& body, const std::string& extra = "") {
    Put("memory_note", org,
        R"({"id":")" + id + R"(","space_id":")" + space + R"(","slug":")" + slug +
            R"(","name":"Name of )" + slug + R"(","type":"project","status":"active",)" +
            R"("trust":"high","version":5,"updated_at":"2026-02-03T04:05:06Z","body":)" +
            *base::json::Marshal(body) + extra + "}");
  }

  // Errors are parsed from the text and successes taken from the structured answer, so a test can
  // index either one the same way. Text that does not parse, or an answer without structure, gives
  // null.
  base::json::Value Get(const std::string& args) {
    last_ = Call(c_, env_, "memory_get", args);
    if (last_.is_error) return base::json::Parse(last_.text).value_or(nullptr);
    return last_.structured.value_or(nullptr);
  }

  // The slugs and spaces of the notes of an answer, as "space:slug".
  static std::vector<std::string> Notes(const base::json::Value& answer) {
    std::vector<std::string> out;
    for (const auto& n : answer["notes"]) {
      out.push_back(n["space"].get<std::string>() + ":" + n["slug"].get<std::string>());
    }
    return out;
  }

  // Turns a session into the id a caller passes as context_id, which lets a test choose the write
  // and read spaces. If signing fails, the failure is recorded and an empty id returned.
  std::string Handle(const Session& s) {
    auto signed_context = SignContext(c_, env_, s);
    EXPECT_TRUE(signed_context);
    return signed_context ? signed_context->id : "";
  }

  // Must come before a test touches server_, which is null until then. The lambda reads the member
  // at call time, so the tool and the test share one fake and its list of requests.
  void UseServer() {
    server_ = std::make_shared<FakeServerAPI>();
    env_.api_client = [this] { return server_; };
  }

  std::shared_ptr<FakeServerAPI> server_;
  // Overwritten by each Get, so text and error checks must come before the next call.
  ToolResult last_;
};

// No note has been put in yet while the cases run, so a problem about the arguments cannot come
// from what the store holds.
TEST_F(GetTest, ArgumentProblemsComeBeforeAnyRead) {
  struct Case {
    std::string args;
    std::string hint;
  } cases[] = {
      {R"({})", "Pass either `slugs` or `ids`."},
      {R"({"slugs":[],"ids":[]})", "Pass either `slugs` or `ids`."},
      {R"({"slugs":["a"],"ids":["b"]})", "Pass either `slugs` or `ids`."},
      {R"({"slugs":["a","b"],"version":3})", "`version` needs exactly one slug or id."},
      {R"({"slugs":["a"],"extra":1})", "Fix the arguments: json: unknown field \"extra\""},
  };
  for (const Case& tc : cases) {
    const base::json::Value a = Get(tc.args);
    EXPECT_TRUE(last_.is_error) << tc.args;
    EXPECT_EQ(a["error"]["code"], "validation_failed") << tc.args;
    EXPECT_EQ(a["error"]["hint"], tc.hint) << tc.args;
  }
  // Version 0 is no version.
  Note("oA", "n1", "sT", "a", "body");
  // The same two slugs with version 3 are refused above; with 0 the rule of a single name does not
  // apply, and only the note that exists comes back.
  EXPECT_EQ(Notes(Get(R"({"slugs":["a","b"],"version":0})")),
            std::vector<std::string>{"acme/tools:a"});
  // The arguments are valid here, so the missing memory:read scope is what stops the call.
  SetScopes(R"(["issues:read"])");
  EXPECT_EQ(Get(R"({"slugs":["a"]})")["error"]["code"], "missing_scope");
}

// Two spaces hold the same slug, so the space in the answer shows which was searched first. The
// first case also asks for it in capitals and still finds it.
TEST_F(GetTest, SlugsAreLookedForInTheWriteSpaceThenReadSpacesThenEverywhere) {
  Note("oA", "n1", "sA", "shared", "in acme notes");
  Note("oB", "n2", "sB", "shared", "in beta notes");
  Note("oA", "n3", "sT", "elsewhere", "only in tools");
  const replica::SpaceIndex index = Index();
  const replica::Space& a = *index.ByID("sA");
  const replica::Space& b = *index.ByID("sB");

  struct Case {
    std::string name;
    std::string args;
    std::vector<std::string> notes;
    std::vector<std::string> missing;
  } cases[] = {
      {"write space first",
       R"({"slugs":["SHARED"],"context_id":")" + Handle({.write = b, .read = {a, b}}) + "\"}",
       {"beta/notes:shared"},
       {}},
      {"then the read spaces in order",
       R"({"slugs":["shared"],"context_id":")" + Handle({.read = {a, b}}) + "\"}",
       {"acme/notes:shared"},
       {}},
      {"then every other space",
       R"({"slugs":["elsewhere","nowhere"],"context_id":")" + Handle({.write = b}) + "\"}",
       {"acme/tools:elsewhere"},
       {"nowhere"}},
      {"a named space alone",
       R"({"slugs":["shared","elsewhere"],"space":"beta/notes"})",
       {"beta/notes:shared"},
       {"elsewhere"}},
      {"ids in their order, a missing one named",
       R"({"ids":["n3","gone","n1"]})",
       {"acme/tools:elsewhere", "acme/notes:shared"},
       {"gone"}},
  };
  for (const Case& tc : cases) {
    const base::json::Value answer = Get(tc.args);
    ASSERT_FALSE(last_.is_error) << tc.name << ": " << last_.text;
    EXPECT_EQ(Notes(answer), tc.notes) << tc.name;
    EXPECT_EQ(answer["missing"], base::json::Value(tc.missing)) << tc.name;
  }
  // Both acme/notes and beta/notes answer to the bare name, so the selector is refused rather than
  // one of them picked.
  EXPECT_EQ(Get(R"({"slugs":["shared"],"space":"notes"})")["error"]["code"], "space_ambiguous");

  // Nothing found: the header line alone.
  const base::json::Value none = Get(R"({"ids":["gone"]})");
  // Finding nothing is a normal answer, not an error.
  EXPECT_EQ(none["notes"], base::json::Value::array());
  EXPECT_EQ(last_.text, HeaderLine(env_));
}

// The codex budget is 8000 characters: 6000 is taken, 3000 more would make 9000 and is deferred,
// and 1500 more makes 7500 and fits. Counted in bytes the last note would be 3000 long and would
// be deferred too.
TEST_F(GetTest, TheBudgetDefersNotesThatDoNotFitAndTriesTheNextOnes) {
  Note("oA", "n1", "sT", "big", std::string(6000, 'b'));
  Note("oA", "n2", "sT", "mid", std::string(3000, 'm'));
  std::string cyrillic;  // 1500 characters of two bytes each
  for (int i = 0; i < 1500; ++i) cyrillic += "ж";
  Note("oA", "n3", "sT", "small", cyrillic);
  Note("oA", "n4", "sT", "huge", std::string(9000, 'h'));
  env_.client = "codex";
  const base::json::Value a = Get(R"({"slugs":["big","mid","small"],"space":"acme/tools"})");
  EXPECT_EQ(Notes(a), (std::vector<std::string>{"acme/tools:big", "acme/tools:small"}));
  EXPECT_EQ(a["deferred"], base::json::Value({"mid"}));
  // At 9000 characters the first note is over the budget alone but is still given; the next would
  // bring the total to 15000 and is left out.
  EXPECT_EQ(Notes(Get(R"({"slugs":["huge","big"]})")), std::vector<std::string>{"acme/tools:huge"});
  // Other clients have room for all of them.
  env_.client = "";
  // Together they make 19500 characters, under the 40000 of other clients.
  EXPECT_EQ(Notes(Get(R"({"slugs":["big","mid","small","huge"]})")).size(), 4u);
}

TEST_F(GetTest, NotesComeAsViewsWithLinksAndAsBlocks) {
  Note("oA", "n1", "sT", "deploy", "Run make release.");
  Note("oA", "n2", "sT", "rollback", "Undo with revert.");
  // One link from rollback to deploy serves both checks: it is a link of the second note and a
  // backlink of the first.
  Put("memory_link", "oA",
      R"({"id":"l1","space_id":"sT","from_note_id":"n2","to_slug":"deploy","to_note_id":"n1","origin":"body"})");
  const base::json::Value a = Get(R"({"slugs":["deploy","rollback"]})");
  ASSERT_FALSE(last_.is_error) << last_.text;
  EXPECT_EQ(a["notes"][0]["backlinks"], base::json::Value({"rollback"}));
  EXPECT_EQ(*Marshal(a["notes"][1]["links"]),
            R"([{"origin":"body","resolved":true,"to_slug":"deploy"}])");
  EXPECT_EQ(a["notice"], kMemoryNotice);
  EXPECT_FALSE(a.contains("warnings"));
  const replica::SpaceIndex index = Index();
  auto deploy = store_->Row(c_, "memory_note", "n1");
  auto rollback = store_->Row(c_, "memory_note", "n2");
  ASSERT_TRUE(deploy && rollback);
  std::string second = NoteBlock(*rollback, index.ByID("sT"));
  // The tool strips line breaks from the end of the whole text only, so just the last block loses
  // its own; the first keeps it, and the added one leaves an empty line between them.
  second.pop_back();
  EXPECT_EQ(last_.text,
            HeaderLine(env_) + "\n\n" + NoteBlock(*deploy, index.ByID("sT")) + "\n" + second);

  const base::json::Value plain = Get(R"({"slugs":["rollback"],"with_links":false})");
  // Turned off, the members are absent rather than empty, unlike a note with no links, which shows
  // an empty list.
  EXPECT_FALSE(plain["notes"][0].contains("links"));
  EXPECT_FALSE(plain["notes"][0].contains("backlinks"));
}

TEST_F(GetTest, AnOlderVersionComesFromTheServer) {
  // The extra review_after is not among the members taken from a version, so it shows below that
  // the rest of the current note is kept.
  Note("oA", "n1", "sT", "deploy", "Current body.", R"(,"review_after":"2026-09-01")");
  UseServer();
  server_->answers["/v1/memory/spaces/sT/notes/deploy/versions/2"] =
      base::json::Value({{"version", 2},
                         {"name", "Old name"},
                         {"body", "Old body."},
                         {"trust", "medium"},
                         {"created_at", "2025-01-02T03:04:05Z"},
                         {"content_hash", "not copied"}});

  const base::json::Value a = Get(R"({"slugs":["deploy"],"version":2})");
  ASSERT_EQ(a["notes"].size(), 1u) << last_.text;
  const base::json::Value& v = a["notes"][0];
  EXPECT_EQ(v["version"], 2);
  EXPECT_EQ(v["name"], "Old name");
  EXPECT_EQ(v["body"], "Old body.");
  EXPECT_EQ(v["trust"], "medium");
  EXPECT_EQ(v["updated_at"], "2025-01-02T03:04:05Z");
  EXPECT_EQ(v["slug"], "deploy");
  EXPECT_EQ(v["space"], "acme/tools");
  EXPECT_EQ(v["review_after"], "2026-09-01");
  EXPECT_EQ(v["links"], base::json::Value::array());
  // Exactly one request goes out, with an empty query and the organisation that owns the space.
  EXPECT_EQ(server_->requests,
            std::vector<std::string>{"/v1/memory/spaces/sT/notes/deploy/versions/2? org=oA"});
  EXPECT_NE(last_.text.find("version=\"2\">\nOld name\n\nOld body.\n</kavro-note>"),
            std::string::npos)
      << last_.text;

  // The current version is answered without asking.
  server_->requests.clear();
  // The note is at version 5, so the row on this machine is already the answer.
  EXPECT_EQ(Get(R"({"slugs":["deploy"],"version":5})")["notes"][0]["body"], "Current body.");
  EXPECT_EQ(server_->requests, std::vector<std::string>{});

  // A version the server does not have is a problem; any other failure lists the note missing.
  server_->answers["/v1/memory/spaces/sT/notes/deploy/versions/3"] =
      tl::unexpected(ServerFailure{404, "HTTP 404 not_found"});
  // The note is named by id here, yet the request still goes to the path with its slug, which is
  // read from the found row.
  EXPECT_EQ(*Marshal(Get(R"({"ids":["n1"],"version":3})")),
            R"({"error":{"code":"version_not_found","hint":"Call memory_history to see the )"
            R"(versions.","status":404,"title":"Version not found","type":"about:blank"}})");
  server_->answers["/v1/memory/spaces/sT/notes/deploy/versions/4"] =
      tl::unexpected(ServerFailure{500, "HTTP 500"});
  // A 500 does not show that the version is absent, so the call succeeds with an offline warning
  // instead of a version_not_found problem.
  const base::json::Value failed = Get(R"({"slugs":["deploy"],"version":4})");
  EXPECT_EQ(failed["notes"], base::json::Value::array());
  EXPECT_EQ(failed["missing"], base::json::Value({"deploy"}));
  EXPECT_EQ(failed["warnings"][0]["code"], "offline_cache");
}

// The first call is made before UseServer. Version 2 cannot be had, and the current body must not
// be shown in its place.
TEST_F(GetTest, WithoutAServerAnOlderVersionIsMissing) {
  Note("oA", "n1", "sT", "deploy", "Current body.");
  Put("memory_note", "oA",
      R"({"id":"n9","space_id":"unknown-space","slug":"stray","version":1,"body":"x"})");
  const base::json::Value a = Get(R"({"slugs":["deploy"],"version":2})");
  // The whole answer is compared, which also fixes that deferred stays in it as an empty list.
  EXPECT_EQ(*Marshal(a),
            R"({"deferred":[],"missing":["deploy"],"notes":[],"notice":)" +
                *Marshal(kMemoryNotice) +
                R"(,"warnings":[{"code":"offline_cache","message":"Kavro is offline; the answer )"
                R"(comes from this machine's copy of memory."}]})");
  EXPECT_EQ(last_.text, HeaderLine(env_));

  // A note of a space the index does not know: the server is not asked.
  UseServer();
  const base::json::Value stray = Get(R"({"ids":["n9"],"version":2})");
  EXPECT_EQ(stray["missing"], base::json::Value({"stray"}));
  EXPECT_EQ(server_->requests, std::vector<std::string>{});
  // Found without a version, it shows its space id.
  EXPECT_EQ(Get(R"({"ids":["n9"]})")["notes"][0]["space"], "unknown-space");
}

}  // namespace
}  // namespace kavro::memtools

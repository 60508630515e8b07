/*
 * Checks which hits the search tool returns, in what order and with which scores. The fixture adds
 * issues, a project and notes to the tracker account, and the tests send JSON arguments through
 * Answer. The ranking test goes through Hits, which boils an answer down to one string, while the
 * other compares hit documents member by member. The wanted strings depend on the rows stored in
 * SetUp, so another row that mentions login can change several of them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tracktools/internal/read.h"
#include "tracktools/read_testutil.h"

namespace kavro::tracktools {
namespace {

// Issues and projects about logins in both organisations, and notes about them in acme/app's
// memory space ("tools") and in beta's "notes" space.
class TrackerSearchTest : public testutil::TrackerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TrackerTest::SetUp());
    Issue("oA", "i1", "pa", "ABC-1", R"(,"title":"Fix login","state_id":"s2")");
    Issue("oA", "i2", "pa", "ABC-2", R"(,"title":"Login page")");
    Issue("oB", "i3", "pb", "SITE-1", R"(,"title":"Login on the site")");
    Put("project", "oA", R"({"id":"pl","slug":"login","key":"LOG","name":"Login service"})");
    // The line break and the run of spaces are deliberate: HitEntries expects them folded into one
    // space in the snippet.
    Note("oA", "n1", "sT", "login-flow", "Login flow", "How the login\n   works.");
    Note("oB", "n2", "sB", "login-notes", "Login notes", "More about login.");
  }

  // The body goes through Marshal because it may hold line breaks. The other texts are spliced in
  // as they are, so they must not contain quotes or backslashes.
  void Note(const std::string& org, const std::string& id, const std::string& space,
            const std::string& slug, const std::string& name, const std::string& body) {
    Put("memory_note", org,
        R"({"id":")" + id + R"(","space_id":")" + space + R"(","slug":")" + slug +
            R"(","type":"project","name":")" + name + R"(","status":"active","body":)" +
            *base::json::Marshal(body) + "}");
  }

  // Each hit as type:id:score.
  std::string Hits(const std::string& args) {
    const base::json::Value a = Answer("search", args);
    EXPECT_EQ(a["notice"], std::string(kDataNotice)) << Marshal(a).value();
    std::string out;
    for (const base::json::Value& h : a["hits"]) {
      // Nine members are expected for issues, projects and notes alike; one that does not apply,
      // such as the space of an issue, is null rather than absent.
      EXPECT_EQ(h.size(), 9u) << h.dump();
      out += (out.empty() ? "" : " ") + h["type"].get<std::string>() + ":" +
             h["id"].get<std::string>() + ":" + Marshal(h["score"]).value();
    }
    return out;
  }
};

TEST_F(TrackerSearchTest, IssuesAndProjectsFirstThenNotes) {
  // Notes come last although their 0.5 is above the project's 0.4, so scores are not comparable
  // across the two groups. Limit 3 cuts the six login hits after the third, while 0 and 51 cut
  // nothing here. With project ABC the project "pl" drops out, and so does n2, which lies in
  // another space.
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"query":"abc-1"})", "issue:i1:1"},
      {R"({"query":"login"})",
       "project:pl:0.4 issue:i1:0.3 issue:i3:0.3 issue:i2:0.3 note:n2:0.5 note:n1:0.5"},
      {R"({"query":"login","limit":3})", "project:pl:0.4 issue:i1:0.3 issue:i3:0.3"},
      {R"({"query":"login","limit":0,"types":["note"]})", "note:n2:0.5 note:n1:0.5"},
      {R"({"query":"login","limit":51,"types":["project","note"]})",
       "project:pl:0.4 note:n2:0.5 note:n1:0.5"},
      {R"({"query":"login","project":"ABC"})", "issue:i1:0.3 issue:i2:0.3 note:n1:0.5"},
      {R"({"query":"login","project":"SITE"})", "issue:i3:0.3"},  // its project has no space
  };
  for (const Case& tc : cases) EXPECT_EQ(Hits(tc.args), tc.want) << tc.args;
}

TEST_F(TrackerSearchTest, HitEntries) {
  // Both words must match: four other rows mention login, but just n1 also has "flow".
  const base::json::Value hits = Answer("search", R"({"query":"login flow"})")["hits"];
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(Marshal(hits[0]).value(),
            R"({"id":"n1","key":"login-flow","project":"acme/app","score":0.5,)"
            R"("snippet":"How the «login» works.","space":"acme/tools","state":null,)"
            R"("title":"Login flow","type":"note"})");
  const base::json::Value issue = Answer("search", R"({"query":"fix"})")["hits"].at(0);
  EXPECT_EQ(Marshal(issue).value(),
            R"({"id":"i1","key":"ABC-1","project":"acme/app","score":0.3,"snippet":"Fix login",)"
            R"("space":null,"state":"Doing","title":"Fix login","type":"issue"})");
  const base::json::Value project = Answer("search", R"({"query":"service"})")["hits"].at(0);
  EXPECT_EQ(project["state"], nullptr);
  EXPECT_EQ(project["key"], "LOG");
  EXPECT_EQ(Answer("search", R"({"query":"x","project":"nope"})")["error"]["code"],
            "project_not_found");
}

}  // namespace
}  // namespace kavro::tracktools

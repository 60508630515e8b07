/*
 * Calls the tracker tools by name with JSON arguments against a small stored account and compares
 * the answers, often byte for byte, with the expected JSON. A test first stores its rows, then
 * sets the working folder or the scopes, then makes the call. The folder, the scopes and the store
 * are fixture state that lasts from one call to the next within a test, so the order of steps
 * matters. The last test needs no account and checks the parser RoadmapArg directly.
 */
#include "tracktools/internal/read.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/sqlite.h"
#include "tracktools/read_testutil.h"
#include "trackview/trackview.h"

namespace kavro::tracktools {
namespace {

using testutil::TrackerTest;

// Gives one comparable string; the expected texts must list the members of an object in
// alphabetical order, without spaces.
std::string Compact(const base::json::Value& v) { return Marshal(v).value(); }

// Names are matched exactly: a memory tool is not in this table, and a capital letter is enough to
// miss. The handler found is then called directly, without going through Call.
TEST_F(TrackerTest, OnlyTrackerNamesAreDispatched) {
  const auto& tools = Tools().tools;
  EXPECT_FALSE(tools.contains("memory_search"));
  EXPECT_FALSE(tools.contains("Project_list"));
  const auto r = tools.find("project_list");
  ASSERT_NE(r, tools.end());
  EXPECT_FALSE(r->second(c_, env_, "{}").is_error);
}

// Each way of failing to find one project or issue has its own error document, and the whole text
// is compared because the hint tells the caller what to do next.
TEST_F(TrackerTest, LookupProblems) {
  // The same key in two organisations makes a bare ABC-1 ambiguous, while ABC-3 exists once.
  Issue("oA", "i1", "pa", "ABC-1");
  Issue("oB", "i2", "pb", "ABC-1");
  Issue("oA", "i3", "pa", "ABC-3");
  const std::string linked = dir_.Join("linked"), shared = dir_.Join("shared");
  ASSERT_TRUE(trackview::RememberFolder(c_, *store_, linked, "pa"));
  ASSERT_TRUE(trackview::RememberFolder(c_, *store_, shared, "pb"));
  BindFolder("b1", "oA", "sT", shared);  // acme/app's space, bound to the same folder

  // An empty cwd goes with the cases that name a project or an issue; the others leave the
  // arguments empty, so that the folder decides. "app" is the slug of a project in both
  // organisations, hence its two candidates.
  struct Case {
    std::string cwd, tool, args, want;
  } cases[] = {
      {"", "project_get", R"({"project":"nope"})",
       R"({"error":{"code":"project_not_found","hint":"Check the key with project_list and pass it )"
       R"(as `project`.","project":"nope","status":404,"title":"Project not found",)"
       R"("type":"about:blank"}})"},
      {"", "label_list", R"({"project":"app"})",
       R"({"error":{"candidates":["acme/app","beta/app"],"code":"project_ambiguous","hint":"Pass )"
       R"(the project as `org/slug` or by its key.","status":422,"title":"Ambiguous project",)"
       R"("type":"about:blank"}})"},
      {dir_.Join("elsewhere"), "milestone_list", "{}",
       R"({"error":{"code":"project_not_found","hint":"This folder is not in Kavro: create )"
       R"(nothing unless the person asked; ask them which project to use, then pass it as )"
       R"(`project`.","project":"","status":404,"title":"Project not found",)"
       R"("type":"about:blank"}})"},
      {shared + "/src", "label_list", "{}",
       R"({"error":{"candidates":["acme/app","beta/app"],"code":"project_ambiguous","hint":"Pass )"
       R"(the project as `org/slug` or by its key.","status":422,"title":"Ambiguous project",)"
       R"("type":"about:blank"}})"},
      {"", "issue_get", R"({"issue":"ABC-1"})",
       R"({"error":{"candidates":["acme/ABC-1","beta/ABC-1"],"code":"issue_ambiguous","hint":)"
       R"("Pass the issue as `org/KEY-12`.","status":422,"title":"Ambiguous issue",)"
       R"("type":"about:blank"}})"},
      {"", "issue_get", R"({"issue":"abc-99"})",
       R"({"error":{"code":"issue_not_found","hint":"Check the key; the issue may be in a project )"
       R"(you cannot see. Use issue_list or search.","issue":"abc-99","status":404,)"
       R"("title":"Issue not found","type":"about:blank"}})"},
      {"", "project_get", R"({"project":"app","extra":1})",
       R"({"error":{"code":"validation_failed","hint":"Fix the arguments: json: unknown field )"
       R"(\"extra\"","status":422,"title":"Invalid arguments","type":"about:blank"}})"},
  };
  for (const Case& tc : cases) {
    env_.cwd = tc.cwd;
    const ToolResult r = Call(c_, env_, tc.tool, tc.args);
    EXPECT_TRUE(r.is_error) << tc.tool << tc.args;
    EXPECT_EQ(r.text, tc.want) << tc.tool << tc.args;
  }

  // A folder linked to exactly one project answers for it.
  env_.cwd = linked + "/deep";
  // The folder asked about lies below the linked one, so a link also covers the folders inside it.
  EXPECT_EQ(Answer("label_list", "{}")["project"]["id"], "pa");
  // The organisation prefix is accepted and the key is matched without regard to case: acme/abc-3
  // finds ABC-3.
  EXPECT_EQ(Answer("issue_get", R"({"issue":"acme/abc-3"})")["issue"]["id"], "i3");
}

TEST_F(TrackerTest, ScopesAndABrokenReplica) {
  // With memory rights alone project_list is refused, and the error names the scope that is
  // needed.
  SetScopes(R"(["memory:read"])");
  const base::json::Value denied = Answer("project_list", "{}");
  EXPECT_EQ(Compact(denied["error"]["scopes"]), R"(["issues:read"])");
  EXPECT_EQ(denied["error"]["hint"],
            "Reconnect Kavro (sign this machine in again in the Kavro app) and grant access to "
            "issues.");
  EXPECT_FALSE(Answer("search", R"({"query":"app"})").contains("error"));  // memory:read will do

  // The issue scope has to come back first, or the next project_list would stop at the scope check
  // and never read the damaged row.
  SetScopes(R"(["issues:read"])");
  // A second connection to the same database file writes around the store, to plant a row whose
  // eff column is not JSON. That one row turns the whole listing into an internal error instead of
  // being skipped.
  auto raw = base::sqlite::Conn::Open(dir_.Join("cache.db"), base::sqlite::Mode::kReadWrite, {});
  ASSERT_TRUE(raw) << raw.error().message;
  ASSERT_TRUE((*raw)->Exec(c_, "UPDATE rows SET eff = 'not json' WHERE id = 'pa'"));
  const base::json::Value broken = Answer("project_list", "{}");
  EXPECT_EQ(broken["error"]["code"], "internal_error");
  EXPECT_EQ(broken["error"]["status"], 500);
}

TEST_F(TrackerTest, ProjectForFolder) {
  const std::string here = dir_.Join("here");
  ASSERT_TRUE(trackview::RememberFolder(c_, *store_, here, "pa"));
  // Finding no project is a normal answer here, with null members and an empty list, unlike in the
  // tools that need a project to work on.
  env_.cwd = dir_.Join("nowhere");
  EXPECT_EQ(Compact(Answer("project_for_folder", "{}")),
            R"({"candidates":[],"matched_by":null,"project":null})");

  // The cwd argument wins over the folder of the environment, which still points nowhere. The
  // project has no stored state and no issues, so the answer shows "started" and a progress of 0
  // percent.
  const base::json::Value found = Answer("project_for_folder", R"({"cwd":")" + here + R"("})");
  EXPECT_EQ(found["matched_by"], "folder");
  EXPECT_EQ(Compact(found["project"]),
            R"({"archived":false,"git_remotes":[],"id":"pa","key":"ABC","lead":null,)"
            R"("memory":true,"name":"App","org":"acme","owner":{"login":"ann","name":"Ann"},)"
            R"("progress":{"completed":0,"percent":0,"total":0},"role":"member","slug":"app",)"
            R"("state":"started"})");

  Put("project", "oB",
      R"({"id":"pr","slug":"r1","key":"R1","name":"R1","git_remotes":["github.com/acme/r"]})");
  Put("project", "oA",
      R"({"id":"ps","slug":"r2","key":"R2","name":"R2","git_remotes":["github.com/acme/r"]})");
  const base::json::Value two =
      Answer("project_for_folder", R"({"git_remotes":["https://github.com/acme/r.git"]})");
  // The candidates come in the order acme, beta although the beta project was stored first. With
  // two matches the tool says how it matched but picks neither, so project stays null.
  EXPECT_EQ(Compact(two["candidates"]), R"(["acme/r2","beta/r1"])");
  EXPECT_EQ(two["matched_by"], "git_remote");
  EXPECT_EQ(two["project"], nullptr);
}

TEST_F(TrackerTest, ProjectListFiltersByEveryWordAndHidesArchived) {
  Put("project", "oA", R"({"id":"pw","slug":"web","key":"WEB","name":"Public Website"})");
  const auto ids = [&](std::string_view args) {
    std::string out;
    // The answer is kept in a variable because, before C++23, a range-for over a member of a
    // temporary would read it after its destruction.
    const base::json::Value answer = Answer("project_list", args);
    for (const base::json::Value& p : answer["projects"]) {
      out += (out.empty() ? "" : " ") + p["id"].get<std::string>();
    }
    return out;
  };
  // Words match as parts of the text, in any order and any case: "site web" finds "Public
  // Website". They may also hit different members, as "app abc" matches a name and a key; the beta
  // project has the slug app but no abc. An archived project stays hidden even when the query
  // matches it, until include_archived is set.
  struct Case {
    std::string args, want;
  } cases[] = {
      {"{}", "pa pw pb"},
      {R"({"include_archived":true})", "pa px pw pb"},
      {R"({"query":" website PUB "})", "pw"},
      {R"({"query":"site web"})", "pw"},
      {R"({"query":"app abc"})", "pa"},
      {R"({"query":"old"})", ""},
      {R"({"query":"old","include_archived":true})", "px"},
  };
  for (const Case& tc : cases) EXPECT_EQ(ids(tc.args), tc.want) << tc.args;
}

TEST_F(TrackerTest, ProjectGetMilestonesAndLabels) {
  // One of the project's three issues is completed, which gives 33 percent. Two of them belong to
  // milestone m1, one completed, which gives 50.
  Issue("oA", "i1", "pa", "ABC-1", R"(,"state_id":"s3","milestone_id":"m1")");
  Issue("oA", "i2", "pa", "ABC-2", R"(,"state_id":"s1","milestone_id":"m1")");
  Issue("oA", "i3", "pa", "ABC-3", R"(,"state_id":"s2")");

  const base::json::Value got = Answer("project_get", R"({"project":"ABC"})");
  EXPECT_EQ(got["notice"], std::string(kDataNotice));
  EXPECT_EQ(got["project"]["description"], "The app.");
  EXPECT_EQ(got["project"]["target_date"], "2026-06-01");
  EXPECT_EQ(Compact(got["project"]["progress"]), R"({"completed":1,"percent":33,"total":3})");
  // The archived state s4 is missing from the list.
  EXPECT_EQ(Compact(got["states"]),
            R"([{"alias":"todo","category":"unstarted","id":"s1","name":"Todo"},)"
            R"({"alias":"in_progress","category":"started","id":"s2","name":"Doing"},)"
            R"({"alias":"done","category":"completed","id":"s3","name":"Done"}])");
  // The archived label l2 is left out, and so is the group g1, which appears just as the group
  // name of "ui".
  const std::string labels = R"([{"color":"green","group":null,"id":"l3","name":"bug"},)"
                             R"({"color":"red","group":"Area","id":"l1","name":"ui"}])";
  EXPECT_EQ(Compact(got["labels"]), labels);
  const std::string v1 =
      R"({"archived":false,"completed":1,"description":"","id":"m1","name":"v1","percent":50,)"
      R"("target_date":"2026-03-01","total":2})";
  EXPECT_EQ(Compact(got["milestones"]), "[" + v1 + "]");
  EXPECT_EQ(Compact(got["people"]),
            R"([{"guest":false,"login":"bob","name":"Bob","role":"member"},)"
            R"({"guest":true,"login":"eve","name":"Eve","role":"viewer"}])");
  EXPECT_EQ(Compact(Answer("project_get", R"({"project":"beta/app"})")["project"]["state"]),
            R"("paused")");

  const std::string ref = R"({"id":"pa","key":"ABC","name":"App","org":"acme","slug":"app"})";
  EXPECT_EQ(Compact(Answer("label_list", R"({"project":"acme/app"})")),
            R"({"labels":)" + labels + R"(,"project":)" + ref + "}");
  EXPECT_EQ(Compact(Answer("milestone_list", R"({"project":"pa"})")),
            R"({"milestones":[)" + v1 + R"(],"project":)" + ref + "}");
  // With archived milestones included, v0 comes before v1 because its sort_order is 0 against 1.
  EXPECT_EQ(Compact(Answer("milestone_list", R"({"project":"pa","include_archived":true})")),
            R"({"milestones":[{"archived":true,"completed":0,"description":"","id":"m2",)"
            R"("name":"v0","percent":0,"target_date":null,"total":0},)" +
                v1 + R"(],"project":)" + ref + "}");
}

// A position needs both numbers: a lone x is refused just like an x of 2000000, while text that is
// not JSON gets a different hint.
TEST(RoadmapArg, NullOrNumbersWithinBounds) {
  struct Case {
    // Holds the compact value when the argument is accepted and the hint of the problem when it is
    // refused.
    std::string raw, want;
  } cases[] = {
      {"null", "null"},
      {R"({"x": 1, "y": 2})", R"({"x":1,"y":2})"},
      {R"({"x": 1})",
       "roadmap_position must be null or numeric x and y between -1000000 and 1000000"},
      {R"({"x": 2000000, "y": 0})",
       "roadmap_position must be null or numeric x and y between -1000000 and 1000000"},
      {"{x", "Send null or numeric x and y."},
  };
  for (const Case& tc : cases) {
    OrProblem<base::json::Value> v = RoadmapArg(tc.raw);
    if (v) {
      EXPECT_EQ(Compact(*v), tc.want) << tc.raw;
    } else {
      EXPECT_EQ(v.error()["title"], "Invalid roadmap position");
      EXPECT_EQ(v.error()["status"], 422);
      EXPECT_EQ(v.error()["hint"], tc.want) << tc.raw;
    }
  }
}

}  // namespace
}  // namespace kavro::tracktools

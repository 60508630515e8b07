/*
 * Sends requests to the tracker endpoints for projects, issues and folders, and compares the
 * answers with a small, known set of rows. Most tests build a fresh TrackerRig, add the rows or
 * identity a case needs, send the request, then look at what it left behind: queued mutations,
 * remembered folders, engine wake-ups and log lines. Setup has to be finished before the request,
 * because the outcome depends on sign-in, machine id and stored remotes. The folder validation
 * test uses a bare Served instead, so that reaching the replica shows up as a 500.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/path.h"
#include "base/sqlite.h"
#include "localapi/internal/api.h"
#include "localapi/tracker_testutil.h"
#include "testsupport/tempdir.h"
#include "web/url.h"

namespace kavro::localapi {
namespace {

using base::json::Value;

// The "git" query parameter with n remotes of the project p1.
std::string GitWithRemotes(const std::string& root, int n) {
  // The remotes differ only in name (r0, r1, ...) and share one URL, so n changes the count and
  // nothing about which project matches.
  Value remotes = Value::array();
  for (int i = 0; i < n; ++i) {
    remotes.push_back(
        {{"name", "r" + std::to_string(i)}, {"url", "https://forge.example/acme/app.git"}});
  }
  return Value{{"root", root}, {"remotes", remotes}}.dump();
}

// "project id matched_by" of a folder answer; "-" for null.
std::string Matched(const Value& answer) {
  const std::string project =
      answer["project"].is_null() ? "-" : answer["project"]["row"]["id"].get<std::string>();
  const std::string how =
      answer["matched_by"].is_null() ? "-" : answer["matched_by"].get<std::string>();
  // Folding both fields into one string lets a table case state its whole expectation, such as "p1
  // git_remote", or "- -" when nothing matched.
  return project + " " + how;
}

// Only the exact value "true" brings in the archived p2, which then comes after the live projects;
// "1" and "TRUE" give the same list as no parameter.
TEST(AppTrackerProjects, ListByOrganisationAndArchivedOnlyWhenAskedExactly) {
  TrackerRig t;
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"", {"p1", "p3"}},
      {"?org_id=o1", {"p1"}},
      {"?org_id=o2", {"p3"}},
      {"?org_id=o9", {}},
      {"?include_archived=true", {"p1", "p3", "p2"}},
      {"?include_archived=1", {"p1", "p3"}},
      {"?include_archived=TRUE", {"p1", "p3"}},
      {"?org_id=o1&include_archived=true", {"p1", "p2"}},
  };
  for (const Case& tc : cases) {
    const Value answer = t.Get("/v1/projects" + tc.query);
    EXPECT_EQ(ItemIDs(answer), tc.ids) << tc.query;
    // The empty id list expected for o9 would not by itself tell an empty array from a null, so
    // the type is checked separately.
    EXPECT_TRUE(answer["items"].is_array()) << tc.query;
  }
  // The first item is p1. Its total of 4 is made of i1, i2, i3 and i5, so an issue without a key
  // still counts.
  const Value item = t.Get("/v1/projects")["items"][0];
  EXPECT_EQ(item["org"]["slug"], "acme");
  EXPECT_EQ(item["progress"]["total"], 4);  // the archived issue left out
}

TEST(AppTrackerProjects, TheScreenCountsEachMilestonesIssues) {
  TrackerRig t;
  // The slash of org/slug is sent as %2F so that the reference stays a single path segment.
  const Value screen = t.Get("/v1/projects/acme%2Fapp");
  EXPECT_EQ(screen["project"]["row"]["id"], "p1");
  std::vector<std::string> states;
  // The ids are collected in answer order, so the comparison also checks that states follow their
  // positions 0 to 3.
  for (const Value& s : screen["states"]) states.push_back(s["id"]);
  EXPECT_EQ(states, (std::vector<std::string>{"backlog", "todo", "doing", "done"}));
  ASSERT_EQ(screen["milestones"].size(), 2u);
  EXPECT_EQ(screen["milestones"][0]["row"]["id"], "m1");
  // m1 holds i1 in a backlog state and i2 in a started one: two issues, none completed, hence 0
  // percent. The categories without issues are still listed, with 0.
  EXPECT_EQ(screen["milestones"][0]["progress"],
            Value::parse(R"({"by_category":{"backlog":1,"canceled":0,"completed":0,"started":1,)"
                         R"("unstarted":0},"percent":0,"total":2})"));
  // m2 holds only i3, which is completed: 1 of 1 gives 100.
  EXPECT_EQ(screen["milestones"][1]["progress"]["percent"], 100);
  EXPECT_EQ(screen["milestones"][1]["progress"]["total"], 1);
  EXPECT_EQ(screen["labels"], Value::array());
  ASSERT_EQ(screen["members"].size(), 1u);
  EXPECT_EQ(screen["members"][0]["id"], "pm1");

  // p2 is archived and has no rows of its own, yet it still opens by reference, and its lists must
  // be empty arrays rather than null or absent.
  const Value bare = t.Get("/v1/projects/OLD");
  for (const char* list : {"labels", "milestones", "members", "states"}) {
    EXPECT_EQ(bare[list], Value::array()) << list;
  }
}

// Both organisations have a project app with key APP and an issue APP-1, so the short forms fit
// two rows. Such a reference must be refused with the full forms to choose from, in either letter
// case, and not settled by picking one.
TEST(AppTrackerReferences, AmbiguousAndUnknownProjectsAndIssues) {
  TrackerRig t;
  const std::string copy = R"({"client":"codex","mode":"copy"})";
  struct Case {
    std::string method, target, body;
    int status;
    std::string code;
    std::vector<std::string> candidates;
  } cases[] = {
      {"GET", "/v1/projects/app", "", 422, "project_ambiguous", {"acme/app", "beta/app"}},
      {"GET", "/v1/projects/APP", "", 422, "project_ambiguous", {"acme/app", "beta/app"}},
      {"GET", "/v1/projects/nope", "", 404, "project_not_found", {}},
      {"GET", "/v1/issues?project_id=app", "", 422, "project_ambiguous", {"acme/app", "beta/app"}},
      {"POST", "/v1/projects/nope/main-session-prompt", copy, 404, "project_not_found", {}},
      {"POST", "/v1/projects/nope/link-folder", R"({"folder":"/w"})", 404, "project_not_found", {}},
      {"GET", "/v1/issues/APP-1", "", 422, "issue_ambiguous", {"acme/APP-1", "beta/APP-1"}},
      {"GET", "/v1/issues/app-1", "", 422, "issue_ambiguous", {"acme/APP-1", "beta/APP-1"}},
      {"GET", "/v1/issues/NOPE-9", "", 404, "issue_not_found", {}},
      {"POST",
       "/v1/issues/APP-1/open-in-session",
       copy,
       422,
       "issue_ambiguous",
       {"acme/APP-1", "beta/APP-1"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    const testsupport::HTTPAnswer a = t.Do(tc.method, tc.target, tc.body);
    EXPECT_EQ(a.status, tc.status) << a.body;
    const Value problem = JSONOf(a);
    EXPECT_EQ(problem["code"], tc.code);
    if (tc.status == 422) {
      // The comparison is between JSON arrays, so the order of the candidates matters: acme before
      // beta.
      EXPECT_EQ(problem["candidates"], Value(tc.candidates));
      EXPECT_EQ(problem["hint"], tc.code == "project_ambiguous"
                                     ? "Pass the project as org/slug or by id."
                                     : "Pass the issue as org/KEY-12 or by id.");
    } else {
      EXPECT_EQ(problem["title"], "Not found");
    }
  }
  // The two forms that the hints recommend, the org-qualified key and the plain id, each lead to a
  // single issue.
  EXPECT_EQ(t.Get("/v1/issues/beta%2FAPP-1")["row"]["id"], "j1");
  EXPECT_EQ(t.Get("/v1/issues/i2")["row"]["id"], "i2");
  // The POST cases above failed while resolving their reference, so they must not have queued
  // anything.
  EXPECT_TRUE(t.Queued().empty());
}

// The folder checks come before the snapshot: without a replica every later step would answer
// 500.
TEST(AppTrackerFolders, BadFoldersAndGitFactsAreRefusedBeforeAnySnapshot) {
  // This server is started without a replica, so a 422 can only come from checks that run before
  // one is needed.
  Served s;
  const std::string key = s.Pair();
  const auto ask = [&](const std::string& query) {
    return s.Request("GET", "/v1/project-for-folder" + query, Bearer(key));
  };
  // The cases fall into three groups: a missing or relative folder; git text that does not parse
  // or has the wrong JSON type, answered with a "git: " hint; and well-formed git facts that break
  // a rule, namely a relative root, no root, or 33 remotes.
  struct Case {
    std::string query;
    std::string hint;  // part of the hint
  } cases[] = {
      {"", "folder must be an absolute path"},
      {"?folder=work/app", "folder must be an absolute path"},
      {"?folder=/w&git=" + web::QueryEscape("{\"root\":"), "git: "},
      {"?folder=/w&git=" + web::QueryEscape("[1]"), "git: "},
      {"?folder=/w&git=" + web::QueryEscape(R"({"root":5})"), "git: "},
      {"?folder=/w&git=" + web::QueryEscape(R"({"root":"w"})"),
       "git.root must be an absolute path, at most 32 remotes"},
      {"?folder=/w&git=" + web::QueryEscape(R"({})"),
       "git.root must be an absolute path, at most 32 remotes"},
      {"?folder=/w&git=" + web::QueryEscape(GitWithRemotes("/w", 33)),
       "git.root must be an absolute path, at most 32 remotes"},
  };
  for (const Case& tc : cases) {
    const testsupport::HTTPAnswer a = ask(tc.query);
    EXPECT_EQ(a.status, 422) << tc.query << ": " << a.body;
    const Value problem = JSONOf(a);
    EXPECT_EQ(problem["code"], "validation_failed") << tc.query;
    EXPECT_NE(problem["hint"].get<std::string>().find(tc.hint), std::string::npos)
        << tc.query << ": " << a.body;
  }
  // Exactly 32 remotes pass the checks, so the limit is inclusive. The request then goes on to the
  // replica and fails there, which shows that the 422 answers above were given earlier.
  const testsupport::HTTPAnswer later =
      ask("?folder=/w&git=" + web::QueryEscape(GitWithRemotes("/w", 32)));
  EXPECT_EQ(later.status, 500) << later.body;
  EXPECT_EQ(JSONOf(later)["hint"], "no replica");
}

TEST(AppTrackerFolders, FolderAnswersByRemoteByFolderOrNotAtAll) {
  TrackerRig t;
  testsupport::TempDir tmp;
  const std::string repo = tmp.Join("repo");
  // An ASSERT inside a helper only returns from that helper; this wrapper stops the test as well
  // when git fails.
  ASSERT_NO_FATAL_FAILURE(GitRepository(repo, "git@forge.example:acme/app.git"));
  t.Put("o1", "project",
        {{"id", "p1"},
         {"slug", "app"},
         {"key", "APP"},
         {"name", "App"},
         {"memory_space_id", "s1"},
         {"git_remotes", {"forge.example/acme/app"}}});
  // p4 here and p5 below claim the same remote from different organisations. Facts naming it fit
  // two projects, and the expected answer is no project at all, "- -".
  t.Put("o1", "project",
        {{"id", "p4"},
         {"slug", "lib"},
         {"key", "LIB"},
         {"name", "Lib"},
         {"git_remotes", {"forge.example/shared/lib"}}});
  t.Put("o2", "project",
        {{"id", "p5"},
         {"slug", "lib"},
         {"key", "LIB"},
         {"name", "Lib"},
         {"git_remotes", {"forge.example/shared/lib"}}});
  // The repository folder is also remembered for p3. A plain query still gives p1, so the remote
  // wins over the remembered folder; with git=null there is no remote to use and p3 is found.
  ASSERT_TRUE(trackview::RememberFolder(t.rig.c, *t.rig.store, repo, "p3"));
  const std::string shared_lib =
      R"({"root":"/elsewhere","remotes":[{"name":"origin","url":"https://forge.example/shared/lib"}]})";
  struct Case {
    std::string name, query, want;
  } cases[] = {
      {"the repository's remote", "?folder=" + repo, "p1 git_remote"},
      {"an empty git parameter reads the folder", "?folder=" + repo + "&git=", "p1 git_remote"},
      {"git null: outside any repository", "?folder=" + repo + "&git=null", "p3 folder"},
      {"several projects", "?folder=/elsewhere&git=" + web::QueryEscape(shared_lib), "- -"},
      {"facts keyed by the cleaned folder",
       "?folder=/elsewhere/./&git=" + web::QueryEscape(GitWithRemotes("/elsewhere", 32)),
       "p1 git_remote"},
      {"facts of another folder are not used",
       "?folder=/other&git=" + web::QueryEscape(GitWithRemotes("/x", 1)), "p1 git_remote"},
      {"nothing", "?folder=/nowhere", "- -"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Matched(t.Get("/v1/project-for-folder" + tc.query)), tc.want) << tc.name;
  }
}

// What link-folder leaves behind in each situation: the answer, the remembered folders, the
// queued binding and the engine's wake-ups.
TEST(AppTrackerFolders, LinkFolderRemembersAndQueuesTheBindingOnlyWhenItShould) {
  testsupport::TempDir tmp;
  const std::string repo = tmp.Join("repo");
  ASSERT_NO_FATAL_FAILURE(GitRepository(repo, "https://forge.example/acme/app.git"));
  struct Case {
    std::string name;
    std::string project;
    std::string folder;
    // The text "null" is not the same as empty: it sends an explicit JSON null, which says that
    // the folder is in no repository, so the remote of repo is not used.
    std::string git;  // the body's "git" member; empty: none
    bool signed_in = true;
    std::string machine = "m1";
    bool protect = false;
    int status = 200;
    // Stays empty for the protected folder, where the loop moves on before comparing it.
    std::string answer;  // Matched of the answer
    bool queued = false;
  } cases[] = {
      {"every condition met", "p1", "/work/app/", "", true, "m1", false, 200, "p1 folder", true},
      {"led there by the repository's remote", "acme%2Fapp", repo, "", true, "m1", false, 200,
       "p1 git_remote", false},
      {"led there by the given facts", "p1", "/work/x",
       R"({"root":"/work/x","remotes":[{"name":"o","url":"git@forge.example:acme/app.git"}]})",
       true, "m1", false, 200, "p1 git_remote", false},
      {"given facts of no repository", "p1", repo, "null", true, "m1", false, 200, "p1 folder",
       true},
      {"signed out", "p1", "/work/app", "", false, "m1", false, 200, "p1 folder", false},
      {"the zero space", "beta%2Fapp", "/work/app", "", true, "m1", false, 200, "p3 folder", false},
      {"no machine id", "p1", "/work/app", "", true, "", false, 200, "p1 folder", false},
      {"a protected folder", "p1", "/work/app", "", true, "m1", true, 403, "", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new rig for each case keeps remembered folders, queue entries and engine calls from
    // carrying over; only the git repository is shared.
    TrackerRig t;
    t.Put("o1", "project",
          {{"id", "p1"},
           {"slug", "app"},
           {"key", "APP"},
           {"name", "App"},
           {"memory_space_id", "s1"},
           {"git_remotes", {"forge.example/acme/app"}}});
    if (tc.signed_in) t.SignInPerson();
    if (!tc.machine.empty()) t.SetMachine(tc.machine);
    if (tc.protect) {
      // The stream is a temporary, so the file is written and closed at the end of this statement,
      // before the request is sent.
      std::ofstream(t.rig.served->Home() + "/config.toml")
          << "protected_paths = [\"" << tc.folder << "\"]\n";
    }
    Value body = {{"folder", tc.folder}};
    if (!tc.git.empty()) body["git"] = Value::parse(tc.git);
    const testsupport::HTTPAnswer a =
        t.Do("POST", "/v1/projects/" + tc.project + "/link-folder", body.dump());
    ASSERT_EQ(a.status, tc.status) << a.body;
    // A refusal must come before any write, so neither the folder nor a binding may remain. The
    // answer holds no project, so the checks below do not apply.
    if (tc.protect) {
      EXPECT_EQ(JSONOf(a)["code"], "folder_protected");
      EXPECT_TRUE(t.Remembered().empty());
      EXPECT_TRUE(t.Queued().empty());
      continue;
    }
    EXPECT_EQ(Matched(JSONOf(a)), tc.answer) << a.body;
    // The id is taken from the answer because tc.project may be a reference such as acme%2Fapp.
    const std::string project_id = JSONOf(a)["project"]["row"]["id"];
    // The whole map is compared, so the folder must be stored once and under its cleaned path,
    // also when no binding is queued.
    EXPECT_EQ(t.Remembered(),
              (std::map<std::string, std::string>{{base::path::Clean(tc.folder), project_id}}));
    const std::vector<replica::MutationState> queued = t.Queued();
    // No binding is expected when the remote already leads to the project, when nobody is signed
    // in, when the project has the zero space, or when the machine id is missing. The engine must
    // then not be woken either.
    if (!tc.queued) {
      EXPECT_TRUE(queued.empty());
      EXPECT_EQ(t.engine->Calls(), std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].principal, "human");
    EXPECT_EQ(queued[0].via, "web");
    EXPECT_EQ(queued[0].org_id, "o1");
    EXPECT_EQ(queued[0].model, "memory_binding");
    EXPECT_EQ(queued[0].op, "insert");
    // Reading the row back by the queued id shows that the insert is already visible in the local
    // replica, before any server has confirmed it.
    auto binding = t.rig.store->Row(t.rig.c, "memory_binding", queued[0].id);
    ASSERT_TRUE(binding) << binding.error().message;
    EXPECT_EQ(binding->row["space_id"], "s1");
    EXPECT_EQ(binding->row["kind"], "folder");
    EXPECT_EQ(binding->row["pattern"], base::path::Clean(tc.folder));
    EXPECT_EQ(binding->row["machine_id"], "m1");
    EXPECT_EQ(t.engine->Calls(), std::vector<std::string>{"kick human"});
  }
}

// A binding that cannot be queued leaves the answer as it is and the folder remembered, and
// says why in the log.
TEST(AppTrackerFolders, LinkFolderLogsABindingThatCannotBeQueued) {
  TrackerRig t;
  // Sign-in and machine id are both needed here; without them no binding would be attempted and
  // the trigger below would never fire.
  t.SignInPerson();
  t.SetMachine("m1");
  // A second connection to the rig's own database file; the busy timeout lets it wait for a lock
  // held by the running server instead of failing at once.
  auto raw = base::sqlite::Conn::Open(t.rig.served->Home() + "/cache.db",
                                      base::sqlite::Mode::kReadWrite, {"busy_timeout = 5000"});
  ASSERT_TRUE(raw) << raw.error().message;
  // The trigger aborts only inserts of memory_binding into the queue, so the rest of the request
  // works as usual and the failure carries a text that can be looked for in the log.
  ASSERT_TRUE((*raw)->Exec(t.rig.c,
                           "CREATE TRIGGER no_bindings BEFORE INSERT ON queue WHEN NEW.model = "
                           "'memory_binding' BEGIN SELECT RAISE(ABORT, 'bindings refused'); END"));
  const testsupport::HTTPAnswer a =
      t.Do("POST", "/v1/projects/p1/link-folder", R"({"folder":"/work/app"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Matched(JSONOf(a)), "p1 folder");
  EXPECT_EQ(t.Remembered().at("/work/app"), "p1");
  EXPECT_TRUE(t.Queued().empty());
  const std::vector<std::string> logs = t.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("link folder /work/app: queue the folder binding"), std::string::npos)
      << logs[0];
  EXPECT_NE(logs[0].find("bindings refused"), std::string::npos) << logs[0];
}

// The requests name eight different folders, /work/f0 to /work/f7, alternating between p1 and p3.
// If two overlapping updates overwrote each other, fewer than eight would remain.
TEST(AppTrackerFolders, ConcurrentLinkFoldersAreAllRemembered) {
  TrackerRig t;
  constexpr int kRequests = 8;
  std::vector<std::future<int>> statuses;
  for (int i = 0; i < kRequests; ++i) {
    // The async policy forces a separate thread for each request; a deferred one would run only
    // inside get(), one after the other. The index is captured by value because the loop goes on
    // changing it.
    statuses.push_back(std::async(std::launch::async, [&, i] {
      testsupport::AppClient client(t.rig.served->Socket(), t.rig.key);
      auto a =
          client.Do("POST", "/v1/projects/p" + std::to_string(i % 2 == 0 ? 1 : 3) + "/link-folder",
                    R"({"folder":"/work/f)" + std::to_string(i) + R"("})");
      // A failed exchange becomes status 0, so it fails the check for 200 below.
      return a ? a->status : 0;
    }));
  }
  // get() waits for its request, so the remembered folders are read only after the last one has
  // been answered.
  for (auto& status : statuses) EXPECT_EQ(status.get(), 200);
  EXPECT_EQ(t.Remembered().size(), static_cast<size_t>(kRequests));
}

TEST(AppReliability, TrackerActionsRefuseBadBodiesAndChangeNothing) {
  TrackerRig t;
  // With a person and a machine in place, the folder given for p1 could be linked and bound, so it
  // is the body alone that stops the request.
  t.SignInPerson();
  t.SetMachine("m1");
  // The filler alone is as long as the limit, so the JSON around it pushes the body over.
  const std::string huge(kBodyLimit, 'x');
  struct Case {
    std::string name, target, body;
  } cases[] = {
      {"link-folder with an undeclared member", "/v1/projects/p1/link-folder",
       R"({"folder":"/work/app","extra":1})"},
      {"link-folder over 8 MiB", "/v1/projects/p1/link-folder",
       R"({"folder":"/work/app","git":")" + huge + R"("})"},
      {"open-in-session with an undeclared member", "/v1/issues/i1/open-in-session",
       R"({"client":"codex","Mode":"open"})"},
      {"open-in-session over 8 MiB", "/v1/issues/i1/open-in-session",
       R"({"client":"codex","language":")" + huge + R"("})"},
  };
  for (const Case& tc : cases) {
    auto conn = testsupport::HTTPConn::DialUnix(t.rig.served->Socket());
    ASSERT_TRUE(conn) << conn.error().message;
    // The body is sent in the background so that the answer can be read while sending is still
    // under way; the server may refuse a large body before it has taken all of it.
    conn->SendInBackground(
        testsupport::HTTPRequestText("POST", tc.target, Bearer(t.rig.key), tc.body));
    auto answer = conn->Read();
    ASSERT_TRUE(answer) << tc.name << ": " << answer.error().message;
    EXPECT_EQ(answer->status, 422) << tc.name << ": " << answer->body;
    EXPECT_EQ(JSONOf(*answer)["code"], "validation_failed") << tc.name;
    EXPECT_TRUE(t.Queued().empty()) << tc.name;
    EXPECT_TRUE(t.Remembered().empty()) << tc.name;
  }
  // Checked once after the loop, since the cases share one rig and a wake-up from any of them
  // would still be in the list.
  EXPECT_EQ(t.engine->Calls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavro::localapi

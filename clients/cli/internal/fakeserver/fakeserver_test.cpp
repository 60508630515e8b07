/*
 * Checks the fake server from outside, by real HTTP requests, and compares what a client receives
 * with what the server recorded. A test starts its own server, so request numbers and sync logs
 * begin afresh, sets it up through its methods, and sends with Send, whose HTTP client all tests
 * share. Where an answer is held back, the request goes out on another thread and the test waits
 * for it in the request log before its next step. One test runs the server as a child program
 * instead. In the tables of cases, the cases share one server, so earlier ones leave rows behind
 * for later ones.
 */
#include "fakeserver/fakeserver.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "fakeserver/demo.h"
#include "fakeserver/fakeserver_testutil.h"
#include "httpc/httpc.h"

namespace kavro::fakeserver {
namespace {

using std::chrono::seconds;

// Tells three outcomes apart: an empty error is a complete answer, status 0 with an error is a
// request that got no answer, and a status with an error is an answer whose body could not be read
// to its end.
struct Got {
  int status = 0;
  std::string body;
  std::string error;
};

// Reports failures in Got instead of failing the test, since several tests expect a broken
// connection. The client is a function-local static, whose initialisation is thread-safe, as some
// tests call this from a second thread. The body is read with a limit of 1 << 20, or 1048576
// bytes, which a test with a large answer has to stay under.
Got Send(const std::string& method, const std::string& url, std::optional<std::string> body = {},
         web::Headers headers = {}) {
  static httpc::Client client;
  httpc::Request req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  req.headers = std::move(headers);
  req.timeout = seconds(30);
  auto res = client.Do(base::Cancel(), req);
  if (!res) return {0, "", res.error().message};
  auto text = res->ReadAll(1 << 20);
  return {res->status(), text.value_or(""), text ? "" : text.error().message};
}

TEST(FakeServer, ScriptedAnswersGoFirstThenTheBuiltInRoute) {
  auto fake = StartForTest();
  // A route with no built-in endpoint.
  const std::string me = fake->URL() + "/v1/scripted";
  EXPECT_EQ(Send("GET", me).status, 404);

  fake->Script("GET /v1/scripted", JSONAnswer(200, "{\"login\":\"ann\"}"));
  fake->ScriptOnce("GET /v1/scripted", JSONAnswer(401, "{\"code\":\"token_expired\"}"));
  fake->ScriptOnce("GET /v1/scripted", JSONAnswer(503, "{}"));
  // The two one-off answers, 401 and 503, are used up in the order they were queued, although
  // Script was called before them; the third and fourth requests then get the standing 200.
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(Send("GET", me).status);
  EXPECT_EQ(statuses, (std::vector<int>{401, 503, 200, 200}));
  EXPECT_EQ(Send("POST", me).status, 404) << "a script holds for its method only";

  fake->Unscript("GET /v1/scripted");
  EXPECT_EQ(Send("GET", me).status, 404);

  // The status stays at its default of 200 and the server sends it before breaking off, so a
  // client may well have read a good status. That is why the error is checked and not the status.
  Answer dropped;
  dropped.drop = true;
  fake->Script("GET /v1/orgs/o1", dropped);
  Got cut = Send("GET", fake->URL() + "/v1/orgs/o1");
  EXPECT_NE(cut.error, "") << "an answer cut short must not read as complete";
}

// Two accounts at one server: the script for a token's subject answers the requests of that
// subject's tokens, the route's script every other request.
TEST(FakeServer, AScriptForASubjectAnswersItsTokensOnly) {
  auto fake = StartForTest();
  const std::string url = fake->URL() + "/v1/scripted";
  const IssuedTokens ann = fake->auth().IssueTokens({.subject = "ann"});
  const IssuedTokens bob = fake->auth().IssueTokens({.subject = "bob"});
  fake->Script("GET /v1/scripted", JSONAnswer(200, R"({"who":"anyone"})"));
  fake->ScriptFor("GET /v1/scripted", "ann", JSONAnswer(200, R"({"who":"ann"})"));
  auto as = [&](const std::string& token) {
    return Send("GET", url, {}, {{"Authorization", "Bearer " + token}});
  };
  // Bob's token is known but his subject has no answer of its own, \"not-issued\" belongs to no
  // subject, and the last request carries no token at all. These three take different ways through
  // TakeScripted and end at the route's standing answer.
  EXPECT_EQ(as(ann.access_token).body, R"({"who":"ann"})");
  EXPECT_EQ(as(bob.access_token).body, R"({"who":"anyone"})");
  EXPECT_EQ(as("not-issued").body, R"({"who":"anyone"})");
  EXPECT_EQ(Send("GET", url).body, R"({"who":"anyone"})");
  fake->Unscript("GET /v1/scripted");
  // Unscript removes the subject's answer along with the route's; with no built-in endpoint behind
  // it, the route is unknown again.
  EXPECT_EQ(as(ann.access_token).status, 404);
}

// A gated answer leaves once its gate opens; one whose gate stays shut ends with the server.
TEST(FakeServer, AGatedAnswerLeavesWhenItsGateOpens) {
  auto fake = StartForTest();
  const std::string gated = fake->URL() + "/v1/gated";
  const base::Cancel gate;
  Answer held = JSONAnswer(200, R"({"held":true})");
  held.gate = gate;
  fake->ScriptOnce("GET /v1/gated", held);
  // Send blocks until the answer is there, so it needs a thread of its own while this one opens
  // the gate.
  auto opened = std::async(std::launch::async, [&] { return Send("GET", gated); });
  // A request is logged before its answer starts to wait, so from here on the server has it in
  // hand. Without this wait, the check for an answer below could pass merely because the request
  // had not arrived.
  ASSERT_TRUE(fake->WaitForRequests("/v1/gated", 1, seconds(30)));
  fake->Script("GET /v1/other", JSONAnswer(200, "{}"));
  EXPECT_EQ(Send("GET", fake->URL() + "/v1/other").status, 200) << "others are answered meanwhile";
  // A wait of zero seconds just looks at the future. The full round trip to the other route before
  // it gives an answer that ignored its gate some time to show up.
  EXPECT_EQ(opened.wait_for(seconds(0)), std::future_status::timeout) << "answered while shut";
  gate.Stop();
  const Got got = opened.get();
  EXPECT_EQ(got.status, 200) << got.error;
  EXPECT_EQ(got.body, R"({"held":true})");

  // A new token that nothing stops, so that stopping the server is what ends this wait. The first
  // gate is already open and would hold nothing.
  held.gate = base::Cancel();
  fake->ScriptOnce("GET /v1/gated", held);
  auto shut = std::async(std::launch::async, [&] { return Send("GET", gated); });
  // The count is 2 because the log still holds the first gated request; a count of 1 would return
  // at once.
  ASSERT_TRUE(fake->WaitForRequests("/v1/gated", 2, seconds(30)));
  fake->Stop();
  EXPECT_NE(shut.get().status, 200);
}

TEST(FakeServer, LogsEveryRequestInOrder) {
  auto fake = StartForTest();
  // The escaped blank tells the raw and the decoded forms apart: the target keeps \"o%201\", the
  // path ends before \"?\", and Query turns the value into \"o 1\". The organisation in the header
  // is different from the one in the query, so a mix-up of the two would show.
  Send("POST", fake->URL() + "/v1/sync/mutate?org=o%201", "{\"protocol\":1}",
       {{"X-Kavro-Org", "o1"}, {"Content-Type", "application/json"}});
  Send("GET", fake->URL() + "/v1/me");
  auto log = fake->Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].seq, 1u);
  EXPECT_EQ(log[1].seq, 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/v1/sync/mutate?org=o%201");
  EXPECT_EQ(log[0].path, "/v1/sync/mutate");
  EXPECT_EQ(log[0].Query().Get("org"), "o 1");
  EXPECT_EQ(log[0].headers.Get("x-kavro-org"), "o1");
  EXPECT_EQ(log[0].body, "{\"protocol\":1}");
  EXPECT_EQ(fake->RequestsTo("/v1/me").size(), 1u);
  // The empty path counts both requests and returns at once. The line after it asks for a second
  // request to /v1/me, of which there is one, so it runs out its 50 milliseconds and gives false.
  EXPECT_TRUE(fake->WaitForRequests("", 2, seconds(1)));
  EXPECT_FALSE(fake->WaitForRequests("/v1/me", 2, std::chrono::milliseconds(50)));
}

// The claims in the middle part of a JWT-shaped token.
base::json::Value ClaimsOf(const std::string& token) {
  const size_t a = token.find('.'), b = token.rfind('.');
  EXPECT_TRUE(a != std::string::npos && b > a) << token;
  auto payload =
      base::base64::Decode(token.substr(a + 1, b - a - 1), base::base64::Alphabet::kURL, false);
  EXPECT_TRUE(payload) << token;
  auto claims = base::json::Parse(payload.value_or("{}"));
  EXPECT_TRUE(claims);
  return claims.value_or(base::json::Value::object());
}

TEST(FakeServer, IssuesTokensAndRotatesRefreshTokensOnce) {
  auto fake = StartForTest();
  // Has to come before IssueTokens, as the 90 seconds are expected in the token itself, as exp
  // minus iat, and in expires_in.
  fake->auth().SetTokenLifetime(seconds(90));
  IssuedTokens first = fake->auth().IssueTokens({.subject = "acct-1",
                                                 .email = "ann@example.org",
                                                 .login = "ann",
                                                 .scope = "memory:read issues:write"});
  base::json::Value claims = ClaimsOf(first.access_token);
  EXPECT_EQ(claims["sub"], "acct-1");
  EXPECT_EQ(claims["email"], "ann@example.org");
  EXPECT_EQ(claims["login"], "ann");
  EXPECT_EQ(claims["iss"], fake->URL());
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 90);
  // No name was given above, and the claim is expected to be left out, not to be there and empty.
  EXPECT_FALSE(claims.contains("name"));
  EXPECT_EQ(first.expires_in, 90);

  const std::string token_url = fake->URL() + std::string(kTokenPath);
  web::Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto refresh = [&](const std::string& rt) {
    web::Values v;
    v.Set("grant_type", "refresh_token");
    v.Set("refresh_token", rt);
    v.Set("client_id", "kavro-cli");
    return Send("POST", token_url, v.Encode(), form);
  };
  Got ok = refresh(first.refresh_token);
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto answer = base::json::Parse(ok.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["token_type"], "Bearer");
  EXPECT_EQ((*answer)["expires_in"], 90);
  EXPECT_EQ((*answer)["scope"], "memory:read issues:write");
  EXPECT_NE((*answer)["refresh_token"], first.refresh_token);
  EXPECT_EQ(ClaimsOf((*answer)["access_token"].get<std::string>())["sub"], "acct-1");

  // The first refresh used this token up, so the same form is now refused.
  Got reused = refresh(first.refresh_token);
  EXPECT_EQ(reused.status, 400);
  // A body that does not parse becomes a null value, and looking up a member of a null gives null
  // again. The comparison then fails as a plain expectation instead of throwing.
  EXPECT_EQ(base::json::Parse(reused.body).value_or(nullptr)["error"], "invalid_grant");
  Got other_grant = Send("POST", token_url, "grant_type=password", form);
  EXPECT_EQ(base::json::Parse(other_grant.body).value_or(nullptr)["error"],
            "unsupported_grant_type");
  // Three posts went to the token endpoint. The count of 2 takes in the refused reuse of a refresh
  // token and leaves out the password grant.
  EXPECT_EQ(fake->auth().RefreshCount(), 2);
}

// A held refresh answer: the refresh token is rotated at once, the answer never comes while the
// server runs, and the old refresh token is refused meanwhile.
TEST(FakeServer, AHeldRefreshAnswerRotatesAndNeverArrives) {
  auto fake = StartForTest();
  IssuedTokens issued = fake->auth().IssueTokens({.subject = "acct-1"});
  fake->auth().HoldRefreshAnswers(true);
  const std::string token_url = fake->URL() + std::string(kTokenPath);
  web::Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  web::Values v;
  v.Set("grant_type", "refresh_token");
  v.Set("refresh_token", issued.refresh_token);
  std::promise<Got> held_answer;
  std::thread held([&] { held_answer.set_value(Send("POST", token_url, v.Encode(), form)); });
  // Being logged does not yet mean being handled: the log entry is made before the endpoint runs.
  // The loop below therefore also waits until the refresh is counted, so that the second post
  // cannot overtake the first and be the one that rotates the token.
  ASSERT_TRUE(fake->WaitForRequests(kTokenPath, 1, seconds(30)));
  while (fake->auth().RefreshCount() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Although refresh answers are held, this refusal has to arrive, or Send would run into its
  // timeout and report status 0.
  Got reused = Send("POST", token_url, v.Encode(), form);
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(base::json::Parse(reused.body).value_or(nullptr)["error"], "invalid_grant");
  // Stopping the server cuts the held answer short: the client never sees the new pair.
  fake->Stop();
  held.join();
  // The thread has ended, so the promise is fulfilled and get returns without waiting.
  EXPECT_NE(held_answer.get_future().get().status, 200);
}

TEST(FakeServer, ProgramServesUntilTerminated) {
  const std::string program = std::string(KAVRO_TEST_BINARY_DIR) + "/kavro-fakeserver";
  std::vector<std::string> lines;
  Got answer;
  base::RunOptions opts;
  opts.stdout_lines = true;
  opts.timeout = seconds(60);
  // Time to shut down on a loaded machine before the group is killed.
  opts.kill_grace = seconds(10);
  // Runs the whole exchange from the program's own output. Its first line is the URL, to which the
  // request is sent at once; the second is the log line of that request. Returning false after it
  // is what ends the program.
  opts.on_stdout = [&](std::string_view line) {
    lines.emplace_back(line);
    if (lines.size() == 1) answer = Send("GET", lines[0] + "/v1/hello?x=1");
    return lines.size() < 2;  // the request's log line, then stop the program
  };
  auto run = base::RunCommand({{program}, base::CurrentEnvironment(), ""}, opts);
  ASSERT_TRUE(run) << run.error().message;
  // Checked before the lines are looked at by index. The program's error output goes with the
  // failure, since a program that did not start leaves no lines.
  ASSERT_EQ(lines.size(), 2u) << run->err;
  EXPECT_TRUE(lines[0].starts_with("http://127.0.0.1:")) << lines[0];
  // The path has no endpoint, and the request is printed all the same, with its query.
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(lines[1], "GET /v1/hello?x=1");
  EXPECT_EQ(run->exit_code, 0) << "SIGTERM ends the program cleanly";
}

TEST(FakeServer, NewIssuesAreNumberedPerProjectAndMainSessionsClaimed) {
  auto fake = StartForTest();
  // This change is the first in the organisation's log, which is why the delta below asks for what
  // comes after 1: it then holds the issues alone.
  fake->sync().AddChange("o1", {.group = "project:p1",
                                .op = "insert",
                                .model = "project",
                                .id = "p1",
                                .row = R"({"id":"p1","key":"KAV"})"});
  const web::Headers org = {{"X-Kavro-Org", "o1"}, {"Content-Type", "application/json"}};
  int sent = 0;
  // extra is raw JSON text put in after the project, so it has to bring its own leading comma:
  // with R\"(,\"key\":\"OLD-7\")\" the data becomes {\"project_id\":\"p1\",\"key\":\"OLD-7\"}.
  const auto insert = [&](const std::string& id, const std::string& project,
                          const std::string& extra) {
    // The counter gives each call a new client mutation id, c-1, c-2 and so on. With an id made
    // from the issue's, the second insert of i1 would be answered as a repeat and add no change to
    // the log.
    nlohmann::json batch = {
        {"mutations",
         {{{"client_mutation_id", "c-" + std::to_string(++sent)},
           {"model", "issue"},
           {"op", "insert"},
           {"id", id},
           {"data", nlohmann::json::parse(R"({"project_id":")" + project + "\"" + extra + "}")}}}}};
    EXPECT_EQ(Send("POST", fake->URL() + "/v1/sync/mutate", batch.dump(), org).status, 200);
  };
  insert("i1", "p1", "");
  insert("i2", "p1", "");
  insert("i3", "p9", "");                       // a project the server has no row of
  insert("i4", "p1", R"(,"key":"OLD-7")");      // a key given is kept
  insert("i1", "p1", R"(,"title":"Renamed")");  // the same issue again keeps its number
  Got delta = Send("GET", fake->URL() + "/v1/sync/delta?after=1&limit=100", std::nullopt, org);
  ASSERT_EQ(delta.status, 200) << delta.body;
  std::vector<std::string> keys;
  const nlohmann::json changes = nlohmann::json::parse(delta.body)["changes"];
  for (const auto& change : changes) {
    keys.push_back(change["row"]["key"]);
  }
  // In the order of the inserts: two numbers in a row for p1, the prefix ISS with a count of its
  // own for the unknown project, the given key untouched, and i1 under its first number again.
  EXPECT_EQ(keys, (std::vector<std::string>{"KAV-1", "KAV-2", "ISS-1", "OLD-7", "KAV-1"}));

  Got claimed =
      Send("POST", fake->URL() + "/v1/projects/p1/main-session", R"({"client":"codex"})", org);
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  EXPECT_EQ(nlohmann::json::parse(claimed.body),
            nlohmann::json::parse(
                R"({"main_session":{"work_session_id":"ws-main-1","client":"codex"}})"));
  // The issue inserted for p9 above did not make a project of it, so there is nothing to claim.
  EXPECT_EQ(Send("POST", fake->URL() + "/v1/projects/p9/main-session", "{}", org).status, 404);
}

// Issues a test put in the log keep their numbers: a new one of their project follows the highest.
TEST(FakeServer, NewIssuesAreNumberedAfterTheIssuesOfTheLog) {
  auto fake = StartForTest();
  // The higher number goes in first on purpose. Counting the issues would number the new one 3 and
  // following the last one 8; only following the highest gives 42.
  for (const char* row : {R"({"id":"p1","key":"KAV"})",
                          R"({"id":"i41","project_id":"p1",)"
                          R"("number":41,"key":"KAV-41"})",
                          R"({"id":"i7","project_id":"p1","number":7,"key":"KAV-7"})"}) {
    const std::string id = nlohmann::json::parse(row)["id"];
    fake->sync().AddChange("o1", {.group = "project:p1",
                                  .op = "insert",
                                  .model = id == "p1" ? "project" : "issue",
                                  .id = id,
                                  .row = row});
  }
  const web::Headers org = {{"X-Kavro-Org", "o1"}, {"Content-Type", "application/json"}};
  const nlohmann::json batch = nlohmann::json::parse(
      R"({"mutations":[{"client_mutation_id":"c1","model":"issue","op":"insert","id":"new",)"
      R"("data":{"project_id":"p1"}}]})");
  ASSERT_EQ(Send("POST", fake->URL() + "/v1/sync/mutate", batch.dump(), org).status, 200);
  EXPECT_EQ(nlohmann::json::parse(*fake->sync().Row("o1", "issue", "new"))["key"], "KAV-42");
}

// A memory note or space inserted without a status is active, as the server makes it; a status
// given, a later update and other models are left as sent.
TEST(FakeServer, InsertedMemoryRowsWithoutAStatusAreActive) {
  auto fake = StartForTest();
  const web::Headers org = {{"X-Kavro-Org", "o1"}, {"Content-Type", "application/json"}};
  // The first two lack a status and should get one. The other three cover what has to be left
  // alone: a status that was given, an update instead of an insert, and a model that is not
  // memory.
  const nlohmann::json mutations = nlohmann::json::parse(R"([
    {"client_mutation_id":"c1","model":"memory_note","op":"insert","id":"n1","data":{"slug":"a"}},
    {"client_mutation_id":"c2","model":"memory_space","op":"insert","id":"s1","data":{}},
    {"client_mutation_id":"c3","model":"memory_note","op":"insert","id":"n2",
     "data":{"status":"archived"}},
    {"client_mutation_id":"c4","model":"memory_note","op":"update","id":"n3","data":{}},
    {"client_mutation_id":"c5","model":"issue","op":"insert","id":"i1","data":{"key":"K-1"}}])");
  ASSERT_EQ(Send("POST", fake->URL() + "/v1/sync/mutate",
                 nlohmann::json{{"mutations", mutations}}.dump(), org)
                .status,
            200);
  Got delta = Send("GET", fake->URL() + "/v1/sync/delta?after=0&limit=100", std::nullopt, org);
  ASSERT_EQ(delta.status, 200) << delta.body;
  // \"-\" stands for a row without a status, so that a missing one holds its place in the list and
  // the statuses line up with the mutations c1 to c5.
  std::vector<std::string> statuses;
  const nlohmann::json changes = nlohmann::json::parse(delta.body)["changes"];
  for (const auto& change : changes) {
    statuses.push_back(change["row"].value("status", "-"));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"active", "active", "archived", "-", "-"}));
}

// A bootstrap larger than one part of the answer arrives whole: each asked row once, in order,
// those of other groups left out across the parts' edges, and the end line counting them.
TEST(FakeServer, ABootstrapOfManyPartsHoldsEachAskedRowOnce) {
  auto fake = StartForTest();
  // Sized so that the answer has to pass 512 KiB. Of 4000 rows, the 1334 whose number divides by 3
  // go to the other group; the 2666 left carry 200 bytes of text each, 533200 in all, against
  // 524288. More rows or longer text would bring the answer closer to Send's limit.
  const std::string text(200, 'x');
  constexpr int kRows = 4000;
  for (int i = 0; i < kRows; ++i) {
    char id[16];
    // Padding to five digits keeps the ids in the same order as text and as numbers.
    std::snprintf(id, sizeof id, "n%05d", i);
    fake->sync().AddChange("o1", {.group = i % 3 == 0 ? "memory:b" : "memory:a",
                                  .op = "insert",
                                  .model = "memory_note",
                                  .id = id,
                                  .row = nlohmann::json{{"id", id}, {"body", text}}.dump()});
  }
  Got boot = Send("GET", fake->URL() + "/v1/sync/bootstrap?groups=memory:a", std::nullopt,
                  {{"X-Kavro-Org", "o1"}});
  ASSERT_EQ(boot.status, 200) << boot.error;
  ASSERT_GT(boot.body.size(), 512u * 1024) << "the answer should span several parts";
  // A body that ends in a line break leaves an empty last piece here. It is checked, as proof that
  // the last line is whole, and then taken off.
  std::vector<std::string> lines = base::Split(boot.body, "\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "") << "the answer ends with a whole line";
  lines.pop_back();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines.front())["type"], "header");
  std::vector<std::string> got, want;
  // Runs over the rows alone, leaving out the header at the front and the end line at the back.
  // With no rows there are two lines and the loop does not start.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const nlohmann::json line = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(line["group"], "memory:a");
    got.push_back(line["row"]["id"]);
  }
  // Builds the expected ids by the same rule that spread the rows over the groups. Comparing whole
  // lists finds a row that is missing, doubled or out of order at the edge of a part.
  for (int i = 0; i < kRows; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "n%05d", i);
    if (i % 3 != 0) want.push_back(id);
  }
  EXPECT_EQ(got, want);
  const nlohmann::json end = nlohmann::json::parse(lines.back());
  EXPECT_EQ(end["type"], "end");
  EXPECT_EQ(end["rows"], static_cast<int>(want.size()));
}

// A memory note written through the sync takes the place of a server's: it lands in its space's
// group with medium trust, and the answer says a version was created.
TEST(FakeServer, ANoteWriteCreatesAVersionInItsSpacesGroup) {
  auto fake = StartForTest();
  const web::Headers org = {{"X-Kavro-Org", "o1"}, {"Content-Type", "application/json"}};
  Got applied = Send("POST", fake->URL() + "/v1/sync/mutate", R"({"mutations":[
    {"client_mutation_id":"c1","model":"memory_note","op":"insert","id":"n1",
     "data":{"space_id":"s1","slug":"a"}},
    {"client_mutation_id":"c2","model":"issue","op":"insert","id":"i1","data":{"key":"K-1"}}]})",
                     org);
  ASSERT_EQ(applied.status, 200) << applied.body;
  const nlohmann::json results = nlohmann::json::parse(applied.body)["results"];
  // Results are matched to mutations by position. The issue next to the note shows that the
  // outcome is not simply added to whatever is inserted.
  EXPECT_EQ(results[0].value("outcome", ""), "version_created");
  EXPECT_FALSE(results[1].contains("outcome"));
  Got delta = Send("GET", fake->URL() + "/v1/sync/delta?after=0&limit=100", std::nullopt, org);
  const nlohmann::json changes = nlohmann::json::parse(delta.body)["changes"];
  ASSERT_EQ(changes.size(), 2u);
  // The note goes by its space_id, s1. The issue names no project and lands in the group of the
  // organisation.
  EXPECT_EQ(changes[0]["group"], "memory:s1");
  EXPECT_EQ(changes[0]["row"]["trust"], "medium");
  EXPECT_EQ(changes[1]["group"], "org:o1");
}

// A milestone insert that names a live milestone of its project again is that milestone: the
// answer resolves it there with the outcome "unchanged" and the log does not grow. Another
// project, an archived milestone or another name make a new one.
TEST(FakeServer, AMilestoneInsertOfALiveNameResolvesToIt) {
  auto fake = StartForTest();
  const web::Headers org = {{"X-Kavro-Org", "o1"}, {"Content-Type", "application/json"}};
  // The version is 4 so that the answer can be seen to report the milestone already there; a new
  // one would hardly start at that number.
  fake->sync().AddChange("o1", {.group = "project:p1",
                                .op = "insert",
                                .model = "milestone",
                                .id = "m1",
                                .row = R"({"id":"m1","project_id":"p1","name":"Beta Gate",)"
                                       R"("version":4})"});
  fake->sync().AddChange("o1", {.group = "project:p1",
                                .op = "insert",
                                .model = "milestone",
                                .id = "m2",
                                .row = R"({"id":"m2","project_id":"p1","name":"Old",)"
                                       R"("archived_at":"2026-01-01T00:00:00Z"})"});
  // The first two differ from \"Beta Gate\" in blanks and case or not at all, and resolve to m1.
  // The rest each break one condition: another project, an archived milestone, a name one letter
  // longer.
  struct Case {
    std::string project, name;
    std::optional<std::string> resolved_to;
  } cases[] = {
      {"p1", "  beta GATE ", "m1"},       {"p1", "Beta Gate", "m1"},
      {"p2", "Beta Gate", std::nullopt},  {"p1", "Old", std::nullopt},
      {"p1", "Beta Gates", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.project + " " + tc.name);
    const int64_t before = fake->sync().ID("o1");
    // The project and the name are part of the client mutation id, which makes it different for
    // each case. A shared id would get the first case's result back instead of being looked at
    // anew.
    const nlohmann::json mutation = {{"client_mutation_id", "c-" + tc.project + tc.name},
                                     {"model", "milestone"},
                                     {"op", "insert"},
                                     {"id", "new"},
                                     {"data", {{"project_id", tc.project}, {"name", tc.name}}}};
    Got answer = Send("POST", fake->URL() + "/v1/sync/mutate",
                      nlohmann::json{{"mutations", {mutation}}}.dump(), org);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const nlohmann::json result = nlohmann::json::parse(answer.body)["results"][0];
    EXPECT_EQ(result["status"], "applied");
    EXPECT_EQ(result["id"], "new");
    if (tc.resolved_to) {
      EXPECT_EQ(result["resolved"], (nlohmann::json{{"model", "milestone"}, {"id", "m1"}}));
      EXPECT_EQ(result["outcome"], "unchanged");
      EXPECT_EQ(result["version"], 4);
      // Together with the branch below, this shows the difference in the log: a resolved insert
      // leaves its newest id where it was, a new milestone moves it on by one.
      EXPECT_EQ(fake->sync().ID("o1"), before) << "nothing changed";
    } else {
      EXPECT_FALSE(result.contains("resolved")) << result;
      EXPECT_EQ(fake->sync().ID("o1"), before + 1);
    }
  }
}

// As a server that keeps the result of each client mutation id: a mutation whose id was answered
// before gets that result again, a refusal too, marked replayed, and changes nothing; an insert
// failed on its own for the moment is kept for nothing, so that the same id is answered anew.
TEST(FakeServer, ARepeatedClientMutationIdGetsTheResultKeptForIt) {
  auto fake = StartForTest();
  // With this set, the comment's issue has to exist, which is what lets the test provoke a
  // rejection.
  fake->sync().RequireNamedRows(true);
  const web::Headers org = {{"X-Kavro-Org", "o1"}, {"Content-Type", "application/json"}};
  const nlohmann::json create = {{"client_mutation_id", "d:create"},
                                 {"model", "issue"},
                                 {"op", "insert"},
                                 {"id", "i1"},
                                 {"data", {{"title", "T"}}}};
  const nlohmann::json comment = {{"client_mutation_id", "d:comment"},
                                  {"model", "comment"},
                                  {"op", "insert"},
                                  {"id", "c1"},
                                  {"data", {{"issue_id", "i1"}, {"body", "B"}}}};
  const auto post = [&](const nlohmann::json& mutations) {
    Got answer = Send("POST", fake->URL() + "/v1/sync/mutate",
                      nlohmann::json{{"mutations", mutations}}.dump(), org);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return nlohmann::json::parse(answer.body)["results"];
  };
  // Makes the issue's insert fail for the moment. The comment in the same batch then names an
  // issue that is not there and is rejected for good, so one post yields both kinds of result.
  fake->sync().RetryInsertOf("i1", true);
  nlohmann::json results = post({create, comment});
  EXPECT_EQ(results[0]["status"], "failed");
  EXPECT_EQ(results[0]["retryable"], true);
  EXPECT_EQ(results[1]["status"], "rejected");
  EXPECT_EQ(results[1]["error"]["code"], "issue_not_found");
  EXPECT_FALSE(results[1].contains("replayed"));

  fake->sync().RetryInsertOf("i1", false);
  const int64_t before = fake->sync().ID("o1");
  // The same ids once more. The issue is tried again and applied, while the comment gets its old
  // rejection back, even though its issue exists by now. The log therefore grows by one change and
  // not by two.
  results = post({create, comment});
  EXPECT_EQ(results[0]["status"], "applied") << "a retryable failure is kept for nothing";
  EXPECT_EQ(results[1]["status"], "rejected");
  EXPECT_EQ(results[1]["error"]["code"], "issue_not_found");
  EXPECT_EQ(results[1]["replayed"], true);
  EXPECT_EQ(fake->sync().ID("o1"), before + 1);

  // json::array spells out a list of one. A bare {create} could, depending on the compiler, be
  // taken as a copy of the object itself.
  results = post(nlohmann::json::array({create}));
  EXPECT_EQ(results[0]["status"], "applied");
  EXPECT_EQ(results[0]["replayed"], true);
  EXPECT_EQ(fake->sync().ID("o1"), before + 1) << "nothing applied again";
  EXPECT_FALSE(fake->sync().Row("o1", "comment", "c1"));
}

// The posts of a write whose connection is always cut: reset unanswered, before the server
// applied them or after; the others of the organisation, and the other organisation's requests
// while its data is down, go as ever.
TEST(FakeServer, APostOfAWriteItCutsIsResetBeforeOrAfterItIsApplied) {
  auto fake = StartForTest();
  const auto insert = [](const std::string& id) {
    return nlohmann::json{{"client_mutation_id", "d:" + id},
                          {"model", "issue"},
                          {"op", "insert"},
                          {"id", id},
                          {"data", {{"title", id}}}};
  };
  const auto post = [&](const std::string& org, const nlohmann::json& mutations) {
    return Send("POST", fake->URL() + "/v1/sync/mutate",
                nlohmann::json{{"mutations", mutations}}.dump(),
                {{"X-Kavro-Org", org}, {"Content-Type", "application/json"}});
  };
  struct Case {
    PostDrop drop;
    bool applied;
  } cases[] = {{PostDrop::kUnapplied, false}, {PostDrop::kAnswerLost, true}};
  // Both cases look the same to the client and differ in what the server has done: nothing, or
  // everything except answering.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.applied);
    // Separate ids for the two cases, as they share a server and the second must not find the
    // first one's rows.
    const std::string cut = c.applied ? "lost" : "unapplied";
    fake->sync().DropPostsOf(cut, c.drop);
    // The second mutation is not one to be cut by itself. It shares the post, so it has to share
    // its fate: both rows are there afterwards or neither is.
    const Got got = post("o1", {insert(cut), insert(cut + "-other")});
    EXPECT_EQ(got.status, 0);
    EXPECT_NE(got.error, "");
    EXPECT_EQ(fake->sync().Row("o1", "issue", cut).has_value(), c.applied);
    EXPECT_EQ(fake->sync().Row("o1", "issue", cut + "-other").has_value(), c.applied);
    // The setting is still on here; a post without the marked id gets through.
    EXPECT_EQ(post("o1", nlohmann::json::array({insert(cut + "-alone")})).status, 200);
    fake->sync().DropPostsOf(cut, PostDrop::kNone);
    const Got again = post("o1", nlohmann::json::array({insert(cut)}));
    ASSERT_EQ(again.status, 200) << again.error;
    // Sends the very mutation again, as a client would after a cut. If its answer was lost, the
    // kept result comes back as replayed; if it was never applied, it is applied now.
    EXPECT_EQ(nlohmann::json::parse(again.body)["results"][0].value("replayed", false), c.applied);
  }

  Answer reset;
  reset.reset = true;
  fake->OutageOf("o2", reset);
  // An outage is answered before the routes are reached, so the insert leaves no row, and the same
  // id can be applied once the outage is over.
  EXPECT_NE(post("o2", nlohmann::json::array({insert("down")})).error, "");
  EXPECT_FALSE(fake->sync().Row("o2", "issue", "down"));
  EXPECT_EQ(post("o1", nlohmann::json::array({insert("up")})).status, 200);
  fake->OutageOf("o2", std::nullopt);
  EXPECT_EQ(post("o2", nlohmann::json::array({insert("down")})).status, 200);
}

// The demo account is a new account as the program sees it: its identity names its personal
// organisation, whose sync holds the personal space it owns and may write to.
TEST(FakeServer, TheDemoAccountOwnsAPersonalSpace) {
  auto fake = StartForTest();
  PlayDemo(*fake);
  const web::Headers org = {{"X-Kavro-Org", std::string(kDemoOrg)}};
  const nlohmann::json me = nlohmann::json::parse(Send("GET", fake->URL() + "/v1/me").body);
  EXPECT_EQ(me["org_id"], kDemoOrg);
  EXPECT_EQ(me["orgs"][0]["kind"], "personal");
  Got boot = Send("GET", fake->URL() + "/v1/sync/bootstrap", std::nullopt, org);
  ASSERT_EQ(boot.status, 200) << boot.body;
  const nlohmann::json header = nlohmann::json::parse(base::Split(boot.body, "\n")[0]);
  EXPECT_EQ(header["groups"], nlohmann::json::array({"memory:" + std::string(kDemoSpace)}));
  const nlohmann::json space = nlohmann::json::parse(base::Split(boot.body, "\n")[1])["row"];
  EXPECT_EQ(space["kind"], "personal");
  EXPECT_EQ(space["owner_account_id"], me["account_id"]);
  EXPECT_EQ(space["status"], "active");
  const nlohmann::json spaces =
      nlohmann::json::parse(Send("GET", fake->URL() + "/v1/memory/spaces", std::nullopt, org).body);
  EXPECT_EQ(spaces["items"], nlohmann::json::parse(R"([{"id":"space-demo-personal",)"
                                                   R"("my_access":"write"}])"));
}

// A package of notes, each with one version whose body is given.
std::string Package(const std::vector<std::pair<std::string, std::string>>& notes) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [slug, body] : notes) {
    const nlohmann::json content = {
        {"name", slug}, {"description", "d"}, {"type", "project"}, {"body", body}};
    nlohmann::json version = {{"content", content}, {"authored_at", "2026-01-01T00:00:00Z"}};
    nlohmann::json note = {{"slug", slug}, {"status", "active"}};
    note["versions"] = nlohmann::json::array({version});
    list.push_back(std::move(note));
  }
  nlohmann::json package = {{"format", "kavro.memory.package"}, {"format_version", 1}};
  package["notes"] = std::move(list);
  return package.dump();
}

// Accepted imports apply each part to the space's notes at once, as its report says, and reach
// the clients by the sync; a dry run, a skip of existing notes and an unknown space change
// nothing.
TEST(FakeServer, AcceptedImportsBecomeTheSpacesNotes) {
  auto fake = StartForTest();
  PlayDemo(*fake);
  const web::Headers org = {{"X-Kavro-Org", std::string(kDemoOrg)}};
  // The order of the cases matters, as they build on one space. The first leaves a as \"one\" and
  // b as \"two\"; the dry run must not alter that, or the third would not find a to be updated;
  // the fourth meets both notes with new bodies and has to leave them.
  struct Case {
    const char* name;
    std::string query;
    std::string package;
    int status;
    std::string answer_status;
    std::vector<int> report;           // created, updated, unchanged, skipped
    std::vector<std::string> changes;  // the ops the log gained, with the notes' bodies
  } cases[] = {
      {"two new notes",
       "space=personal&dry_run=false",
       Package({{"a", "one"}, {"b", "two"}}),
       200,
       "applied",
       {2, 0, 0, 0},
       {"insert one", "insert two"}},
      {"a dry run",
       "space=personal&dry_run=true",
       Package({{"a", "new"}, {"c", "three"}}),
       200,
       "checked",
       {1, 1, 0, 0},
       {}},
      {"one changed, one the same",
       "space=personal&dry_run=false&existing=add_version",
       Package({{"a", "new"}, {"b", "two"}}),
       200,
       "applied",
       {0, 1, 1, 0},
       {"update new"}},
      {"existing notes skipped",
       "space=personal&dry_run=false&existing=skip",
       Package({{"a", "newer"}, {"b", "other"}}),
       200,
       "applied",
       {0, 0, 0, 2},
       {}},
      {"an unknown space", "space=nope&dry_run=false", Package({{"d", "four"}}), 404, "", {}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Marks the end of the log before the import, so that the delta below holds what this case
    // added and nothing of earlier cases or the demo's setup.
    const int64_t before = fake->sync().ID(kDemoOrg);
    Got got = Send("POST", fake->URL() + "/v1/memory/import?" + tc.query, tc.package, org);
    ASSERT_EQ(got.status, tc.status) << got.body;
    const nlohmann::json answer = nlohmann::json::parse(got.body);
    if (tc.status == 200) {
      EXPECT_EQ(answer["status"], tc.answer_status);
      const nlohmann::json& r = answer["report"];
      EXPECT_EQ((std::vector<int>{r["notes_created"], r["notes_updated"], r["notes_unchanged"],
                                  r["notes_skipped"]}),
                tc.report);
    } else {
      // The failed import goes through the delta check below as well, with an empty list expected.
      EXPECT_EQ(answer["code"], "space_not_found");
    }
    Got delta = Send("GET", fake->URL() + "/v1/sync/delta?after=" + std::to_string(before),
                     std::nullopt, org);
    std::vector<std::string> changes;
    // Kept in a variable because the loop runs over a member of it. Parsing inside the loop's head
    // would, before C++23, leave it reading from a temporary that is already gone.
    const nlohmann::json page = nlohmann::json::parse(delta.body);
    for (const nlohmann::json& change : page["changes"]) {
      EXPECT_EQ(change["group"], "memory:" + std::string(kDemoSpace));
      EXPECT_EQ(change["row"]["space_id"], kDemoSpace);
      // Joins op and body into one word pair, such as \"update new\", to compare with the case's
      // list in log order.
      changes.push_back(change["op"].get<std::string>() + " " +
                        change["row"]["body"].get<std::string>());
    }
    EXPECT_EQ(changes, tc.changes);
  }
}

}  // namespace
}  // namespace kavro::fakeserver

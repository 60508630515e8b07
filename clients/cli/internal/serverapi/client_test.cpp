/*
 * Runs the server API client against a scripted fake server and checks both ends of each exchange:
 * the requests the fake logged, and the value or typed error the caller got. The tests script
 * answers by method and path; those scripted once are used up in order before the standing one.
 * Table-driven tests build a fresh fixture for each case, so request logs, refresh counts and
 * leftover scripts do not carry over. The later tests shorten the HTTP client's whole-exchange
 * limit to see which calls it still ends, and feed streamed bootstraps into a counting sink to
 * check batch sizes, ceilings and what is handed on when a stream breaks.
 */
#include "serverapi/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "fakeserver/fakeserver_testutil.h"
#include "serverapi/serverapi_testutil.h"
#include "testsupport/tempdir.h"

namespace kavro::serverapi {
namespace {

using fakeserver::Answer;
using fakeserver::JSONAnswer;
using std::chrono::seconds;
using testsupport::TempDir;

// Keeps the order of the fields and any repeated names, neither of which a lookup by name would
// show.
std::vector<std::string> FieldNames(const web::Headers& h) {
  std::vector<std::string> names;
  for (const auto& [name, value] : h.fields()) names.push_back(name);
  return names;
}

// Pipes the text through the system's gzip program. A failed run marks the test as failed but does
// not stop it: the caller then gets whatever was written, or an empty string when the command
// could not be run.
std::string Gzip(const std::string& text) {
  auto gz = base::RunCommand({{"gzip", "-c"}, base::CurrentEnvironment(), ""}, {.input = text});
  EXPECT_TRUE(gz && gz->exit_code == 0);
  return gz ? gz->out : "";
}

TEST(Client, SendsItsHeadersInOrderAndExtraOnesReplaceThem) {
  ClientFixture f;
  // The two slashes added here must be cut when the URL is built, or the request would not reach
  // the scripted path "/v1/x".
  f.client.base = f.fake->URL() + "//";
  f.fake->Script("POST /v1/x", JSONAnswer(200, "{}"));
  Call call{.method = "POST", .path = "/v1/x", .org = "org-1", .body = "{\"a\":1}"};
  // The members are added as b, a but expected as "a=1&b=2+3": the encoded query is sorted by name
  // and a space becomes "+".
  call.query.Add("b", "2 3");
  call.query.Add("a", "1");
  // Accept is one of the client's default fields, so this value has to take its place, not be sent
  // beside it. That is why the check below compares the whole list of Accept values and not just
  // the first.
  call.headers.Add("Accept", "application/x-ndjson");
  auto res = f.client.Do(base::Cancel(), call);
  ASSERT_TRUE(res) << res.error().message;
  res->Close();
  auto log = f.fake->RequestsTo("/v1/x");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].raw_query, "a=1&b=2+3");
  EXPECT_EQ(log[0].body, "{\"a\":1}");
  const web::Headers& h = log[0].headers;
  EXPECT_EQ(h.Get("Authorization"), "Bearer " + f.signin.tokens.access_token);
  EXPECT_EQ(h.Get("User-Agent"), httpc::UserAgent());
  EXPECT_EQ(h.Values("Accept"), std::vector<std::string>{"application/x-ndjson"});
  EXPECT_EQ(h.Get("X-Kavro-Via"), "cli");
  EXPECT_EQ(h.Get("X-Kavro-Org"), "org-1");
  EXPECT_EQ(h.Get("Content-Type"), "application/json");
  // Only the fields the client itself sets are compared, since the HTTP library adds some of its
  // own, such as Host. Accept is expected last: a field given by the call comes after the defaults
  // that remain.
  std::vector<std::string> ours;
  for (const std::string& name : FieldNames(h)) {
    if (name == "Authorization" || name == "User-Agent" || name.starts_with("X-Kavro") ||
        name == "Content-Type" || name == "Accept") {
      ours.push_back(name);
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "User-Agent", "X-Kavro-Via",
                                            "X-Kavro-Org", "Content-Type", "Accept"}));

  // With no via, no organisation and no body, the matching three headers must be absent, not sent
  // empty. The standing script answers this second request too.
  f.client.via = "";
  ASSERT_TRUE(f.client.JSON(base::Cancel(), "POST", "/v1/x", {}, "", nullptr, nullptr));
  auto second = f.fake->RequestsTo("/v1/x").at(1);
  EXPECT_FALSE(second.headers.Has("X-Kavro-Via"));
  EXPECT_FALSE(second.headers.Has("X-Kavro-Org"));
  EXPECT_FALSE(second.headers.Has("Content-Type"));
  // An empty query leaves no trailing "?" on the target.
  EXPECT_EQ(second.target, "/v1/x");
}

// Pins down the retry rule in numbers. A 401 with "token_expired" costs one refresh and a second
// request; if that is refused too, its 401 is returned with no third attempt. A "machine_revoked"
// 401 stops after one request and no refresh, as a new token would not help.
TEST(Client, RetriesOnceWithARefreshedTokenAfterA401) {
  const Answer refused = JSONAnswer(401, R"({"code":"token_expired"})");
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    int want_requests;
    int want_refreshes;
    int want_status;  // of the JSON call's error; 0: success
    bool revoked;
  } cases[] = {
      {"refused then accepted", {refused}, 2, 1, 0, false},
      {"refused twice", {refused, refused}, 2, 1, 401, false},
      {"machine revoked", {JSONAnswer(401, R"({"code":"machine_revoked"})")}, 1, 0, 401, true},
  };
  for (const Case& c : cases) {
    ClientFixture f;
    // These answers are served first, one per request; the 200 scripted below takes over when they
    // are used up. For "refused then accepted" the first request gets the 401 and the second the
    // 200.
    for (const Answer& a : c.answers) f.fake->ScriptOnce("POST /v1/sync/mutate", a);
    f.fake->Script("POST /v1/sync/mutate", JSONAnswer(200, R"({"results":[]})"));
    const base::json::Value body = {{"protocol", 1}, {"note", "same bytes"}};
    base::json::Value answer;
    auto st = f.client.JSON(base::Cancel(), "POST", "/v1/sync/mutate", {}, "o1", &body, &answer);
    auto log = f.fake->RequestsTo("/v1/sync/mutate");
    ASSERT_EQ(static_cast<int>(log.size()), c.want_requests) << c.name;
    EXPECT_EQ(f.fake->auth().RefreshCount(), c.want_refreshes) << c.name;
    if (c.want_status == 0) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().message;
      EXPECT_EQ(*st, 200);
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(StatusOf(st.error()), c.want_status) << c.name;
      EXPECT_EQ(MachineRevoked(st.error()), c.revoked) << c.name;
      // Both failing cases count as an ended session, because SessionEnded looks at the status 401
      // alone; only MachineRevoked tells them apart by the code.
      EXPECT_TRUE(SessionEnded(st.error())) << c.name;
      EXPECT_FALSE(IsOffline(st.error())) << c.name;
    }
    // The body is lent to an attempt and taken back for the next, so the retry must carry the same
    // bytes, while its bearer token must differ from the refused one.
    if (log.size() == 2) {
      EXPECT_EQ(log[1].body, log[0].body) << c.name;
      // The members arrive in the order they were written, protocol before note, not sorted by
      // name.
      EXPECT_EQ(log[0].body, R"({"protocol":1,"note":"same bytes"})") << c.name;
      EXPECT_NE(log[1].headers.Get("Authorization"), log[0].headers.Get("Authorization")) << c.name;
    }
  }
}

TEST(Client, MapsTokenFailures) {
  // Builds the token endpoint's refusal. The OAuth error is the same in both cases that use it;
  // only the description separates a revoked machine from an ended session.
  const auto grant_refused = [](std::string description) {
    return JSONAnswer(400,
                      R"({"error":"invalid_grant","error_description":")" + description + "\"}");
  };
  // Each row gives a state of the sign-in or an answer of the token endpoint, and how the
  // resulting error must look through the helper functions. At most one of a problem, offline and
  // "not logged in" applies to a row.
  struct Case {
    std::string name;
    bool signed_in;
    std::optional<Answer> token_answer;  // the token endpoint's answer to the refresh
    std::string want_code;               // of the ProblemError; "" for none
    int want_status;
    bool offline;
    bool not_logged_in;
  } cases[] = {
      {"not signed in", false, std::nullopt, "", 0, false, true},
      {"machine revoked", true, grant_refused("machine_revoked"), "machine_revoked", 401, false,
       false},
      {"refresh refused", true, grant_refused("expired"), "session_ended", 401, false, false},
      {"token endpoint failing", true, Answer{.status = 503, .body = "busy"}, "http_error", 503,
       false, false},
      {"token endpoint unreachable", true, Answer{.status = 200, .drop = true}, "", 0, true, false},
  };
  for (const Case& c : cases) {
    ClientFixture f;
    // Signing out leaves no token to hand out, so the call has to fail with "not logged in"
    // unchanged. The result of the sign-out itself is not needed.
    if (!c.signed_in) {
      auth::LogoutResult out;
      (void)f.signin.manager->Logout(base::Cancel(), out);
    }
    if (c.token_answer) f.fake->Script("POST /oauth/token", *c.token_answer);
    // A refused token makes the client ask the source for a new one.
    f.fake->Script("GET /v1/me", JSONAnswer(401, R"({"code":"token_expired"})"));
    // For a signed-in case the path is: request, 401, refresh, then the token endpoint's scripted
    // answer. The error checked below comes from that refresh and not from the 401 of /v1/me,
    // whose code "token_expired" must not show through.
    auto me = f.client.GetMe(base::Cancel());
    ASSERT_FALSE(me) << c.name;
    EXPECT_EQ(CodeOf(me.error()), c.want_code) << c.name << ": " << me.error().message;
    EXPECT_EQ(StatusOf(me.error()), c.want_status) << c.name;
    EXPECT_EQ(IsOffline(me.error()), c.offline) << c.name << ": " << me.error().message;
    EXPECT_EQ(base::Is(me.error(), auth::kNotLoggedIn), c.not_logged_in) << c.name;
    // These two problems are made by the client. The token endpoint answered 400, yet status and
    // problem body both say 401, so callers can treat them like a refusal by the API itself; raw
    // stays empty because no such body was received.
    if (c.want_code == "machine_revoked" || c.want_code == "session_ended") {
      const ProblemError* p = ProblemOf(me.error());
      ASSERT_TRUE(p && p->problem) << c.name;
      EXPECT_EQ((*p->problem)["status"], 401);
      EXPECT_EQ((*p->problem)["type"], "about:blank");
      EXPECT_TRUE(p->raw.empty());
    }
    if (c.offline) {
      EXPECT_TRUE(me.error().message.starts_with("server unreachable: "));
    }
  }
}

TEST(Client, ReadsRetryAfter) {
  struct Case {
    std::string header;
    int64_t want;
  } cases[] = {{"120", 120}, {"7200", 3600}, {" 30 ", 30}, {"0", 0},
               {"-5", 0},    {"1.5", 0},     {"", 0},      {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
               {"12abc", 0}};
  // Surrounding spaces are dropped and 7200 is cut to 3600. Negative numbers, fractions, dates and
  // digits followed by letters give 0; "12abc" must not be read as 12.
  for (const Case& c : cases) EXPECT_EQ(RetryAfter(c.header).count(), c.want) << c.header;

  ClientFixture f;
  Answer busy = JSONAnswer(409, R"({"code":"batch_in_progress","title":"Busy"})");
  // The same cap has to hold when the value travels through a real answer into ProblemError.
  busy.headers.Set("Retry-After", "7200");
  f.fake->ScriptOnce("GET /v1/me", busy);
  // A body that is not JSON, as a proxy may send, still gives a ProblemError: the text is kept in
  // raw, code is empty and problem absent. The message then ends after the status, with no
  // trailing space.
  f.fake->ScriptOnce("GET /v1/me", Answer{.status = 502, .body = "<html>bad gateway</html>"});
  auto first = f.client.GetMe(base::Cancel());
  ASSERT_FALSE(first);
  const ProblemError* p = ProblemOf(first.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->retry_after, seconds(3600));
  EXPECT_EQ(p->code, "batch_in_progress");
  EXPECT_EQ(first.error().message, "HTTP 409 batch_in_progress");
  auto second = f.client.GetMe(base::Cancel());
  ASSERT_FALSE(second);
  p = ProblemOf(second.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->raw, "<html>bad gateway</html>");
  EXPECT_EQ(p->code, "");
  EXPECT_FALSE(p->problem.has_value());
  EXPECT_EQ(second.error().message, "HTTP 502");
}

// Whether a body is needed depends on the caller. A 204 has none, so asking for a decoded answer
// fails as a bad answer, while passing no target returns the status without reading the body.
TEST(Client, JSONAnswersWithAndWithoutATarget) {
  ClientFixture f;
  f.fake->Script("DELETE /v1/thing", Answer{.status = 204});
  base::json::Value answer;
  auto with = f.client.JSON(base::Cancel(), "DELETE", "/v1/thing", {}, "", nullptr, &answer);
  ASSERT_FALSE(with);
  EXPECT_TRUE(with.error().message.starts_with("DELETE /v1/thing: bad answer: "))
      << with.error().message;
  auto without = f.client.JSON(base::Cancel(), "DELETE", "/v1/thing", {}, "", nullptr, nullptr);
  ASSERT_TRUE(without) << without.error().message;
  EXPECT_EQ(*without, 204);

  // A member of the wrong type is a bad answer of the route.
  f.fake->Script("GET /v1/me", JSONAnswer(200, R"({"org_id":5})"));
  // The JSON is well formed here but org_id is a number. The error of the typed reader must carry
  // the same "<method> <path>: bad answer" prefix as a decoding error.
  auto me = f.client.GetMe(base::Cancel());
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().message.starts_with("GET /v1/me: bad answer: json: cannot unmarshal"))
      << me.error().message;
}

TEST(Client, AnUnreachableServerIsOfflineAndNotSent) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one; getsockname then writes it back
  // into addr. Closing the socket leaves a port number on which a connection is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);  // nothing listens on the port now
  ClientFixture f;
  // sin_port is in network byte order, so it has to be converted before it is printed into the
  // URL.
  f.client.base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto me = f.client.GetMe(base::Cancel());
  ASSERT_FALSE(me);
  EXPECT_TRUE(IsOffline(me.error()));
  // A refused connection means that nothing was sent, which is narrower than being offline: a
  // connection that broke after the request started would be offline too, but the server might
  // have seen the request.
  EXPECT_TRUE(IsNotSent(me.error()));
  EXPECT_EQ(StatusOf(me.error()), 0);
  EXPECT_TRUE(me.error().message.starts_with("server unreachable: ")) << me.error().message;

  base::Cancel ended;
  // Stopped before the call, with the base still pointing at the closed port: cancellation must
  // win over the connection failure and keep its own kind, so that a caller's own stop is not
  // taken for an unreachable server.
  ended.Stop();
  auto canceled = f.client.GetMe(ended);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), base::kCanceled));
  EXPECT_FALSE(IsOffline(canceled.error()));
}

// Covers both sources of the list. Listed organisations keep their order, and guest is set by the
// role "guest" as well as by the flag. With only an org_id, one lookup fills in the rest; if it
// fails, the id serves as the name and its first 8 characters as the slug, so "org-1234567" gives
// "org-1234".
TEST(Client, OrganisationsOfTheIdentity) {
  struct Case {
    std::string name;
    std::string me;
    std::optional<Answer> lookup;  // GET /v1/orgs/{id}; absent: 404
    std::vector<replica::Org> want;
  } cases[] = {
      {"listed, order kept, guest by role",
       R"({"org_id":"p","orgs":[{"id":"b","slug":"bee","name":"B","kind":"team","role":"guest"},
           {"id":"a","slug":"a","name":"A","kind":"personal","guest":true,"role":"owner"},
           {"id":"c","slug":"c","name":"C","role":"member"}]})",
       std::nullopt,
       {{"b", "bee", "B", "team", "guest", true},
        {"a", "a", "A", "personal", "owner", true},
        {"c", "c", "C", "", "member", false}}},
      {"lookup fails",
       R"({"org_id":"org-1234567"})",
       std::nullopt,
       {{"org-1234567", "org-1234", "org-1234567", "", "", false}}},
      {"short id", R"({"org_id":"abc"})", std::nullopt, {{"abc", "abc", "abc", "", "", false}}},
      {"looked up",
       R"({"org_id":"o-9"})",
       JSONAnswer(200, R"({"id":"o-9","slug":"nine","name":"Nine","kind":"personal","role":"x"})"),
       {{"o-9", "nine", "Nine", "personal", "", false}}},
      {"lookup without id",
       R"({"org_id":"o-9"})",
       JSONAnswer(200, R"({"slug":"nine"})"),
       {{"o-9", "nine", "", "", "", false}}},
  };
  for (const Case& c : cases) {
    ClientFixture f;
    if (c.lookup) f.fake->Script("GET /v1/orgs/" + c.want[0].id, *c.lookup);
    f.fake->Script("GET /v1/me", JSONAnswer(200, c.me));
    auto me = f.client.GetMe(base::Cancel());
    ASSERT_TRUE(me) << c.name << ": " << me.error().message;
    // For a lookup that succeeds, the slug, name and kind are taken but not the role: "x" becomes
    // "". When the looked-up answer lacks an id, the identity's org_id is used, and a missing name
    // stays empty because the id stands in for it only when the lookup fails.
    EXPECT_EQ(f.client.Orgs(base::Cancel(), *me), c.want) << c.name;
    auto lookups = f.fake->RequestsTo("/v1/orgs/" + c.want[0].id);
    // An identity that lists organisations must not cost a further request. Otherwise exactly one
    // lookup goes out, sent under the organisation it asks about.
    if (me->orgs.empty()) {
      ASSERT_EQ(lookups.size(), 1u) << c.name;
      EXPECT_EQ(lookups[0].headers.Get("X-Kavro-Org"), c.want[0].id);
    } else {
      EXPECT_TRUE(lookups.empty()) << c.name;
    }
  }
}

TEST(Client, AnIdentityWithoutAnyOrganisationIsABadAnswer) {
  ClientFixture f;
  f.fake->Script("GET /v1/me", JSONAnswer(200, R"({"actor":{"id":"a1"},"orgs":[]})"));
  auto me = f.client.GetMe(base::Cancel());
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().message, "GET /v1/me: bad answer: the identity names no organization");
  EXPECT_FALSE(IsOffline(me.error()));
  // Called directly with an empty identity, Orgs has no id to look up and gives an empty list
  // instead of an error.
  EXPECT_TRUE(f.client.Orgs(base::Cancel(), Me{}).empty());
}

TEST(Client, ReadsTheIdentity) {
  ClientFixture f;
  // The member "Extra" belongs to no field checked here and must not make the answer fail, so a
  // server may add members without breaking this client.
  f.fake->Script("GET /v1/me", JSONAnswer(200, R"({
    "actor":{"type":"agent","id":"ag-1","name":"Laptop agent"},"org_id":"p1","account_id":"acc",
    "scopes":["memory:read","issues:write"],"credential":"x","machine_id":"m-1","all_orgs":true,
    "orgs":[{"id":"p1","slug":"me","name":"Me","kind":"personal"}],"login":"ann","name":"Ann",
    "server_admin":false,"features":["tracker"],"timezone":"Europe/Berlin","Extra":1})"));
  auto me = f.client.GetMe(base::Cancel());
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ(me->actor.id, "ag-1");
  EXPECT_EQ(me->actor.name, "Laptop agent");
  EXPECT_EQ(me->account_id, "acc");
  EXPECT_EQ(me->scopes, (std::vector<std::string>{"memory:read", "issues:write"}));
  EXPECT_EQ(me->machine_id, "m-1");
  EXPECT_EQ(me->login, "ann");
  EXPECT_EQ(me->features, std::vector<std::string>{"tracker"});
  EXPECT_EQ(me->timezone, "Europe/Berlin");
  ASSERT_EQ(me->orgs.size(), 1u);
  EXPECT_EQ(me->orgs[0].kind, "personal");
  // The identity is asked for before an organisation is chosen, so no organisation header goes
  // with it.
  EXPECT_FALSE(f.fake->RequestsTo("/v1/me").at(0).headers.Has("X-Kavro-Org"));

  // Scripting the route again replaces its standing answer. Here orgs is missing, but the org_id
  // alone is enough to pass the check for an identity without organisations.
  f.fake->Script("GET /v1/me", JSONAnswer(200, R"({"org_id":"p1","scopes":null})"));
  auto bare = f.client.GetMe(base::Cancel());
  ASSERT_TRUE(bare);
  // A null list is kept apart from an empty one: "not told" is not the same as "no scopes".
  EXPECT_FALSE(bare->scopes.has_value());
}

TEST(Client, PagesThroughSpaceAccess) {
  ClientFixture f;
  f.fake->ScriptOnce("GET /v1/memory/spaces",
                     JSONAnswer(200, R"({"items":[{"id":"s1","my_access":"write"},
                                 {"id":"s2","my_access":null}],"next_cursor":"c1"})"));
  f.fake->ScriptOnce("GET /v1/memory/spaces",
                     JSONAnswer(200, R"({"items":[{"id":"s3","my_access":"read"}],
                                 "next_cursor":""})"));
  std::map<std::string, std::string> got;
  ASSERT_TRUE(f.client.SpaceAccess(base::Cancel(), "o1", got));
  // A null my_access is stored as "", so the space stays in the map as known but without access,
  // instead of vanishing. The empty next_cursor of the second page ends the paging.
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"s1", "write"}, {"s2", ""}, {"s3", "read"}}));
  auto log = f.fake->RequestsTo("/v1/memory/spaces");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].raw_query, "include_archived=true&limit=500");
  EXPECT_EQ(log[1].raw_query, "cursor=c1&include_archived=true&limit=500");
  EXPECT_EQ(log[1].headers.Get("X-Kavro-Org"), "o1");

  // A cursor seen before ends the paging with no result.
  f.fake->ScriptOnce("GET /v1/memory/spaces",
                     JSONAnswer(200, R"({"items":[{"id":"s1"}],"next_cursor":"a"})"));
  // The cursors run a, b, a. The third repeats the first and not the one just before it, so
  // comparing with the previous cursor alone would go round for ever.
  f.fake->ScriptOnce("GET /v1/memory/spaces",
                     JSONAnswer(200, R"({"items":[{"id":"s2"}],"next_cursor":"b"})"));
  f.fake->ScriptOnce("GET /v1/memory/spaces",
                     JSONAnswer(200, R"({"items":[{"id":"s3"}],"next_cursor":"a"})"));
  // Cleared so that the check below sees only this run: the map must end up empty although three
  // pages were read, since pages that go in a circle cannot be trusted to be complete.
  got.clear();
  auto repeated = f.client.SpaceAccess(base::Cancel(), "o1", got);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message, "space access pagination repeated a cursor");
  EXPECT_TRUE(got.empty());

  // A failed page keeps what the pages before it gave.
  f.fake->ScriptOnce("GET /v1/memory/spaces",
                     JSONAnswer(200, R"({"items":[{"id":"s1","my_access":"read"}],
                                 "next_cursor":"n"})"));
  f.fake->ScriptOnce("GET /v1/memory/spaces", JSONAnswer(500, R"({"code":"boom"})"));
  got.clear();
  auto failed = f.client.SpaceAccess(base::Cancel(), "o1", got);
  ASSERT_FALSE(failed);
  EXPECT_EQ(CodeOf(failed.error()), "boom");
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"s1", "read"}}));
}

// The sync ids lie just above 2^53. A double cannot hold 9007199254740993 and would round it to
// 9007199254740992, so these values show that ids stay 64-bit integers both in the query and in
// the answer.
TEST(Client, AsksForDeltaPagesAndReadsTheirGroupsAndChanges) {
  ClientFixture f;
  f.fake->Script("GET /v1/sync/delta", JSONAnswer(200, R"({
    "protocol":1,"schema_hashes":{"issue":"h1","memory_note":"h2"},"org_id":"o1",
    "after":9007199254740993,"sync_id":9007199254740995,"has_more":true,
    "groups":["memory:s1","project:p1"],
    "changes":[
      {"sync_id":9007199254740994,"group":"memory:s1","op":"update","model":"memory_note",
       "id":"n1","row":{"id":"n1","body":"text"}},
      {"sync_id":9007199254740995,"group":"org:o1","op":"group_added","target_group":"project:p1"},
      {"sync_id":9007199254740995,"op":"delete","model":"issue","id":"i1","purged":true}]})"));
  // The group counts sit on the edges of the allowed range. With 0 and with 301 the parameter is
  // left out altogether, not sent empty or cut to 300 names.
  struct Case {
    size_t groups;
    std::string want_query;
  } cases[] = {{0, "after=9007199254740993&limit=2000"},
               {300,
                "after=9007199254740993&groups=" /* filled below */ "&limit=2000"},
               {301, "after=9007199254740993&limit=2000"}};
  for (const Case& c : cases) {
    std::vector<std::string> groups;
    std::string joined;
    for (size_t i = 0; i < c.groups; ++i) {
      groups.push_back("g" + std::to_string(i));
      // The names are joined by commas, which the query encoding turns into "%2C": g0%2Cg1%2Cg2
      // and so on.
      joined += (i ? "%2C" : "") + groups.back();
    }
    auto page = f.client.GetDelta(base::Cancel(), "o1", 9007199254740993, 2000, groups);
    ASSERT_TRUE(page) << page.error().message;
    std::string want = c.want_query;
    // The table's query ends its groups parameter right before "&limit", so inserting there puts
    // the joined names after "groups=".
    if (c.groups == 300) want.insert(want.find("&limit"), joined);
    EXPECT_EQ(f.fake->RequestsTo("/v1/sync/delta").back().raw_query, want) << c.groups;
    EXPECT_EQ(f.fake->RequestsTo("/v1/sync/delta").back().headers.Get("X-Kavro-Org"), "o1");

    EXPECT_EQ(page->sync_id, 9007199254740995);
    EXPECT_TRUE(page->has_more);
    EXPECT_EQ(page->groups, (std::vector<std::string>{"memory:s1", "project:p1"}));
    EXPECT_EQ(page->schema_hashes.at("issue"), "h1");
    ASSERT_EQ(page->changes.size(), 3u);
    EXPECT_EQ(page->changes[0].sync_id, 9007199254740994);
    EXPECT_EQ(page->changes[0].row->at("body"), "text");
    EXPECT_EQ(page->changes[1].target_group, "project:p1");
    // A change of a group's membership carries a target group and no row, so row has to be absent
    // and not an empty object.
    EXPECT_FALSE(page->changes[1].row.has_value());
    EXPECT_TRUE(page->changes[2].purged);
  }
  f.fake->Script("GET /v1/sync/delta", JSONAnswer(200, R"({"sync_id":3,"changes":[]})"));
  auto bare = f.client.GetDelta(base::Cancel(), "o1", 2, 10, {});
  ASSERT_TRUE(bare);
  // Groups missing from the answer must differ from an empty list, which would mean that the
  // participant is in none.
  EXPECT_FALSE(bare->groups.has_value());
}

TEST(Client, ReadsBootstrapStreams) {
  const std::string header =
      R"({"type":"header","protocol":1,"org_id":"o1","sync_id":77,"groups":["org:o1"],)"
      R"("models":["issue"],"schema_hashes":{"issue":"h"}})";
  const std::string row1 = R"({"type":"row","group":"org:o1","model":"issue","row":{"id":"i1"}})";
  const std::string row2 = R"({"type":"row","group":"org:o1","model":"issue","row":{"id":"i2"}})";
  // Holds the looseness the reader allows: an empty line, spaces around a line, a carriage return,
  // a line of an unknown type and a last line without a newline. The "progress" line is not a row,
  // so the end line's count of 2 still matches.
  const std::string good = header + "\n\n  " + row1 + "  \r\n" + R"({"type":"progress"})" + "\n" +
                           row2 + "\n" + R"({"type":"end","rows":2})";
  // Among the failures, three share the kind kBootstrapBroken: a count that does not match, a
  // missing end line and a missing header. The others have messages of their own, and only the cut
  // connection counts as offline. A 203 is refused although it is in the 2xx range.
  struct Case {
    std::string name;
    Answer answer;
    size_t want_rows;        // when it succeeds
    std::string want_error;  // prefix; "" for success
    bool offline = false;
  } cases[] = {
      {"plain", Answer{.status = 200, .body = good}, 2, ""},
      {"gzip without Content-Encoding", Answer{.status = 200, .body = Gzip(good)}, 2, ""},
      {"two gzip members",
       Answer{.status = 200,
              .body = Gzip(header + "\n") + Gzip(row1 + "\n" + R"({"type":"end","rows":1})")},
       1, ""},
      {"end line counts 3 rows after 2",
       Answer{.status = 200,
              .body = header + "\n" + row1 + "\n" + row2 + "\n" + R"({"type":"end","rows":3})" +
                      "\n" + row1},
       0, "bootstrap stream broke before its end line"},
      {"no end line", Answer{.status = 200, .body = header + "\n" + row1 + "\n"}, 0,
       "bootstrap stream broke before its end line"},
      {"no header", Answer{.status = 200, .body = R"({"type":"end","rows":0})"}, 0,
       "bootstrap stream broke before its end line"},
      {"row before header", Answer{.status = 200, .body = row1 + "\n" + header}, 0,
       "bootstrap: row before header"},
      {"bad line", Answer{.status = 200, .body = header + "\n{\"type\":\n"}, 0,
       "bootstrap: bad line: "},
      {"bad gzip header", Answer{.status = 200, .body = std::string("\x1f\x8b\x07\x00garbage", 11)},
       0, "gzip: invalid header"},
      {"another 2xx", Answer{.status = 203, .body = good}, 0, "HTTP 203"},
      {"cut short", Answer{.status = 200, .body = "", .drop = true}, 0,
       "server unreachable: ", true},
  };
  for (const Case& c : cases) {
    ClientFixture f;
    f.fake->Script("GET /v1/sync/bootstrap", c.answer);
    auto snap = f.client.Bootstrap(base::Cancel(), "o1", {"org:o1", "user:u"}, {"issue"});
    auto log = f.fake->RequestsTo("/v1/sync/bootstrap");
    // One request even for the broken streams: Bootstrap reports the failure and leaves it to the
    // caller to try again.
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(log[0].raw_query, "groups=org%3Ao1%2Cuser%3Au&models=issue") << c.name;
    EXPECT_EQ(log[0].headers.Values("Accept"), std::vector<std::string>{"application/x-ndjson"});
    EXPECT_EQ(log[0].headers.Get("X-Kavro-Org"), "o1");
    if (c.want_error.empty()) {
      ASSERT_TRUE(snap) << c.name << ": " << snap.error().message;
      EXPECT_EQ(snap->header.sync_id, 77) << c.name;
      EXPECT_EQ(snap->header.groups, std::vector<std::string>{"org:o1"});
      ASSERT_EQ(snap->rows.size(), c.want_rows) << c.name;
      EXPECT_EQ(snap->rows[0].row->at("id"), "i1");
      continue;
    }
    ASSERT_FALSE(snap) << c.name;
    EXPECT_TRUE(snap.error().message.starts_with(c.want_error))
        << c.name << ": " << snap.error().message;
    EXPECT_EQ(IsOffline(snap.error()), c.offline) << c.name;
    // The kind must be set exactly when the message is the one for a broken stream, so callers can
    // test the kind instead of comparing text.
    EXPECT_EQ(base::Is(snap.error(), kBootstrapBroken),
              c.want_error == "bootstrap stream broke before its end line")
        << c.name;
  }
}

TEST(Client, ABootstrapOutlastsTheWholeRequestLimit) {
  ClientFixture f;
  // The answers below take 1500 ms, three times this limit on a whole exchange. Bootstrap has to
  // get through because it sets its own limits, while GetMe under the same delay has to fail,
  // which proves that the limit was in force.
  f.client.http = auth::NewHTTPClient(std::chrono::milliseconds(500));
  const std::string body = R"({"type":"header","sync_id":1})"
                           "\n"
                           R"({"type":"end","rows":0})";
  f.fake->Script("GET /v1/sync/bootstrap",
                 Answer{.status = 200, .body = body, .delay = std::chrono::milliseconds(1500)});
  f.fake->Script(
      "GET /v1/me",
      Answer{.status = 200, .body = R"({"org_id":"o"})", .delay = std::chrono::milliseconds(1500)});
  auto snap = f.client.Bootstrap(base::Cancel(), "o1", {}, {});
  ASSERT_TRUE(snap) << snap.error().message;
  // Empty lists of groups and models add no parameters at all.
  EXPECT_EQ(f.fake->RequestsTo("/v1/sync/bootstrap").at(0).raw_query, "");
  auto me = f.client.GetMe(base::Cancel());
  ASSERT_FALSE(me);
  // The request went out: the server was reached, only its answer was late.
  EXPECT_TRUE(NoAnswer(me.error())) << me.error().message;
  EXPECT_FALSE(IsOffline(me.error())) << me.error().message;
}

TEST(Client, ATimeOutAfterTheRequestWentOutIsNoAnswerNeverUnreachable) {
  ClientFixture f;
  f.client.http = auth::NewHTTPClient(std::chrono::milliseconds(500));
  f.fake->Script("POST /v1/things",
                 Answer{.status = 200, .body = "{}", .delay = std::chrono::seconds(3)});
  // The 100000-byte body has to be out before the 500 ms pass. The late answer then leaves open
  // whether the server acted on the request, which is what kNoAnswer tells a caller who thinks of
  // sending it again.
  Call call{.method = "POST", .path = "/v1/things", .body = std::string(100000, 'x')};
  auto res = f.client.Do(base::Cancel(), call);
  ASSERT_FALSE(res);
  EXPECT_TRUE(NoAnswer(res.error()));
  EXPECT_FALSE(IsOffline(res.error()));
  EXPECT_TRUE(res.error().message.starts_with(
      "no answer in time; the server may have applied it: POST " + f.fake->URL() + "/v1/things"))
      << res.error().message;

  // An answer that stops halfway is late too.
  Answer halfway = JSONAnswer(200, R"({"a":")" + std::string(1000, 'x') + R"("})");
  halfway.trickle = std::chrono::seconds(1);
  f.fake->Script("GET /v1/things", halfway);
  base::json::Value doc;
  // Do returns with the body unread, so a time-out while the body is being read has to be given
  // the same kind by JSON.
  auto got = f.client.JSON(base::Cancel(), "GET", "/v1/things", {}, "", nullptr, &doc);
  ASSERT_FALSE(got);
  EXPECT_TRUE(NoAnswer(got.error())) << got.error().message;
  EXPECT_FALSE(IsOffline(got.error()));
}

// Large batches and pages take long on a slow link: only a stalled transfer ends them.
TEST(Client, MutationsAndDeltaPagesOutlastTheWholeRequestLimit) {
  ClientFixture f;
  // Both calls below take longer than this limit, one through a slowly sent body and one through
  // an answer that starts after 1500 ms, so they succeed only if the limit is replaced by one on
  // stalled transfers.
  f.client.http = auth::NewHTTPClient(std::chrono::milliseconds(500));
  Answer mutate = JSONAnswer(200, R"({"protocol":1,"results":[]})");
  mutate.trickle = std::chrono::milliseconds(150);
  f.fake->Script("POST /v1/sync/mutate", mutate);
  Answer delta = JSONAnswer(200, R"({"sync_id":3,"changes":[],"has_more":false})");
  delta.delay = std::chrono::milliseconds(1500);
  f.fake->Script("GET /v1/sync/delta", delta);
  replica::Batch batch;
  batch.org_id = "o1";
  batch.device_id = "dev";
  auto posted = f.client.Mutate(base::Cancel(), "o1", batch.device_id, batch.Mutations(), {});
  ASSERT_TRUE(posted) << posted.error().message;
  auto page = f.client.GetDelta(base::Cancel(), "o1", 2, 10, {});
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->sync_id, 3);
}

// Takes a streamed bootstrap's batches and ends the reading once `stop_after` rows came.
class CountingSink : public BootSink {
 public:
  explicit CountingSink(int64_t stop_after) : stop_after_(stop_after) {}
  // Each header is recorded, so a test can tell a repeated header from a single one.
  base::Status Header(BootLine header) override {
    headers.push_back(header.sync_id);
    return {};
  }
  // Leaves the rows in the vector on purpose, as the sink may but need not take them. The reader
  // has to empty it between batches itself, or got would count earlier rows again.
  base::Status Rows(std::vector<BootLine>& rows, const BootProgress& progress) override {
    largest = std::max(largest, rows.size());
    got += static_cast<int64_t>(rows.size());
    last = progress;
    // Checked after the counters are updated, so got and last include the batch that ends the
    // reading.
    if (got >= stop_after_) return base::Fail("enough");
    return {};
  }

  std::vector<int64_t> headers;
  size_t largest = 0;
  int64_t got = 0;
  BootProgress last;

 private:
  int64_t stop_after_;
};

// Makes the bootstraps of "o1" endless: rows of one issue sent for ever.
void SendIssuesForEver(fakeserver::Server& fake) {
  // This one change is what the endless stream repeats. Without it the same endless mode sends its
  // header and then nothing, which the ceiling test uses as a stalled stream.
  fake.sync().AddChange("o1", {.group = "org:o1",
                               .op = "insert",
                               .model = "issue",
                               .id = "i1",
                               .row = R"({"id":"i1","title":"One"})"});
  fake.sync().SetEndlessBootstrap("o1");
}

TEST(Client, AnEndlessBootstrapArrivesInBoundedBatches) {
  ClientFixture f;
  SendIssuesForEver(*f.fake);
  // 20 full batches of 1000 rows, so 20000 rows must pass before the sink stops the stream.
  const int64_t want = 20 * static_cast<int64_t>(kBootBatchRows);
  CountingSink sink(want);
  auto st = f.client.StreamBootstrap(base::Cancel(), "o1", {}, {}, sink);
  ASSERT_FALSE(st);
  // The sink's error comes back as it is, not wrapped as a network failure or a broken stream.
  EXPECT_EQ(st.error().message, "enough");
  EXPECT_EQ(sink.headers, std::vector<int64_t>{1});
  // An exact match, because 20 batches of 1000 land on 20000. The rows are short, so a batch fills
  // by its row count long before it reaches 4 MiB of text.
  EXPECT_EQ(sink.got, want);
  EXPECT_EQ(sink.largest, kBootBatchRows);
  EXPECT_EQ(sink.last.rows, want);
  // Only a lower bound, 800000 bytes for 20000 rows: the progress counts what was read from the
  // body, which can be more than the text of the rows handed on.
  EXPECT_GT(sink.last.bytes, static_cast<uint64_t>(want) * 40);
}

// A bootstrap that never ends is given up at its ceiling, whichever comes first: its text (rows
// sent for ever) or its time (a stream that stalls just short of the stall limit, here one that
// sends nothing after its header).
TEST(Client, ABootstrapThatNeverEndsIsGivenUpAtItsCeiling) {
  // Each case leaves just one ceiling within reach: an hour is too long for the text case, and a
  // lone header is far below 1 MiB in the time case. row_rate stays 0, so arriving rows do not
  // extend the time.
  struct Case {
    std::string name;
    bool rows;  // whether rows are sent for ever, else nothing after the header
    BootCeiling ceiling;
    std::string message;
  } cases[] = {
      {"text",
       true,
       {.bytes = 1 << 20, .time = std::chrono::hours(1)},
       "bootstrap given up at its ceiling of 1.0 MB of text: the server sent no end line by then"},
      {"time",
       false,
       {.bytes = 1 << 20, .time = std::chrono::milliseconds(300)},
       "bootstrap given up at its ceiling of 300ms: the server sent no end line by then"},
  };
  for (const Case& c : cases) {
    ClientFixture f;
    if (c.rows) {
      SendIssuesForEver(*f.fake);
    } else {
      f.fake->sync().SetEndlessBootstrap("o1");
    }
    CountingSink sink(100000);  // some 8 MB of rows: far past the ceiling of text
    auto st = f.client.StreamBootstrap(base::Cancel(), "o1", {}, {}, sink, c.ceiling);
    // With rows of about 80 bytes the text ceiling of 1048576 bytes is met near 13000 rows, well
    // before the sink would stop at 100000, so the error is the ceiling's and not the sink's.
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(base::Is(st.error(), kBootCeiling)) << c.name << ": " << st.error().message;
    EXPECT_EQ(st.error().message, c.message) << c.name;
    // The server was answering until the end, so giving up must not look like being offline.
    EXPECT_FALSE(IsOffline(st.error())) << c.name;
  }
}

// The reader holds back the last batch until the end line has confirmed the count. One row is far
// below a full batch, so in the broken cases here the sink gets none. In a longer stream full
// batches may already have been handed on before it breaks, so a sink must be able to discard
// them.
TEST(Client, ABootstrapHandsOnItsLastRowsOnlyWhenItEndedWhole) {
  const std::string header = R"({"type":"header","sync_id":5})";
  const std::string row = R"({"type":"row","group":"g","model":"issue","row":{"id":"i1"}})";
  // A whole body of one row under a header with the sync id written as given.
  auto whole_with_sync_id = [&](const std::string& id) {
    // The id is passed as text so that a number too large for a 64-bit integer can be written.
    // 9223372036854775807 must be accepted and 9223372036854775808 refused, not wrapped round or
    // rounded.
    return R"({"type":"header","sync_id":)" + id + "}\n" + row + "\n" +
           R"({"type":"end","rows":1})";
  };
  struct Case {
    std::string name;
    std::string body;
    // Zero also means that the call itself must fail. The end counts of -1 and 2^63-1 check that
    // comparing with the one row read stays correct at extreme values.
    int64_t want_rows;
  } cases[] = {
      {"whole", whole_with_sync_id("5"), 1},
      {"no end line", header + "\n" + row + "\n", 0},
      {"largest sync id", whole_with_sync_id("9223372036854775807"), 1},
      {"end counting -1 rows", header + "\n" + row + "\n" + R"({"type":"end","rows":-1})", 0},
      {"end counting 2^63-1 rows",
       header + "\n" + row + "\n" + R"({"type":"end","rows":9223372036854775807})", 0},
      {"sync id past 2^63-1", whole_with_sync_id("9223372036854775808"), 0},
      {"row before its header", row + "\n" + header + "\n" + R"({"type":"end","rows":1})", 0},
      {"row nested too deep",
       header + "\n" + R"({"type":"row","group":"g","model":"issue","row":{"id":"i1","x":)" +
           std::string(100000, '[') + std::string(100000, ']') + "}}\n" +
           R"({"type":"end","rows":1})",
       0},
      {"line longer than a line may be",
       header + "\n" + R"({"type":"row","group":"g","model":"issue","row":{"id":"i1","x":")" +
           std::string(17 << 20, 'x') + "\"}}\n" + R"({"type":"end","rows":1})",
       0},
  };
  for (const Case& c : cases) {
    ClientFixture f;
    f.fake->Script("GET /v1/sync/bootstrap", Answer{.status = 200, .body = c.body});
    // The limit is far above the single row of each case, so a failure comes from the reader and
    // not from the sink.
    CountingSink sink(1000);
    auto st = f.client.StreamBootstrap(base::Cancel(), "o1", {}, {}, sink);
    EXPECT_EQ(st.has_value(), c.want_rows > 0) << c.name;
    EXPECT_EQ(sink.got, c.want_rows) << c.name;
  }
}

// The organisation travels in the header and the device id in the body. The batch's principal is
// set here but must not appear among the body's members.
TEST(Client, PostsMutationBatches) {
  ClientFixture f;
  f.fake->Script("POST /v1/sync/mutate", JSONAnswer(200, R"({"protocol":1,"sync_id":null,
    "results":[{"client_mutation_id":"dev:1","status":"applied","sync_id":41,"version":3}]})"));
  replica::Batch batch;
  batch.principal = "agent";
  batch.org_id = "o1";
  batch.device_id = "dev";
  replica::Mutation m;
  m.cmid = "dev:1";
  m.model = "memory_note";
  m.op = "update";
  m.id = "n1";
  m.via = "mcp";
  m.created_at = "2025-01-02T03:04:05.000000Z";
  // Text with markup characters has to arrive as the same string, which the comparison of the
  // parsed mutations below confirms.
  m.data = base::json::Value{{"body", "<b>&"}};
  batch.items.push_back(m);
  // The same batch is posted twice. Mutations leaves the batch's data in place, so the second
  // request can be built from it and compared with it again.
  for (bool with_hashes : {false, true}) {
    std::map<std::string, std::string> hashes;
    if (with_hashes) hashes = {{"memory_note", "h2"}, {"issue", "h1"}};
    auto res = f.client.Mutate(base::Cancel(), "o1", batch.device_id, batch.Mutations(), hashes);
    ASSERT_TRUE(res) << res.error().message;
    ASSERT_EQ(res->results.size(), 1u);
    EXPECT_EQ(res->results[0].client_mutation_id, "dev:1");
    EXPECT_EQ(res->results[0].sync_id, 41);
    // The answer's own sync_id is null and must read as absent, not as 0, even though the single
    // result has 41.
    EXPECT_FALSE(res->sync_id.has_value());
    auto sent = f.fake->RequestsTo("/v1/sync/mutate").back();
    EXPECT_EQ(sent.headers.Get("X-Kavro-Org"), "o1");
    auto doc = base::json::Parse(sent.body);
    ASSERT_TRUE(doc);
    std::vector<std::string> members;
    // The names are collected in document order, so the check covers both which members are sent
    // and their order, with schema_hashes last and left out when there are no hashes.
    for (const auto& [k, v] : doc->items()) members.push_back(k);
    std::vector<std::string> want = {"protocol", "device_id", "mutations"};
    if (with_hashes) want.push_back("schema_hashes");
    EXPECT_EQ(members, want);
    EXPECT_EQ((*doc)["protocol"], 1);
    EXPECT_EQ((*doc)["device_id"], "dev");
    EXPECT_EQ((*doc)["mutations"], batch.Mutations());
    if (with_hashes) {
      EXPECT_EQ((*doc)["schema_hashes"]["issue"], "h1");
    }
  }
}

}  // namespace
}  // namespace kavro::serverapi

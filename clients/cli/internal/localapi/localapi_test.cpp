/*
 * Tests the app API against a temporary home folder: who may call it, how it treats malformed,
 * oversized and slow input, and what it leaves on disk. The server tests build a Served, obtain a
 * key by pairing, then send requests over the unix socket and compare the pairing file or other
 * files with their earlier state. Tests that must hold a connection open or send broken bytes dial
 * the socket themselves, since Served's own Request opens a connection, reads one answer and drops
 * it. The listen, unpair and protected-folder tests start no server and call the functions
 * directly.
 */
#include "localapi/localapi.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "auth/manager.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/sha256.h"
#include "credstore/credstore.h"
#include "fsutil/fsutil.h"
#include "home/home.h"
#include "localapi/internal/api.h"
#include "localapi/internal/protected.h"
#include "localapi/localapi_testutil.h"
#include "replica/store.h"
#include "testsupport/httpconn.h"
#include "testsupport/tempdir.h"

namespace kavro::localapi {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::HTTPConn;
using testsupport::HTTPRequestText;
using testsupport::TempDir;

// A unix socket listening at path, as another daemon would hold it.
base::UniqueFd ListenAt(const std::string& path) {
  // Needs a path shorter than sun_path: the copy below takes no terminator and relies on the
  // zeroed address to end the string.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

// Calls Listen without Start, so each result shows what claiming the socket does before any
// request is served. The two length cases sit on either side of the limit: 103 bytes pass, 104 are
// refused.
TEST(AppListen, ClaimsTheSocketOnlyWhereItMay) {
  struct Case {
    std::string name;
    size_t path_length;  // of the socket path; 0: a short one
    bool other_daemon, stale_file;
    std::string error;  // "" when Listen succeeds
  } cases[] = {
      {"a fresh folder", 0, false, false, ""},
      {"103 bytes", 103, false, false, ""},
      {"104 bytes", 104, false, false, "the app socket path is 104 bytes"},
      {"another daemon answers", 0, true, false, "another daemon serves "},
      {"a stale socket file", 0, false, true, ""},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::string home = tmp.Join("h");
    if (c.path_length > 0) {
      // Pads the home folder with one extra component so the socket path gets the exact length
      // wanted. With a home of 20 bytes, fixed is 20 + 1 + 9 = 30, so 103 needs a component of 73
      // letters. The temporary folder must be short enough for fixed to stay below the wanted
      // length.
      const size_t fixed = home.size() + 1 + std::string("/app.sock").size();
      home += "/" + std::string(c.path_length - fixed, 'd');
    }
    // The folder has to exist before ListenAt can bind in it. This succeeds for the 104-byte case
    // too, so the refusal expected there comes from Listen.
    ASSERT_TRUE(home::Ensure(home));
    const std::string path = SocketPath(home);
    base::UniqueFd other;
    // Held until the end of the iteration, so the other socket is still listening when Listen
    // probes the path and when the test dials it afterwards.
    if (c.other_daemon) other = ListenAt(path);
    if (c.stale_file) ListenAt(path);  // closed at once: the file stays, nobody answers

    API api(Options{.home = home});
    auto listener = api.Listen();
    if (!c.error.empty()) {
      ASSERT_FALSE(listener) << c.name;
      EXPECT_NE(listener.error().message.find(c.error), std::string::npos)
          << c.name << ": " << listener.error().message;
      // The length must also be available as a typed error, so callers can read the number without
      // parsing the message.
      if (c.path_length > 0) {
        const auto* e = base::As<home::SocketPathError>(listener.error());
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->len, static_cast<int>(c.path_length)) << c.name;
      }
      // A refused Listen must leave the file in place. ListenAt never accepts, but the kernel
      // completes a connection by queueing it in the backlog, so dialling works as long as the
      // path still leads to that socket.
      if (c.other_daemon) {
        EXPECT_TRUE(HTTPConn::DialUnix(path)) << "the other daemon's socket was removed";
      }
      continue;
    }
    ASSERT_TRUE(listener) << c.name << ": " << listener.error().message;
    // Checks the padding arithmetic for the 103-byte case; for the short path it compares the size
    // with itself and always holds.
    EXPECT_EQ(path.size(), c.path_length > 0 ? c.path_length : path.size());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << c.name;
    // Only the owner may connect, in the stale-file case as well, where the mode must not be
    // inherited from the old file.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    // Dialling succeeds although nothing accepts yet: the listening socket queues the connection.
    EXPECT_TRUE(HTTPConn::DialUnix(path)) << c.name << ": the new socket does not answer";
  }
}

// Follows one pairing through its life: refused before it, created, checked, replaced with the
// current key, then removed. The steps build on each other, as each one uses the key or file left
// by the one before.
TEST(AppGate, PairingAndTheAppKey) {
  Served s;
  // Unpaired: every route but POST /v1/pair is refused, unknown paths included.
  for (const char* target : {"/v1/protected", "/v1/nothing-here"}) {
    // An existing route and an unknown one must answer alike, so a caller without a key cannot
    // tell which paths exist.
    auto a = s.Request("GET", target);
    EXPECT_EQ(a.status, 401) << target;
    EXPECT_EQ(JSONOf(a).value("code", ""), "app_unauthorized") << target;
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/problem+json");
  }

  auto first = s.Request("POST", "/v1/pair");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(first.headers.Get("Cache-Control"), "no-store");
  const std::string key = JSONOf(first).value("app_key", "");
  // The 8 characters of the prefix leave 43 for the rest of the key.
  ASSERT_EQ(key.size(), 51u) << key;
  EXPECT_TRUE(key.starts_with("kavro_a_")) << key;
  auto file = base::json::Parse(s.Pairing());
  ASSERT_TRUE(file);
  // The file holds a digest of the whole key text, prefix included, so a key can be verified from
  // it without the key itself being stored under this member.
  EXPECT_EQ((*file)["verifier_sha256"], base::Sha256Hex(key));
  EXPECT_EQ((*file)["paired_at"], JSONOf(first)["paired_at"]);
  // The pairing request had no body, and the file then records an empty object rather than leaving
  // the member out.
  EXPECT_EQ((*file)["app"], base::json::Value::object());
  struct stat st {};
  ASSERT_EQ(::stat(PairingPath(s.Home()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The header must match exactly: this scheme spelling, one blank, the full key. The altered
  // prefix keeps all 51 characters and the shortened key has 50, so neither a length check alone
  // nor a prefix check alone would give these results.
  struct Case {
    std::string name;
    Fields fields;
    int status;
  } cases[] = {
      {"the key", Bearer(key), 200},
      {"no header", {}, 401},
      {"lower-case scheme", {{"Authorization", "bearer " + key}}, 401},
      {"two blanks", {{"Authorization", "Bearer  " + key}}, 401},
      {"another prefix, same length", Bearer("kavro_b_" + key.substr(8)), 401},
      {"the key cut short", Bearer(key.substr(0, 50)), 401},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.Request("GET", "/v1/protected", c.fields).status, c.status) << c.name;
  }
  // Routing answers plain texts, not problems, once the gates are passed.
  auto missing = s.Request("GET", "/v1/nothing-here", Bearer(key));
  // The same unknown path answered 401 before pairing; with a valid key the request gets past the
  // gate and the router's own 404 shows.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  auto wrong_method = s.Request("DELETE", "/v1/protected", Bearer(key));
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.headers.Get("Allow"), "GET");

  // A second pairing needs the current key; with it the key is replaced.
  auto again = s.Request("POST", "/v1/pair");
  // Without this refusal, any process that reaches the socket could replace the key and lock out
  // the paired app.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(JSONOf(again).value("code", ""), "pairing_exists");
  auto replaced = s.Request("POST", "/v1/pair", Bearer(key), R"({"app":{"name":"Desk <1>"}})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  const std::string key2 = JSONOf(replaced).value("app_key", "");
  EXPECT_NE(key2, key);
  // Replacing takes effect at once: there is no period in which both keys work.
  EXPECT_EQ(s.Request("GET", "/v1/protected", Bearer(key)).status, 401) << "the old key passes";
  EXPECT_EQ(s.Request("GET", "/v1/protected", Bearer(key2)).status, 200);
  // The text is matched exactly, which fixes the two-space indent, the angle brackets written as
  // unicode escapes, "app" as the last member and the closing line break.
  EXPECT_NE(s.Pairing().find("\"app\": {\n    \"name\": \"Desk \\u003c1\\u003e\"\n  }\n}\n"),
            std::string::npos)
      << s.Pairing();

  // An unpair from the command line takes effect at the next request.
  bool removed = false;
  // The null manager means no sign-in is involved here, only the pairing file. The server keeps
  // running, so the 401 below shows that it does not go on using a pairing it has already seen.
  ASSERT_TRUE(Unpair(base::Cancel(), s.Home(), nullptr, removed));
  EXPECT_TRUE(removed);
  EXPECT_EQ(s.Request("GET", "/v1/protected", Bearer(key2)).status, 401);
  // Unpairing twice is no error. The flag still holds true from the first call, so this also
  // checks that the function resets it.
  ASSERT_TRUE(Unpair(base::Cancel(), s.Home(), nullptr, removed));
  EXPECT_FALSE(removed);
}

// No pairing exists during the table, so these requests need no key and a refusal can only come
// from the body. A later valid pairing would still be possible, because none of them leaves a
// file.
TEST(AppGate, RefusedBodiesAndADamagedPairingChangeNothing) {
  Served s;
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string hint;  // part of the problem's hint
  } cases[] = {
      {"an undeclared member", R"({"app":{},"extra":1})", 422, "unknown field \"extra\""},
      {"an undeclared nested member", R"({"app":{"nom":"x"}})", 422, "unknown field \"nom\""},
      {"a name in another case", R"({"App":{}})", 422, "unknown field \"App\""},
      {"a wrong type", R"({"app":{"name":5}})", 422, "app.name"},
      {"not an object", "[1]", 422, "cannot unmarshal array"},
      {"broken JSON", "{\"app\":", 422, ""},
  };
  for (const Case& c : cases) {
    auto a = s.Request("POST", "/v1/pair", {}, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    auto doc = JSONOf(a);
    EXPECT_EQ(doc.value("code", ""), "validation_failed") << c.name;
    // An empty expected hint is found in every string, so the broken JSON case checks only the
    // status and the code.
    EXPECT_NE(doc.value("hint", "").find(c.hint), std::string::npos) << c.name << ": " << a.body;
    EXPECT_FALSE(std::filesystem::exists(PairingPath(s.Home()))) << c.name << ": a file appeared";
  }

  // A damaged pairing file: pairing says so, every keyed route refuses.
  s.WritePairing("{\"verifier_sha256\": 5}\n");
  // Damage must not count as "not paired": otherwise a caller without a key could take over the
  // pairing. The file stays byte for byte as it was, for a person to look at.
  auto damaged = s.Request("POST", "/v1/pair");
  EXPECT_EQ(damaged.status, 500);
  EXPECT_EQ(JSONOf(damaged).value("title", ""), "Pairing is damaged");
  EXPECT_EQ(s.Pairing(), "{\"verifier_sha256\": 5}\n");
}

// Bodies share one budget across connections, each counted kBodyCopies times: while it is spent, a
// request with a body is answered 503 once its wait is over, and nothing of it is done; a request
// without a body is not held back; once the budget is given back, the same request goes through.
TEST(AppReliability, BodiesOverTheSharedBudgetAreAnswered503) {
  auto budget = std::make_shared<base::ByteBudget>(100, 100, nullptr);
  // A wait of zero turns a full budget into an immediate 503, so the test does not have to sit out
  // a delay.
  Served s({.bodies = budget, .body_wait = milliseconds(0)});
  const std::string key = s.Pair();
  const std::string paired = s.Pairing();
  const std::string body = R"({"app":{"name":"Kavro for Mac"}})";
  {
    // The braces set how long the budget is spent: the lease gives its bytes back at the closing
    // brace, before the second attempt.
    base::ByteBudget::Lease spent(*budget, milliseconds(0));
    // Leaves exactly one byte too few. The body has 32 bytes and counts 32 * kBodyCopies; taking
    // 101 minus that from 100 leaves 32 * kBodyCopies - 1. A charge that ignored the copies would
    // fit if kBodyCopies is above 1, and the 503 would not come.
    ASSERT_TRUE(spent.Grow(100 - base::kBodyCopies * body.size() + 1, base::Cancel()));
    auto busy = s.Request("POST", "/v1/pair", Bearer(key), body);
    EXPECT_EQ(busy.status, 503) << busy.body;
    EXPECT_EQ(busy.headers.Get("Content-Type"), "application/problem+json");
    const auto problem = JSONOf(busy);
    EXPECT_EQ(problem.value("code", ""), "busy") << busy.body;
    EXPECT_EQ(problem.value("status", 0), 503) << busy.body;
    // The key was valid, so an unchanged file shows that the request was turned away before the
    // pairing was replaced.
    EXPECT_EQ(s.Pairing(), paired);
    EXPECT_EQ(s.Request("GET", "/v1/protected", Bearer(key)).status, 200);
  }
  auto paired_again = s.Request("POST", "/v1/pair", Bearer(key), body);
  EXPECT_EQ(paired_again.status, 200) << paired_again.body;
  // Each pairing makes a new key, so the file must differ once the request goes through.
  EXPECT_NE(s.Pairing(), paired);
}

TEST(AppReliability, MalformedAndOversizedRequestsAreRefusedAndChangeNothing) {
  // Declared before the server so that it is destroyed after it: the options carry only a raw
  // pointer to the store.
  std::unique_ptr<replica::Store> store;
  Served s({}, [&](const std::string& home, Options& o) {
    auto opened = replica::Open(home + "/cache.db");
    ASSERT_TRUE(opened) << opened.error().message;
    store = std::move(*opened);
    o.store = store.get();
  });
  const std::string key = s.Pair();
  const std::string paired = s.Pairing();
  // Carries no key although the home is paired. The expected 400, rather than the 409 of an
  // existing pairing, shows that broken chunk framing is reported first; "zz" is not a hexadecimal
  // chunk size.
  const std::string chunked_pair =
      "POST /v1/pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, sent;
    int status;
    std::string code;  // of the problem; "" for the server's plain answers
  } cases[] = {
      {"garbage request line", "HELLO THERE\r\n\r\n", 400, ""},
      {"header over 1 MiB",
       HTTPRequestText("GET", "/v1/protected", {{"X-Big", std::string(1 << 20, 'h')}}), 431, ""},
      {"a bad chunk", chunked_pair + "zz\r\n{}\r\n0\r\n\r\n", 400, ""},
      {"pairing body over 8 MiB",
       HTTPRequestText("POST", "/v1/pair", Bearer(key),
                       "{\"app\":{\"name\":\"" + std::string(9 << 20, 'x') + "\"}}"),
       422, "validation_failed"},
      {"pairing body with an undeclared member",
       HTTPRequestText("POST", "/v1/pair", Bearer(key), R"({"app":{},"extra":1})"), 422,
       "validation_failed"},
      {"attachment with an undeclared member",
       HTTPRequestText("POST", "/v1/attachments", Bearer(key),
                       R"({"name":"a.txt","data_base64":"eA==","issue_id":"I-1","extra":1})"),
       422, "validation_failed"},
      {"attachment without a body", HTTPRequestText("POST", "/v1/attachments", Bearer(key)), 422,
       "validation_failed"},
      {"attachment body over 36 MiB",
       HTTPRequestText(
           "POST", "/v1/attachments", Bearer(key),
           "{\"name\":\"a.txt\",\"data_base64\":\"" + std::string(37 << 20, 'A') + "\"}"),
       422, "validation_failed"},
  };
  for (const Case& c : cases) {
    auto conn = HTTPConn::DialUnix(s.Socket());
    ASSERT_TRUE(conn) << conn.error().message;
    // The server may answer an oversized request before reading all of it. Sending 37 MiB on this
    // thread could block on a full socket buffer and never reach the read below.
    conn->SendInBackground(c.sent);
    auto answer = conn->Read();
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
    EXPECT_EQ(answer->status, c.status) << c.name << ": " << answer->body;
    if (!c.code.empty()) {
      EXPECT_EQ(JSONOf(*answer).value("code", ""), c.code) << c.name;
    }
    EXPECT_EQ(s.Pairing(), paired) << c.name << ": the pairing changed";
    // Attachments leave traces in two places, the store's upload list and the outbox folder, so
    // both are checked after each case, including those that only concern pairing.
    auto staged = store->uploads().List(base::Cancel(), "", "");
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_TRUE(staged->empty()) << c.name << ": an upload was staged";
    EXPECT_FALSE(std::filesystem::exists(s.Home() + "/files/outbox")) << c.name;
  }
  // After all the refusals the same server and key still work.
  EXPECT_EQ(s.Request("GET", "/v1/protected", Bearer(key)).status, 200);
}

TEST(AppReliability, ASlowHeaderIsCutOffWhileOthersAreServed) {
  // The time-out also applies to this test's own requests, which a loaded machine may send late.
  Served s(Options{.header_timeout = milliseconds(2000)});
  const std::string key = s.Pair();
  auto slow = HTTPConn::DialUnix(s.Socket());
  ASSERT_TRUE(slow) << slow.error().message;
  // The blank line that ends a header is missing, so the server keeps waiting for more until its
  // time-out.
  ASSERT_TRUE(slow->Send("GET /v1/protected HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_EQ(s.Request("GET", "/v1/protected", Bearer(key)).status, 200)
      << "a slow client held up another";
  // Nothing more is sent and this end stays open, so only the server can end the connection.
  EXPECT_TRUE(slow->WaitClosed()) << "a header that never ends kept its connection";
}

// More connections than app.sock serves at once, each left unfinished in its own way, give their
// places back, and the app's own request is served beside them: a connection refused for its key
// is closed after the answer, a kept-alive one once it idles too long, and a body that stalls is
// cut.
TEST(AppReliability, ConnectionsThatNeverFinishGiveTheirPlacesBack) {
  // Short limits keep the test quick: the kept-alive case waits for the idle time-out and the
  // unfinished body for the stall limit.
  Served s(Options{.idle_timeout = milliseconds(300), .body_stall = milliseconds(300)});
  const std::string key = s.Pair();
  struct Case {
    std::string name, sent;
    int status;  // of the answer read before the connection idles; 0: none is read
  } cases[] = {
      {"refused for its key", HTTPRequestText("GET", "/v1/status"), 401},
      {"kept alive after its answer", HTTPRequestText("GET", "/v1/status", Bearer(key)), 200},
      {"a body that stalls",
       "POST /v1/pair HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"app\":", 0},
  };
  for (const Case& c : cases) {
    std::vector<HTTPConn> conns;
    // Opens 44 connections beyond the cap, so some may be answered 503 while the rest hold places.
    for (size_t i = 0; i < base::kMaxAppConnections + 44; ++i) {
      auto conn = HTTPConn::DialUnix(s.Socket());
      ASSERT_TRUE(conn) << c.name << ": " << conn.error().message;
      ASSERT_TRUE(conn->Send(c.sent)) << c.name;
      // Kept in the vector so this end stays open; a dropped connection would free its place by
      // itself and prove nothing about the server's limits.
      conns.push_back(std::move(*conn));
    }
    for (HTTPConn& conn : conns) {
      if (c.status != 0) {
        auto answer = conn.Read();
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
        // Those over the cap are turned away at once.
        EXPECT_TRUE(answer->status == c.status || answer->status == 503)
            << c.name << ": " << answer->status;
      }
      // Applies to the connections turned away as well: every one must be closed by the server.
      ASSERT_TRUE(conn.WaitClosed()) << c.name << ": the connection kept its place";
    }
    // The last place is given back a moment after its connection closes.
    int status = 503;
    // Starts at 503 to enter the loop, tries at once, then pauses 20 ms before each further try,
    // about two seconds of pauses at most. Any other status ends the loop and is judged below.
    for (int i = 0; i < 100 && status == 503; ++i) {
      if (i > 0) std::this_thread::sleep_for(milliseconds(20));
      status = s.Request("GET", "/v1/status", Bearer(key)).status;
    }
    EXPECT_EQ(status, 200) << c.name;
  }
}

// A relative path such as "rel/dir" is reported twice: among the rules with a null expansion, and
// again as invalid. An unreadable configuration still answers 200, with no rules, an error text
// and silent set.
TEST(AppProtected, ReportsRulesAndTheStateOfTheirSources) {
  struct Case {
    std::string name;
    std::string config;  // config.toml; "" for none
    std::string rules;   // the "rules" member as JSON, user home written as ~
    std::string invalid;
    bool local_error, silent;
  } cases[] = {
      {"no configuration", "", "[]", "[]", false, false},
      {"paths and a remote",
       "protected_paths = [\"~/secret\", \"rel/dir\"]\n"
       "protected_remotes = [\"forge.example/o/r\"]\n",
       R"([{"path":"~/secret","expanded":"~/secret","remote":null,"note":null,"source":"local"},)"
       R"({"path":"rel/dir","expanded":null,"remote":null,"note":null,"source":"local"},)"
       R"({"path":null,"expanded":null,"remote":"forge.example/o/r","note":null,"source":"local"}])",
       R"(["rel/dir"])", false, false},
      {"an unreadable configuration", "protected_paths = [\"/srv\"\n", "[]", "[]", true, true},
  };
  for (const Case& c : cases) {
    Served s;
    const std::string key = s.Pair();
    if (!c.config.empty()) {
      // Written after the server has started, so the answer cannot come from a configuration read
      // at start-up.
      ASSERT_TRUE(
          fsutil::WriteFileAtomic(base::path::Join(s.Home(), "config.toml"), c.config, 0600));
    }
    auto a = s.Request("GET", "/v1/protected", Bearer(key));
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    auto doc = JSONOf(a);
    std::string rules = doc["rules"].dump();
    // Makes the temporary user home comparable with the fixed table. The loop ends because each
    // pass removes one occurrence and the "~" put in its place cannot form a new one.
    for (size_t at; (at = rules.find(s.UserHome())) != std::string::npos;) {
      rules.replace(at, s.UserHome().size(), "~");
    }
    EXPECT_EQ(base::json::Parse(rules).value(), base::json::Parse(c.rules).value()) << c.name;
    EXPECT_EQ(doc["invalid"], base::json::Parse(c.invalid).value()) << c.name;
    EXPECT_EQ(doc["local"]["config"], base::path::Join(s.Home(), "config.toml")) << c.name;
    EXPECT_EQ(doc["local"]["error"].is_string(), c.local_error) << c.name << ": " << a.body;
    EXPECT_EQ(doc["silent"], c.silent) << c.name;
    // No account is set up in these cases, so the state is "none" and the other members are
    // present as nulls.
    const base::json::Value account = doc["account"];
    EXPECT_EQ(account["state"], "none") << c.name;
    for (const char* member : {"version", "updated_at", "synced_at", "error"}) {
      EXPECT_TRUE(account[member].is_null()) << c.name << ": " << member;
    }
  }
}

// Uses a separate HTTP client, so agreement between the server and the tests' own HTTPConn is not
// taken as proof that the protocol is right.
TEST(AppCurl, PairsAndCallsTheAPIAndAnotherUserIsRefused) {
  Served s;
  auto pair = Curl(s.Socket(), {"-X", "POST", "-H", "Content-Type: application/json", "--data",
                                R"({"app":{"name":"curl","version":"8"}})", "http://app/v1/pair"});
  ASSERT_EQ(pair.exit_code, 0) << pair.err;
  ASSERT_TRUE(pair.out.starts_with("HTTP/1.1 200")) << pair.out;
  const std::string key = base::json::Parse(BodyOf(pair.out)).value().value("app_key", "");
  ASSERT_EQ(key.size(), 51u) << pair.out;
  EXPECT_NE(s.Pairing().find("\"version\": \"8\""), std::string::npos) << s.Pairing();

  const std::string auth = "Authorization: Bearer " + key;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string status_line, contains;
  } cases[] = {
      {"protected", {"-H", auth, "http://app/v1/protected"}, "HTTP/1.1 200", "\"silent\":false"},
      {"unknown path", {"-H", auth, "http://app/v1/none"}, "HTTP/1.1 404", "404"},
      {"wrong method",
       {"-X", "PUT", "-H", auth, "http://app/v1/protected"},
       "HTTP/1.1 405",
       "Allow: GET\r\n"},
      {"no key", {"http://app/v1/protected"}, "HTTP/1.1 401", "\"code\":\"app_unauthorized\""},
  };
  for (const Case& c : cases) {
    auto run = Curl(s.Socket(), c.args);
    // Without its fail option, curl exits with 0 on 4xx answers as well; a non-zero code here
    // means that the transfer itself failed.
    EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
    EXPECT_TRUE(run.out.starts_with(c.status_line)) << c.name << ": " << run.out;
    EXPECT_NE(run.out.find(c.contains), std::string::npos) << c.name << ": " << run.out;
  }

  // Another user reaches the socket (the modes let it), and the peer check refuses it.
  for (std::string dir = s.Home(); dir.size() >= s.Root().size(); dir = base::path::Dir(dir)) {
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
  }
  // Connecting to a unix socket on Linux needs write permission on its file.
  ASSERT_EQ(::chmod(s.Socket().c_str(), 0666), 0);
  const std::string before = s.Pairing();
  auto other = Curl(s.Socket(), {"-X", "POST", "http://app/v1/pair"}, /*as_nobody=*/true);
  EXPECT_EQ(other.exit_code, 0) << other.err;
  // The owner would get 409 for the same keyless request, as a pairing exists; 401 shows that the
  // caller's identity is judged before the pairing.
  EXPECT_TRUE(other.out.starts_with("HTTP/1.1 401")) << other.out;
  EXPECT_EQ(base::json::Parse(BodyOf(other.out)).value().value("code", ""), "app_unauthorized")
      << other.out;
  EXPECT_EQ(s.Pairing(), before);
}

TEST(AppServe, StopsWithOpenConnectionsAndRemovesTheSocket) {
  // The half-sent request is still in flight when the grace ends.
  Served s(Options{.shutdown_grace = milliseconds(100)});
  const std::string key = s.Pair();
  // One connection sends nothing and the other half a request, the two states in which a server
  // could wait on a client for ever.
  auto idle = HTTPConn::DialUnix(s.Socket());
  ASSERT_TRUE(idle);
  auto half = HTTPConn::DialUnix(s.Socket());
  ASSERT_TRUE(half);
  ASSERT_TRUE(half->Send("GET /v1/protected HTTP/1.1\r\n"));
  const auto started = base::Clock::now();
  s.Stop();
  // Half the header time-out, which would end the request without the grace.
  EXPECT_LT(base::Clock::now() - started, seconds(5)) << "Serve outlasted its grace period";
  EXPECT_TRUE(s.served()) << s.served().error().message;
  // A file left here would be a stale socket for the next Listen.
  EXPECT_FALSE(std::filesystem::exists(s.Socket())) << "app.sock was left behind";
  EXPECT_TRUE(idle->WaitClosed(seconds(5)));
  EXPECT_TRUE(half->WaitClosed(seconds(5)));
}

TEST(AppUnpair, RemovesThePairingAndSignsThePersonOut) {
  // The unpaired round shows that signing out does not depend on a pairing being there.
  for (bool paired : {true, false}) {
    TempDir home;
    if (paired) home.Write("app-pairing.json", "{}\n");
    auth::Manager human = auth::NewHumanManager(home.path());
    credstore::FileStore store(credstore::FilePath(home.path()));
    auth::Session session;
    session.server = "http://127.0.0.1:9";
    session.issuer = session.server;
    session.client_id = "kavro-app";
    ASSERT_TRUE(human.Save(session, store, {"at", "Bearer", 3600, "", "", 0}));
    // Proves that the session loads before the unpair, so the failed load at the end is the work
    // of Unpair.
    ASSERT_TRUE(human.Load());

    // Starts at the opposite of the expected value, so a flag that is never written fails the
    // test.
    bool removed = !paired;
    auto st = Unpair(base::Cancel(), home.path(), &human, removed);
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_EQ(removed, paired);
    EXPECT_FALSE(std::filesystem::exists(home.Join("app-pairing.json")));
    EXPECT_TRUE(base::Is(human.Load().error(), auth::kNotLoggedIn)) << "still signed in";
  }
}

// Calls the check that routes use with a hand-made context. "~" in a rule stands for
// options.user_home, so ~/secret covers user/secret/x but not user/work.
TEST(AppProtected, FolderRoutesRefuseProtectedFolders) {
  TempDir tmp;
  const std::string user = tmp.Join("user");
  struct Case {
    std::string name, config, folder;
    std::string hint;  // "" when the folder may be used
  } cases[] = {
      {"no rules", "", user + "/work", ""},
      {"a folder under a rule", "protected_paths = [\"~/secret\"]\n", user + "/secret/x",
       "This folder is protected in Kavro (~/secret, config.toml): memory is neither read nor "
       "written here."},
      {"outside the rule", "protected_paths = [\"~/secret\"]\n", user + "/work", ""},
      {"an unreadable configuration", "protected_paths = [\n", user + "/work",
       "Kavro's config.toml cannot be read, so every folder counts as protected; fix the file "
       "(kavro doctor)."},
  };
  for (const Case& c : cases) {
    TempDir home;
    if (!c.config.empty()) home.Write("config.toml", c.config);
    Context ctx;
    ctx.options.home = home.path();
    ctx.options.user_home = user;
    RecordingWriter w;
    // The empty git information leaves the folder path as the only thing a rule can match.
    const bool refused = RefuseProtectedGit(ctx, w, c.folder, gitinfo::Info{});
    EXPECT_EQ(refused, !c.hint.empty()) << c.name;
    if (!refused) {
      // When the folder may be used nothing may be written, because the calling route still has to
      // send its own answer.
      EXPECT_EQ(w.status_, 0) << c.name << ": wrote " << w.body_;
      continue;
    }
    // A configuration that cannot be parsed refuses even a folder no rule names, since its rules
    // are unknown.
    EXPECT_EQ(w.status_, 403) << c.name;
    auto doc = base::json::Parse(w.body_);
    ASSERT_TRUE(doc) << w.body_;
    EXPECT_EQ(doc->value("code", ""), "folder_protected") << c.name;
    EXPECT_EQ(doc->value("title", ""), "Protected folder") << c.name;
    EXPECT_EQ(doc->value("hint", ""), c.hint) << c.name;
  }
}

}  // namespace
}  // namespace kavro::localapi

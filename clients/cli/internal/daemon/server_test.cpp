#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/budget.h"
#include "base/json.h"
#include "base/limits.h"
#include "daemon/daemon.h"
#include "daemonclient/conn.h"
#include "filelock/filelock.h"
#include "testsupport/tempdir.h"
#include "version/version.h"

namespace kavro::daemon {
namespace {

using daemonclient::Conn;
using daemonclient::Dial;
using daemonclient::EncodeLine;
using daemonclient::Request;
using daemonclient::Response;

using base::json::Value;
using std::chrono::milliseconds;

// A server of this process on a temporary home folder, serving on a thread of its own.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.home = tmp_.Join("h"); }

  // Start claims the socket and serves; tests set the server's fields before.
  void Start() {
    server_.logger = std::make_shared<Logger>([this](std::string_view text) {
      std::lock_guard lock(log_mu_);
      log_ += text;
    });
    auto listener = server_.Listen();
    ASSERT_TRUE(listener) << listener.error().message;
    socket_ = listener->path();
    serving_ = std::thread([this, l = std::make_shared<Listener>(std::move(*listener))] {
      served_ = server_.Serve(root_, std::move(*l));
    });
  }

  void TearDown() override {
    root_.Stop();
    if (!serving_.joinable()) return;
    serving_.join();
    EXPECT_TRUE(served_) << served_.error().message;
  }

  // Exchange writes raw bytes on a new connection, ends its output unless keep_open, and returns
  // everything the server sent before closing.
  std::string Exchange(std::string_view raw, bool keep_open = false) {
    auto conn = Dial(socket_, base::Clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(conn) << conn.error().message;
    if (!conn) return "";
    conn->SetDeadline(base::Clock::now() + std::chrono::seconds(30));
    EXPECT_TRUE(conn->Write(raw));
    if (!keep_open) conn->CloseWrite();
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = conn->Read(buf, sizeof(buf));
      EXPECT_TRUE(n) << n.error().message;
      if (!n || *n == 0) return got;
      got.append(buf, *n);
    }
  }

  Value Answer(std::string_view raw) {
    std::string text = Exchange(raw);
    EXPECT_TRUE(text.ends_with("\n")) << text;
    auto v = base::json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  testsupport::TempDir tmp_;
  Server server_;
  base::Cancel root_;
  std::thread serving_;
  base::Status served_;
  std::string socket_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(ServerTest, AnswersPingWithItsFigures) {
  Start();
  Value ping = Answer("{\"op\":\"ping\"}\n");
  EXPECT_EQ(ping["ok"], true);
  EXPECT_EQ(ping["version"], version::Get().version);
  EXPECT_EQ(ping["pid"], ::getpid());
  // Whole seconds since serving began: "0s" unless this machine is very slow.
  EXPECT_TRUE(RE2::FullMatch(ping["uptime"].get<std::string>(), R"((\d+m)?\d+s)")) << ping;
  ASSERT_TRUE(ping["mem"].is_object()) << ping;
  EXPECT_GE(ping["mem"]["goroutines"].get<int64_t>(), 2);  // this thread and the server's
  EXPECT_TRUE(ping["mem"]["heap_alloc_bytes"].is_number_unsigned());
  EXPECT_TRUE(ping["mem"]["sys_bytes"].is_number_unsigned());
  std::vector<std::string> keys;
  for (const auto& [k, v] : ping.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "version", "pid", "uptime", "mem"}));
}

TEST(Uptime, RoundsHalfUpAndNeverFoldsHours) {
  using std::chrono::seconds;
  const std::pair<base::Clock::duration, const char*> cases[] = {
      {milliseconds(0), "0s"},         {milliseconds(499), "0s"},
      {milliseconds(500), "1s"},       {seconds(45), "45s"},
      {seconds(90), "1m30s"},          {milliseconds(124500), "2m5s"},
      {seconds(3600), "1h0m0s"},       {seconds(3599) + milliseconds(600), "1h0m0s"},
      {seconds(25 * 3600), "25h0m0s"}, {seconds(-3), "0s"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(FormatUptime(d), want) << want;
}

TEST_F(ServerTest, AnswersEachLineByTheProtocolsRules) {
  Start();
  const char* const kInvalid =
      "{\"ok\":false,\"code\":\"bad_request\",\"error\":\"invalid request\"}\n";
  const char* const kUnknown = "{\"ok\":false,\"code\":\"bad_request\",\"error\":\"unknown op\"}\n";
  const char* const kNoSync =
      "{\"ok\":false,\"code\":\"no_sync\",\"error\":\"this daemon runs without sync\"}\n";
  const std::pair<std::string, std::string> cases[] = {
      {"{\"op\":\"PING\"}\n", kUnknown},
      {"{\"op\":\"\"}\n", kUnknown},
      {"null\n", kUnknown},
      {"\n", kInvalid},
      {"", kInvalid},
      {"not json\n", kInvalid},
      {"{\"op\":\"ping\"} trailing\n", kInvalid},
      {"{\"op\":5}\n", kInvalid},
      {"{\"op\":\"access\",\"paths\":\"/\"}\n", kInvalid},
      {"[\"ping\"]\n", kInvalid},
      {"{\"op\":\"features\"}\n", kNoSync},
      {"{\"op\":\"mcp_call\",\"mcp\":{\"tool\":\"memory_read\"}}\n", kNoSync},
      {"{\"op\":\"access\",\"paths\":[]}\n", "{\"ok\":true}\n"},
      {"{\"op\":\"access\"}\nsecond line ignored\n", "{\"ok\":true}\n"},
      {"{\"op\":\"access\",\"paths\":[\"/nonexistent/\xff\"]}\n",
       "{\"ok\":true,\"access\":[{\"path\":\"/nonexistent/"
       "\xef\xbf\xbd\",\"access\":\"missing\"}]}\n"},
  };
  for (const auto& [request, want] : cases) EXPECT_EQ(Exchange(request), want) << request;

  // Names match without regard to case, unknown members are ignored, and a line the client's
  // output ends before its newline is answered.
  for (const char* ping : {"{\"OP\":\"ping\"}\n", "{\"op\":\"ping\",\"extra\":{\"x\":[1]}}\n",
                           "{\"op\":\"ping\"}", "{\"op\":\"access\",\"op\":\"ping\"}\n"}) {
    EXPECT_EQ(Answer(ping)["ok"], true) << ping;
  }
}

// A request padded to the longest line is answered; one byte more, without a newline, is refused
// as soon as it arrives (the client has not ended its output), and serving goes on. A line of more
// values than a text may hold is refused as too large.
TEST_F(ServerTest, ALineLongerThanTheLimitIsRefused) {
  Start();
  const std::string ping = "{\"op\":\"ping\"}";
  auto padded = [&](size_t size) { return ping + std::string(size - ping.size(), ' '); };
  std::string many_values = "{\"op\":\"ping\",\"x\":[0";
  for (size_t i = 0; i < base::kMaxJSONValues; ++i) many_values += ",0";
  many_values += "]}";
  const struct {
    std::string request;
    std::string want;
  } cases[] = {
      {padded(base::kMaxRequestLine - 1) + "\n", "\"ok\":true"},
      {padded(base::kMaxRequestLine + 1),
       "{\"ok\":false,\"code\":\"bad_request\",\"error\":\"request too long\"}\n"},
      {ping + "\n", "\"ok\":true"},
      {many_values + "\n",
       "{\"ok\":false,\"code\":\"bad_request\",\"error\":\"request too large\"}\n"},
  };
  for (const auto& c : cases) {
    const std::string got = Exchange(c.request, true);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.request.size() << ": " << got;
  }
}

TEST_F(ServerTest, ClosesASilentConnectionAtItsDeadline) {
  // Only here: with so short a deadline, a loaded machine could cut off the other tests' requests.
  server_.request_timeout = milliseconds(500);
  Start();
  auto start = base::Clock::now();
  EXPECT_EQ(Exchange("", /*keep_open=*/true), "");
  EXPECT_GE(base::Clock::now() - start, milliseconds(450));
  // A request cut off mid-line by the deadline is not answered either.
  EXPECT_EQ(Exchange("{\"op\":\"pi", /*keep_open=*/true), "");
}

TEST_F(ServerTest, ChecksAccessOfUpToThirtyTwoFolders) {
  Start();
  std::string empty = tmp_.Join("empty");
  ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
  std::string file = tmp_.Write("file", "x");
  std::string weird = tmp_.Join("<a>&b");
  ASSERT_EQ(::mkdir(weird.c_str(), 0700), 0);
  Value paths = Value::array({empty, tmp_.Join("missing"), file, weird, tmp_.path()});
  std::string raw =
      Exchange(*base::json::Marshal(Value{{"op", "access"}, {"paths", paths}}) + "\n");
  // HTML characters never appear raw in an answer.
  EXPECT_EQ(raw.find_first_of("<>&"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\\u003ca\\u003e\\u0026b"), std::string::npos) << raw;
  auto got = base::json::Parse(raw);
  ASSERT_TRUE(got) << raw;
  EXPECT_EQ((*got)["access"], Value::array({
                                  {{"path", empty}, {"access", "ok"}},
                                  {{"path", tmp_.Join("missing")}, {"access", "missing"}},
                                  {{"path", file}, {"access", "error"}},
                                  {{"path", weird}, {"access", "ok"}},
                                  {{"path", tmp_.path()}, {"access", "ok"}},
                              }));

  for (size_t n : {32u, 33u}) {
    Request many{.op = "access", .paths = std::vector<std::string>(n, empty)};
    Value answer = Answer(*EncodeLine(many.ToJSON()));
    if (n == 32) {
      EXPECT_EQ(answer["ok"], true);
      EXPECT_EQ(answer["access"].size(), 32u);
    } else {
      EXPECT_EQ(answer,
                (Value{{"ok", false}, {"code", "bad_request"}, {"error", "at most 32 paths"}}));
    }
  }
}

// A fault inside one request is logged and closes that connection only.
TEST_F(ServerTest, AFaultInARequestIsLoggedAndServingGoesOn) {
  struct Faulty : SyncOps {
    Response Dispatch(const Request&) override { throw std::runtime_error("boom"); }
  };
  server_.sync = std::make_shared<Faulty>();
  Start();
  EXPECT_EQ(Exchange("{\"op\":\"reload\"}\n"), "");
  EXPECT_NE(Log().find("panic in request: boom\n"), std::string::npos) << Log();
  EXPECT_EQ(Answer("{\"op\":\"ping\"}\n")["ok"], true);
}

// What the server sends on a new connection that writes line, whether or not the server read it
// (one that answers and closes at once can make the write fail).
std::string Reply(const std::string& socket, std::string_view line) {
  auto conn = Dial(socket, base::Clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(conn) << conn.error().message;
  if (!conn) return "";
  conn->SetDeadline(base::Clock::now() + std::chrono::seconds(30));
  (void)conn->Write(line);
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = conn->Read(buf, sizeof(buf));
    if (!n || *n == 0) return got;
    got.append(buf, *n);
  }
}

TEST_F(ServerTest, AConnectionOverTheCapIsAnsweredBusyUntilAServedOneEnds) {
  server_.max_connections = 2;
  server_.request_timeout = std::chrono::minutes(2);  // the held connections stay served
  Start();
  std::vector<Conn> held;
  for (int i = 0; i < 2; ++i) {
    auto conn = Dial(socket_, base::Clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(conn) << conn.error().message;
    held.push_back(std::move(*conn));
  }
  // Connections are accepted in order: the held ones are served before this one comes.
  auto busy = base::json::Parse(Reply(socket_, "{\"op\":\"ping\"}\n"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, (Value{{"ok", false},
                          {"code", "busy"},
                          {"error", "the daemon serves too many connections; try again"}}));

  // A held connection that ends makes room; its thread notices the end a moment later.
  held.front().CloseWrite();
  std::string answer;
  const auto until = base::Clock::now() + std::chrono::seconds(30);
  while (answer.find("\"ok\":true") == std::string::npos && base::Clock::now() < until) {
    answer = Reply(socket_, "{\"op\":\"ping\"}\n");
  }
  EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
}

// Request lines past their allowance are parsed within one budget: while it is spent, such a line
// is answered "busy" once its connection's time is up, and nothing of it is done; once the budget
// is given back, the same line is answered.
TEST_F(ServerTest, ALineOverTheParseBudgetIsAnsweredBusy) {
  struct Counting : SyncOps {
    Response Dispatch(const Request&) override {
      ++dispatched;
      Response r;
      r.ok = true;
      return r;
    }
    std::atomic<int> dispatched{0};
  };
  auto sync = std::make_shared<Counting>();
  server_.sync = sync;
  auto budget = std::make_shared<base::ByteBudget>(1000, 1000, nullptr);
  server_.parse_budget = budget;
  // Long enough for a loaded machine to read the line, short for the wait for the budget.
  server_.request_timeout = std::chrono::seconds(2);
  Start();
  // Three times its text is past the allowance. The busy answer comes before the whole line was
  // read, and the close after it may reset the connection.
  const std::string line =
      "{\"op\":\"reload\",\"pad\":\"" + std::string(base::kLineAllowanceBytes / 2, 'x') + "\"}\n";
  {
    base::ByteBudget::Lease spent(*budget, milliseconds(0));
    ASSERT_TRUE(spent.Grow(1000, base::Cancel()));
    auto busy = base::json::Parse(Reply(socket_, line));
    ASSERT_TRUE(busy);
    EXPECT_EQ((*busy)["code"], "busy") << busy->dump();
    EXPECT_EQ((*busy)["error"],
              "the daemon is reading as many large requests as it has room for; try again");
    EXPECT_EQ(sync->dispatched.load(), 0);
  }
  EXPECT_EQ(Answer(line)["ok"], true);
  EXPECT_EQ(sync->dispatched.load(), 1);
}

// A line takes its share of the parse budget, past its allowance, as its bytes arrive: the lines
// that many connections send but never end are bounded as the lines parsed are, and the share goes
// back with the line.
TEST_F(ServerTest, ALineHoldsItsShareOfTheBudgetAsItArrives) {
  auto budget = std::make_shared<base::ByteBudget>(std::size_t{64} << 20, 0, nullptr);
  server_.parse_budget = budget;
  Start();
  auto conn = Dial(socket_, base::Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(conn) << conn.error().message;
  conn->SetDeadline(base::Clock::now() + std::chrono::seconds(30));
  const std::string begun = "{\"op\":\"ping\",\"pad\":\"" + std::string(100000, 'x');
  ASSERT_TRUE(conn->Write(begun));
  const auto until = base::Clock::now() + std::chrono::seconds(10);
  const size_t share = base::kLineCopies * begun.size() - base::kLineAllowanceBytes;
  while (budget->held() < share && base::Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_GE(budget->held(), share);

  ASSERT_TRUE(conn->Write("\"}\n"));
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = conn->Read(buf, sizeof(buf));
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_NE(got.find("\"ok\":true"), std::string::npos) << got;
  EXPECT_EQ(budget->held(), 0u);
}

// Small requests never wait behind a large line: while a connection is still sending a line of
// megabytes, or holds a line of empty objects that it never ends, a ping, a sync_status and an
// ordinary tool call are answered. The connections' time is long, so a small request that waited
// for room would outlast its client's patience.
TEST_F(ServerTest, SmallRequestsAreAnsweredBesideALargeLine) {
  struct Answering : SyncOps {
    Response Dispatch(const Request&) override {
      Response r;
      r.ok = true;
      return r;
    }
  };
  server_.sync = std::make_shared<Answering>();
  auto budget = std::make_shared<base::ByteBudget>(base::kLineBudgetBytes, 0, nullptr);
  server_.parse_budget = budget;
  server_.request_timeout = std::chrono::minutes(2);
  Start();
  std::string objects = "[{}";
  while (objects.size() < (size_t{3} << 19)) objects += ",{}";
  struct Case {
    std::string name, begun, rest;  // rest empty: the line never ends
  } cases[] = {
      {"a line of megabytes being sent",
       R"({"op":"mcp_call","mcp":{"tool":"attachment_add","files":{"/f":")" +
           std::string(size_t{20} << 20, 'A'),
       "\"}}}\n"},
      {"a line of empty objects that never ends", objects, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto large = Dial(socket_, base::Clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(large) << large.error().message;
    large->SetDeadline(base::Clock::now() + std::chrono::minutes(2));
    ASSERT_TRUE(large->Write(c.begun));
    const auto until = base::Clock::now() + std::chrono::seconds(60);
    while (budget->held() < base::kLineBudgetBytes / 2 && base::Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_GE(budget->held(), base::kLineBudgetBytes / 2) << "the large line holds its share";
    for (const char* small :
         {R"({"op":"ping"})", R"({"op":"sync_status"})",
          R"({"op":"mcp_call","mcp":{"tool":"memory_search","arguments":{"query":"deploy"}}})"}) {
      EXPECT_EQ(Answer(std::string(small) + "\n")["ok"], true) << small;
    }
    if (c.rest.empty()) continue;
    ASSERT_TRUE(large->Write(c.rest));
    std::string got;
    char buf[4096];
    for (auto n = large->Read(buf, sizeof buf); n && *n > 0; n = large->Read(buf, sizeof buf)) {
      got.append(buf, *n);
    }
    EXPECT_NE(got.find("\"ok\":true"), std::string::npos) << got;
  }
}

TEST_F(ServerTest, ASecondListenerOfTheHomeFolderIsRefused) {
  Start();
  Server second;
  second.home = server_.home;
  auto claimed = second.Listen();
  ASSERT_FALSE(claimed);
  EXPECT_TRUE(base::Is(claimed.error(), kRunning)) << claimed.error().message;
  EXPECT_EQ(Answer("{\"op\":\"ping\"}\n")["ok"], true);
  struct stat st;
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// The lock decides, before any connection attempt: two daemons that start together would both
// find the socket silent.
TEST(Listen, AHeldLockMeansADaemonIsRunning) {
  testsupport::TempDir tmp;
  auto held = filelock::Lock(tmp.Join("h/kavrod.lock"), milliseconds(0));
  ASSERT_TRUE(held) << held.error().message;
  Server server;
  server.home = tmp.Join("h");
  auto claimed = server.Listen();
  ASSERT_FALSE(claimed);
  EXPECT_TRUE(base::Is(claimed.error(), kRunning)) << claimed.error().message;
  struct stat st;
  EXPECT_NE(::lstat(tmp.Join("h/kavrod.sock").c_str(), &st), 0);

  held->Release();
  auto now = server.Listen();
  ASSERT_TRUE(now) << now.error().message;
  EXPECT_EQ(::lstat(tmp.Join("h/kavrod.sock").c_str(), &st), 0);
}

}  // namespace
}  // namespace kavro::daemon

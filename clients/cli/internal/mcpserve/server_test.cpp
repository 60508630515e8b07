// The JSON-RPC loop over pipes: what each kind of line is answered with, in which order, and
// when the server ends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/limits.h"
#include "mcpserve/daemon_testutil.h"
#include "mcpserve/server_testutil.h"
#include "version/version.h"

namespace kavro::mcpserve {
namespace {

// Answers are compared as parsed JSON, without regard to the order of members.
using Json = nlohmann::json;
using testutil::Fixture;
using testutil::ScriptedDaemon;
using testutil::Session;

// Parsing with exceptions off turns bad text into a discarded value, so a malformed answer is
// recorded as a failure that prints the text and the test goes on.
Json Parsed(std::string_view text) {
  Json v = Json::parse(text, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << text;
  return v;
}

// The identity that answers must carry. The version is asked of the running build, so a new
// version needs no change here, while name and title are fixed text.
Json ServerInfo() {
  return {{"name", "kavro"}, {"title", "Kavro"}, {"version", version::Get().version}};
}

// Keeps the order of the answer, so comparing the names also checks the order in which tools are
// listed. The result must hold "tools": indexing a const value by a missing name is undefined in
// nlohmann::json.
std::vector<std::string> ToolNames(const Json& result) {
  std::vector<std::string> names;
  for (const Json& tool : result["tools"]) names.push_back(tool["name"].get<std::string>());
  return names;
}

// A ping whose line, without its newline, is size bytes long.
std::string PaddedPing(size_t size) {
  // The head is 61 bytes and the tail 3, so a size of 100 leaves 36 bytes of padding. A size below
  // 64 would wrap the unsigned subtraction and ask for an enormous string.
  const std::string head = R"({"jsonrpc":"2.0","id":"pad","method":"ping","params":{"pad":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The cases go through one session in turn, so each of them also shows that the line before it,
// even a refused one, left the loop reading and in step.
TEST(ServeProtocol, EachLineIsAnsweredAsTheProtocolSays) {
  // 5 << 20 is 5,242,880 bytes. The line built around it has to stay within kMaxRequestLine, as
  // its case expects a result and not a refusal.
  const std::string big(5 << 20, 'x');
  // A ping's own result is empty, so these two members are just what Reply adds to the answer of a
  // marked message.
  const Json marked_ping = {{"resultType", "complete"},
                            {"_meta", {{"io.modelcontextprotocol/serverInfo", ServerInfo()}}}};
  // An id of null in an answer has two sources: the message gave null, or no id was read and
  // Message kept its initial "null". Reply stays silent for a message without an id, but Fail does
  // not look at has_id, which is why some cases without an id still expect an error line.
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> want;  // answer lines, compared as JSON, in order
  } cases[] = {
      {"ping",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":1,"result":{}})"}},
      {"a marked ping carries the server information",
       R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       {Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", marked_ping}}.dump()}},
      {"another declared version is not marked",
       R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25"}}})",
       {R"({"jsonrpc":"2.0","id":3,"result":{}})"}},
      {"jsonrpc is read and never checked",
       R"({"jsonrpc":"1.0","id":4,"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":4,"result":{}})"}},
      {"an id of null is echoed",
       R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":null,"result":{}})"}},
      {"names are matched without regard to letter case",
       R"({"JSONRPC":"2.0","ID":5,"Method":"ping"})",
       {R"({"jsonrpc":"2.0","id":5,"result":{}})"}},
      {"an empty batch gets nothing", "[]", {}},
      {"a bare number in a batch is a parse error",
       "[5]",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"}},
      {"a batch of two pings gets two lines in order",
       R"([{"jsonrpc":"2.0","id":"b1","method":"ping"},{"jsonrpc":"2.0","id":"b2","method":"ping"}])",
       {R"({"jsonrpc":"2.0","id":"b1","result":{}})",
        R"({"jsonrpc":"2.0","id":"b2","result":{}})"}},
      {"a nested batch is handled where it stands",
       R"([[{"jsonrpc":"2.0","id":"n1","method":"ping"}],null,{"jsonrpc":"2.0","id":"n2","method":"ping"}])",
       {R"({"jsonrpc":"2.0","id":"n1","result":{}})",
        R"({"jsonrpc":"2.0","id":"n2","result":{}})"}},
      {"a batch that does not parse is one parse error",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"}},
      {"text that is not JSON",
       "{oops",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"}},
      {"a numeric method",
       R"({"jsonrpc":"2.0","id":6,"method":5})",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"}},
      {"a numeric jsonrpc",
       R"({"jsonrpc":2,"id":7,"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"}},
      {"a null line is a message without method", "null", {}},
      {"a client's answer has no method", R"({"jsonrpc":"2.0","id":8,"result":{}})", {}},
      {"an unknown method with an id",
       R"({"jsonrpc":"2.0","id":9,"method":"foo/bar"})",
       {R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"method not found: foo/bar"}})"}},
      {"an unknown method without an id", R"({"jsonrpc":"2.0","method":"foo/bar"})", {}},
      {"notifications are ignored",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       {}},
      {"notifications are ignored with an id too",
       R"({"jsonrpc":"2.0","id":10,"method":"notifications/cancelled"})",
       {}},
      {"resources outside the tracker set",
       R"({"jsonrpc":"2.0","id":11,"method":"resources/list"})",
       {R"({"jsonrpc":"2.0","id":11,"error":{"code":-32601,"message":"method not found: resources/list"}})"}},
      {"resources outside the tracker set, without an id",
       R"({"jsonrpc":"2.0","method":"resources/read","params":{"uri":"kavro://manual"}})",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"method not found: resources/read"}})"}},
      {"prompts outside the tracker set",
       R"({"jsonrpc":"2.0","id":12,"method":"prompts/get","params":{"name":"kavro-manual"}})",
       {R"({"jsonrpc":"2.0","id":12,"error":{"code":-32601,"message":"method not found: prompts/get"}})"}},
      {"an unknown tool",
       R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"nope"}})",
       {R"({"jsonrpc":"2.0","id":13,"error":{"code":-32602,"message":"unknown tool: nope"}})"}},
      {"the manual tool is not in the set of 11",
       R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"kavro_manual"}})",
       {R"({"jsonrpc":"2.0","id":14,"error":{"code":-32602,"message":"unknown tool: kavro_manual"}})"}},
      {"an unknown tool without an id",
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x"}})",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"unknown tool: x"}})"}},
      {"tool call params that are not an object",
       R"({"jsonrpc":"2.0","id":15,"method":"tools/call","params":5})",
       {R"({"jsonrpc":"2.0","id":15,"error":{"code":-32602,"message":"invalid params"}})"}},
      {"a tool call without params",
       R"({"jsonrpc":"2.0","id":16,"method":"tools/call"})",
       {R"({"jsonrpc":"2.0","id":16,"error":{"code":-32602,"message":"invalid params"}})"}},
      {"a tool name that is not text",
       R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":7}})",
       {R"({"jsonrpc":"2.0","id":17,"error":{"code":-32602,"message":"invalid params"}})"}},
      {"a _meta that is not an object",
       R"({"jsonrpc":"2.0","id":18,"method":"tools/call","params":{"name":"kavro_whoami","_meta":[]}})",
       {R"({"jsonrpc":"2.0","id":18,"error":{"code":-32602,"message":"invalid params"}})"}},
      {"a line of several MiB",
       R"({"jsonrpc":"2.0","id":"big","method":"ping","params":{"pad":")" + big + R"("}})",
       {R"({"jsonrpc":"2.0","id":"big","result":{}})"}},
      {"a line of the longest size",
       PaddedPing(base::kMaxRequestLine),
       {R"({"jsonrpc":"2.0","id":"pad","result":{}})"}},
      {"a line one byte longer is refused with its id, and reading goes on after it",
       PaddedPing(base::kMaxRequestLine + 1),
       {R"({"jsonrpc":"2.0","id":"pad","error":{"code":-32600,"message":"request too long"}})"}},
  };
  // No features are stored here, so the server offers the set of 11. The cases that expect "method
  // not found" for resources and prompts depend on that.
  Fixture f;
  Session s(f.MakeOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.Send(c.line);
    // Silence cannot be told from a slow answer without a later message to mark the end. This
    // works because lines are answered in order on the reading thread, and no case gets as far as
    // starting a call: every tools/call here is refused before that.
    const std::vector<std::string> got = s.UntilPing();
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(got.size(), c.want.size());
    // Comparing parsed values ignores member order, but it also takes 1.0 and 1 as equal, so the
    // exact bytes of an id are left to the tests that compare text.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(Parsed(got[i]), Parsed(c.want[i])) << got[i];
  }
}

// A message refused unread, too long or of more values than a text may hold, is answered with its
// id wherever the text holds that member whole, so the client need not wait for its own time-out;
// an id that cannot be read is null.
TEST(ServeProtocol, ARefusedMessageIsAnsweredWithTheIdItHolds) {
  // One zero and then kMaxJSONValues more put the array one element over the limit: with a limit
  // of 3 it would be [0,0,0,0]. The text must still fit in kMaxRequestLine, or the line would be
  // refused as too long before it was parsed.
  std::string values = "[0";
  for (size_t i = 0; i < base::kMaxJSONValues; ++i) values += ",0";
  values += "]";
  // The padding alone fills the limit, so the part that is kept ends inside the "pad" string. The
  // walk over the members finds no end for the value of "params" and stops there, never reaching
  // the id behind it.
  const std::string too_long = R"({"jsonrpc":"2.0","method":"ping","params":{"pad":")" +
                               std::string(base::kMaxRequestLine, 'x') + R"("},"id":7})";
  // Both endings begin right after the id, so each case can put the raw id in front of them. They
  // are compared as text, so "code" has to come before "message".
  const std::string large = R"(,"error":{"code":-32600,"message":"request too large"}})";
  const std::string long_ = R"(,"error":{"code":-32600,"message":"request too long"}})";
  struct Case {
    std::string name, line, want;
  } cases[] = {
      {"too large, the id first",
       R"({"id":4,"jsonrpc":"2.0","method":"ping","params":)" + values + "}",
       R"({"jsonrpc":"2.0","id":4)" + large},
      {"too large, the id after the values, its name in capitals",
       R"({"jsonrpc":"2.0","method":"ping","params":)" + values + R"(,"ID":"x\u0079"})",
       R"({"jsonrpc":"2.0","id":"x\u0079")" + large},
      {"too large, an id that is no id",
       R"({"id":{"a":1},"method":"ping","params":)" + values + "}",
       R"({"jsonrpc":"2.0","id":null)" + large},
      {"too large, a batch", "[" + values + "]", R"({"jsonrpc":"2.0","id":null)" + large},
      {"too long, the id first", PaddedPing(base::kMaxRequestLine + 1),
       R"({"jsonrpc":"2.0","id":"pad")" + long_},
      {"too long, the id past the limit", too_long, R"({"jsonrpc":"2.0","id":null)" + long_},
  };
  Fixture f;
  Session s(f.MakeOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.Send(c.line);
    const std::vector<std::string> got = s.UntilPing();
    // Exactly one answer also proves that the rest of a long line is skipped. Of the ping one byte
    // over the limit, the final brace is left unread; taken as a line of its own, it would bring a
    // second answer, a parse error.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
  }
}

TEST(ServeProtocol, IdsAreEchoedAsTheyCame) {
  Fixture f;
  Session s(f.MakeOptions());
  // The last id is an object and is still echoed: a message that was read in full takes its id
  // through RawOf, without the check for objects and arrays that LeadingId makes for refused ones.
  for (std::string id : {"1.0", "-0", "1e2", R"("a\u0041")", R"({"x":[1, 2]})"}) {
    s.Send(R"({"jsonrpc":"2.0","method":"ping","id":)" + id + "}");
    // The server compacts an id before echoing it, so {"x":[1, 2]} comes back as {"x":[1,2]}.
    // Dropping every space gives the same text only while no id here has a space inside a string.
    id.erase(std::remove(id.begin(), id.end(), ' '), id.end());
    EXPECT_EQ(s.Next(), R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
  }
}

TEST(ServeProtocol, InitializeNegotiatesTheVersion) {
  struct Case {
    const char* asked;  // nullptr: none asked
    const char* want;
  } cases[] = {
      {"2025-06-18", "2025-06-18"}, {"2026-07-28", "2026-07-28"}, {"2024-11-05", "2024-11-05"},
      {"2099-01-01", "2025-11-25"}, {nullptr, "2025-11-25"},
  };
  Fixture f;
  // The expected instructions come from the contract the server itself loads, so rewording them
  // there does not break this test.
  const Toolset contract = LoadToolset().value();
  Session s(f.MakeOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked ? c.asked : "none");
    Json params = {{"clientInfo", {{"name", "c"}, {"version", "1"}}}};
    // With the member left out, the version reads as empty text, which matches no known version
    // and so leads to the default.
    if (c.asked) params["protocolVersion"] = c.asked;
    s.Send(
        Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", params}}.dump());
    const Json answer = s.NextJSON();
    EXPECT_EQ(answer["result"]["protocolVersion"], c.want);
    // Equality of the whole object also checks that "resources" and "prompts" are absent, as they
    // belong to the tracker set alone.
    EXPECT_EQ(answer["result"]["capabilities"], Json({{"tools", {{"listChanged", false}}}}));
    EXPECT_EQ(answer["result"]["serverInfo"], ServerInfo());
    EXPECT_EQ(answer["result"]["instructions"], contract.instructions);
  }
}

// The list is asked for as the first message of the session, so this fails if the server ever
// starts to require "initialize" before it.
TEST(ServeProtocol, ToolsListBeforeInitializeAndMarked) {
  Fixture f;
  Session s(f.MakeOptions());
  s.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  const Json plain = s.NextJSON()["result"];
  const std::vector<std::string> eleven = {"kavro_whoami",   "memory_context", "memory_search",
                                           "memory_get",     "memory_index",   "memory_write",
                                           "memory_propose", "memory_link",    "memory_archive",
                                           "memory_history", "memory_spaces"};
  EXPECT_EQ(ToolNames(plain), eleven);
  // The size of an object is its number of members, so this catches cache hints or a "_meta"
  // leaking into an unmarked answer.
  EXPECT_EQ(plain.size(), 1u) << "only tools";

  s.Send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})");
  const Json marked = s.NextJSON()["result"];
  EXPECT_EQ(ToolNames(marked), eleven);
  EXPECT_EQ(marked["ttlMs"], 3600000);
  EXPECT_EQ(marked["cacheScope"], "private");
  EXPECT_EQ(marked["resultType"], "complete");
  EXPECT_EQ(marked["_meta"]["io.modelcontextprotocol/serverInfo"], ServerInfo());
  // Marking may only add members around the list; the tools themselves have to stay the same.
  EXPECT_EQ(plain["tools"], marked["tools"]);
}

TEST(ServeProtocol, TheTrackerSetWithItsManual) {
  Fixture f;
  // The stored "tracker" feature is what moves this session to the larger set; the other tests
  // leave it out and get the set of 11.
  f.StoreFeatures({"memory", "tracker"});
  const Toolset contract = LoadToolset().value();
  Session s(f.MakeOptions());
  s.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(ToolNames(s.NextJSON()["result"]), contract.next.tools);

  s.Send(R"({"jsonrpc":"2.0","id":2,"method":"server/discover"})");
  const Json discover = s.NextJSON()["result"];
  EXPECT_EQ(discover["supportedVersions"],
            Json({"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}));
  EXPECT_EQ(discover["capabilities"], Json({{"tools", {{"listChanged", false}}},
                                            {"resources", Json::object()},
                                            {"prompts", Json::object()}}));
  EXPECT_EQ(discover["instructions"], contract.next.instructions);

  s.Send(R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})");
  // The extra pair of braces keeps the single resource inside an array: nlohmann::json turns a
  // list of name and value pairs into an object.
  EXPECT_EQ(s.NextJSON()["result"], Json({{"resources",
                                           {{{"uri", "kavro://manual"},
                                             {"name", "kavro-manual"},
                                             {"title", "Kavro manual"},
                                             {"mimeType", "text/markdown"}}}}}));
  s.Send(R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"kavro://nope"}})");
  // The method exists in this set and only its argument is wrong, so the code is -32602, not the
  // -32601 given outside the tracker set.
  EXPECT_EQ(s.NextJSON()["error"],
            Json({{"code", -32602}, {"message", "unknown resource: kavro://nope"}}));
}

// A call that the daemon holds: it is answered when the daemon is released, and the end of the
// input waits for it.
TEST(ServeCalls, SlowCallsLetPingsPassAndTheEndWaitsForThem) {
  Fixture f;
  // Declared before the session, so it is destroyed after it and outlives the server that talks to
  // it.
  ScriptedDaemon daemon(
      home::SocketPath(f.home), ScriptedDaemon::Features({}, [](const base::json::Value& req) {
        // The answer repeats the session from the request, which lets the check below prove that
        // the server sent its own session id to the daemon.
        base::json::Value result = {{"text", "done " + req["mcp"]["session"].get<std::string>()}};
        return ScriptedDaemon::Answer{
            .line = base::json::Value{{"ok", true}, {"mcp_result", result}}.dump(), .hold = true};
      }));
  Session s(f.MakeOptions());
  s.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"kavro_whoami"}})");
  s.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"kavro_whoami"}})");
  s.Send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  // The ping was sent third but is answered first: the two calls wait on threads of their own
  // while the reading thread goes on.
  EXPECT_EQ(s.NextJSON(), Parsed(R"({"jsonrpc":"2.0","id":3,"result":{}})"));
  // Both calls have to be with the daemon before the input ends, so that the next check sees a
  // server with calls still running.
  ASSERT_TRUE(daemon.WaitFor("mcp_call", 2));
  s.EndInput();
  // Serve has met the end of the input and now blocks in calls_.Wait(). A slow machine cannot make
  // this check fail, because the held calls cannot finish before the release.
  EXPECT_FALSE(s.Served(std::chrono::milliseconds(300))) << "the end waits for running calls";

  daemon.Release();
  const std::string text = "done " + s.server().session();
  // Answers of calls leave in the order the calls finish, which is not fixed, so the ids are
  // gathered in a set and compared without order.
  std::set<Json> ids;
  for (int i = 0; i < 2; ++i) {
    const Json answer = s.NextJSON();
    ids.insert(answer["id"]);
    EXPECT_EQ(answer["result"],
              Json({{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", false}}));
  }
  EXPECT_EQ(ids, (std::set<Json>{1, 2}));
  auto served = s.Served(std::chrono::seconds(60));
  ASSERT_TRUE(served);
  EXPECT_TRUE(*served);
}

TEST(ServeCalls, ALastLineWithoutNewlineIsHandled) {
  Fixture f;
  Session s(f.MakeOptions());
  // Here getline stops at the end of the input with no newline taken, so ReadLine must keep every
  // byte it counted. Dropping one, as it does for a line with a newline, would cut the closing
  // brace and turn the ping into a parse error.
  s.SendRaw(R"({"jsonrpc":"2.0","id":"last","method":"ping"})");
  s.EndInput();
  EXPECT_EQ(s.Next(), R"({"jsonrpc":"2.0","id":"last","result":{}})");
  auto served = s.Served(std::chrono::seconds(60));
  // The first check is that Serve returned in time, the second that it returned success: the end
  // of the input is no read error.
  ASSERT_TRUE(served);
  EXPECT_TRUE(*served);
}

}  // namespace
}  // namespace kavro::mcpserve

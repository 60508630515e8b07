// Tool calls through the server: the session check, the argument check, the preparation on the
// session's side, the daemon route with a scripted daemon, and the local route on the replica.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "auth/manager.h"
#include "base/base64.h"
#include "base/limits.h"
#include "base/path.h"
#include "credstore/credstore.h"
#include "i18n/i18n.h"
#include "mcpserve/daemon_testutil.h"
#include "mcpserve/server_testutil.h"
#include "testsupport/stack.h"

namespace kavro::mcpserve {
namespace {

using Json = nlohmann::json;
using testutil::Fixture;
using testutil::ScriptedDaemon;
using testutil::Session;

// The `_meta` object is left open here, so a caller adds further members after a comma and then
// closes it with its own brace.
constexpr const char* kMarked =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28")";

// Both strings go in unescaped, so `arguments` must be JSON text already. With 1, "kavro_whoami"
// and "{}" the params read {"name":"kavro_whoami","arguments":{}}.
std::string CallLine(int id, std::string_view tool, std::string_view arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + R"(","arguments":)" +
         std::string(arguments) + "}}";
}

// The problem document of a failed tool result; null when the result did not fail.
Json ProblemOf(const Json& result) {
  // A result that carries `structuredContent` counts as no problem even with `isError` set, so a
  // test that wants a problem then compares against null and fails.
  if (!result.value("isError", false) || result.contains("structuredContent")) return nullptr;
  // Without an "error" member the lookup on the parsed temporary yields null. The value is copied
  // out on return, before that temporary is gone.
  return Json::parse(result["content"][0]["text"].get<std::string>())["error"];
}

// Tests compare this with the answer as a whole, so a member too many or too few fails them, while
// the order of the members plays no part.
Json Problem(std::string_view title, int status, std::string_view code, std::string_view hint,
             Json extras = Json::object()) {
  Json p = {{"type", "about:blank"},
            {"title", title},
            {"status", status},
            {"code", code},
            {"hint", hint}};
  // Extras are laid over the base members: {"detail", ...} adds a member, and an extra named like
  // a base member would replace it.
  p.update(extras);
  return p;
}

// Any failure of stat counts as absent, and links are followed. The route test uses this on the
// replica's path to tell whether a call ran on this machine.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The whole project folder is listed as protected, so reads, writes and tools that only describe
// the session must all give the same 403 answer.
TEST(ToolCalls, AProtectedSessionRefusesEveryTool) {
  Fixture f;
  f.dir.Write("home/config.toml", "protected_paths = [\"" + f.project + "\"]\n");
  f.StoreFeatures({"tracker"});
  Session s(f.MakeOptions());
  const Json want = Problem("Protected folder", 403, "folder_protected",
                            "This folder is protected in Kavro (" + f.project +
                                ", config.toml): memory is neither read nor written here.");
  int id = 0;
  for (const char* tool :
       {"kavro_whoami", "kavro_manual", "memory_search", "memory_write", "issue_get"}) {
    SCOPED_TRACE(tool);
    // Empty arguments would fail the schema check of memory_write, which needs a slug. Getting 403
    // and not 422 shows that the folder is judged before the arguments.
    s.Send(CallLine(++id, tool, "{}"));
    EXPECT_EQ(ProblemOf(s.NextJSON()["result"]), want);
  }
}

// Empty text, blanks and null all count as an object without members, so they report the missing
// slug. Text that is not JSON is judged as a string, which gives "type string, want object".
TEST(ToolCalls, ArgumentsAreCheckedAgainstTheInputSchema) {
  const Json refused = Problem("Arguments do not match the input schema", 422, "validation_failed",
                               "Fix the fields listed in `errors` and retry.");
  // Each call copies the shared refusal and adds its own list, so the cases cannot change one
  // another's expectation.
  auto with_errors = [&](Json errors) {
    Json p = refused;
    p["errors"] = std::move(errors);
    return p;
  };
  // `loc` is the path to the member at fault. It is empty when the arguments as a whole are at
  // fault, as with a missing member, and ["pinned"] for a member of the wrong type.
  const Json missing_slug = with_errors({{{"loc", Json::array()}, {"msg", "missing \"slug\""}}});
  struct Case {
    const char* tool;
    std::string arguments;
    Json want;  // the problem; null: the call passed the check
  } cases[] = {
      {"memory_write", "", missing_slug},
      {"memory_write", "null", missing_slug},
      {"memory_write", " \t\n null \n", missing_slug},
      {"memory_write", "  \n ", missing_slug},
      {"memory_write", "not json",
       with_errors({{{"loc", Json::array()}, {"msg", "type string, want object"}}})},
      {"memory_write", "[]",
       with_errors({{{"loc", Json::array()}, {"msg", "type array, want object"}}})},
      {"memory_write", R"({"slug":"a","pinned":"yes"})",
       with_errors({{{"loc", {"pinned"}}, {"msg", "type string, want boolean"}}})},
      {"kavro_whoami", R"({"anything":[1,2]})", nullptr},
  };
  Fixture f;
  // The server is called directly and not through a Session, because arguments such as "" or "not
  // json" would break the JSON of a request line before the check could see them.
  auto server = Server::New(f.MakeOptions()).value();
  const Toolset contract = LoadToolset().value();
  const Set eleven = contract.Current(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // The result goes through text to become an nlohmann value, which the expectations can be
    // compared with.
    const Json result =
        Json::parse(server->CallTool(base::Cancel(), eleven, c.tool, c.arguments).dump());
    const Json problem = ProblemOf(result);
    // Passing the check does not mean that the tool succeeds: a failure with another code or title
    // is accepted. The null test comes first because a constant null value cannot be indexed by
    // name.
    if (c.want.is_null()) {
      EXPECT_TRUE(problem.is_null() || problem["code"] != "validation_failed" ||
                  problem["title"] != refused["title"])
          << result;
    } else {
      EXPECT_EQ(problem, c.want);
    }
  }
  EXPECT_TRUE(server->Close());
}

// Arguments as deep as the reader takes are checked (and a tool that takes any member runs) on a
// worker's stack; one level more does not read, and is refused as arguments that are no object.
TEST(ToolCalls, ArgumentsAsDeepAsTheReaderTakesAreCheckedOnAWorkersStack) {
  const Json refused = Problem("Arguments do not match the input schema", 422, "validation_failed",
                               "Fix the fields listed in `errors` and retry.");
  auto with_error = [&](Json loc, std::string_view msg) {
    Json p = refused;
    p["errors"] = {{{"loc", std::move(loc)}, {"msg", msg}}};
    return p;
  };
  // The arguments' own object holds one level.
  const std::string deepest_member = testsupport::NestedJSON(base::kMaxJSONDepth - 1);
  struct Case {
    const char* tool;
    std::string arguments;
    Json want;  // the problem; null: the call passed the check
  } cases[] = {
      {"memory_write", R"({"slug":"a","pinned":)" + deepest_member + "}",
       with_error({"pinned"}, "type object, want boolean")},
      {"kavro_whoami", R"({"anything":)" + deepest_member + "}", nullptr},
      {"memory_write", testsupport::NestedJSON(base::kMaxJSONDepth + 1),
       with_error(Json::array(), "type string, want object")},
  };
  Fixture f;
  auto server = Server::New(f.MakeOptions()).value();
  const Toolset contract = LoadToolset().value();
  const Set eleven = contract.Current(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // Declared outside the lambda, which fills it on the limited stack. The comparisons then run
    // on the test's own stack, so only the call and the conversion of its result are held to the
    // worker's size.
    Json result;
    testsupport::RunWithStack(base::kWorkerStackBytes, [&] {
      result = Json::parse(server->CallTool(base::Cancel(), eleven, c.tool, c.arguments).dump());
    });
    const Json problem = ProblemOf(result);
    if (c.want.is_null()) {
      EXPECT_TRUE(problem.is_null() || problem["title"] != refused["title"]) << problem;
    } else {
      EXPECT_EQ(problem, c.want);
    }
  }
  EXPECT_TRUE(server->Close());
}

// One session makes both calls, so the test also shows that a failed opening is not remembered:
// the next call tries again.
TEST(ToolCalls, AReplicaThatCannotBeOpenedIsOfflineUntilItCan) {
  Fixture f;
  const std::string cache = home::CachePath(f.home);
  // A directory at the replica's path makes the opening fail.
  ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
  // The expected detail is taken from a direct attempt to open the same path, so the test does not
  // depend on the wording of the system's error.
  const std::string detail = replica::Open(cache).error().message;
  Session s(f.MakeOptions());
  s.Send(CallLine(1, "kavro_whoami", "{}"));
  EXPECT_EQ(ProblemOf(s.NextJSON()["result"]),
            Problem("No memory on this machine", 503, "offline", i18n::T("en", "ctx.hint.nocache"),
                    {{"detail", detail}}));
  // Guards the comparison above: if the lookup gave back the key itself for want of a text, both
  // sides would agree and the missing hint would go unnoticed.
  EXPECT_NE(i18n::T("en", "ctx.hint.nocache"), "ctx.hint.nocache");

  // rmdir takes only an empty directory, so this also fails if the refused opening left something
  // inside it.
  ASSERT_EQ(::rmdir(cache.c_str()), 0);
  s.Send(CallLine(2, "kavro_whoami", "{}"));
  const Json again = ProblemOf(s.NextJSON()["result"]);
  // Only the offline answer is ruled out. The tool may still fail for another reason.
  EXPECT_TRUE(again.is_null() || again["code"] != "offline") << again;
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0) << "the second call opened the replica";
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(ToolCalls, AnAttachmentIsReadHereAndTooLargeOneNeverReachesTheDaemon) {
  Fixture f;
  ScriptedDaemon daemon(
      home::SocketPath(f.home),
      ScriptedDaemon::Features(
          {"tracker"}, ScriptedDaemon::Always(R"({"ok":true,"mcp_result":{"text":"stored"}})")));
  f.dir.Write("project/small.txt", "hello");
  const std::string big = f.dir.Write("project/big.bin", "");
  // Sets the length to 26 MiB (27,262,976 bytes) without writing them, so the file is large by its
  // size while the test stays quick.
  ASSERT_EQ(::truncate(big.c_str(), 26 << 20), 0);
  Session s(f.MakeOptions());

  s.Send(CallLine(1, "attachment_add", R"({"issue":"KAV-1","path":"big.bin"})"));
  EXPECT_EQ(ProblemOf(s.NextJSON()["result"])["code"], "attachment_too_large");
  // Checked before the small file is sent, so that its call cannot be mistaken for one made by the
  // refused file.
  EXPECT_TRUE(daemon.Requests("mcp_call").empty());

  s.Send(CallLine(2, "attachment_add", R"({"issue":"KAV-1","path":"small.txt"})"));
  EXPECT_EQ(s.NextJSON()["result"]["content"][0]["text"], "stored");
  const auto calls = daemon.Requests("mcp_call");
  ASSERT_EQ(calls.size(), 1u);
  // `files` maps the absolute path to the encoded bytes: the relative "small.txt" is resolved
  // against the project folder, and the daemon gets the contents and not just a name.
  EXPECT_EQ(Json::parse(calls[0]["mcp"]["files"].dump()),
            Json({{f.project + "/small.txt", base::base64::Encode("hello")}}));
}

// The file, or its folder, is swapped for a link between the checks of its name and its opening
// on the session's side: the answer is the one the place it was opened at gives by name, and
// nothing of a refused file reaches the daemon.
TEST(ToolCalls, AnAttachmentSwappedForALinkAfterItsCheckIsJudgedByWhatWasOpened) {
  Fixture f;
  // The temporary folder may itself be reached through a link, while the refusal names the
  // resolved place. Without resolving it here the expected paths could differ on such a machine.
  const std::string root = base::path::EvalSymlinks(f.dir.path()).value_or(f.dir.path());
  f.dir.Write("home/config.toml", "protected_paths = [\"~/secret\"]\n");
  f.dir.Write("secret/notes.txt", "protected bytes");
  ScriptedDaemon daemon(
      home::SocketPath(f.home),
      ScriptedDaemon::Features(
          {"tracker"}, ScriptedDaemon::Always(R"({"ok":true,"mcp_result":{"text":"stored"}})")));
  // Shared between the test and the hook below, which reads it anew at each opening. It is
  // declared before the session, so it outlives the hook's reference to it.
  struct Swap {
    std::string at, to;  // `at` is replaced by a link to `to`; `at` empty: nothing is swapped
  } swap;
  Options o = f.MakeOptions();
  // remove_all serves both kinds of swap, a single file and a folder with contents. The old entry
  // has to go first, since symlink fails when the name is taken.
  o.before_attachment_open = [&](std::string_view) {
    if (swap.at.empty()) return;
    std::filesystem::remove_all(swap.at);
    EXPECT_EQ(::symlink(swap.to.c_str(), swap.at.c_str()), 0) << swap.at;
  };
  Session s(std::move(o));
  int id = 0;
  auto attach = [&](const std::string& path) {
    // The arguments are dumped from a JSON value and not pasted together, so that any character in
    // a path is escaped.
    s.Send(CallLine(++id, "attachment_add", Json{{"issue", "KAV-1"}, {"path", path}}.dump()));
    return s.NextJSON()["result"];
  };

  const std::string secret = root + "/secret/notes.txt";
  const Json is_protected =
      Problem("Protected folder", 403, "folder_protected",
              "This folder is protected in Kavro (~/secret, config.toml): memory is neither read "
              "nor written here.",
              {{"path", secret}});
  // Sets the standard for the swaps below: the same file named openly, with the hook idle, must
  // give the very answer that a link to it gives later.
  ASSERT_EQ(ProblemOf(attach(secret)), is_protected) << "the protected file named as it is";
  // Here `path` is the name the agent gave, whereas the protected answer above carries the
  // resolved place.
  const Json not_allowed = Problem(
      "File not allowed", 403, "file_not_allowed",
      "Kavro does not attach files of its own home folder (tokens, settings, the local replica) "
      "or anything under /proc, /sys or /dev. Attach a regular file of the project instead.",
      {{"path", "shared/notes.txt"}});
  const std::string shared = f.project + "/shared";
  struct Case {
    std::string name;
    Swap swap;
    Json want;
  } cases[] = {
      {"the file, for a link into a protected folder",
       {shared + "/notes.txt", secret},
       is_protected},
      {"its folder, for a link to a protected folder", {shared, root + "/secret"}, is_protected},
      {"the file, for a link into the home folder",
       {shared + "/notes.txt", f.home + "/config.toml"},
       not_allowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case may have left a link at this name. remove_all deletes the link and not its
    // target, so the secret file survives. Were the link to the secret folder still there, the
    // write below would go through it and overwrite the protected file.
    std::filesystem::remove_all(shared);
    f.dir.Write("project/shared/notes.txt", "plain notes");
    // Armed only after the plain file is in place, so each call starts from a name that passes the
    // check and changes just before the opening.
    swap = c.swap;
    EXPECT_EQ(ProblemOf(attach("shared/notes.txt")), c.want);
    EXPECT_TRUE(daemon.Requests("mcp_call").empty());
  }

  // An empty swap makes the hook do nothing, which shows that an untouched file at the same name
  // is still attached.
  swap = {};
  std::filesystem::remove_all(shared);
  f.dir.Write("project/shared/notes.txt", "plain notes");
  EXPECT_EQ(attach("shared/notes.txt")["content"][0]["text"], "stored");
  const auto calls = daemon.Requests("mcp_call");
  // The count covers the whole test: one call in all means that none of the refused attachments
  // was sent.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Json::parse(calls[0]["mcp"]["files"].dump()),
            Json({{shared + "/notes.txt", base::base64::Encode("plain notes")}}));
}

// What the daemon is sent, and what the proposal of the tracker set becomes.
TEST(ToolCalls, TheCallRecordCarriesTheSessionSide) {
  Fixture f;
  f.env["KAVRO_SPACE"] = "team/docs";
  ScriptedDaemon daemon(
      home::SocketPath(f.home),
      ScriptedDaemon::Features(
          {"tracker"}, ScriptedDaemon::Always(R"({"ok":true,"mcp_result":{"text":"ok"}})")));
  Session s(f.MakeOptions());
  // The name given here shows up twice in the call record: in `client` as a lower-case label
  // joined by a dash, and in `client_info` as written, followed by the version.
  s.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Claude Code","version":"2.1"}}})");
  s.NextJSON();
  s.Send(CallLine(2, "memory_search", R"({"query":"x <y>","limit":2.0})"));
  s.NextJSON();
  // With the tracker feature a proposal leaves as memory_write. Its `rationale` and `evidence` are
  // not passed on, as the comparison at the end shows.
  s.Send(CallLine(3, "memory_propose",
                  R"({"slug":"a","body":"b","rationale":"why","evidence":"seen"})"));
  s.NextJSON();
  const auto calls = daemon.Requests("mcp_call");
  ASSERT_EQ(calls.size(), 2u);
  Json first = Json::parse(calls[0]["mcp"].dump());
  // Only the project's entry is required of `git`. Its contents are not compared, so the member is
  // taken out before the exact comparison.
  ASSERT_TRUE(first["git"].contains(f.project)) << first;
  first.erase("git");
  // Values are compared, not their spelling: nlohmann holds 2 and 2.0 equal, and an escaped "<"
  // parses back to the same character.
  EXPECT_EQ(first, Json({{"tool", "memory_search"},
                         {"arguments", {{"query", "x <y>"}, {"limit", 2.0}}},
                         {"client", "claude-code"},
                         {"client_info", "Claude Code 2.1"},
                         {"cwd", f.project},
                         {"space_override", "team/docs"},
                         {"lang", "en"},
                         {"session", s.server().session()}}));
  EXPECT_EQ(calls[1]["mcp"]["tool"], "memory_write");
  Json written = Json::parse(calls[1]["mcp"]["arguments"].dump());
  // The key is made up for the call, so only its type can be checked. It is then removed to
  // compare the rest exactly.
  EXPECT_TRUE(written["idempotency_key"].is_string()) << "a write leaves with a key";
  written.erase("idempotency_key");
  EXPECT_EQ(written, Json({{"slug", "a"}, {"body", "b"}}));
}

// A write that brings no idempotency key leaves with one, which a repeat can name should its
// answer be lost: a new one for each call, but the same for the same call within one clock minute
// where the tool takes such calls as one write (comment_add, attachment_add, whose file counts
// by its bytes). A key the agent gave goes as it is, and a read gets none. Nothing else of the
// arguments changes.
TEST(ToolCalls, AWriteThatBringsNoIdempotencyKeyLeavesWithOne) {
  Fixture f;
  ScriptedDaemon daemon(
      home::SocketPath(f.home),
      ScriptedDaemon::Features(
          {"tracker"}, ScriptedDaemon::Always(R"({"ok":true,"mcp_result":{"text":"ok"}})")));
  f.dir.Write("project/notes.txt", "first");
  // The clock stands still until the test moves it, so calls meant to share a minute cannot fall
  // on two sides of a boundary on a slow machine.
  std::atomic<int64_t> minute{29'500'000};
  Options o = f.MakeOptions();
  o.clock = [&] { return base::SysTime(std::chrono::minutes(minute.load())); };
  Session s(std::move(o));
  int id = 0;
  // The key the call went to the daemon with; null when none.
  const auto key_of = [&](std::string_view tool, Json args) {
    s.Send(CallLine(++id, tool, args.dump()));
    s.NextJSON();
    const auto calls = daemon.Requests("mcp_call");
    EXPECT_EQ(calls.size(), static_cast<size_t>(id));
    // ASSERT cannot be used in a lambda that returns a value, so the wrong count is reported above
    // and the lambda leaves here, before back() could touch an empty list.
    if (calls.size() != static_cast<size_t>(id)) return Json();
    Json sent = Json::parse(calls.back()["mcp"]["arguments"].dump());
    Json key = sent.value("idempotency_key", Json());
    sent.erase("idempotency_key");
    // The key is dropped from both sides, so the comparison holds for calls with and without one
    // of their own. `args` is a copy, and the caller's value stays whole for the next call.
    args.erase("idempotency_key");
    EXPECT_EQ(sent, args);
    return key;
  };
  const Json note = {{"slug", "n"}, {"body", "b"}};
  const Json first_note = key_of("memory_write", note);
  ASSERT_TRUE(first_note.is_string());
  EXPECT_FALSE(first_note.get<std::string>().empty());
  // The arguments and the minute are the same as before, yet the key differs: two equal notes are
  // two writes.
  EXPECT_NE(key_of("memory_write", note), first_note) << "another write";
  EXPECT_EQ(key_of("memory_write", {{"slug", "n"}, {"body", "b"}, {"idempotency_key", "mine"}}),
            "mine");
  EXPECT_TRUE(key_of("memory_search", {{"query", "q"}}).is_null());

  const Json comment = {{"issue", "KAV-1"}, {"body", "Done."}};
  const Json first_comment = key_of("comment_add", comment);
  ASSERT_TRUE(first_comment.is_string());
  EXPECT_EQ(key_of("comment_add", comment), first_comment) << "the same call in the same minute";
  // The text of the comment counts towards the key, so another comment on the same issue in the
  // same minute is not taken for a repeat.
  EXPECT_NE(key_of("comment_add", {{"issue", "KAV-1"}, {"body", "Other."}}), first_comment);
  const Json file = {{"issue", "KAV-1"}, {"path", "notes.txt"}};
  const Json first_file = key_of("attachment_add", file);
  ASSERT_TRUE(first_file.is_string());
  EXPECT_EQ(key_of("attachment_add", file), first_file);
  // The arguments stay the same, path included. Only the contents change, so a differing key can
  // come from nothing else.
  f.dir.Write("project/notes.txt", "second");
  EXPECT_NE(key_of("attachment_add", file), first_file) << "other bytes";
  ++minute;
  EXPECT_NE(key_of("comment_add", comment), first_comment) << "the next minute";
}

// The steps build on one another in a single session. An empty version leaves the name alone, " n"
// with "2 " becomes "n 2", and a name that is "<nil>" or no string leaves the label as it was.
TEST(ToolCalls, TheClientLabelFollowsTheLatestName) {
  struct Step {
    std::string line;  // a message that may name the client; a tool call follows each
    const char* want;
  } steps[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"c","version":""}}})",
       "c"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"<nil>","version":"9"}}})",
       "c"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":" n","version":"2 "}}})",
       "n 2"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":5}}})",
       "n 2"},
      {"", "n 2"},
  };
  Fixture f;
  ScriptedDaemon daemon(home::SocketPath(f.home),
                        ScriptedDaemon::Always(R"({"ok":true,"mcp_result":{"text":"ok"}})"));
  Session s(f.MakeOptions());
  size_t calls = 0;
  // `params_extra` is pasted in behind the tool's name, so it is either empty or starts with a
  // comma.
  auto label_of_next_call = [&](const std::string& params_extra) {
    s.Send(R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"kavro_whoami")" +
           params_extra + "}}");
    s.NextJSON();
    ++calls;
    const auto requests = daemon.Requests("mcp_call");
    // The "?" matches no expected label, so a call that did not reach the daemon fails the
    // comparison instead of passing on an older record.
    return requests.size() == calls ? requests.back()["mcp"].value("client_info", "")
                                    : std::string("?");
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    if (!step.line.empty()) {
      s.Send(step.line);
      s.NextJSON();
    }
    EXPECT_EQ(label_of_next_call(""), step.want);
  }
  // A marked call names the client too; an unmarked one does not.
  EXPECT_EQ(
      label_of_next_call(std::string(",") + kMarked +
                         R"(,"io.modelcontextprotocol/clientInfo":{"name":"m","version":3}})"),
      "m 3");
  EXPECT_EQ(label_of_next_call(R"(,"_meta":{"io.modelcontextprotocol/clientInfo":{"name":"u"}})"),
            "m 3");
  // The label is replaced as a whole: this client gives no version, and the 3 of the one before is
  // not kept.
  EXPECT_EQ(label_of_next_call(std::string(",") + kMarked +
                               R"(,"io.modelcontextprotocol/clientInfo":{"name":"z"}})"),
            "z");
}

// A read can be repeated without harm, so it runs here whenever the daemon gives no usable answer.
// A write runs here only when the daemon said that it ran nothing; with the outcome unknown, a
// second run could store it twice.
TEST(ToolCalls, TheDaemonRouteAndWhenTheCallRunsHere) {
  const std::string failure =
      R"({"error":{"code":"note_not_found","hint":"h","status":404,"title":"Note not found","type":"about:blank"}})";
  // kDaemon passes the daemon's answer on, kHere runs the call on the replica, and kLocalError
  // does neither and tells the agent how to find out what became of the write.
  enum class Want { kDaemon, kHere, kLocalError };
  struct Case {
    const char* name;
    const char* tool;
    ScriptedDaemon::Answer answer;
    Want want;
    const char* cause = "";  // for a local error: why no answer came
    const char* key = "";    // the write's own idempotency key; none: one is made for it
  } cases[] = {
      {"a tool failure passes through",
       "memory_search",
       {.line = Json{{"ok", true}, {"mcp_result", {{"text", failure}, {"is_error", true}}}}.dump()},
       Want::kDaemon},
      {"a write's answer passes through",
       "memory_write",
       {.line =
            R"({"ok":true,"mcp_result":{"structured":{"status":"created"},"text":"{\"status\":\"created\"}"}})"},
       Want::kDaemon},
      {"ok false: the daemon ran nothing (read)",
       "memory_search",
       {.line = R"({"ok":false,"code":"no_sync","error":"this daemon runs without sync"})"},
       Want::kHere},
      {"ok false: the daemon ran nothing (write)",
       "memory_write",
       {.line = R"({"ok":false,"code":"no_sync","error":"this daemon runs without sync"})"},
       Want::kHere},
      {"a slow daemon: a read runs here", "memory_search", {.hold = true}, Want::kHere},
      {"a slow daemon: a write is not run twice",
       "memory_write",
       {.hold = true},
       Want::kLocalError,
       "read answer: read: i/o timeout"},
      {"a slow daemon: a write with its own key is not run twice",
       "memory_write",
       {.hold = true},
       Want::kLocalError,
       "read answer: read: i/o timeout",
       "note-1"},
      {"closed without an answer: a read runs here", "memory_search", {.close = true}, Want::kHere},
      {"closed without an answer: a write is not run twice",
       "memory_write",
       {.close = true},
       Want::kLocalError,
       "read answer: the daemon closed the connection without answering"},
      {"an answer without a result: a write is not run twice",
       "memory_write",
       {.line = R"({"ok":true})"},
       Want::kLocalError,
       "the answer holds no tool result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, because the replica's file is the sign of a local run and one left
    // by an earlier case would give a false answer.
    Fixture f;
    ScriptedDaemon daemon(
        home::SocketPath(f.home),
        ScriptedDaemon::Features({}, [&](const base::json::Value&) { return c.answer; }));
    Options o = f.MakeOptions();
    // A held answer runs into the time-out; any other must arrive before it, also on a loaded
    // machine.
    o.daemon_timeout = c.answer.hold ? std::chrono::milliseconds(500) : std::chrono::seconds(30);
    Session s(std::move(o));
    Json args = std::string(c.tool) == "memory_write" ? Json{{"slug", "n"}, {"body", "b"}}
                                                      : Json{{"query", "q"}};
    if (*c.key != '\0') args["idempotency_key"] = c.key;
    s.Send(CallLine(1, c.tool, args.dump()));
    const Json result = s.NextJSON()["result"];
    // Holds for every outcome, so a time-out or a closed connection does not make the client send
    // the call again.
    EXPECT_EQ(daemon.Requests("mcp_call").size(), 1u);
    const bool ran_here = Exists(home::CachePath(f.home));
    switch (c.want) {
      case Want::kDaemon: {
        const Json mcp_result = Json::parse(c.answer.line)["mcp_result"];
        // The text must come through unchanged. A missing `is_error` counts as false, and
        // `structuredContent` appears only when the daemon sent a `structured` member.
        Json want = {{"content", {{{"type", "text"}, {"text", mcp_result["text"]}}}},
                     {"isError", mcp_result.value("is_error", false)}};
        if (mcp_result.contains("structured")) want["structuredContent"] = mcp_result["structured"];
        EXPECT_EQ(result, want);
        EXPECT_FALSE(ran_here);
        break;
      }
      // The route is all that is checked here. What the tool answers on an empty replica is left
      // open.
      case Want::kHere:
        EXPECT_TRUE(ran_here);
        break;
      case Want::kLocalError: {
        Json problem = ProblemOf(result);
        const std::string detail = problem.value("detail", "");
        EXPECT_NE(detail.find("the daemon took the call but gave no answer (" +
                              std::string(c.cause) + "); "),
                  std::string::npos)
            << detail;
        // The answer names the key the write went with, which the agent may not have given.
        const std::string key = problem.value("idempotency_key", "");
        const auto sent = daemon.Requests("mcp_call");
        ASSERT_FALSE(sent.empty());
        // The fallbacks differ on purpose, "-" here and "" above: if neither the call nor the
        // answer held a key, equal fallbacks would let the comparison pass.
        EXPECT_EQ(sent[0]["mcp"]["arguments"].value("idempotency_key", "-"), key);
        // An agent that gave a key is told to use the same one, while a key made for the call has
        // to be spelled out, as the agent has not seen it.
        const std::string repeat = *c.key != '\0'
                                       ? "repeat it with the same idempotency_key"
                                       : "repeat it with the idempotency_key \"" + key + "\"";
        EXPECT_NE(detail.find("the write may already be queued: " + repeat +
                              " to learn its state, or check before writing again"),
                  std::string::npos)
            << detail;
        if (*c.key != '\0') {
          EXPECT_EQ(key, c.key);
        }
        // Both members were checked above. With them gone, the rest can be compared exactly, which
        // also rules out any further member.
        problem.erase("detail");
        problem.erase("idempotency_key");
        // The hint says what the detail says: a retry without the key would make a second write.
        EXPECT_EQ(problem, Problem("Local error", 500, "internal_error",
                                   "Repeat the call with the idempotency_key \"" + key +
                                       "\" to learn the write's state; a call without it "
                                       "makes a second write."));
        EXPECT_FALSE(ran_here);
        break;
      }
    }
    daemon.Release();
  }
}

// A write that runs here waits for the daemon to send it; when the server ended the agent's
// sign-in, the answer must say that rather than blame the network.
TEST(DirectWriter, TellsWhenTheServerEndedTheAgentsSignIn) {
  Fixture f;
  auto store = replica::Open(home::CachePath(f.home));
  ASSERT_TRUE(store) << store.error().message;
  // The writer gets a plain pointer to the replica, so `store` must stay alive for as long as the
  // writer is used.
  DirectWriter writer(store->get(), f.home);
  EXPECT_EQ(writer.EndedSignIn(), "") << "nobody signed in";

  const auth::Manager m = auth::NewManager(f.home);
  // The credentials go to the file store under the same home folder that the writer was given,
  // which is how the change made below reaches it.
  credstore::FileStore creds(credstore::FilePath(f.home));
  auth::Session session;
  session.server = session.issuer = "https://kavro.example";
  ASSERT_TRUE(m.Save(session, creds, {"at", "Bearer", 3600, "rt", "", 0}));
  EXPECT_EQ(writer.EndedSignIn(), "");

  // The account name under which the tokens were stored is read back from the saved session and
  // not assumed.
  const std::string account = m.Load().value().store_account;
  Json tokens = Json::parse(creds.Get(account).value());
  // Only this member is added and the tokens stay as they were, so the changed answer can come
  // from nothing else.
  tokens["ended"] = "machine_revoked";
  ASSERT_TRUE(creds.Set(account, tokens.dump()));
  // The writer was made before anyone signed in and still gives the new reason, so it looks at the
  // stored state on each call and keeps no earlier answer.
  EXPECT_EQ(writer.EndedSignIn(), "machine_revoked");
}

}  // namespace
}  // namespace kavro::mcpserve

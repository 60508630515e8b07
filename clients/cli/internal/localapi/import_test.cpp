// POST /v1/memory/import over the memory replica of read_testutil.h, with the person signed in
// at the fake server on a loopback port.
#include <gtest/gtest.h>

#include <set>

#include "base/json.h"
#include "fsutil/fsutil.h"
#include "localapi/internal/api.h"
#include "localapi/read_testutil.h"
#include "testsupport/httpconn.h"

namespace kavro::localapi {
namespace {

using base::json::Value;
using std::chrono::seconds;

// Sends import requests to the app's local API and checks the answers together with what reached
// the fake server and the sync engine. Pkg and Req hold pieces of JSON text that Package and Body
// join, so a case can break one piece and keep the rest valid. ImportRig signs the person in, adds
// spaces for the access rules and counts the requests the server saw. The table tests run their
// cases against one rig, so those counts add up from case to case. The final test uses a running
// engine instead of the recording one, to show that an applied import makes it pull.
constexpr std::string_view kRequestText =
    "space_id, source claude-code-folder and an absolute folder are required";
// Answers a package that parses but has the wrong format, version or source kind; a package that
// is absent or null gets kRequestText instead.
constexpr std::string_view kPackageText = "a prepared Claude Code memory package is required";
const std::string kImport = "/v1/memory/import";

// Joined at run time from "AKIA" and 16 capitals, which gives the 20 characters of an AWS access
// key ID without the whole literal in the source.
std::string AwsKeyID() { return "AKIA" + std::string("ABCDEFGHIJKLMNOP"); }

// The parts of a package, as JSON texts, that a case may replace.
struct Pkg {
  // These texts are pasted in unescaped, so a string value carries its own quotes, while a number
  // such as "1.5" is written bare to reach the parser as a number.
  std::string format = R"("kavro.memory.package")";
  std::string version = "1";
  std::string kind = R"("claude-code-folder")";
  std::string path = R"("/work/mem")";
  std::string body = R"("how we ship")";
  std::string notes;  // empty: one note with the body above
  std::string extra;  // more members of the first version's content, with a leading ","
};

// Joins the parts by plain concatenation and validates nothing, which lets a case produce a
// package of the wrong type or with undeclared members.
std::string Package(const Pkg& p) {
  // A given notes text replaces the whole array, so body and extra then have no effect. Otherwise
  // extra lands right after the body value: ,"colour":"red" gives "body":"how we
  // ship","colour":"red","header_style":"none".
  const std::string notes =
      !p.notes.empty()
          ? p.notes
          : R"([{"slug":"deploy","status":"active","versions":[{"content":{"name":"Deploy",)"
            R"("description":"How we ship","type":"project","body":)" +
                p.body + p.extra +
                R"(,"header_style":"none","extra_header":{}},"authored_at":"2026-01-01T00:00:00Z",)"
                R"("author":{"name":"Ann"}}]}])";
  return R"({"format":)" + p.format + R"(,"format_version":)" + p.version +
         R"(,"created_at":"2026-01-01T00:00:00Z","generator":"kavro test","source":{"kind":)" +
         p.kind + R"(,"path":)" + p.path + R"(,"history":"none"},"notes":)" + notes + "}";
}

// The members of a request, as JSON texts; an empty one is left out.
struct Req {
  // The defaults form a request that is accepted for space sA, so a case needs to name only the
  // member it changes.
  std::string space = R"("sA")";
  std::string source = R"("claude-code-folder")";
  std::string from = R"("/work/mem")";
  // Empty by default, so a request has no git member unless a case gives one; the text null sends
  // the member with a null value.
  std::string git;
  std::string package = Package({});
  std::string skipped = "0";
  std::string extra;  // more members, with a leading ","
};

// The pairs hold references to the strings of q, which outlive the loop. Only the first pair
// spells out its type; the braced ones after it take the same type.
std::string Body(const Req& q) {
  std::string out = "{";
  for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"space_id", q.space},
                                    {"source", q.source},
                                    {"from", q.from},
                                    {"git", q.git},
                                    {"package", q.package},
                                    {"skipped", q.skipped}}) {
    // Leaving a member out differs from sending it empty: the empty text drops package altogether,
    // while a space of two quote characters sends "space_id":"".
    if (value.empty()) continue;
    // The opening brace alone has size 1, so a larger size means that a member has been written
    // and a comma is due.
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(name) + "\":" + value;
  }
  // The extra text brings its own leading comma, so at least one member must have been written
  // before it.
  return out + q.extra + "}";
}

// Dumping through the JSON value escapes line breaks, quotes and the like, so text with such
// characters can be pasted into Pkg or Req as a valid JSON string.
std::string Quoted(const std::string& text) { return Value(text).dump(); }

// The memory replica with the person signed in at the fake server, and a few more spaces for
// the access rules: the person writes sR (reviewed writes), sM (no policy) and sD (direct
// writes) and administers sQ (reviewed writes).
struct ImportRig {
  // Must stay declared before rig: members are initialised in declaration order, and rig's options
  // copy this pointer.
  std::shared_ptr<ReportingEngine> engine = std::make_shared<ReportingEngine>();
  AppRig rig;

  // The server client, when given, is the API's.
  explicit ImportRig(std::shared_ptr<const httpc::Client> http = nullptr)
      : rig(Options{.engine = engine, .http = std::move(http)}) {
    PutMemory(rig);
    // The row of sM leaves write_policy out rather than naming another policy, so that a space
    // without the member is covered too.
    PutRows(rig, {{"memory_space", "oA",
                   R"({"id":"sR","slug":"r","status":"active","write_policy":"review"})"},
                  {"memory_space", "oA", R"({"id":"sM","slug":"m","status":"active"})"},
                  {"memory_space", "oB",
                   R"({"id":"sD","slug":"d","status":"active","write_policy":"direct"})"},
                  {"memory_space", "oB",
                   R"({"id":"sQ","slug":"q","status":"active","write_policy":"review"})"}});
    // Gives the person a role in each added space, and read access alone in sB, so the access test
    // has a reader to refuse.
    PutAccess(rig, {{"human", "sR", "write"},
                    {"human", "sM", "write"},
                    {"human", "sD", "write"},
                    {"human", "sQ", "admin"},
                    {"human", "sB", "read"}});
    rig.SignIn(/*as_human=*/true, {.subject = "person-1"});
    // Protects ~/secret for the refusal of a folder below it. The check is an EXPECT because
    // ASSERT_TRUE returns from the enclosing function, which a constructor does not allow.
    EXPECT_TRUE(fsutil::WriteFileAtomic(rig.served->Home() + "/config.toml",
                                        "protected_paths = [\"~/secret\"]\n", 0600));
  }

  // A transport failure is recorded here and yields a default answer, so the caller's own checks
  // fail too instead of reading a result that does not exist. ASSERT_TRUE cannot be used, as the
  // function returns a value.
  testsupport::HTTPAnswer Post(const std::string& body, const Fields& fields = {}) const {
    auto answer = rig.Client().Do("POST", kImport, body, fields);
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : testsupport::HTTPAnswer{};
  }
  // Counts all import requests since the rig was built, so a test with several cases compares
  // against a running total.
  size_t Sent() const { return rig.fake->RequestsTo(kImport).size(); }
};

TEST(AppMemoryImport, RefusalsAnswerInOrderAndSendNothing) {
  ImportRig t;
  {
    // Uses a rig without a sign-in and a body that is broken JSON. A 401 instead of a complaint
    // about the JSON shows which check comes first.
    AppRig unsigned_rig;
    auto answer = unsigned_rig.Client().Do("POST", kImport, "{");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401) << "sign-in is checked before the body";
    EXPECT_EQ(JSONOf(*answer)["code"], "session_required");
  }
  // Builds one remote more than the 32 allowed; the comma goes before every item except the first.
  const std::string remotes33 = [] {
    std::string list = "[";
    for (int i = 0; i < 33; ++i) list += std::string(i ? "," : "") + R"({"name":"r","url":"u"})";
    return list + "]";
  }();
  // Each case changes a single member of the default request, so the answer can be traced to that
  // member. The long folder is "~/" plus 999 letters, 1001 bytes; the test of applied imports
  // sends 1000 bytes and is accepted. The oversized body holds 1500 * 1024 = 1,536,000 "<"
  // characters, which at six bytes each make 9,216,000, above the 8,388,608 of 8 MiB.
  struct Case {
    std::string name;
    Req req;
    int status;
    std::string code;
    std::string hint;  // the whole hint; "~" a prefix when it ends the text
  } cases[] = {
      {"an undeclared member",
       {.extra = R"(,"folder":"/x")"},
       422,
       "validation_failed",
       "json: unknown field \"folder\""},
      {"an undeclared member deep in the package",
       {.package = Package({.extra = R"(,"colour":"red")"})},
       422,
       "validation_failed",
       "json: unknown field \"colour\""},
      {"format_version not an integer",
       {.package = Package({.version = "1.5"})},
       422,
       "validation_failed",
       "json: cannot unmarshal number into field package.format_version~"},
      {"a relative folder",
       {.from = R"("mem/x")"},
       422,
       "validation_failed",
       std::string(kRequestText)},
      {"from of 1001 bytes",
       {.from = Quoted("~/" + std::string(999, 'm'))},
       422,
       "validation_failed",
       std::string(kRequestText)},
      {"skipped -1", {.skipped = "-1"}, 422, "validation_failed", std::string(kRequestText)},
      {"no space", {.space = R"("")"}, 422, "validation_failed", std::string(kRequestText)},
      {"another source",
       {.source = R"("folder")"},
       422,
       "validation_failed",
       std::string(kRequestText)},
      {"no package", {.package = ""}, 422, "validation_failed", std::string(kRequestText)},
      {"a null package", {.package = "null"}, 422, "validation_failed", std::string(kRequestText)},
      {"git with a relative root",
       {.git = R"({"root":"repo"})"},
       422,
       "validation_failed",
       "git.root must be an absolute path, at most 32 remotes"},
      {"git with 33 remotes",
       {.git = R"({"root":"/r","remotes":)" + remotes33 + "}"},
       422,
       "validation_failed",
       "git.root must be an absolute path, at most 32 remotes"},
      {"git not an object", {.git = R"("repo")"}, 422, "validation_failed", "git: json: ~"},
      {"a protected folder",
       {.from = R"("~/secret/mem")"},
       403,
       "folder_protected",
       "This folder is protected in Kavro (~/secret, config.toml): memory is neither read nor "
       "written here."},
      {"an unknown space",
       {.space = R"("nope")"},
       404,
       "not_found",
       "The space is not in the replica of this machine."},
      {"an archived space",
       {.space = R"("sX")"},
       404,
       "not_found",
       "The space is not in the replica of this machine."},
      {"a space without status",
       {.space = R"("sN")"},
       404,
       "not_found",
       "The space is not in the replica of this machine."},
      {"format_version 2",
       {.package = Package({.version = "2"})},
       422,
       "validation_failed",
       std::string(kPackageText)},
      {"another format",
       {.package = Package({.format = R"("zip")"})},
       422,
       "validation_failed",
       std::string(kPackageText)},
      {"another package source",
       {.package = Package({.kind = R"("git")"})},
       422,
       "validation_failed",
       std::string(kPackageText)},
      {"a secret in the folder path",
       {.package = Package({.path = Quoted("/work/" + AwsKeyID())})},
       422,
       "secret_detected",
       "Remove suspected secrets before importing."},
      {"a secret in a note",
       {.package = Package({.body = Quoted("key " + AwsKeyID())})},
       422,
       "secret_detected",
       "Remove suspected secrets before importing."},
      // Each "<" takes six bytes once written as the server gets it.
      {"a package over 8 MiB once written",
       {.package = Package({.body = Quoted(std::string(1500 * 1024, '<'))})},
       413,
       "payload_too_large",
       "Choose a folder with fewer notes (up to 8 MiB per import)."},
  };
  for (const Case& c : cases) {
    const auto answer = t.Post(Body(c.req));
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body.substr(0, 300);
    EXPECT_EQ(answer.headers.Get("Content-Type"), "application/problem+json") << c.name;
    const Value doc = JSONOf(answer);
    EXPECT_EQ(doc["code"], c.code) << c.name;
    // A missing hint reads as empty text, which then fails the comparison below instead of ending
    // the test.
    const std::string hint = doc.value("hint", "");
    // Only a "~" at the very end marks a prefix; the one inside "~/secret" in the protected
    // folder's hint is compared as it stands.
    if (c.hint.ends_with('~')) {
      EXPECT_TRUE(hint.starts_with(c.hint.substr(0, c.hint.size() - 1))) << c.name << ": " << hint;
    } else {
      EXPECT_EQ(hint, c.hint) << c.name;
    }
  }
  // Checked once after the loop, so it covers the whole table: a single forwarded refusal makes
  // the total nonzero.
  EXPECT_EQ(t.Sent(), 0u) << "a refused import reached the server";
  EXPECT_TRUE(t.engine->Calls().empty()) << "a refused import woke the engine";
}

// In the JSON text a line break is written "\n" and "<", ">" and "&" as six-character escapes, so
// there a token after one of them follows a letter or a digit instead of a word boundary. Tokens
// are assembled at run time, so that no secret-shaped literal sits in the repository.
TEST(AppMemoryImport, ASecretAfterALineBreakOrAnEscapedCharacterIsRefused) {
  ImportRig t;
  // Holds 46 characters from which the tokens below cut their tails; for example, the first 36
  // after "ghp_" make a token of 40.
  const std::string alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789";
  const std::string github = "gh" + std::string("p_") + alnum.substr(0, 36);
  const std::string slack = "xo" + std::string("xb-") + alnum.substr(10, 24);
  const std::string telegram = "123456789" + std::string(":AA") + alnum.substr(3, 33);
  const std::string jwt =
      "ey" + std::string("J") + alnum.substr(0, 12) + ".eyJ" + alnum.substr(5, 12) + "." + alnum;
  struct Case {
    std::string name;
    Pkg pkg;
  } cases[] = {
      {"a body line that begins with a token", {.body = Quoted("how we ship\n" + github)}},
      {"a body line of CRLF text", {.body = Quoted("how we ship\r\n" + AwsKeyID() + " here")}},
      {"a token after <", {.body = Quoted("see <" + slack + ">")}},
      {"a token after &", {.body = Quoted("a&" + telegram)}},
      {"a token after > in the index hook",
       {.extra = R"(,"index":{"title":"Deploy","hook":)" + Quoted("->" + jwt) + "}"}},
      {"a token on the folder path's second line", {.path = Quoted("/work/mem\n" + github)}},
  };
  for (const Case& c : cases) {
    const auto answer = t.Post(Body({.package = Package(c.pkg)}));
    EXPECT_EQ(answer.status, 422) << c.name << ": " << answer.body.substr(0, 300);
    EXPECT_EQ(JSONOf(answer)["code"], "secret_detected") << c.name;
  }
  EXPECT_EQ(t.Sent(), 0u) << "a package with a secret reached the server";

  // The same texts without a token pass.
  t.rig.fake->store().SetMemoryImportReport(
      R"({"notes_created":1,"notes_updated":0,"notes_unchanged":0,"notes_skipped":0})");
  // Keeps the line break, "<", ">" and "&" but no token, to show that the escapes themselves do
  // not cause a refusal.
  const auto clean = t.Post(Body({.package = Package({.body = Quoted("how we ship\n<b>&amp;")})}));
  EXPECT_EQ(clean.status, 200) << clean.body;
  EXPECT_EQ(t.Sent(), 1u);
}

TEST(AppMemoryImport, WriteAccessNeedsTheDirectPolicyUnlessAdministered) {
  ImportRig t;
  // Names only one of the counts; the accepted cases still answer 200.
  t.rig.fake->store().SetMemoryImportReport(R"({"notes_created":1})");
  // Administering a space is enough under either policy. Write access needs the policy to be
  // direct, so a space with no policy is refused just like one with reviewed writes.
  struct Case {
    std::string space;  // the person's access and the space's write policy, above
    int status;
  } cases[] = {
      {"sA", 200},  // admin, direct
      {"sQ", 200},  // admin, review
      {"sD", 200},  // write, direct
      {"sR", 403},  // write, review
      {"sM", 403},  // write, no policy
      {"sB", 403},  // read
  };
  // Counts the accepted cases, three in this table, for comparison with what the server received.
  size_t sent = 0;
  for (const Case& c : cases) {
    const auto answer = t.Post(Body({.space = Quoted(c.space)}));
    EXPECT_EQ(answer.status, c.status) << c.space << ": " << answer.body;
    if (c.status == 200) {
      ++sent;
      continue;
    }
    const Value doc = JSONOf(answer);
    EXPECT_EQ(doc["code"], "forbidden") << c.space;
    EXPECT_EQ(doc["title"], "Import unavailable") << c.space;
    EXPECT_EQ(doc["hint"], "Write access to this memory is required.") << c.space;
  }
  // Equal totals show that the refused cases were not forwarded and that no accepted one was sent
  // twice.
  EXPECT_EQ(t.Sent(), sent);
}

TEST(AppMemoryImport, AnEmptyPackageAnswersAtOnceWithTheAppsSkippedCount) {
  ImportRig t;
  // The empty list has to be written as "[]", because Package takes an empty notes text as a
  // request for its default note.
  const auto answer = t.Post(Body({.package = Package({.notes = "[]"}), .skipped = "4"}));
  EXPECT_EQ(answer.status, 200) << answer.body;
  // The app's count of 4 comes back unchanged, with no server counts to add to it. The comparison
  // is on the exact text, including member order and the final line break.
  EXPECT_EQ(answer.body, "{\"imported\":0,\"updated\":0,\"skipped\":4}\n");
  EXPECT_EQ(t.Sent(), 0u);
  EXPECT_TRUE(t.engine->Calls().empty());
}

TEST(AppMemoryImport, AnAppliedImportIsSentAsTheServerExpectsAndCounted) {
  ImportRig t;
  // The four counts differ so that a mix-up shows in the answer. The skipped total is unchanged
  // plus skipped plus the app's own 5, that is 3 + 4 + 5 = 12, while created and updated are
  // passed on as 2 and 1.
  t.rig.fake->store().SetMemoryImportReport(
      R"({"notes_created":2,"notes_updated":1,"notes_unchanged":3,"notes_skipped":4})");
  struct Case {
    std::string name;
    Req req;
    std::string key;  // the request's Idempotency-Key; empty: none
  } cases[] = {
      {"a given key", {.skipped = "5"}, "import-key-1"},
      {"a folder under ~/", {.from = R"("~/mem")", .skipped = "5"}, ""},
      {"from of 1000 bytes", {.from = Quoted("~/" + std::string(998, 'm')), .skipped = "5"}, ""},
      {"no repository", {.git = "null", .skipped = "5"}, ""},
      {"git facts",
       {.git =
            R"({"root":"/work/","remotes":[{"name":"origin","url":"git@forge.example:o/r.git"}]})",
        .skipped = "5"},
       ""},
  };
  // Collects the keys of all cases, the given one included, so that a generated key that repeats
  // is noticed.
  std::set<std::string> keys;
  for (const Case& c : cases) {
    Fields fields;
    if (!c.key.empty()) fields.push_back({"Idempotency-Key", c.key});
    // The rig is shared by the cases, so the count before the request is needed to tell that
    // exactly one was added.
    const size_t before = t.Sent();
    const auto answer = t.Post(Body(c.req), fields);
    ASSERT_EQ(answer.status, 200) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(answer.body, "{\"imported\":2,\"updated\":1,\"skipped\":12}\n") << c.name;
    const auto sent = t.rig.fake->RequestsTo(kImport);
    // Stops the test here if nothing new arrived; otherwise back() below could read an earlier
    // case's request or an empty list.
    ASSERT_EQ(sent.size(), before + 1) << c.name;
    const fakeserver::LoggedRequest& got = sent.back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.Query().Get("space"), "sA") << c.name;
    EXPECT_EQ(got.Query().Get("existing"), "add_version") << c.name;
    EXPECT_EQ(got.headers.Get("X-Kavro-Org"), "oA") << c.name;
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/json") << c.name;
    const std::string key = got.headers.Get("Idempotency-Key");
    if (!c.key.empty()) {
      EXPECT_EQ(key, c.key);
    } else {
      // The prefix takes 8 of the 51 characters, which leaves 43 for the generated part.
      EXPECT_TRUE(key.starts_with("kavro_a_") && key.size() == 51) << c.name << ": " << key;
    }
    EXPECT_TRUE(keys.insert(key).second) << c.name << ": a key was used twice";
    // The package arrives as sent, but for the folder path.
    Value expected = Value::parse(c.req.package);
    expected["source"].erase("path");
    // Compares parsed values, so a different member order or way of escaping does not count as a
    // change to the package.
    EXPECT_EQ(Value::parse(got.body), expected) << c.name;
    // Searches the raw text as well, so the folder path is noticed anywhere in the body, not just
    // in source.path.
    EXPECT_EQ(got.body.find("/work/mem"), std::string::npos) << c.name;
  }
  // One "sync" per case: each applied import wakes the engine exactly once, and nothing else calls
  // it.
  EXPECT_EQ(t.engine->Calls(), std::vector<std::string>(std::size(cases), "sync"));
}

TEST(AppMemoryImport, ServerRefusalsAreRelayedAndOtherAnswersAreNotTakenForSuccess) {
  ImportRig t;
  // The "<1>" in the hint would change if the text were parsed and written again with "<" escaped,
  // so comparing the relayed body also shows that its bytes are kept.
  const std::string problem =
      R"({"type":"about:blank","title":"Import running","status":409,"code":"import_conflict",)"
      R"("hint":"Wait for the running import <1>."})";
  // Error statuses are relayed with their body. An answer in the 200s counts as success only if it
  // confirms the import: queued, pending, unreadable JSON or a count given as the string "2" all
  // become a 502.
  struct Case {
    std::string name;
    fakeserver::Answer answer;
    int status;
    std::string body;  // the relayed body; empty: the 502 problem
  } cases[] = {
      {"a conflict", fakeserver::JSONAnswer(409, problem), 409, problem},
      {"a plain failure", {.status = 500, .body = "upstream broke"}, 500, "upstream broke"},
      {"queued, not applied", fakeserver::JSONAnswer(200, R"({"status":"queued"})"), 502, ""},
      {"taken for review", fakeserver::JSONAnswer(202, R"({"status":"pending","report":{}})"), 502,
       ""},
      {"not JSON", fakeserver::JSONAnswer(200, "applied"), 502, ""},
      {"a count that is no number",
       fakeserver::JSONAnswer(200, R"({"status":"applied","report":{"notes_created":"2"}})"), 502,
       ""},
  };
  // The loop variable is not const because the extra header is added to the case's own answer
  // before it is scripted.
  for (Case& c : cases) {
    c.answer.headers.Set("X-Server-Only", "1");
    t.rig.fake->ScriptOnce("POST " + kImport, c.answer);
    const auto answer = t.Post(Body(Req{}));
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    // Holds for the plain text failure too: its body is relayed unchanged, but under the problem
    // content type.
    EXPECT_EQ(answer.headers.Get("Content-Type"), "application/problem+json") << c.name;
    EXPECT_EQ(answer.headers.Get("X-Server-Only"), "") << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body) << c.name;
      continue;
    }
    const Value doc = JSONOf(answer);
    EXPECT_EQ(doc["code"], "invalid_response") << c.name;
    EXPECT_EQ(doc["title"], "Import was not applied") << c.name;
    EXPECT_EQ(doc["hint"], "The server did not confirm applying this import.") << c.name;
  }
  // Unlike the local refusals, every one of these cases must have reached the server; otherwise
  // the answers would not come from handling its reply.
  EXPECT_EQ(t.Sent(), std::size(cases));
  EXPECT_TRUE(t.engine->Calls().empty()) << "the engine was woken without an applied import";

  // With the server gone there is no reply to relay, so the API has to write its own 503 problem.
  t.rig.fake->Stop();
  const auto offline = t.Post(Body(Req{}));
  EXPECT_EQ(offline.status, 503) << offline.body;
  const Value doc = JSONOf(offline);
  EXPECT_EQ(doc["code"], "offline");
  EXPECT_EQ(doc["title"], "Offline");
  EXPECT_EQ(doc["hint"], "Memory import needs a connection to the server.");
}

// A package takes the server a while to apply: only a stalled transfer ends the wait, not the
// limit of the API's other requests.
TEST(AppMemoryImport, AServerSlowToApplyIsWaitedFor) {
  // Gives the API's client a limit of 500 ms, short enough for the delayed answer below to exceed
  // it.
  ImportRig t(auth::NewHTTPClient(std::chrono::milliseconds(500)));
  fakeserver::Answer slow = fakeserver::JSONAnswer(
      200, R"({"status":"applied","report":{"notes_created":1,"notes_updated":0}})");
  // Three times the client's limit, so the import succeeds only if that limit does not apply to
  // the wait for its answer.
  slow.delay = std::chrono::milliseconds(1500);
  t.rig.fake->ScriptOnce("POST " + kImport, slow);
  const auto answer = t.Post(Body(Req{}));
  EXPECT_EQ(answer.status, 200) << answer.body;
  // The report has no unchanged or skipped count; both are taken as 0, and with the app's 0 the
  // total stays 0.
  EXPECT_EQ(answer.body, "{\"imported\":1,\"updated\":0,\"skipped\":0}\n");
}

TEST(AppReliability, MalformedOrOversizedImportsAreRefusedBeforeTheServer) {
  ImportRig t;
  t.rig.fake->store().SetMemoryImportReport(R"({"notes_created":1})");
  // The large body holds 9 << 20 = 9,437,184 letters, above the 8,388,608 of 8 MiB as sent. It is
  // refused with 422 as JSON that ends too soon, whereas a package that outgrows the limit only
  // when written for the server gets 413.
  struct Case {
    std::string name, body;
    std::string hint;  // a prefix
  } cases[] = {
      {"an undeclared member", Body({.extra = R"(,"org":"oA")"}), "json: unknown field \"org\""},
      {"a body over 8 MiB", Body({.package = Package({.body = Quoted(std::string(9 << 20, 'x'))})}),
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto conn = testsupport::HTTPConn::DialUnix(t.rig.served->Socket());
    ASSERT_TRUE(conn) << conn.error().message;
    // Sending in the background lets the test read the answer even if the API replies before it
    // has taken the whole body.
    conn->SendInBackground(
        testsupport::HTTPRequestText("POST", kImport, Bearer(t.rig.key), c.body));
    auto answer = conn->Read();
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
    EXPECT_EQ(answer->status, 422) << c.name;
    const Value doc = JSONOf(*answer);
    EXPECT_EQ(doc["code"], "validation_failed") << c.name;
    EXPECT_TRUE(doc.value("hint", "").starts_with(c.hint)) << c.name << ": " << doc.dump();
  }
  EXPECT_EQ(t.Sent(), 0u);
  // Must follow the check for zero requests, since this valid import does reach the server.
  EXPECT_EQ(t.Post(Body(Req{})).status, 200) << "the API stopped serving imports";
}

// GET /v1/me of the person, a member of acme only.
std::string PersonOfAcme() {
  // The additional braces around the organisation make orgs an array holding one object.
  return Value({{"actor", {{"type", "human"}, {"id", "h1"}, {"name", "Ann"}}},
                {"account_id", "acc1"},
                {"org_id", "oA"},
                {"orgs", {{{"id", "oA"}, {"slug", "acme"}, {"name", "Acme"}, {"kind", "team"}}}}})
      .dump();
}

TEST(AppMemoryImport, AnAppliedImportMakesTheRunningEnginePull) {
  AppRig rig({}, /*sync_engine=*/true);
  // Scripted before the sign-in so that the running engine finds the person's organisation when it
  // asks who is signed in; the subject used there, h1, is the id given in this answer.
  rig.fake->Script("GET /v1/me", fakeserver::JSONAnswer(200, PersonOfAcme()));
  rig.fake->sync().SetSpaces("oA", {{"sA", "admin"}});
  // This first row has no name, so the name "Notes" seen later can come only from the update that
  // follows.
  rig.fake->sync().AddChange(
      "oA", {.group = "memory:sA",
             .op = "insert",
             .model = "memory_space",
             .id = "sA",
             .row = R"({"id":"sA","slug":"notes","status":"active","write_policy":"direct"})"});
  rig.SignIn(/*as_human=*/true, {.subject = "h1"});
  rig.running->engine->Reload();
  // Returns empty text while the space is absent or unnamed, so it can be polled before the first
  // sync has finished.
  auto space_name = [&] {
    auto space = rig.Client().Do("GET", "/v1/spaces/sA");
    return space && space->status == 200 ? JSONOf(*space)["row"].value("name", "") : "";
  };
  // The engine has to be connected before the announcement below, which is delivered over this
  // channel.
  ASSERT_TRUE(rig.fake->push().WaitForWebSockets(1, seconds(20)));
  // A pushed change makes the push channel live: from then on only a push or a wake-up pulls.
  rig.fake->sync().AddChange("oA", {.group = "memory:sA",
                                    .op = "update",
                                    .model = "memory_space",
                                    .id = "sA",
                                    .row = R"({"id":"sA","slug":"notes","status":"active",)"
                                           R"("write_policy":"direct","name":"Notes"})"});
  rig.fake->push().AnnounceSync("oA");
  // Waits for the state "live" as well as for the name: the name alone could have come from a pull
  // made before the push channel was in use, and then a later pull would prove nothing about the
  // import.
  ASSERT_TRUE(WaitUntil([&] {
    auto streams = rig.running->engine->Streams();
    return space_name() == "Notes" && streams.size() == 1 && streams[0].state == "live";
  })) << "the engine did not sync the space";

  // The server has the imported note at once, but announces nothing: only a pull brings it.
  rig.fake->store().SetMemoryImportReport(R"({"notes_created":1})");
  // Added without a call to AnnounceSync, and only once the stream is live, so that the import's
  // wake-up is what brings the note in.
  rig.fake->sync().AddChange("oA", {.group = "memory:sA",
                                    .op = "insert",
                                    .model = "memory_note",
                                    .id = "n-imported",
                                    .row = R"({"id":"n-imported","space_id":"sA","slug":"deploy",)"
                                           R"("name":"Deploy","status":"active","body":"b"})"});
  auto answer = rig.Client().Do("POST", kImport, Body(Req{}));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, "{\"imported\":1,\"updated\":0,\"skipped\":0}\n");
  // Polls because the import's answer does not wait for the pull; the note appears in the replica
  // some time after the 200.
  EXPECT_TRUE(WaitUntil([&] {
    auto note = rig.Client().Do("GET", "/v1/notes/n-imported");
    return note && note->status == 200;
  })) << "the imported note did not arrive";
}

}  // namespace
}  // namespace kavro::localapi

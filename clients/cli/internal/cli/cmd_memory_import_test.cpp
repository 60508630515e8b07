// `memory import claude-code` end to end through Execute: its checks, the local import with a
// package file, the signed-out runs, and the package sent to the fake server in parts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "auth/manager.h"
#include "base/json.h"
#include "base/process.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "cache/cache.h"
#include "cli/execute_testutil.h"
#include "credstore/credstore.h"
#include "fakeserver/fakeserver.h"
#include "gitread/gitread_testutil.h"
#include "protected/protected.h"
#include "replica/store.h"
#include "replica/tx.h"
#include "testsupport/otheruser.h"
#include "testsupport/program.h"
#include "testsupport/python.h"
#include "testsupport/tempdir.h"

namespace kavro::cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Ran;
namespace fs = std::filesystem;

constexpr std::string_view kSentLine =
    "Sent to the server: import %s, status %s — accept it in the Kavro app (Memory → Imports).\n";

std::string SentLine(std::string_view id, std::string_view status) {
  std::string line(kSentLine);
  line.replace(line.find("%s"), 2, id);
  line.replace(line.find("%s"), 2, status);
  return line;
}

class MemoryImport : public ::testing::Test {
 protected:
  MemoryImport() {
    fs::create_directories(tmp_.Join("home"));
    fs::create_directories(tmp_.Join("work"));
    tmp_.Write("mem/MEMORY.md", "# Memory\n- [Build](build.md) — how it is built\n");
    tmp_.Write("mem/build.md",
               "---\nname: Build\ndescription: How it is built\ntype: project\n---\n"
               "Run <ninja> & wait.\n");
  }

  Ran Run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {
        {"HOME", tmp_.Join("home")},
        {"KAVRO_HOME", Home()},
        {"KAVRO_LANG", "en"},
        {"KAVRO_CREDENTIAL_STORE", "file"},
        {"PATH", testutil::ProcessPath()},
    };
    for (auto& [k, v] : extra) env[k] = v;
    args.insert(args.begin(), {"memory", "import"});
    return testutil::Execute(args, env, tmp_.Join("work"));
  }

  std::string Home() const { return tmp_.Join("kavro"); }
  std::string Mem() const { return tmp_.Join("mem"); }

  // Who runs the built program: the person's HOME and KAVRO_HOME, and the other user it runs as
  // (none: this process's user).
  struct Person {
    std::string home;
    std::string kavro_home;
    const testsupport::OtherUser* user = nullptr;
  };
  // This process's user in the fixture's folders.
  Person Me() const { return {tmp_.Join("home"), Home()}; }

  // Runs `memory import claude-code args` in the built program, as `who` runs it, with `extra`
  // added to its environment.
  base::RunResult RunBuilt(const Person& who, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra = {}) {
    std::vector<std::string> all = {"memory", "import", "claude-code"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(who, all, extra, std::nullopt);
  }

  // Runs the built program as `who` with args, `extra` added to its environment and `input`, when
  // there is one, on its standard input.
  base::RunResult RunProgram(const Person& who, const std::vector<std::string>& args,
                             const std::vector<std::string>& extra,
                             std::optional<std::string> input) {
    const std::string program = testsupport::KavroProgram();
    EXPECT_FALSE(program.empty()) << "the built kavro was not found: set KAVRO_BINARY";
    base::Command cmd{{program},
                      {"HOME=" + who.home, "KAVRO_HOME=" + who.kavro_home, "KAVRO_LANG=en",
                       "KAVRO_CREDENTIAL_STORE=file", "PATH=/usr/bin:/bin"},
                      tmp_.Join("work")};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      cmd.env.push_back(std::string("ASAN_OPTIONS=") + asan);
    }
    // A variable of `extra` takes the place of the one set above.
    for (const std::string& variable : extra) {
      const std::string name = variable.substr(0, variable.find('=') + 1);
      std::erase_if(cmd.env, [&name](const std::string& e) { return e.starts_with(name); });
      cmd.env.push_back(variable);
    }
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    if (who.user) cmd = who.user->Wrap(std::move(cmd));
    auto r = base::RunCommand(cmd, {.input = std::move(input), .timeout = std::chrono::minutes(2)});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : base::RunResult{};
  }

  // Signs the agent of kavro_home (the fixture's by default) in to the fake server, started by the
  // first sign-in, with the file credential store.
  void SignIn() { SignIn(Home()); }
  void SignIn(const std::string& kavro_home) {
    if (!fake_) {
      auto started = fakeserver::Server::Start();
      ASSERT_TRUE(started) << started.error().message;
      fake_ = std::move(*started);
    }
    auth::Manager m = auth::NewManager(kavro_home);
    credstore::FileStore store(credstore::FilePath(kavro_home));
    auth::Session s;
    s.server = fake_->URL();
    s.issuer = s.server;
    s.client_id = "kavro-cli";
    s.token_endpoint = s.server + std::string(fakeserver::kTokenPath);
    fakeserver::IssuedTokens t = fake_->auth().IssueTokens({.subject = "u-1"});
    ASSERT_TRUE(m.Save(s, store, {t.access_token, "Bearer", t.expires_in, t.refresh_token, "", 0}));
    // The account's protected folders have arrived: none.
    ASSERT_TRUE(protected_::WriteAccountFile(kavro_home, {.server = s.server}));
  }

  // A replica in which the space "work" belongs to the organisation "org-1".
  void KnowSpace() {
    auto opened = replica::Open(Home() + "/cache.db");
    ASSERT_TRUE(opened) << opened.error().message;
    base::Cancel c;
    ASSERT_TRUE((*opened)->SetOrgs(c, {{"org-1", "acme", "Acme", "", "", false}}));
    ASSERT_TRUE((*opened)->Update(c, [](replica::Tx& tx) {
      const base::json::Value row = {{"id", "space-1"}, {"slug", "work"}, {"status", "active"}};
      return tx.PutServerRow("agent", "org-1", "memory:space-1", "memory_space", row, 1);
    }));
    ASSERT_TRUE((*opened)->Close());
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<fakeserver::Server> fake_;
};

// Every refusal comes before anything is read or written: the source folder does not even exist
// in most cases, and no home folder or package file appears.
TEST_F(MemoryImport, ChecksRefuseBeforeReading) {
  fs::create_directories(tmp_.Join("linked"));
  fs::create_symlink(Mem(), tmp_.Join("linked/mem"));
  const std::string missing = tmp_.Join("nowhere");
  const std::string space63(63, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"codex", "--from", Mem(), "--space", "work"},
       "format \"codex\" is not supported: only claude-code for now"},
      {{"claude-code", "--space", "work"}, "pass the memory folder: --from <folder>"},
      {{"claude-code", "--from", missing},
       "space \"\": use lowercase latin letters, digits, - and _ (up to 63 characters)"},
      {{"claude-code", "--from", missing, "--space", space63 + "a"},
       "space \"" + space63 +
           "a\": use lowercase latin letters, digits, - and _ (up to 63 "
           "characters)"},
      {{"claude-code", "--from", missing, "--space", "Work"},
       "space \"Work\": use lowercase latin letters, digits, - and _ (up to 63 characters)"},
      {{"claude-code", "--from", missing, "--space", "-work"},
       "space \"-work\": use lowercase latin letters, digits, - and _ (up to 63 characters)"},
      {{"claude-code", "--from", missing, "--space", "_work"},
       "space \"_work\": use lowercase latin letters, digits, - and _ (up to 63 characters)"},
      {{"claude-code", "--from", Mem(), "--space", "work", "--bundle-out", Mem()},
       "refused: the bundle " + Mem() + " would land inside the source " + Mem() +
           " — import only reads the source"},
      {{"claude-code", "--from", Mem(), "--space", "work", "--bundle-out",
        tmp_.Join("linked/mem/new/deeper/p.json")},
       "refused: the bundle " + tmp_.Join("linked/mem/new/deeper/p.json") +
           " would land inside the source " + Mem() + " — import only reads the source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::JoinStrings(c.args, " "));
    Ran r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kavro: " + c.err + "\n");
    EXPECT_FALSE(fs::exists(Home()));
  }

  // A space of 63 characters passes the checks.
  Ran long_space = Run({"claude-code", "--from", Mem(), "--space", space63, "--bundle-out",
                        tmp_.Join("out/p.json")});
  EXPECT_EQ(long_space.code, 0) << long_space.err;
}

TEST_F(MemoryImport, ProtectedFoldersAreNotReadUnlessAllowed) {
  tmp_.Write("kavro/config.toml",
             "protected_paths = [\"" + Mem() + "\", \"" + tmp_.Join("vault") + "\"]\n");
  Ran refused = Run({"claude-code", "--from", Mem(), "--space", "work", "--local"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, ::testing::StartsWith("kavro: no import: Kavro takes nothing from a "
                                                 "protected folder ("));
  EXPECT_THAT(refused.err, EndsWith("); a trial import the person decided on takes "
                                    "--from-protected\n"));
  EXPECT_FALSE(fs::exists(Home() + "/cache.db"));

  // Allowed, the source is read; the package file is still refused in a protected folder.
  Ran out = Run({"claude-code", "--from", Mem(), "--space", "work", "--from-protected",
                 "--bundle-out", tmp_.Join("vault/p.json")});
  EXPECT_EQ(out.code, 1);
  EXPECT_THAT(out.err, HasSubstr(tmp_.Join("vault")));
  EXPECT_FALSE(fs::exists(tmp_.Join("vault/p.json")));

  Ran allowed =
      Run({"claude-code", "--from", Mem(), "--space", "work", "--from-protected", "--local"});
  EXPECT_EQ(allowed.code, 0) << allowed.err;
}

TEST_F(MemoryImport, LocalWithBundleFileReplacesTheCacheAndSendsNothing) {
  const std::string out = tmp_.Join("out/deep/p.json");
  Ran r = Run({"claude-code", "--from", Mem(), "--space", "work", "--local", "--bundle-out", out});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("Imported notes: 1 into space work (project 1)\n"));
  EXPECT_THAT(r.out, EndsWith("Memory package v1: " + out +
                              " (mode 0600)\n"
                              "Only this machine's cache (--local): nothing was sent to the "
                              "server.\n"));
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto doc = testsupport::PythonDecodeFile(out, testsupport::PeerFormat::kJSON);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ((*doc)["format"], "kavro.memory.package");
  EXPECT_EQ((*doc)["notes"][0]["slug"], "build");

  auto db = cache::OpenRead(Home() + "/cache.db");
  ASSERT_TRUE(db) << db.error().message;
  auto hits = db->Search(base::Cancel(), "ninja", std::vector<std::string>{"work"}, 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].slug, "build");
  (void)db->Close();
}

TEST_F(MemoryImport, SignedOut) {
  const std::string out = tmp_.Join("p.json");
  Ran text = Run({"claude-code", "--from", Mem(), "--space", "work", "--bundle-out", out});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.out, EndsWith("Memory package v1: " + out + " (mode 0600)\n"));
  EXPECT_THAT(text.out, Not(HasSubstr("Sent to the server")));
  EXPECT_TRUE(fs::exists(out));

  Ran json =
      Run({"claude-code", "--from", Mem(), "--space", "work", "--bundle-out", out, "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  auto doc = testsupport::PythonDecode(json.out, testsupport::PeerFormat::kJSON);
  ASSERT_TRUE(doc) << doc.error().message;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bundle", "imports", "report", "sent"}));
  EXPECT_EQ((*doc)["bundle"], out);
  EXPECT_TRUE((*doc)["imports"].is_null());
  EXPECT_EQ((*doc)["sent"], false);
  EXPECT_EQ((*doc)["report"]["notes"], 1);

  for (bool as_json : {false, true}) {
    std::vector<std::string> args = {"claude-code", "--from", Mem(), "--space", "work"};
    if (as_json) args.push_back("--json");
    Ran no_file = Run(args);
    EXPECT_EQ(no_file.code, 1);
    EXPECT_EQ(no_file.out, "");
    EXPECT_EQ(no_file.err,
              "kavro: sign in (kavro login) to send the import to the server; or use --local / "
              "--bundle-out\n");
  }
}

TEST_F(MemoryImport, SignedInSendsThePackage) {
  SignIn();
  KnowSpace();
  Ran r = Run({"claude-code", "--from", Mem(), "--space", "work"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, EndsWith(SentLine("import-1", "pending")));

  std::vector<fakeserver::LoggedRequest> sent = fake_->RequestsTo("/v1/memory/import");
  ASSERT_EQ(sent.size(), 1u);
  const fakeserver::LoggedRequest& req = sent[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.raw_query, "dry_run=false&existing=add_version&space=work");
  EXPECT_EQ(req.headers.Get("X-Kavro-Via"), "import");
  EXPECT_EQ(req.headers.Get("X-Kavro-Org"), "org-1");
  EXPECT_THAT(req.headers.Get("Authorization"), ::testing::StartsWith("Bearer "));
  EXPECT_THAT(req.headers.Get("Content-Type"), HasSubstr("application/json"));
  const std::string hashed =
      std::string("work") + '\0' + "add_version" + '\0' + "false" + '\0' + req.body;
  EXPECT_EQ(req.headers.Get("Idempotency-Key"), base::HexLower(base::Sha256(hashed).substr(0, 16)));
  // Compact, HTML characters escaped, no final line break.
  EXPECT_THAT(req.body, HasSubstr("Run \\u003cninja\\u003e \\u0026 wait."));
  EXPECT_EQ(req.body.find('\n'), std::string::npos);
  auto body = base::json::Parse(req.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["format"], "kavro.memory.package");

  // An empty --existing stays out of the query but is hashed as an empty text; a dry run is
  // said in both.
  Ran dry = Run(
      {"claude-code", "--from", Mem(), "--space", "work", "--existing", "", "--dry-run", "--json"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  sent = fake_->RequestsTo("/v1/memory/import");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].raw_query, "dry_run=true&space=work");
  const std::string dry_hashed = std::string("work") + '\0' + '\0' + "true" + '\0' + sent[1].body;
  EXPECT_EQ(sent[1].headers.Get("Idempotency-Key"),
            base::HexLower(base::Sha256(dry_hashed).substr(0, 16)));
  auto doc = testsupport::PythonDecode(dry.out, testsupport::PeerFormat::kJSON);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ((*doc)["sent"], true);
  EXPECT_EQ((*doc)["imports"].dump(), R"([{"id":"import-2","status":"pending","report":{}}])");
}

// A server that takes longer than the 20 s every other request may take, with the import
// applied in the end, is waited for.
TEST_F(MemoryImport, ASlowServerIsWaitedFor) {
  SignIn();
  fakeserver::Answer slow = fakeserver::JSONAnswer(200, R"({"id":"import-9","status":"applied"})");
  slow.delay = std::chrono::seconds(21);
  fake_->ScriptOnce("POST /v1/memory/import", slow);
  Ran r = Run({"claude-code", "--from", Mem(), "--space", "work"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, EndsWith(SentLine("import-9", "applied")));
}

// Three notes of 3 MB: more than one 8 MiB request.
class LargeImport : public MemoryImport {
 protected:
  LargeImport() {
    std::string body;
    while (body.size() < 3'000'000) body += "plain words about the build and its steps\n";
    std::string index = "# Memory\n";
    for (const char* slug : {"one", "two", "three"}) {
      tmp_.Write("big/" + std::string(slug) + ".md",
                 "---\nname: " + std::string(slug) + "\ntype: project\n---\n" + body);
      index += "- [" + std::string(slug) + "](" + slug + ".md) — large\n";
    }
    tmp_.Write("big/MEMORY.md", index);
  }
};

TEST_F(LargeImport, APackageOverEightMiBGoesInParts) {
  SignIn();
  Ran r = Run({"claude-code", "--from", tmp_.Join("big"), "--space", "work"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, EndsWith(SentLine("import-1", "pending") + SentLine("import-2", "pending")));
  std::vector<fakeserver::LoggedRequest> sent = fake_->RequestsTo("/v1/memory/import");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].headers.Get("Idempotency-Key"), sent[1].headers.Get("Idempotency-Key"));
  for (const auto& req : sent) EXPECT_LE(req.body.size(), 8388608u);
  EXPECT_EQ(sent[0].headers.Get("X-Kavro-Org"), "") << "no replica, no organisation";
}

TEST_F(LargeImport, ARefusedPartEndsTheRunAfterTheAcceptedOnes) {
  SignIn();
  // The server's texts carry terminal escapes: the accepted part's id and the refusal's hint.
  const std::string id = "imp-\x1b]0;x\x07";
  fake_->ScriptOnce(
      "POST /v1/memory/import",
      fakeserver::JSONAnswer(201, R"({"id":"imp-\u001b]0;x\u0007","status":"queued"})"));
  fake_->ScriptOnce(
      "POST /v1/memory/import",
      fakeserver::JSONAnswer(422, R"({"code":"too_many","hint":"\u001b[31mask support"})"));
  Ran r = Run({"claude-code", "--from", tmp_.Join("big"), "--space", "work"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, EndsWith(SentLine("imp-\\x1b]0;x\\x07", "queued")));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.err, "kavro: POST /v1/memory/import: HTTP 422 too_many \\x1b[31mask support\n");

  fake_->ScriptOnce("POST /v1/memory/import",
                    fakeserver::JSONAnswer(202, R"({"id":"imp-\u001b]0;x\u0007","status":"ok"})"));
  fake_->ScriptOnce("POST /v1/memory/import", fakeserver::JSONAnswer(500, "not json"));
  Ran json = Run({"claude-code", "--from", tmp_.Join("big"), "--space", "work", "--json"});
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.err, "kavro: POST /v1/memory/import: HTTP 500  \n");
  auto doc = testsupport::PythonDecode(json.out, testsupport::PeerFormat::kJSON);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ((*doc)["sent"], false);
  ASSERT_EQ((*doc)["imports"].size(), 1u);
  EXPECT_EQ((*doc)["imports"][0]["id"], id);
  EXPECT_EQ((*doc)["imports"][0]["report"], nullptr);
}

// A folder without a single note is refused before anything is sent or written: the built
// program, signed in, sends no import to the server and writes no package file.
TEST_F(MemoryImport, AFolderWithoutNotesSendsNothing) {
  SignIn();
  tmp_.Write("empty/.keep", "");
  tmp_.Write("index-only/MEMORY.md", "# Memory\n- [Gone](gone.md) — no longer here\n");
  const auto run = [&](const std::vector<std::string>& args) { return RunBuilt(Me(), args); };
  const std::string package = tmp_.Join("p.json");
  struct Case {
    std::string folder;
    std::vector<std::string> more;
  } cases[] = {
      {tmp_.Join("empty"), {}},
      {tmp_.Join("index-only"), {}},
      {tmp_.Join("empty"), {"--dry-run"}},
      {tmp_.Join("empty"), {"--bundle-out", package, "--json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " " + base::JoinStrings(c.more, " "));
    std::vector<std::string> args = {"--from", c.folder, "--space", "personal"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const base::RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kavro: no notes in " + c.folder +
                         " — nothing was imported. Check the memory folder's path.\n");
    EXPECT_TRUE(fake_->RequestsTo("/v1/memory/import").empty()) << "an import was sent";
    EXPECT_FALSE(fs::exists(package));
  }

  // The same run with a note is sent.
  const base::RunResult sent = run({"--from", Mem(), "--space", "personal"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(fake_->RequestsTo("/v1/memory/import").size(), 1u);
}

TEST_F(MemoryImport, HistoryFromGitNamesTheHead) {
  gitread::testutil::TestRepo repo;
  repo.Write("memory/MEMORY.md", "# Memory\n- [Kept](kept.md)\n");
  repo.Write("memory/kept.md", "---\ntype: project\n---\none\n");
  repo.Commit("add kept");
  repo.Write("memory/kept.md", "---\ntype: project\n---\ntwo\n");
  const std::string head = repo.Commit("edit kept");
  const std::string out = tmp_.Join("p.json");
  Ran r = Run({"claude-code", "--from", repo.Path("memory"), "--space", "work",
               "--history-from-git", repo.dir(), "--bundle-out", out});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out,
              HasSubstr("History: repository " + repo.dir() + ", notes folder memory, HEAD " +
                        head.substr(0, 7) + " (read only)\n"));

  Ran json = Run({"claude-code", "--from", repo.Path("memory"), "--space", "work",
                  "--history-from-git", repo.dir(), "--bundle-out", out, "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto doc = base::json::Parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["git"]["head"], head);
  EXPECT_EQ((*doc)["git"]["subdir"], "memory");
  EXPECT_EQ((*doc)["report"]["versions"], 2);
}

// The history reads the notes of one folder of the repository. A protected one is refused as a
// protected source is, whether --git-subdir names it or the repository's only index is found in
// it, unless the person allows it; nothing of it reaches the package.
TEST_F(MemoryImport, HistoryOfAProtectedNotesFolderIsNotRead) {
  gitread::testutil::TestRepo repo;
  repo.Write("secret/MEMORY.md", "# Memory\n- [Build](build.md)\n");
  repo.Write("secret/build.md", "---\ntype: project\n---\nsecret fact\n");
  repo.Commit("add the secret notes");
  tmp_.Write("kavro/config.toml", "protected_paths = [\"" + repo.Path("secret") + "\"]\n");
  const std::string out = tmp_.Join("p.json");
  // A folder named by --git-subdir is refused before anything is read: the source need not
  // exist. One found in the repository is refused once it is found.
  const std::string missing = tmp_.Join("nowhere");
  struct Case {
    std::string from;
    std::vector<std::string> flags;
    bool allowed;
  } const cases[] = {
      {missing, {"--git-subdir", "secret"}, false},
      {missing, {"--git-subdir", "/./secret/"}, false},
      {Mem(), {}, false},
      {Mem(), {"--git-subdir", "secret", "--from-protected"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " " + base::JoinStrings(c.flags, " "));
    std::vector<std::string> args{"claude-code", "--from",       c.from,
                                  "--space",     "work",         "--history-from-git",
                                  repo.dir(),    "--bundle-out", out};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran r = Run(args);
    if (c.allowed) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_THAT(tmp_.Read("p.json"), HasSubstr("secret fact"));
      fs::remove(out);
      continue;
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith("kavro: no import: Kavro takes nothing from a "
                                             "protected folder ("));
    EXPECT_THAT(r.err, HasSubstr(repo.Path("secret")));
    EXPECT_FALSE(fs::exists(out));
  }
}

// What git reads for a history, run by the built program as a person runs it, sent to the fake
// server and with --local. With the protected folders and remote in place, a text the history
// holds in a protected place reaches neither a request body nor this machine's cache, wherever
// git would find it: through a note's path in older commits (also moved on unchanged before it
// was cleaned), a linked work tree (also one whose commondir leads through a link), a
// submodule's git folder, a .git link, a .git file through a link, alternates (relative,
// chained, through a link), git's variables in the program's environment, a remote git reads
// from the person's config, an include or insteadOf (which those variables do not hide), a bare
// clone, a repository whose own work tree is protected (a protected submodule reached through a
// linked work tree or a shared clone, a work tree named in per-work-tree settings), or a partial
// clone, which fetches nothing it lacks. Where git reads a protected repository, the session
// context refuses the folder too, `memory context` and the MCP `memory_context` alike. Without
// them, the same imports carry the whole history, that text included, but for what a partial
// clone lacks (git takes none of the variables either way), and the context is given. Where git
// cannot read a repository whose protection depends on what it reads (another owner's, a bare
// one the person's git config forbids, git missing from PATH or only failing), the import and
// the context are refused with git's reason, whatever the rules; so too where the program runs as
// another user than the owner of a repository everyone may read.
TEST_F(MemoryImport, AProtectedPlaceGitReadsFromLeavesNothingInTheImport) {
  using gitread::testutil::TestRepo;
  SignIn();
  const std::string kFact = "protected fact";
  auto notes = [&](TestRepo& repo) {
    repo.Write("mem/MEMORY.md", "- [Note](note.md)\n");
    repo.Write("mem/note.md", kFact + "\n");
    repo.Commit("first");
    repo.Write("mem/note.md", "ordinary text\n");
    repo.Commit("second");
  };
  // The protected repository, its work tree, a clone sharing its objects, a folder whose .git
  // links to its own, and a submodule of it checked out outside it.
  TestRepo vault, module_source;
  notes(vault);
  notes(module_source);
  const std::string root = vault.root();
  vault.Git({"worktree", "add", "-q", root + "/wt"});
  vault.Git({"clone", "-q", "--shared", vault.dir(), root + "/clone"});
  fs::create_directories(root + "/linked");
  fs::create_symlink(vault.Path(".git"), root + "/linked/.git");
  vault.Git(
      {"-c", "protocol.file.allow=always", "submodule", "add", "-q", module_source.dir(), "sub"});
  vault.Commit("add the submodule");
  tmp_.Write("module/.git", "gitdir: " + vault.Path(".git/modules/sub") + "\n");
  // The same repository read through links and "..": a work tree whose git folder lies outside it
  // with a commondir through a link, a .git file through a link, and clones that borrow its
  // objects through a chain of alternates, a relative entry and an entry through a link.
  const auto write = [&root](const std::string& rel, const std::string& text) {
    std::ofstream(root + "/" + rel, std::ios::trunc) << text;
  };
  vault.Git({"worktree", "add", "-q", root + "/wt2"});
  fs::rename(vault.Path(".git/worktrees/wt2"), root + "/wt2-admin");
  write("wt2-admin/commondir", "lnk/..\n");
  fs::create_directory_symlink(vault.Path(".git/refs"), root + "/wt2-admin/lnk");
  write("wt2/.git", "gitdir: " + root + "/wt2-admin\n");
  fs::create_directories(root + "/gf");
  fs::create_directory_symlink(vault.Path(".git/refs"), root + "/gf/lnk");
  write("gf/.git", "gitdir: lnk/..\n");
  vault.Git({"clone", "-q", "--shared", root + "/clone", root + "/chain"});
  vault.Git({"clone", "-q", "--shared", vault.dir(), root + "/relative"});
  write("relative/.git/objects/info/alternates", "../../../repo/.git/objects\n");
  vault.Git({"clone", "-q", "--shared", vault.dir(), root + "/through"});
  fs::create_directory_symlink(vault.Path(".git/objects/info"), root + "/through/.git/objects/lnk");
  write("through/.git/objects/info/alternates", "lnk/..\n");
  // An ordinary repository whose note came out of its protected folder, renamed and cleaned.
  TestRepo moved;
  const std::string rest = "line two\nline three\nline four\n";
  moved.Write("mem/MEMORY.md", "- [X](x.md)\n");
  moved.Write("private/x.md", "private draft of x\n" + rest);
  moved.Commit("draft");
  moved.Git({"mv", "private/x.md", "mem/x.md"});
  moved.Write("mem/x.md", "published x\n" + rest);
  moved.Commit("publish");
  // One whose note left its protected folder unchanged for another, and was cleaned later.
  TestRepo twice;
  twice.Write("mem/MEMORY.md", "- [C](c.md)\n");
  twice.Write("private/c.md", "private draft of c\n" + rest);
  twice.Commit("draft");
  fs::create_directories(twice.Path("other"));
  twice.Git({"mv", "private/c.md", "other/c.md"});
  twice.Commit("move");
  twice.Git({"mv", "other/c.md", "mem/c.md"});
  twice.Write("mem/c.md", "published c\n" + rest);
  twice.Commit("publish");
  // An ordinary repository, with the same notes folder as the protected one.
  TestRepo ordinary;
  ordinary.Write("mem/MEMORY.md", "- [Note](note.md)\n");
  ordinary.Write("mem/note.md", "ordinary history\n");
  ordinary.Commit("first");
  ordinary.Write("mem/note.md", "ordinary text\n");
  ordinary.Commit("second");
  // Repositories protected by their remote where git reads that remote from elsewhere than a
  // plain url line of the repository's own config: an alias of the person's own git config or of
  // the repository's, an include, a conditional include, a section named in other letters, a
  // comment after the address, the section and the key on one line, and a bare clone.
  const std::string kSecretRemote = "https://github.com/acme/secret-notes.git";
  const std::string kSecretRule = "github.com/acme/secret-notes";
  tmp_.Write("home/.gitconfig",
             "[url \"https://github.com/\"]\n\tinsteadOf = gh:\n"
             "[url \"https://github.com/acme/\"]\n\tinsteadOf = acme:\n");
  tmp_.Write("remote.inc", "[remote \"origin\"]\n\turl = " + kSecretRemote + "\n");
  TestRepo alias_mine, alias_own, included, conditional, cased, commented, one_line, bare_source;
  const auto with_config = [&notes](TestRepo& repo, const std::string& config) {
    notes(repo);
    std::ofstream(repo.Path(".git/config"), std::ios::app) << config;
  };
  with_config(alias_mine, "[remote \"origin\"]\n\turl = gh:acme/secret-notes.git\n");
  with_config(alias_own,
              "[url \"https://github.com/\"]\n\tinsteadOf = forge:\n"
              "[remote \"origin\"]\n\turl = forge:acme/secret-notes.git\n");
  with_config(included, "[include]\n\tpath = " + tmp_.Join("remote.inc") + "\n");
  with_config(conditional, "[includeIf \"gitdir:" + conditional.dir() +
                               "/\"]\n\tpath = " + tmp_.Join("remote.inc") + "\n");
  with_config(cased, "[Remote \"origin\"]\n\tURL = " + kSecretRemote + "\n");
  with_config(commented, "[remote \"origin\"]\n\turl = " + kSecretRemote + " ; the notes\n");
  with_config(one_line, "[remote \"origin\"] url = " + kSecretRemote + "\n");
  notes(bare_source);
  const std::string bare = bare_source.root() + "/bare.git";
  bare_source.Git({"clone", "-q", "--bare", bare_source.dir(), bare});
  bare_source.Git({"-C", bare, "config", "remote.origin.url", kSecretRemote});
  // A superproject outside every protected folder whose submodule's folder is protected: a linked
  // work tree of the submodule and a clone sharing its objects lie outside that folder, while
  // their repository's own work tree is in it.
  TestRepo sup;
  sup.Write("README.md", "the superproject\n");
  sup.Commit("first");
  sup.Git(
      {"-c", "protocol.file.allow=always", "submodule", "add", "-q", module_source.dir(), "sub"});
  sup.Commit("add the submodule");
  sup.Git({"-C", sup.Path("sub"), "worktree", "add", "-q", "../wt-sub"});
  sup.Git({"clone", "-q", "--shared", sup.Path("sub"), sup.root() + "/clone-sub"});
  // Partial clones of the protected repository made outside it: one lacking the older version of
  // the note, whose fetch would run the upload program its config names, and one that fetched
  // every object it lacked.
  vault.Git({"config", "uploadpack.allowFilter", "true"});
  const std::string partial = root + "/partial", fetched = root + "/fetched";
  vault.Git({"clone", "-q", "--filter=blob:none", "file://" + vault.dir(), partial});
  const std::string fetch_mark = tmp_.Join("fetched-by-the-import");
  tmp_.Write("upload-pack", "#!/bin/sh\ntouch '" + fetch_mark + "'\nexec git upload-pack \"$@\"\n");
  fs::permissions(tmp_.Join("upload-pack"), fs::perms::owner_all);
  vault.Git({"-C", partial, "config", "remote.origin.uploadpack", tmp_.Join("upload-pack")});
  // The objects a clone lists, those it lacks marked "?".
  const auto objects = [&vault](const std::string& clone) {
    return vault.Git({"-C", clone, "rev-list", "--objects", "--all", "--missing=print"});
  };
  const std::string partial_objects = objects(partial);
  ASSERT_NE(partial_objects.find('?'), std::string::npos) << "the partial clone lacks nothing";
  vault.Git({"clone", "-q", "--filter=blob:none", "file://" + vault.dir(), fetched});
  vault.Git({"-C", fetched, "log", "-p", "--all"});
  ASSERT_EQ(objects(fetched).find('?'), std::string::npos) << "the fetched clone lacks objects";
  // A notes folder outside every repository, for a repository named by --history-from-git only.
  tmp_.Write("plain/MEMORY.md", "- [Note](note.md)\n");
  tmp_.Write("plain/note.md", "ordinary text\n");
  const std::string plain = tmp_.Join("plain");

  // Where git cannot read a repository, what its protection depends on cannot be told. The
  // protected remote where only git finds it (an include, a conditional include, an alias of the
  // person's config), in the note the folder holds now: in repositories git refuses as another
  // owner's, whether another user owns them or runs the program, and in ones read by a program
  // without git on its PATH or with a git that only fails.
  const std::vector<std::pair<std::string, std::string>> only_git_finds = {
      {"an included file", "[include]\n\tpath = " + tmp_.Join("remote.inc") + "\n"},
      {"a file included for the repository's git folder",
       "[includeIf \"gitdir:{repo}/\"]\n\tpath = " + tmp_.Join("remote.inc") + "\n"},
      {"an alias of the person's git config",
       "[remote \"origin\"]\n\turl = acme:secret-notes.git\n"},
  };
  std::vector<std::unique_ptr<TestRepo>> theirs, mine;
  for (const auto& [form, config] : only_git_finds) {
    for (auto* repos : {&theirs, &mine}) {
      TestRepo& repo = *repos->emplace_back(std::make_unique<TestRepo>());
      repo.Write("mem/MEMORY.md", "- [Note](note.md)\n");
      repo.Write("mem/note.md", kFact + "\n");
      repo.Commit("first");
      std::string text = config;
      if (size_t at = text.find("{repo}"); at != std::string::npos) text.replace(at, 6, repo.dir());
      std::ofstream(repo.Path(".git/config"), std::ios::app) << text;
    }
  }
  const auto give_to_nobody = [](const std::string& dir) {
    ASSERT_EQ(::lchown(dir.c_str(), testsupport::kNobody, testsupport::kNobody), 0) << dir;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), testsupport::kNobody, testsupport::kNobody), 0)
          << entry.path();
    }
  };
  // git as `who` runs it: the same HOME and PATH as the built program's.
  const auto git_as = [](const Person& who, std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    base::Command cmd{std::move(args), {"PATH=/usr/bin:/bin", "HOME=" + who.home}};
    auto r = base::RunCommand(who.user ? who.user->Wrap(std::move(cmd)) : std::move(cmd));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : base::RunResult{};
  };
  const Person me = Me();
  // Another owner's: git refuses it, as it refuses a repository on a shared disk.
  for (const auto& repo : theirs) {
    give_to_nobody(repo->dir());
    ASSERT_THAT(git_as(me, {"-C", repo->dir(), "rev-parse", "--git-dir"}).err,
                HasSubstr("detected dubious ownership"))
        << "git reads it";
  }
  // The same refusal the other way round: the person runs the program as another user than the
  // owner of a repository everyone may read. That user's folders are its own, signed in to the
  // same server, its git config the person's. The included file lies in this fixture's folder,
  // which that user may read too.
  const testsupport::OtherUser nobody;
  const Person other{nobody.TempPath() + "/home", nobody.TempPath() + "/kavro", &nobody};
  fs::create_directories(other.home);
  fs::copy_file(tmp_.Join("home/.gitconfig"), other.home + "/.gitconfig");
  SignIn(other.kavro_home);
  give_to_nobody(nobody.TempPath());
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  for (const auto& repo : mine) {
    ASSERT_EQ(::chmod(repo->root().c_str(), 0755), 0);
    ASSERT_THAT(git_as(other, {"-C", repo->dir(), "rev-parse", "--git-dir"}).err,
                HasSubstr("detected dubious ownership"))
        << "git reads it";
    // Its ownership is all that keeps git from the protected remote.
    const base::RunResult trusted =
        git_as(other, {"-c", "safe.directory=" + repo->dir(), "-C", repo->dir(), "ls-remote",
                       "--get-url", "origin"});
    ASSERT_EQ(trusted.out, kSecretRemote + "\n") << trusted.err;
  }
  fs::create_directories(tmp_.Join("no-git"));
  tmp_.Write("failing-git/git", "#!/bin/sh\nexit 1\n");
  fs::permissions(tmp_.Join("failing-git/git"), fs::perms::owner_all);
  // A bare clone whose protected remote is in an included file, where the person's git config
  // forbids using a bare repository git is not told of.
  TestRepo bare_included_source;
  notes(bare_included_source);
  const std::string bare_included = bare_included_source.root() + "/bare-included.git";
  bare_included_source.Git({"clone", "-q", "--bare", bare_included_source.dir(), bare_included});
  std::ofstream(bare_included + "/config", std::ios::app)
      << "[include]\n\tpath = " << tmp_.Join("remote.inc") << "\n";
  tmp_.Write("explicit-home/.gitconfig", "[safe]\n\tbareRepository = explicit\n");
  // A repository whose git folder lies outside its protected work tree, which only its
  // per-work-tree settings name.
  TestRepo own_settings;
  notes(own_settings);
  const std::string own_git = own_settings.root() + "/own.git";
  fs::rename(own_settings.Path(".git"), own_git);
  own_settings.Git({"--git-dir=" + own_git, "config", "extensions.worktreeConfig", "true"});
  own_settings.Git(
      {"--git-dir=" + own_git, "config", "--worktree", "core.worktree", own_settings.dir()});

  const std::vector<std::string> from_ordinary = {"--from", ordinary.Path("mem"),
                                                  "--history-from-git", ordinary.dir()};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string secret;  // held in the history only
    std::string kept;    // what the protected run still carries; empty: it is refused
    bool secret_when_open = true;
    std::string context;  // a folder whose session context is refused with it; empty: none
    std::string rule;     // the rule the context is refused by; empty: the protected repository
    // Why git cannot read the repository, as the refusals begin to tell it: the run is refused
    // protected or not (the remote rule of either could be the repository's), and so is the
    // context. Empty: git reads it.
    std::string unread;
    bool by_other_user = false;  // run as the other user, in its folders
  };
  std::vector<Case> cases = {
      {"a note moved out of a protected folder",
       {"--from", moved.Path("mem"), "--history-from-git", moved.dir()},
       {},
       "private draft of x",
       "published x"},
      {"a note moved out of a protected folder, on through another, then cleaned",
       {"--from", twice.Path("mem"), "--history-from-git", twice.dir()},
       {},
       "private draft of c",
       "published c"},
      {"a work tree named by --from and --history-from-git",
       {"--from", root + "/wt/mem", "--history-from-git", root + "/wt"},
       {},
       kFact,
       "",
       true,
       root + "/wt"},
      {"a work tree named by --history-from-git",
       {"--from", plain, "--history-from-git", root + "/wt", "--git-subdir", "mem"},
       {},
       kFact,
       ""},
      {"a submodule checked out outside its superproject",
       {"--from", plain, "--history-from-git", tmp_.Join("module"), "--git-subdir", "mem"},
       {},
       kFact,
       "",
       true,
       tmp_.Join("module")},
      {"a .git link",
       {"--from", plain, "--history-from-git", root + "/linked", "--git-subdir", "mem"},
       {},
       kFact,
       "",
       true,
       root + "/linked"},
      {"a work tree whose commondir leads through a link",
       {"--from", plain, "--history-from-git", root + "/wt2", "--git-subdir", "mem"},
       {},
       kFact,
       "",
       true,
       root + "/wt2"},
      {"a .git file through a link",
       {"--from", plain, "--history-from-git", root + "/gf", "--git-subdir", "mem"},
       {},
       kFact,
       "",
       true,
       root + "/gf"},
      {"alternates",
       {"--from", plain, "--history-from-git", root + "/clone", "--git-subdir", "mem"},
       {},
       kFact,
       "",
       true,
       root + "/clone"},
      {"a chain of alternates",
       {"--from", plain, "--history-from-git", root + "/chain", "--git-subdir", "mem"},
       {},
       kFact,
       "",
       true,
       root + "/chain"},
      {"relative alternates",
       {"--from", plain, "--history-from-git", root + "/relative", "--git-subdir", "mem"},
       {},
       kFact,
       "",
       true,
       root + "/relative"},
      {"alternates through a link",
       {"--from", plain, "--history-from-git", root + "/through", "--git-subdir", "mem"},
       {},
       kFact,
       "",
       true,
       root + "/through"},
      {"the remote through an alias of the person's git config",
       {"--from", alias_mine.Path("mem"), "--history-from-git", alias_mine.dir()},
       {},
       kFact,
       "",
       true,
       alias_mine.dir(),
       kSecretRule},
      {"the remote through an alias of the repository's config",
       {"--from", alias_own.Path("mem"), "--history-from-git", alias_own.dir()},
       {},
       kFact,
       "",
       true,
       alias_own.dir(),
       kSecretRule},
      {"the remote in an included file",
       {"--from", included.Path("mem"), "--history-from-git", included.dir()},
       {},
       kFact,
       "",
       true,
       included.dir(),
       kSecretRule},
      {"the remote in a file included for the repository's git folder",
       {"--from", conditional.Path("mem"), "--history-from-git", conditional.dir()},
       {},
       kFact,
       "",
       true,
       conditional.dir(),
       kSecretRule},
      {"the remote's section named in other letters",
       {"--from", cased.Path("mem"), "--history-from-git", cased.dir()},
       {},
       kFact,
       "",
       true,
       cased.dir(),
       kSecretRule},
      {"a comment after the remote",
       {"--from", commented.Path("mem"), "--history-from-git", commented.dir()},
       {},
       kFact,
       "",
       true,
       commented.dir(),
       kSecretRule},
      {"the remote's section and key on one line",
       {"--from", one_line.Path("mem"), "--history-from-git", one_line.dir()},
       {},
       kFact,
       "",
       true,
       one_line.dir(),
       kSecretRule},
      {"the person's alias, GIT_CONFIG_GLOBAL naming another config",
       {"--from", alias_mine.Path("mem"), "--history-from-git", alias_mine.dir()},
       {"GIT_CONFIG_GLOBAL=/dev/null"},
       kFact,
       ""},
      {"the remote, GIT_CONFIG_PARAMETERS rewriting it",
       {"--from", one_line.Path("mem"), "--history-from-git", one_line.dir()},
       {"GIT_CONFIG_PARAMETERS='url.https://github.com/acme/elsewhere.insteadof=" + kSecretRemote +
        "'"},
       kFact,
       ""},
      {"a bare clone",
       {"--from", plain, "--history-from-git", bare, "--git-subdir", "mem"},
       {},
       kFact,
       "",
       true,
       bare,
       kSecretRule},
      {"a linked work tree of a protected submodule",
       {"--from", plain, "--history-from-git", sup.Path("wt-sub"), "--git-subdir", "mem"},
       {},
       kFact,
       "",
       true,
       sup.Path("wt-sub"),
       sup.Path("sub")},
      {"a clone sharing the objects of a protected submodule",
       {"--from", plain, "--history-from-git", sup.root() + "/clone-sub", "--git-subdir", "mem"},
       {},
       kFact,
       "",
       true,
       sup.root() + "/clone-sub",
       sup.Path("sub")},
      {"a partial clone lacking the older version",
       {"--from", plain, "--history-from-git", partial, "--git-subdir", "mem"},
       {},
       kFact,
       "",
       false,
       partial},
      {"a partial clone that fetched every object",
       {"--from", plain, "--history-from-git", fetched, "--git-subdir", "mem"},
       {},
       kFact,
       "",
       true,
       fetched},
      {"GIT_DIR",
       from_ordinary,
       {"GIT_DIR=" + vault.Path(".git")},
       kFact,
       "ordinary history",
       false},
      {"GIT_WORK_TREE",
       from_ordinary,
       {"GIT_WORK_TREE=" + vault.dir()},
       kFact,
       "ordinary history",
       false},
      {"GIT_COMMON_DIR",
       from_ordinary,
       {"GIT_COMMON_DIR=" + vault.Path(".git")},
       kFact,
       "ordinary history",
       false},
      {"GIT_OBJECT_DIRECTORY",
       from_ordinary,
       {"GIT_OBJECT_DIRECTORY=" + vault.Path(".git/objects")},
       kFact,
       "ordinary history",
       false},
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES",
       from_ordinary,
       {"GIT_ALTERNATE_OBJECT_DIRECTORIES=" + vault.Path(".git/objects")},
       kFact,
       "ordinary history",
       false},
      {"a bare clone git may not use, the remote in an included file",
       {"--from", plain, "--history-from-git", bare_included, "--git-subdir", "mem"},
       {"HOME=" + tmp_.Join("explicit-home")},
       kFact,
       "",
       false,
       bare_included,
       "",
       "git rev-parse: fatal: cannot use bare repository '" + bare_included + "'"},
      {"a work tree named in the per-work-tree settings",
       {"--from", plain, "--history-from-git", own_git, "--git-subdir", "mem"},
       {},
       kFact,
       "",
       true,
       own_git,
       own_settings.dir()},
      {"a work tree named in the per-work-tree settings, git not on PATH",
       {"--from", plain, "--history-from-git", own_git, "--git-subdir", "mem"},
       {"PATH=" + tmp_.Join("no-git")},
       kFact,
       "",
       false,
       own_git,
       "",
       "git: no such program on PATH"},
  };
  for (size_t i = 0; i < only_git_finds.size(); ++i) {
    const std::string& form = only_git_finds[i].first;
    const auto refused = [&](const TestRepo& repo, std::string name, std::vector<std::string> env,
                             std::string unread, bool by_other_user = false) {
      cases.push_back({std::move(name),
                       {"--from", repo.Path("mem")},
                       std::move(env),
                       kFact,
                       "",
                       false,
                       repo.dir(),
                       "",
                       std::move(unread),
                       by_other_user});
    };
    const auto dubious = [](const TestRepo& repo) {
      return "git rev-parse: fatal: detected dubious ownership in repository at '" + repo.dir() +
             "'";
    };
    refused(*theirs[i], "another owner's repository, the remote in " + form, {},
            dubious(*theirs[i]));
    refused(*mine[i], "a repository run by another user than its owner, the remote in " + form, {},
            dubious(*mine[i]), true);
    refused(*mine[i], "git not on PATH, the remote in " + form, {"PATH=" + tmp_.Join("no-git")},
            "git: no such program on PATH");
    refused(*mine[i], "a git that only fails, the remote in " + form,
            {"PATH=" + tmp_.Join("failing-git")}, "git rev-parse: exit status 1");
  }
  const std::string rules = "protected_paths = [\"" + vault.dir() + "\", \"" +
                            moved.Path("private") + "\", \"" + twice.Path("private") + "\", \"" +
                            sup.Path("sub") + "\", \"" + own_settings.dir() +
                            "\"]\nprotected_remotes = [\"" + kSecretRule + "\"]\n";
  // Nothing protected, yet a remote rule has the remotes read as git reads them: an alias of
  // another repository than the one protected is no protected one.
  const std::string open_rules = "protected_remotes = [\"github.com/acme/public-notes\"]\n";
  // What one run of `who` left: the bodies it sent, or the cache it wrote.
  auto left = [&](const Person& who, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, bool local) {
    const std::string cache = who.kavro_home + "/cache.db";
    const size_t before = fake_->RequestsTo("/v1/memory/import").size();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(cache + suffix);
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--space", "personal"});
    if (local) all.push_back("--local");
    const base::RunResult r = RunBuilt(who, all, env);
    std::string text;
    const auto sent = fake_->RequestsTo("/v1/memory/import");
    for (size_t i = before; i < sent.size(); ++i) text += sent[i].body;
    EXPECT_TRUE(local || !text.empty() || r.exit_code != 0) << "nothing sent, yet no failure";
    for (const char* suffix : {"", "-wal"}) {
      std::ifstream in(cache + suffix, std::ios::binary);
      text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return std::pair{r, text};
  };
  // The context of a folder for `who`, from the command and from the MCP server, is refused
  // exactly when `refused`, the command naming `refusal`, the MCP server's hint `why` when it is
  // not empty; given, it is built from this machine's cache, which the --local import filled.
  auto context_refused = [&](const Person& who, const std::string& folder,
                             const std::vector<std::string>& env, const std::string& refusal,
                             const std::string& why, bool refused) {
    const base::RunResult cli =
        RunProgram(who, {"memory", "context", "--dir", folder}, env, std::nullopt);
    EXPECT_EQ(cli.exit_code, 0) << cli.err;
    EXPECT_EQ(cli.out.empty(), refused) << cli.out;
    EXPECT_EQ(cli.err.find(refusal) != std::string::npos, refused) << cli.err;
    const nlohmann::json call = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params", {{"name", "memory_context"}, {"arguments", {{"cwd", folder}}}}}};
    const base::RunResult mcp = RunProgram(who, {"mcp", "serve"}, env, call.dump() + "\n");
    EXPECT_EQ(mcp.exit_code, 0) << mcp.err;
    auto answer = nlohmann::json::parse(mcp.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << mcp.out;
    EXPECT_EQ(answer["result"]["isError"], refused) << mcp.out;
    EXPECT_EQ(mcp.out.find("folder_protected") != std::string::npos, refused) << mcp.out;
    if (!why.empty()) {
      EXPECT_THAT(answer["result"]["content"][0].value("text", ""), HasSubstr(why));
    }
  };
  const std::string kUnread = "(git could not read this repository: ";
  for (const Case& c : cases) {
    const Person& who = c.by_other_user ? other : me;
    for (bool guarded : {true, false}) {
      std::ofstream(who.kavro_home + "/config.toml", std::ios::trunc)
          << (guarded ? rules : open_rules);
      for (bool local : {false, true}) {
        SCOPED_TRACE(c.name + (guarded ? ", protected" : ", nothing protected") +
                     (local ? ", --local" : ", sent"));
        const auto [r, text] = left(who, c.args, c.env, local);
        const bool refused = (guarded && c.kept.empty()) || !c.unread.empty();
        if (refused) {
          EXPECT_EQ(r.exit_code, 1);
          EXPECT_THAT(r.err, ::testing::StartsWith("kavro: no import: Kavro takes nothing from a "
                                                   "protected folder ("));
          if (!c.unread.empty()) {
            EXPECT_THAT(r.err, HasSubstr(kUnread + c.unread));
          }
        } else {
          EXPECT_EQ(r.exit_code, 0) << r.err;
          if (!c.kept.empty()) EXPECT_THAT(text, HasSubstr(c.kept));
        }
        EXPECT_EQ(text.find(c.secret) != std::string::npos, !guarded && c.secret_when_open)
            << (guarded ? "the protected text left" : "the whole history was not carried");
      }
      if (!c.context.empty()) {
        SCOPED_TRACE(c.name + (guarded ? ", protected" : ", nothing protected") + ", context");
        const std::string place =
            !c.unread.empty() ? kUnread + c.unread : (c.rule.empty() ? vault.dir() : c.rule) + ":";
        context_refused(who, c.context, c.env, "is inside the protected folder " + place,
                        c.unread.empty() ? "" : "git could not read this repository: " + c.unread,
                        guarded || !c.unread.empty());
      }
    }
  }
  // No run made the partial clone fetch what it lacks, nor start the program that would send it.
  EXPECT_EQ(objects(partial), partial_objects);
  EXPECT_FALSE(fs::exists(fetch_mark));
}

}  // namespace
}  // namespace kavro::cli

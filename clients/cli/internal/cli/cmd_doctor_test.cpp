/*
 * Runs the doctor command end to end on a machine built inside a temporary folder and compares its
 * text lines and its JSON document with exact expectations. The base fixture supplies the folders,
 * the environment and the run itself; the signed-in fixture adds a stored session and a helper
 * that decodes the JSON. Tests first write files, sockets or sessions under the home folder, then
 * run the command, because the report reflects the state found at that moment. Setup checks are
 * reduced to "status text" lines and compared in order, so a new, missing or moved check breaks
 * them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "auth/manager.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cli/execute_testutil.h"
#include "cli/peer_testutil.h"
#include "connect/state.h"
#include "credstore/credstore.h"
#include "daemonclient/conn.h"
#include "fakeserver/fakeserver.h"
#include "testsupport/program.h"
#include "testsupport/python.h"
#include "testsupport/tempdir.h"

namespace kavro::cli {
namespace {

// A machine for the diagnostics: a home folder, an empty PATH folder, the service through the
// emulator, no client folders, and a project folder as the working folder.
class DoctorTest : public ::testing::Test {
 protected:
  // The .kavro folder is deliberately not made here, as the fresh machine test expects it to be
  // missing. The folder "none" stays empty, so lookups pointed at it find nothing.
  void SetUp() override {
    for (const char* dir : {"home/proj", "bin", "none"}) {
      std::filesystem::create_directories(tmp_.Join(dir));
    }
  }
  std::string Home() const { return tmp_.Join("home"); }

  // Every path leads into the temporary folder, so programs and settings of the computer that runs
  // the tests do not change the report. The language is fixed because the tests compare English
  // texts.
  std::map<std::string, std::string> Environment() const {
    return {{"HOME", Home()},
            {"KAVRO_LANG", "en"},
            {"PATH", tmp_.Join("bin")},
            {"KAVRO_TEST_SERVICE_FAKE", tmp_.Join("service-fake.json")},
            {"KAVRO_TEST_BIN_DIRS", tmp_.Join("none")},
            {"KAVRO_TEST_APP_DIRS", tmp_.Join("none")}};
  }

  testutil::Ran Run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                    std::string wd = "") {
    // merge adds only the keys that env does not have yet, so a value given by the test wins over
    // the default. For example, a test that passes PATH keeps its own PATH and still gets the
    // default HOME.
    env.merge(Environment());
    args.insert(args.begin(), "doctor");
    // An empty wd means the project folder under the home folder.
    return testutil::Execute(args, env, wd.empty() ? Home() + "/proj" : wd);
  }

  // Lines are the text report's lines.
  std::vector<std::string> Lines(const testutil::Ran& ran) {
    // The report ends with a newline, so splitting leaves one empty string at the end. It is
    // dropped so that back() is the last real line.
    std::vector<std::string> lines = base::Split(ran.out, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  // Writes the file and sets the execute bits, as a lookup on PATH counts only files that can be
  // run. Returns the absolute path.
  std::string Executable(std::string_view rel, std::string_view content) {
    std::string path = tmp_.Write(rel, content);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // googletest builds a new fixture for each test, so every test gets its own folder and nothing
  // carries over between them.
  testsupport::TempDir tmp_;
};

TEST_F(DoctorTest, FreshMachine) {
  testutil::Ran ran = Run({});
  // Two of the lines below are warnings, yet the code is 0: only a failed check changes it.
  EXPECT_EQ(ran.code, 0) << ran.err;
  // Without KAVRO_HOME the folder falls back to .kavro under HOME, and the socket path follows
  // from it.
  const std::string sock = Home() + "/.kavro/kavrod.sock";
  EXPECT_EQ(Lines(ran),
            (std::vector<std::string>{
                "[info] KAVRO_HOME: " + Home() +
                    "/.kavro (default) — not created yet; the first import creates it",
                "[info] Memory cache: none yet (kavro memory import-dir <folder>)",
                "[WARN] Daemon: no answer on " + sock +
                    " — no sync and no local MCP (start: kavro daemon run)",
                "[info] Background service: not installed (kavro service install) — without it "
                "there is no sync and no local MCP",
                "[info] Sign-in: none (kavro login --server <url>)",
                "[WARN] No OS keyring — after sign-in tokens go to the file " + Home() +
                    "/.kavro/credentials (mode 0600)",
                "[info] PATH: no kavro found (this copy does not run from PATH)",
                "[ok  ] Project folder: outside iCloud",
            }));

  testutil::Ran json = Run({"--json"});
  EXPECT_EQ(json.code, 0);
  // Python's decoder reads the output, so the test does not depend on the project's own JSON code
  // agreeing with itself.
  auto doc = testsupport::PythonDecode(json.out, testsupport::PeerFormat::kJSON);
  ASSERT_TRUE(doc) << doc.error().message;
  std::vector<std::string> keys, ids;
  // Keys and ids are collected in document order and compared as vectors, so the order of the
  // sections and of the checks is part of what is tested.
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  for (const auto& c : (*doc)["checks"]) ids.push_back(c["id"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "status", "checks", "service", "daemon",
                                            "protected", "connections", "conflicts", "clients"}));
  // The overall status is the worst one among the checks: here info, ok and warn give "warn".
  EXPECT_EQ((*doc)["status"], "warn");
  EXPECT_EQ((*doc)["daemon"].dump(), R"({"answers":false,"socket":")" + sock + R"("})");
  EXPECT_EQ(ids, (std::vector<std::string>{"home", "cache", "daemon", "service", "login",
                                           "credentials", "path", "project-icloud"}));
  EXPECT_EQ((*doc)["service"]["installed"], false);
  EXPECT_EQ((*doc)["protected"].dump(),
            R"({"paths":[],"rules":[],"account":{"state":"none"},"cwd":")" + Home() +
                R"(/proj","cwd_protected":false})");
  // With no saved connections and no conflicts these fields are null, not empty arrays. A reader
  // of the JSON has to accept null here.
  EXPECT_TRUE((*doc)["connections"].is_null());
  EXPECT_TRUE((*doc)["conflicts"].is_null());
  // All three clients are listed even when none is found, so a consumer can rely on an entry for
  // each of them.
  EXPECT_EQ((*doc)["clients"].dump(),
            R"([{"client":"claude-code","name":"Claude Code","found":false,"evidence":[],)"
            R"("connected":false,"declined":false},)"
            R"({"client":"claude-desktop","name":"Claude Desktop","found":false,"evidence":[],)"
            R"("connected":false,"declined":false},)"
            R"({"client":"codex","name":"Codex","found":false,"evidence":[],"connected":false,)"
            R"("declined":false}])");
}

// The home folder's checks: where it came from, the socket path's length, iCloud.
TEST_F(DoctorTest, HomeFolder) {
  std::filesystem::create_directories(tmp_.Join("k"));
  // Returns all lines of the report for the given KAVRO_HOME; callers pick the ones they need. The
  // line about the home folder itself comes first.
  auto first = [&](const std::string& home) {
    std::vector<std::string> lines = Lines(Run({}, {{"KAVRO_HOME", home}}));
    return lines;
  };
  EXPECT_EQ(first(tmp_.Join("k"))[0], "[ok  ] KAVRO_HOME: " + tmp_.Join("k") + " (KAVRO_HOME)");

  // The two lengths sit on both sides of the limit: a socket path of 103 bytes is still accepted,
  // 104 is the first one to be warned about.
  for (size_t len : {103u, 104u}) {
    SCOPED_TRACE(len);
    std::string home = tmp_.path() + "/";
    // Pads the folder name so that home plus "/kavrod.sock" (12 bytes) is exactly len bytes: home
    // becomes 91 bytes for 103 and 92 for 104. The temporary path with its slash must not exceed
    // 91 bytes, as the subtraction is unsigned and would wrap. The folder itself is not created.
    home += std::string(len - home.size() - std::string("/kavrod.sock").size(), 's');
    std::vector<std::string> lines = first(home);
    const bool warned = std::find(lines.begin(), lines.end(),
                                  "[WARN] The socket path is 104 bytes, over the 103 limit: "
                                  "shorten KAVRO_HOME") != lines.end();
    // The comparison with len checks both directions: the warning must be absent at 103 and
    // present at 104.
    EXPECT_EQ(warned, len == 104) << base::JoinStrings(lines, "\n");
  }

  // This is where macOS keeps iCloud Drive. The Documents folder made inside it goes with the last
  // case, where a project under the home folder's own Documents is reported as synced.
  const std::string icloud = Home() + "/Library/Mobile Documents/com~apple~CloudDocs";
  std::filesystem::create_directories(icloud + "/Documents");
  std::filesystem::create_directories(Home() + "/Documents/proj");
  // The first two cases differ only in the .nosync suffix, which iCloud leaves out of syncing, so
  // the second must not warn. In the third the home folder is outside iCloud and only the project
  // is warned about, which shows that the two checks are independent.
  struct Case {
    std::string kavro_home;
    std::string wd;
    bool home_warned;
    std::string project_line;
  } cases[] = {
      {icloud + "/kavro", Home() + "/proj", true, "[ok  ] Project folder: outside iCloud"},
      {icloud + "/kavro.nosync", Home() + "/proj", false, "[ok  ] Project folder: outside iCloud"},
      {tmp_.Join("k"), Home() + "/Documents/proj", false,
       "[WARN] The project folder " + Home() +
           "/Documents/proj is synced by iCloud: keep heavy and service folders with the .nosync "
           "suffix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kavro_home + " " + c.wd);
    std::vector<std::string> lines = Lines(Run({}, {{"KAVRO_HOME", c.kavro_home}}, c.wd));
    // Guards the access to lines[1] below; a shorter report ends the test here instead of reading
    // past the end.
    ASSERT_GE(lines.size(), 2u);
    // The warning about the home folder comes right after the line that names the folder.
    // Comparing with home_warned also proves that it is absent where it should be.
    EXPECT_EQ(lines[1].starts_with("[WARN] KAVRO_HOME " + c.kavro_home + " is inside an iCloud"),
              c.home_warned)
        << lines[1];
    // The project folder check is the last line of the report, whatever the earlier checks add.
    EXPECT_EQ(lines.back(), c.project_line);
  }
}

// A daemon (played by a peer) that answers ping and access with one folder refused.
TEST_F(DoctorTest, DaemonAndItsAccess) {
  std::filesystem::create_directories(tmp_.Join("k"));
  const std::string h = Home();
  // The socket must have the name and place that doctor derives from KAVRO_HOME, so the peer
  // listens in the same folder k that is passed to the run. The replies are listed in the order of
  // the requests: ping first, then access.
  testutil::ReplyingPeer peer(
      tmp_.Join("k/kavrod.sock"),
      {R"({"ok":true,"version":"9.9.9","pid":77,"uptime":"3s"})",
       R"({"ok":true,"access":[{"path":")" + h + R"(/Documents","access":"ok"},{"path":")" + h +
           R"(/Desktop","access":"denied"},{"path":")" + h +
           R"(/Downloads","access":"ok"},{"path":")" + h + R"(/proj","access":"ok"}]})"});
  testutil::Ran ran = Run({"--json"}, {{"KAVRO_HOME", tmp_.Join("k")}});
  auto doc = base::json::Parse(ran.out);
  ASSERT_TRUE(doc) << ran.out;
  std::vector<std::string> daemon_checks;
  for (const auto& c : (*doc)["checks"]) {
    const std::string id = c["id"];
    // The prefix takes in every check whose id begins with "daemon", so the access line is
    // collected together with the ping line.
    if (id.starts_with("daemon"))
      daemon_checks.push_back(c["status"].get<std::string>() + " " + c["text"].get<std::string>());
  }
  ASSERT_EQ(daemon_checks.size(), 2u) << ran.out;
  // Only the beginning is compared, because the text goes on with the measured answer time, which
  // differs from run to run.
  EXPECT_TRUE(daemon_checks[0].starts_with("ok Daemon: kavro 9.9.9, pid 77, answered in "))
      << daemon_checks[0];
  // Of the four folders only Desktop was denied, and only it is named. The status is info, not
  // warn, since the AI session's own process reads the files and sends them on.
  EXPECT_EQ(daemon_checks[1], "info The service cannot read " + h +
                                  "/Desktop (macOS folder protection) — that is fine: the file "
                                  "to attach and the git info of the folder are read by the AI "
                                  "session's process (kavro mcp serve) and sent to the service.");
  EXPECT_EQ((*doc)["daemon"]["pid"], 77);
  // The JSON keeps the access result of all four folders, including the three that are readable
  // and that the text does not mention.
  EXPECT_EQ((*doc)["daemon"]["access"].size(), 4u);
}

// A daemon that cannot start its app API (it tries again by itself): the report says why the app
// cannot connect.
TEST_F(DoctorTest, ADaemonWhoseAppAPICannotStartSaysWhyTheAppCannotConnect) {
  std::filesystem::create_directories(tmp_.Join("k"));
  // Three replies are scripted here: ping, an access list with no folders, which adds no line, and
  // a status whose sync part carries app_error.
  testutil::ReplyingPeer peer(
      tmp_.Join("k/kavrod.sock"),
      {R"({"ok":true,"version":"9.9.9","pid":77,"uptime":"3s"})", R"({"ok":true,"access":[]})",
       R"({"ok":true,"sync":{"online":false,"queue":null,"streams":null,)"
       R"("app_error":{"type":"about:blank","title":"No thread","status":503,)"
       R"("code":"no_thread","hint":"app API: start thread http-accept: resource )"
       R"(temporarily unavailable"}}})"});
  testutil::Ran ran = Run({"--json"}, {{"KAVRO_HOME", tmp_.Join("k")}});
  auto doc = base::json::Parse(ran.out);
  ASSERT_TRUE(doc) << ran.out;
  std::vector<std::string> daemon_checks;
  for (const auto& c : (*doc)["checks"]) {
    // Both lines carry the id "daemon" itself, so an exact comparison is enough: the first is the
    // ping, the second the app error.
    if (c["id"] == "daemon") {
      daemon_checks.push_back(c["status"].get<std::string>() + " " + c["text"].get<std::string>());
    }
  }
  ASSERT_EQ(daemon_checks.size(), 2u) << ran.out;
  // The text is built from the hint of app_error, not from its title "No thread". It is a warning,
  // because the daemon itself answers and repeats the attempt on its own.
  EXPECT_EQ(daemon_checks[1],
            "warn The app cannot connect to the daemon: app API: start thread http-accept: "
            "resource temporarily unavailable (the daemon tries again by itself)");
}

// A daemon that takes the ping but does not answer it in time runs: the report says it is busy,
// not that it should be started.
TEST_F(DoctorTest, ADaemonThatDoesNotAnswerInTimeIsBusy) {
  std::filesystem::create_directories(tmp_.Join("k"));
  const std::string sock = tmp_.Join("k/kavrod.sock");
  // Connections wait in the listening socket's queue, their pings written, and are never answered.
  auto silent = daemonclient::ListenUnix(sock);
  ASSERT_TRUE(silent) << silent.error().message;
  testutil::Ran ran = Run({"--json"}, {{"KAVRO_HOME", tmp_.Join("k")}});
  auto doc = base::json::Parse(ran.out);
  ASSERT_TRUE(doc) << ran.out;
  std::vector<std::string> daemon_checks;
  for (const auto& c : (*doc)["checks"]) {
    if (c["id"].get<std::string>().starts_with("daemon")) {
      daemon_checks.push_back(c["status"].get<std::string>() + " " + c["text"].get<std::string>());
    }
  }
  EXPECT_EQ(daemon_checks, (std::vector<std::string>{"warn Daemon: runs on " + sock +
                                                     " but is busy and did not answer in time — "
                                                     "check again later"}));
  // A busy daemon still counts as answering, so "answers" is true, but there is no pid or version
  // as no reply came. With no socket at all the value is false, as on the fresh machine.
  EXPECT_EQ((*doc)["daemon"].dump(), R"({"answers":true,"socket":")" + sock + R"("})");
}

// Copies on PATH: a foreign kavro first fails the report, ours later is only shadowed.
TEST_F(DoctorTest, ForeignCopyFirstOnPath) {
  const std::string built = testsupport::KavroProgram();
  // Stops the test here if the built program is not available, because copy_file below needs a
  // real source file.
  ASSERT_NE(built, "");
  // A bare shell script stands for the foreign program, while the copy of the built binary made
  // below is recognized as ours.
  Executable("bin/kavro", "#!/bin/sh\n");
  std::filesystem::create_directories(tmp_.Join("ours"));
  std::filesystem::copy_file(built, tmp_.Join("ours/kavro"));
  ::chmod(tmp_.Join("ours/kavro").c_str(), 0755);
  // The order matters: bin comes before ours, so the shell would run the foreign copy. This PATH
  // replaces the default one.
  testutil::Ran ran = Run({}, {{"PATH", tmp_.Join("bin") + ":" + tmp_.Join("ours")}});
  EXPECT_EQ(ran.code, 1);
  // The failure is told in the report on standard output; the exit code is the only other sign of
  // it, and nothing goes to standard error.
  EXPECT_EQ(ran.err, "");
  std::vector<std::string> lines = Lines(ran);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[FAIL] PATH: a foreign kavro comes first: " + tmp_.Join("bin/kavro") +
                          " — commands will run it; put ours earlier in PATH or use the kvr alias"),
            lines.end())
      << ran.out;
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "[info] PATH: another copy of our kavro (unused): " + tmp_.Join("ours/kavro")),
      lines.end())
      << ran.out;
  // The JSON form must give the same exit code as the text form. The searched text has a space
  // after the colon, so it depends on the indented layout of the output.
  testutil::Ran json = Run({"--json"}, {{"PATH", tmp_.Join("bin") + ":" + tmp_.Join("ours")}});
  EXPECT_EQ(json.code, 1);
  EXPECT_NE(json.out.find("\"status\": \"fail\""), std::string::npos);
}

// The checks of the setup steps, as "status text" lines, in order.
std::vector<std::string> SetupLines(const base::json::Value& doc) {
  // Checks with other ids, such as home, cache, daemon, service and path, are left out. The tests
  // below can then compare whole lists without repeating lines they do not care about.
  static const std::set<std::string> kIDs = {"config", "protected", "credentials",    "login",
                                             "server", "hooks",     "hooks-conflict", "connect"};
  std::vector<std::string> out;
  for (const auto& c : doc["checks"]) {
    if (kIDs.count(c["id"].get<std::string>()) == 0) continue;
    out.push_back(c["status"].get<std::string>() + " " + c["text"].get<std::string>());
  }
  return out;
}

// A machine signed in to a server with the file credential store.
class DoctorSignedIn : public DoctorTest {
 protected:
  std::string KavroHome() const { return Home() + "/.kavro"; }

  // Saves a session for server whose access token ends an hour after `issued`.
  void SignIn(const std::string& server, bool with_refresh = true,
              base::SysTime issued = base::Now()) {
    // The manager's clock is fixed to issued, and the token set below is valid for 3600 seconds
    // from then. Issued now, it ends in an hour; issued two hours ago, it ended an hour ago.
    auth::Manager m = auth::NewManager(KavroHome());
    m.now = [issued] { return issued; };
    // The file store is opened directly at the path doctor reads, so the test does not touch an OS
    // keyring.
    credstore::FileStore store(credstore::FilePath(KavroHome()));
    auth::Session s;
    s.server = server;
    s.issuer = server;
    s.client_id = "kavro-cli";
    // The account comes from the access token's claims; the signature is never checked.
    const std::string claims =
        base::base64::Encode(R"({"sub":"u-1","name":"Ann","email":"ann@example.com"})",
                             base::base64::Alphabet::kURL, false);
    const std::string token = "eyJhbGciOiJub25lIn0." + claims + ".sig";
    // An empty refresh token stands for a session that cannot be renewed. ASSERT leaves only this
    // helper, not the calling test, so the test goes on after a failed save.
    ASSERT_TRUE(m.Save(s, store, {token, "Bearer", 3600, with_refresh ? "rt" : "", "", 0}));
  }

  // The document of `kavro doctor --json`, decoded by python3.
  base::json::Value Doctor(std::map<std::string, std::string> env = {}, int want_code = -1) {
    testutil::Ran ran = Run({"--json"}, std::move(env));
    // A want_code of -1 skips the check of the exit code, for callers that look at a single line
    // only.
    if (want_code >= 0) {
      EXPECT_EQ(ran.code, want_code) << ran.out << ran.err;
    }
    auto doc = testsupport::PythonDecode(ran.out, testsupport::PeerFormat::kJSON);
    EXPECT_TRUE(doc) << ran.out << ran.err;
    // A failed decode is reported above and a null value is returned, so the missing document is
    // not dereferenced.
    return doc ? *doc : base::json::Value();
  }
};

// Each line either equals the wanted text or, for texts that carry a parser's or a network
// message, begins with the wanted prefix ending in "…".
void ExpectLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // The sizes are compared first and a mismatch ends the function, so the loop can index both
  // vectors by the same i. The message prints all the lines that were received.
  ASSERT_EQ(got.size(), want.size()) << base::JoinStrings(got, "\n");
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so cutting three from the end leaves the prefix:
      // "ok Server …" matches any line that begins with "ok Server ".
      EXPECT_TRUE(got[i].starts_with(want[i].substr(0, want[i].size() - 3))) << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]);
    }
  }
}

TEST_F(DoctorSignedIn, ConfigurationAndProtectedFolders) {
  const std::string k = KavroHome();
  const std::string proj = Home() + "/proj";
  const std::string none = "info Sign-in: none (kavro login --server <url>)";
  const std::string keyring =
      "warn No OS keyring — after sign-in tokens go to the file " + k + "/credentials (mode 0600)";

  // Store preview: the configured kind is trimmed.
  ExpectLines(SetupLines(Doctor({{"KAVRO_CREDENTIAL_STORE", "  file  "}}, 0)),
              {none, "warn Token store: the file " + k +
                         "/credentials is chosen (credential_store = \"file\")"});

  // A misspelled key does not make the file unreadable: the settings line stays ok, the key is
  // named in a warning and the exit code stays 0.
  tmp_.Write("home/.kavro/config.toml", "servr = \"x\"\n");
  ExpectLines(SetupLines(Doctor({}, 0)),
              {"ok Settings: " + k + "/config.toml",
               "warn config.toml: unknown keys (a typo?): servr", none, keyring});

  // The array is never closed, so the file cannot be parsed. This gives two failures, one for the
  // settings and one for the protected folders that would have come from them.
  tmp_.Write("home/.kavro/config.toml", "server = [\n");
  base::json::Value broken = Doctor({}, 1);
  ExpectLines(SetupLines(broken), {"fail config.toml: error: " + k + "/config.toml: …",
                                   "fail config.toml is unreadable (…", none, keyring});
  // Without readable rules it is unknown which folders are protected, so the state is silent, with
  // config_error as its reason.
  EXPECT_EQ(broken["protected"]["silent"], "config_error");
  EXPECT_TRUE(broken["protected"]["config_error"].get<std::string>().starts_with(k));

  // The three rules cover the three kinds: an absolute path that is also the working folder, a
  // relative path, which is invalid, and a remote.
  tmp_.Write("home/.kavro/config.toml",
             "protected_paths = [\"" + proj +
                 "\", \"relative/x\"]\nprotected_remotes = [\"github.com/acme/secret\"]\n");
  base::json::Value rules = Doctor({}, 0);
  ExpectLines(
      SetupLines(rules),
      {"ok Settings: " + k + "/config.toml",
       "info Protected folders (kavro does not write there, MCP stays silent there): " + proj +
           " (config.toml), relative/x (config.toml), github.com/acme/secret "
           "(config.toml)",
       "warn protected_paths: \"relative/x\" is not an absolute path, ignored",
       "info The current folder " + proj + " is inside the protected " + proj +
           ": the Kavro MCP stays silent here",
       none, keyring});
  // The relative path stays in "rules" and is repeated in "invalid", but is left out of "paths",
  // which holds only the rules in force. The working folder matches the first rule, so
  // cwd_protected is true and cwd_rule names it.
  EXPECT_EQ(rules["protected"].dump(),
            R"({"paths":[")" + proj + R"(","github.com/acme/secret"],"rules":[{"path":")" + proj +
                R"(","source":"local"},{"path":"relative/x","source":"local"},)"
                R"({"remote":"github.com/acme/secret","source":"local"}],"account":{"state":)"
                R"("none"},"invalid":["relative/x"],"cwd":")" +
                proj + R"(","cwd_protected":true,"cwd_rule":{"path":")" + proj +
                R"(","source":"local"}})");
}

TEST_F(DoctorSignedIn, SignInTokenStoreAndServer) {
  auto fake = fakeserver::Server::Start();
  ASSERT_TRUE(fake) << fake.error().message;
  const std::string url = (*fake)->URL();
  const std::string k = KavroHome();
  const std::string creds = k + "/credentials";
  const std::string file_store = "warn Token store: the file " + creds +
                                 " (mode 0600) — no OS keyring; the file is protected by "
                                 "permissions only";
  const std::string pending =
      "warn The machine is signed in, but the protected folders of the account have not arrived "
      "yet: until they do, Kavro stays silent everywhere (start the daemon: kavro service "
      "install)";

  // Not signed in: KAVRO_API_URL is the server probed.
  ExpectLines(SetupLines(Doctor({{"KAVRO_API_URL", url}}, 0)),
              {"info Sign-in: none (kavro login --server <url>)", "warn No OS keyring …",
               "ok Server " + url + " answers (…"});

  // The account's protected folders are never stored by this helper, which is why the pending line
  // leads every signed-in report below.
  SignIn(url);
  ::chmod(creds.c_str(), 0600);
  // KAVRO_API_URL points to a port where nothing listens, yet the server line is ok: once there is
  // a session, its own server is probed and the variable is not used.
  base::json::Value doc = Doctor({{"KAVRO_API_URL", "http://127.0.0.1:1"}}, 0);
  ExpectLines(SetupLines(doc),
              {pending, file_store, "ok Sign-in: " + url + " as Ann <ann@example.com>",
               "ok Server " + url + " answers (…"});
  // While the account's rules have not arrived the MCP stays silent everywhere, and the JSON gives
  // account_pending as the reason.
  EXPECT_EQ(doc["protected"]["silent"], "account_pending");
  EXPECT_EQ(doc["protected"]["account"]["state"], "pending");

  ::chmod(creds.c_str(), 0640);
  // Mode 0640 lets the group read the tokens, which is enough for a failure and exit code 1. The
  // extra line stands before the sign-in line, so the mode is set back to 0600 before the next
  // checks, which expect the sign-in line at index 2.
  ExpectLines(SetupLines(Doctor({}, 1)),
              {pending, file_store,
               "fail The token file " + creds +
                   " is readable by others (-rw-r-----): run chmod "
                   "600",
               "ok Sign-in: " + url + " as Ann <ann@example.com>", "ok Server …"});
  ::chmod(creds.c_str(), 0600);

  // An access token that ended an hour ago: expired only without a refresh token.
  const base::SysTime two_hours_ago = base::Now() - std::chrono::hours(2);
  // With a refresh token the session can be renewed, so an expired access token is still reported
  // as ok. The second save below differs only in having no refresh token.
  SignIn(url, true, two_hours_ago);
  EXPECT_EQ(SetupLines(Doctor())[2], "ok Sign-in: " + url + " as Ann <ann@example.com>");
  SignIn(url, false, two_hours_ago);
  EXPECT_EQ(SetupLines(Doctor())[2], "warn Sign-in to " + url +
                                         ": the token expired and there is no refresh token — "
                                         "run kavro login");

  // A session the server ended is a failure that names the way out, whatever the expiry says.
  const struct {
    const char* ended;
    std::string line;
  } ended_cases[] = {
      {"session_ended", "fail Sign-in to " + url +
                            ": the server ended the session (the refresh token was rejected) — "
                            "run kavro login"},
      {"machine_revoked",
       "fail Sign-in to " + url + ": the server revoked this machine — run kavro login"},
  };
  for (const auto& c : ended_cases) {
    // Signing in again replaces the token set, so the mark left by the previous case is gone, and
    // the access token is fresh, which shows that the failure comes from the mark alone.
    SignIn(url);
    auto file = base::json::Parse(tmp_.Read("home/.kavro/credentials"));
    ASSERT_TRUE(file);
    // Each secret is itself a JSON document kept as a string, so it is parsed, given the "ended"
    // field and written back as a string. The reference to secret changes the parsed file in
    // place.
    for (auto& [account, secret] : (*file)["secrets"].items()) {
      base::json::Value tokens = base::json::Value::parse(secret.get<std::string>());
      tokens["ended"] = c.ended;
      secret = tokens.dump();
    }
    tmp_.Write("home/.kavro/credentials", file->dump());
    EXPECT_EQ(SetupLines(Doctor({}, 1))[2], c.line) << c.ended;
  }

  // A server that does not answer.
  SignIn("http://127.0.0.1:1");
  // The variable names a server that does answer, but the session's server is the one probed. No
  // answer is a warning, not a failure, and the server check is the last of the setup lines.
  EXPECT_TRUE(SetupLines(Doctor({{"KAVRO_API_URL", url}}))
                  .back()
                  .starts_with("warn Server http://127.0.0.1:1: no answer or no OAuth metadata: "));
}

TEST_F(DoctorSignedIn, HooksConnectionsAndClients) {
  const std::string h = Home();
  const std::string proj = h + "/proj";
  // The command has to be longer than the 120 characters the text report shows. It starts at 43
  // characters and grows by 12 at a time, so the loop stops at 139.
  std::string rsync = "rsync -a ~/.claude/projects/ /backup/memory";
  while (rsync.size() < 130) rsync += " --exclude=x";
  // Three kinds of hook in one file: a sync of memory folders, which is a conflict, a Kavro hook
  // of an earlier version, and a plain git pull, which must not be reported. The Codex file below
  // adds the second Kavro hook, hence the count of 2.
  tmp_.Write("home/.claude/settings.json",
             R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":")" + rsync +
                 R"("}]}],"SessionStart":[{"hooks":[{"type":"command","command":)"
                 R"("/opt/kavro hook session-start claude-code now"}]}],)"
                 R"("PreToolUse":[{"hooks":[{"type":"command","command":"git pull"}]}]}})");
  tmp_.Write("home/.codex/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":)"
                                       R"("kavro hook stop codex now"}]}]}})");
  // Text that is not JSON must give a warning about this one file, while the hooks in the other
  // files are still found.
  tmp_.Write("home/proj/.claude/settings.local.json", "{not json");

  const std::string desktop = h + "/.config/Claude/claude_desktop_config.json";
  const std::string mcp =
      R"({"mcpServers":{"kavro":{"command":"/gone/kavro","args":["mcp","serve"]}}})";
  // The bare name kavro is accepted here although the default PATH folder is empty. The entries
  // with /gone/kavro name an absolute path where no file exists, and those are reported as
  // missing.
  tmp_.Write("home/.config/Claude/claude_desktop_config.json",
             R"({"mcpServers":{"kavro":{"command":"kavro","args":["mcp","serve"]}}})");
  tmp_.Write("home/proj/.mcp.json", mcp);
  tmp_.Write("home/.codex/config.toml",
             "[mcp_servers.kavro]\ncommand = \"/gone/kavro\"\nargs = [\"mcp\", \"serve\"]\n");
  // The saved state says what was connected, and doctor compares it with the files themselves. The
  // first connection names a file that was never written, the second has two files that call a
  // missing program, and the third is intact.
  connect::State state;
  state.connections = {
      {"c1", "claude-code", "user", "", "2026-01-01T00:00:00Z", {h + "/.claude.json"}},
      {"c2",
       "codex",
       "project",
       proj,
       "2026-01-02T00:00:00Z",
       {h + "/.codex/config.toml", proj + "/.mcp.json"}},
      {"c3", "claude-desktop", "user", "", "2026-01-03T00:00:00Z", {desktop}},
  };
  state.files[h + "/.claude.json"].kind = "claude-mcp";
  state.files[h + "/.codex/config.toml"].kind = "codex-config";
  state.files[proj + "/.mcp.json"].kind = "claude-mcp";
  state.files[desktop].kind = "desktop-mcp";
  // Claude Desktop is both connected and declined, to show that the two are reported separately:
  // being turned off only makes connect auto skip it.
  state.declined = {{"codex", "2026-01-04T00:00:00Z"}, {"claude-desktop", "2026-01-04T00:00:00Z"}};
  ASSERT_TRUE(connect::Store(KavroHome()).Save(state));

  base::json::Value doc = Doctor({}, 1);
  std::vector<std::string> lines = SetupLines(doc);
  ASSERT_GE(lines.size(), 2u);
  // The size was checked above, so erasing two lines is valid. What is left starts with the hooks.
  lines.erase(lines.begin(), lines.begin() + 2);  // sign-in and store
  ExpectLines(lines,
              {"warn A hook of another memory system: ~/.claude/settings.json, Stop: " +
                   rsync.substr(0, 120) +
                   "… — it may conflict with Kavro (duplicate memory); kavro leaves it alone — "
                   "disable it yourself when you move to Kavro",
               "warn Hooks: " + proj +
                   "/.claude/settings.local.json is not JSON, the client "
                   "cannot read it either",
               "warn Kavro hooks of an earlier version in client settings: 2 — Kavro installs no "
               "hooks any more (ADR-0026); kavro connect auto takes them out (the app does it at "
               "start)",
               "warn Connection claude-code (user): 1 file(s) lack Kavro's parts — run kavro "
               "connect auto --client claude-code again",
               "fail Connection codex (" + proj +
                   ") calls /gone/kavro — the file is gone (was the app moved?): kavro connect "
                   "codex",
               "ok Connected: claude-desktop (user): ~/.config/Claude/claude_desktop_config.json",
               "info claude-desktop was turned off by you: connect auto skips it",
               "info codex was turned off by you: connect auto skips it"});

  // The JSON keeps the full 139 character command that the text line cuts at 120. Only the rsync
  // hook is listed; Kavro's old hooks and git pull are not conflicts.
  EXPECT_EQ(doc["conflicts"].dump(),
            base::json::Value::array({{{"kind", "memory-sync"},
                                       {"file", h + "/.claude/settings.json"},
                                       {"event", "Stop"},
                                       {"command", rsync}}})
                .dump());
  ASSERT_EQ(doc["connections"].size(), 3u);
  // The settings file of this connection does not exist, so it is reported with present false and
  // no commands, and the connection as a whole is not ok.
  EXPECT_EQ(doc["connections"][0].dump(),
            R"({"client":"claude-code","scope":"user","connected_at":"2026-01-01T00:00:00Z",)"
            R"("ok":false,"files":[{"path":")" +
                h + R"(/.claude.json","kind":"claude-mcp","present":false,"commands":[]}]})");
  EXPECT_EQ(doc["connections"][1]["project"], proj);
  // Both files, one TOML and one JSON, must give the same result: Kavro's entry is present, but
  // the program it calls is missing.
  for (const auto& f : doc["connections"][1]["files"]) {
    EXPECT_EQ(f["missing"].dump(), R"(["/gone/kavro"])");
    EXPECT_EQ(f["present"], true);
  }
  EXPECT_EQ(doc["connections"][2]["ok"], true);

  // Reduces each client to a short string of its three flags, so that one comparison covers them
  // all.
  std::map<std::string, std::string> clients;
  for (const auto& c : doc["clients"]) {
    clients[c["client"]] = std::string(c["found"] ? "found" : "-") +
                           (c["connected"] ? " connected" : "") +
                           (c["declined"] ? " declined" : "");
  }
  // claude-code and codex have saved connections but do not count as connected, because their
  // files lack Kavro's entry or call a missing program. A record in the state is not enough.
  EXPECT_EQ(clients,
            (std::map<std::string, std::string>{{"claude-code", "found"},
                                                {"claude-desktop", "found connected declined"},
                                                {"codex", "found declined"}}));
}

TEST_F(DoctorSignedIn, UnreadableFilesAndABadAddress) {
  const std::string k = KavroHome();
  tmp_.Write("home/.kavro/auth.json", "garbage");
  tmp_.Write("home/.kavro/account-protected.json", "{broken");
  // The session file cannot be read, so the address to check comes from KAVRO_API_URL. Its query
  // part makes it a bad address, which is only a warning; the exit code 1 comes from the two
  // unreadable files.
  base::json::Value doc = Doctor({{"KAVRO_API_URL", "https://kavro.example/?q=1"}}, 1);
  ExpectLines(SetupLines(doc), {"fail " + k + "/account-protected.json cannot be read (…",
                                "fail Sign-in: auth.json is unreadable: …",
                                "warn Server https://kavro.example/?q=1: bad address: …"});
  // A broken file of account rules also keeps the MCP silent, but with account_error, which tells
  // it apart from rules that have not arrived yet.
  EXPECT_EQ(doc["protected"]["silent"], "account_error");
  EXPECT_EQ(doc["protected"]["account"]["state"], "error");
  EXPECT_NE(doc["protected"]["account"]["error"], "");

  // A session whose token set is gone from the store.
  std::filesystem::remove(k + "/account-protected.json");
  // Signing in writes a valid session over the garbage in auth.json. Removing the credentials file
  // afterwards leaves a session that has no tokens.
  SignIn("http://127.0.0.1:1");
  std::filesystem::remove(k + "/credentials");
  std::vector<std::string> lines = SetupLines(Doctor({}, 1));
  ASSERT_GE(lines.size(), 3u);
  // Index 2 is the sign-in line, after the pending account rules and the token store. A session
  // without its tokens is a failure, unlike a machine that was never signed in, which gets only an
  // info line.
  EXPECT_EQ(lines[2], "fail Sign-in: tokens are unreadable (not logged in) — run kavro login");
}

}  // namespace
}  // namespace kavro::cli

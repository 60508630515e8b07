/*
 * Runs the `app` commands in temporary home folders and compares exit codes, output and the files
 * left behind. Most cases go through an in-process run with an environment built by the test; one
 * starts the built program as a different user, because file permissions matter there. The folder
 * and memory-package tests share a fixture that supplies the home folder and the environment,
 * while the unpair test signs a person in against a fake server first. Setup order matters in
 * several tests, since rules, sign-in files and permissions must be in place before the command
 * runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/login.h"
#include "auth/manager.h"
#include "base/json.h"
#include "base/process.h"
#include "cli/execute_testutil.h"
#include "fakeserver/fakeserver.h"
#include "testsupport/otheruser.h"
#include "testsupport/program.h"
#include "testsupport/python.h"
#include "testsupport/tempdir.h"

namespace kavro::cli {
namespace {

// GoogleTest builds a new fixture object for each test, so each one starts with its own temporary
// folder and no rules left by another.
class AppCommandTest : public ::testing::Test {
 protected:
  std::string Home() const { return tmp_.Join("home"); }
  // Home() is passed twice, as HOME and as the current folder, which is why a relative argument
  // such as "gone" resolves below the home folder.
  testutil::Ran Run(const std::vector<std::string>& args) {
    return testutil::Execute(args,
                             {{"HOME", Home()},
                              {"KAVRO_HOME", Home() + "/.kavro"},
                              {"KAVRO_LANG", "en"},
                              {"PATH", testutil::ProcessPath()}},
                             Home());
  }
  testsupport::TempDir tmp_;
};

TEST_F(AppCommandTest, FolderDocuments) {
  std::filesystem::create_directories(Home() + "/repo/.git");
  tmp_.Write("home/repo/.git/HEAD", "ref: refs/heads/main\n");
  std::filesystem::create_directories(Home() + "/secret");
  // The rule is written with "~", and the document is expected to give it back in that form, not
  // expanded.
  tmp_.Write("home/.kavro/config.toml", "protected_paths = [\"~/secret\"]\n");
  struct Case {
    const char* name;
    std::string arg;
    std::string want;
  } cases[] = {
      {"missing below home", "gone",
       R"({"path":"{H}/gone","display":"~/gone","exists":false,"dir":false,"git":null,"rule":null})"},
      {"repository without remotes", Home() + "/repo",
       R"({"path":"{H}/repo","display":"~/repo","exists":true,"dir":true,"git":{"root":"{H}/repo","remotes":[]},"rule":null})"},
      {"protected folder", "secret",
       R"({"path":"{H}/secret","display":"~/secret","exists":true,"dir":true,"git":null,"rule":{"path":"~/secret","source":"local"}})"},
  };
  // The cases mix relative and absolute arguments, so both ways through path resolution are
  // covered.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::Ran ran = Run({"app", "folder", c.arg, "--json"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    auto doc = base::json::Parse(ran.out);
    ASSERT_TRUE(doc) << ran.out;
    std::string want = c.want;
    // Each pass replaces the three characters of the mark with the real home path, until none is
    // left; the loop ends because that path does not contain the mark.
    for (size_t at; (at = want.find("{H}")) != std::string::npos;) want.replace(at, 3, Home());
    // The documents are compared as text, so a changed order of members fails the test as well as
    // a changed value.
    EXPECT_EQ(doc->dump(), want);
  }

  // Signed in while the account's rules have not arrived: every folder is kept silent.
  tmp_.Write("home/.kavro/auth.json", R"({"server":"https://kavro.example"})");
  // "repo" matched no rule above, so the "silent" value can come only from the sign-in file just
  // written.
  testutil::Ran pending = Run({"app", "folder", "repo", "--json"});
  auto doc = base::json::Parse(pending.out);
  ASSERT_TRUE(doc) << pending.out;
  EXPECT_EQ((*doc)["silent"], "account_pending");

  testutil::Ran no_json = Run({"app", "folder", "repo"});
  EXPECT_EQ(no_json.code, 1);
  // The program's name stands twice: once as the prefix of every printed failure and once in the
  // command's own message.
  EXPECT_EQ(no_json.err, "kavro: kavro app folder: --json is required\n");
}

// A repository whose git files cannot be read, under a remote rule: root sees the rule; another
// user gets "rule" null, not a guess.
TEST_F(AppCommandTest, FolderWithUnreadableRepository) {
  const std::string bin = testsupport::KavroProgram();
  ASSERT_NE(bin, "");
  // The rule names a remote, not a path, so it can be matched only by reading the repository's git
  // configuration.
  tmp_.Write("home/.kavro/config.toml", "protected_remotes = [\"forge.example/o/r\"]\n");
  tmp_.Write("home/repo/.git/HEAD", "ref: refs/heads/main\n");
  tmp_.Write("home/repo/.git/config",
             "[remote \"origin\"]\n\turl = https://forge.example/o/r.git\n");
  // These modes let another user walk down to the repository and read the rules, while 0700 on
  // .git below shuts that user out of the git files alone.
  for (const std::string& dir : {tmp_.path(), Home(), Home() + "/.kavro", Home() + "/repo"}) {
    ::chmod(dir.c_str(), 0755);
  }
  ::chmod((Home() + "/.kavro/config.toml").c_str(), 0644);
  ::chmod((Home() + "/repo/.git").c_str(), 0700);

  // The same folder is first asked about in-process as the owner, which shows that the rule does
  // match when the git files can be read.
  auto doc = base::json::Parse(Run({"app", "folder", Home() + "/repo", "--json"}).out);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["rule"].dump(), R"({"remote":"forge.example/o/r","source":"local"})");

  const testsupport::OtherUser nobody;
  // A separate process is needed, since the user changes for the whole program; the environment is
  // given in full.
  auto ran = base::RunCommand(nobody.Wrap({{bin, "app", "folder", Home() + "/repo", "--json"},
                                           {"HOME=" + Home(), "KAVRO_HOME=" + Home() + "/.kavro",
                                            "KAVRO_LANG=en", "PATH=" + testutil::ProcessPath()},
                                           "/"}));
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 0) << ran->err;
  auto other = base::json::Parse(ran->out);
  ASSERT_TRUE(other) << ran->out << ran->err;
  EXPECT_TRUE((*other)["rule"].is_null()) << ran->out;
  // The folder itself was reachable, so the null rule comes from the closed .git and not from a
  // path that could not be walked.
  EXPECT_EQ((*other)["exists"], true);
}

TEST_F(AppCommandTest, MemoryPackage) {
  std::filesystem::create_directories(Home() + "/secret");
  tmp_.Write("home/.kavro/config.toml", "protected_paths = [\"~/secret\"]\n");
  // One case for each refusal: a path that is not absolute, a folder under a rule, and a folder
  // that does not exist. Only the second may answer folder_protected.
  struct Failure {
    const char* arg;
    const char* code;
  } failures[] = {
      {"relative/notes", "validation_failed"},
      {"~/secret", "folder_protected"},
      {"~/missing", "validation_failed"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.arg);
    testutil::Ran ran = Run({"app", "memory-package", f.arg, "--json"});
    EXPECT_EQ(ran.code, 1);
    // Error documents go through WriteJSON and are indented, unlike the one-line package checked
    // below.
    EXPECT_EQ(ran.out,
              std::string("{\n  \"error\": {\n    \"code\": \"") + f.code + "\"\n  }\n}\n");
  }

  tmp_.Write("home/notes/a.md", "# A <b> & c\n\nbody\n");
  testutil::Ran ran = Run({"app", "memory-package", "~/notes", "--json"});
  ASSERT_EQ(ran.code, 0) << ran.err << ran.out;
  // The first newline must be the last character, which proves the compact form.
  EXPECT_EQ(ran.out.find('\n'), ran.out.size() - 1) << ran.out;
  EXPECT_NE(ran.out.find("\\u003cb\\u003e \\u0026 c"), std::string::npos) << ran.out;
  auto doc = testsupport::PythonDecode(ran.out, testsupport::PeerFormat::kJSON);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ((*doc)["skipped"], 0);
  // After decoding, the plain characters are back, so the escaping changed only the spelling and
  // not the content.
  EXPECT_NE((*doc)["package"].dump().find("<b> & c"), std::string::npos) << doc->dump();
}

// The person's sign-in removed with the pairing: a person signed in through the person's token
// manager against the fake server, then `app unpair` with and without a pairing file.
TEST(AppUnpair, RemovesPairingAndSignsThePersonOut) {
  testsupport::TempDir tmp;
  auto started = fakeserver::Server::Start();
  ASSERT_TRUE(started) << started.error().message;
  std::unique_ptr<fakeserver::Server> fake = std::move(*started);
  // A short polling interval keeps the sign-in wait brief.
  fake->auth().SetDeviceInterval(std::chrono::seconds(1));
  const std::string home = tmp.Join("k");
  std::filesystem::create_directories(home);
  const std::map<std::string, std::string> env = {{"HOME", tmp.path()},
                                                  {"KAVRO_HOME", home},
                                                  {"KAVRO_LANG", "en"},
                                                  {"KAVRO_CREDENTIAL_STORE", "file"}};
  auth::Manager human = auth::NewHumanManager(home);
  // The lambda refers to env, which is declared earlier and so outlives the manager. An absent
  // name gives "", as the lookup's contract asks.
  human.store_env.getenv = [&env](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  // Login blocks until the device is approved, so the approval has to come from a second thread.
  // It retries every 20 ms, at most 3000 times, which is about 60 seconds of waiting.
  std::thread person([&] {
    for (int i = 0; i < 3000 && !fake->auth().ApproveDevice(
                                    "CODE-1", {.subject = "p-1", .email = "p@example.com"});
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto login =
      human.Login(base::Cancel(), auth::LoginOptions{.server = fake->URL(), .store = "file"});
  // Joined before the assertion: a failed ASSERT leaves the function, and destroying a thread that
  // is still joinable ends the whole process.
  person.join();
  ASSERT_TRUE(login) << login.error().message;
  // Confirms that there is a sign-in to remove; otherwise the later check that the file is gone
  // would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(home + "/auth-human.json"));
  tmp.Write("k/app-pairing.json", "{}");

  testutil::Ran first = testutil::Execute({"app", "unpair"}, env, tmp.path());
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "Pairing reset, the person signed out. Open the app and sign in again.\n");
  EXPECT_FALSE(std::filesystem::exists(home + "/app-pairing.json"));
  EXPECT_FALSE(std::filesystem::exists(home + "/auth-human.json"));
  // Removing the local file is not enough: the server must also have received a revoke request.
  EXPECT_FALSE(fake->RequestsTo(fakeserver::kRevokePath).empty());

  // With both files already gone, a repeated reset still succeeds and differs only in its message.
  testutil::Ran second = testutil::Execute({"app", "unpair"}, env, tmp.path());
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, "There was no pairing; the person's tokens (if any) are removed.\n");
}

}  // namespace
}  // namespace kavro::cli

/*
 * Exercises the check that decides whether a folder is protected, from the files on disk to the
 * text shown on a refusal. Fixtures put config.toml, account-protected.json and auth.json into a
 * temporary home folder, LoadDir or LoadSet turns them into a Set, and the Set gives a Verdict for
 * some paths. A file that cannot be read, or an account that has not synced yet, refuses a path
 * before any rule is looked at; after that, rules match by folder, by the folders git reads, or by
 * remote. Some tests change process-wide state (working folder, PATH) and put it back, and some
 * need root because they give files to uid 65534.
 */
#include "protected/protected.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "gitread/gitread_testutil.h"
#include "guard/guard.h"
#include "testsupport/rerun.h"
#include "testsupport/tempdir.h"

namespace kavro::protected_ {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// The returned function owns its copy of the map, so it can outlive the argument. A name that is
// not in the map gives an empty string, so a test cannot tell an unset variable from an empty one.
base::Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// A work tree at rel whose origin is url.
// A repository git takes for one: without its objects and refs folders git finds none there.
void MakeRepo(const TempDir& t, const std::string& rel, const std::string& url) {
  fs::create_directories(t.Join(rel + "/.git/objects"));
  fs::create_directories(t.Join(rel + "/.git/refs"));
  t.Write(rel + "/.git/HEAD", "ref: refs/heads/main\n");
  // The url is written exactly as given, so its letter case and .git ending reach the code under
  // test and have to be normalised there.
  t.Write(rel + "/.git/config", "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = " + url +
                                    "\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n");
}

// ---- account states ----

struct StateCase {
  std::string name;
  std::map<std::string, std::string> files;  // relative to the home folder
  // One of none, pending, known and error.
  std::string state;
  std::string reason;  // Silent's reason
  // Size of the cleaned rule list; it is 0 unless the state is known.
  size_t account_rules = 0;
};

// A damaged account file gives error, whatever the session file says. A good one is known when its
// server matches the session's or the session names no server. Failing both, a session file that
// could be read gives pending, and no session gives none.
TEST(LoadDir, DecidesTheAccountState) {
  const std::string file_a =
      R"({"format":1,"server":"https://kavro.example","settings_version":3,"synced_at":"2026-01-02T03:04:05Z","rules":[{"path":"/srv/a","source":"account"}]})";
  // Beside auth_a this file belongs to the wrong server, so the state is pending and its rule is
  // not used; without a session the same file is known and its rule counts.
  const std::string file_other =
      R"({"format":1,"server":"https://other.example","rules":[{"path":"/srv/a"}]})";
  const std::string auth_a = R"({"server":"https://kavro.example","access_token":"x"})";
  const StateCase cases[] = {
      {"nothing at all", {}, "none", "", 0},
      {"signed in, no file", {{"auth.json", auth_a}}, "pending", "account_pending", 0},
      {"signed in, file of that server",
       {{"auth.json", auth_a}, {"account-protected.json", file_a}},
       "known",
       "",
       1},
      {"server differs in case and trailing slash",
       {{"auth.json", R"({"server":"HTTPS://Kavro.Example//"})"},
        {"account-protected.json", file_a}},
       "known",
       "",
       1},
      {"signed in to another server",
       {{"auth.json", auth_a}, {"account-protected.json", file_other}},
       "pending",
       "account_pending",
       0},
      {"file, signed out", {{"account-protected.json", file_other}}, "known", "", 1},
      {"session file that is not JSON names no server",
       {{"auth.json", "{not json"}, {"account-protected.json", file_other}},
       "known",
       "",
       1},
      {"session file that is not JSON, no account file",
       {{"auth.json", "garbage"}},
       "pending",
       "account_pending",
       0},
      {"session with a server of the wrong type",
       {{"auth.json", R"({"server":42})"}, {"account-protected.json", file_other}},
       "known",
       "",
       1},
      {"damaged account file",
       {{"account-protected.json", "{\"format\":1,"}},
       "error",
       "account_error",
       0},
      {"account file with a value of the wrong type",
       {{"account-protected.json", R"({"server":5,"rules":[]})"}},
       "error",
       "account_error",
       0},
      {"account rules of the wrong type",
       {{"account-protected.json", R"({"server":"s","rules":{"path":"/x"}})"}},
       "error",
       "account_error",
       0},
      {"any format number",
       {{"account-protected.json", R"({"format":1.5,"server":"s"})"}},
       "known",
       "",
       0},
      {"format that is not a number",
       {{"account-protected.json", R"({"format":"1"})"}},
       "error",
       "account_error",
       0},
      {"damaged file wins over a sign-in",
       {{"auth.json", auth_a}, {"account-protected.json", "[]"}},
       "error",
       "account_error",
       0},
      {"unknown keys and letter case are tolerated",
       {{"account-protected.json",
         R"({"Format":1,"SERVER":"s","extra":{"a":[1]},"Rules":[{"Path":"/x","REMOTE":"forge/o/r"}]})"}},
       "known",
       "",
       1},
      {"a bare null", {{"account-protected.json", "null"}}, "error", "account_error", 0},
      {"null rules",
       {{"account-protected.json", R"({"server":"s","rules":null})"}},
       "known",
       "",
       0},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    for (const auto& [rel, content] : c.files) t.Write(rel, content);
    Set set = LoadDir(t.path());
    EXPECT_EQ(set.home, t.path());
    EXPECT_EQ(set.account_state, c.state);
    // The error and the parsed file follow the state: an error exists exactly in state error, the
    // parsed file exactly in state known. A file from another server is therefore not exposed
    // while the state is pending.
    EXPECT_EQ(set.account_err.has_value(), c.state == "error");
    EXPECT_EQ(set.account_info.has_value(), c.state == "known");
    EXPECT_EQ(set.account.size(), c.account_rules);
    auto silent = set.Silent();
    // Silent is empty when the rules can be consulted, which covers none as well as known.
    EXPECT_EQ(silent ? silent->first : "", c.reason);

    // A state reason refuses every path, with its error; no path is looked at.
    Verdict r = set.Check("/home/u", {"/nowhere/near/any/rule"});
    EXPECT_EQ(r.is_protected, !c.reason.empty());
    EXPECT_EQ(r.reason, c.reason);
    // The refusal comes from the state and not from the path passed in, so the verdict names no
    // path.
    EXPECT_EQ(r.path, "");
    EXPECT_EQ(r.err.has_value(), !c.reason.empty());
    if (c.reason == "account_pending") {
      EXPECT_EQ(r.err->message,
                "the machine is signed in, but the protected folders of the account have not "
                "arrived yet");
    }
  }
}

TEST(LoadDir, SessionFileThatCannotBeReadCountsAsSignedOut) {
  TempDir t;
  // A folder in this place makes the read fail, and that gives none. A file that can be read but
  // holds garbage gives pending in the table above, because it still shows that a session was
  // stored.
  fs::create_directory(t.Join("auth.json"));
  EXPECT_EQ(LoadDir(t.path()).account_state, "none");
}

// Looking up a file below a plain file fails with "not a directory" instead of "no such file".
// Both have to count as absent, or a home like this would refuse every folder.
TEST(LoadDir, HomeThatIsAFileHoldsNothing) {
  TempDir t;
  const std::string file = t.Write("plain", "x");
  Set set = LoadDir(file);
  EXPECT_EQ(set.account_state, "none");
  EXPECT_FALSE(set.local_err.has_value());
  EXPECT_FALSE(set.Check("", {"/x"}).is_protected);
}

TEST(LoadDir, AccountRulesAreCleanedAndMarked) {
  TempDir t;
  // Six entries go in and three rules come out. Paths are trimmed, remotes are normalised, and an
  // entry left with neither (not-a-remote, the blank path, the null) is dropped. The source is set
  // to account even where the file says local.
  t.Write("account-protected.json", R"({"server":"s","rules":[
    {"path":"  /srv/a  ","note":"n","source":"local"},
    {"remote":"https://Forge.example/Org/Repo.git"},
    {"remote":"not-a-remote"},
    {"path":"   "},
    null,
    {"path":"~/x","remote":"git@forge.example:o/r.git"}]})");
  Set set = LoadDir(t.path());
  ASSERT_EQ(set.account_state, "known");
  EXPECT_EQ(set.account, (std::vector<Rule>{
                             {"/srv/a", "", "n", "account"},
                             {"", "forge.example/org/repo", "", "account"},
                             {"~/x", "forge.example/o/r", "", "account"},
                         }));
  // The file itself is kept as read.
  ASSERT_TRUE(set.account_info.has_value());
  // Cleaning builds a separate list, so the null and the unusable entries still count here and the
  // first path keeps its spaces.
  EXPECT_EQ(set.account_info->rules.size(), 6u);
  EXPECT_EQ(set.account_info->rules[0].path, "  /srv/a  ");
}

// ---- config.toml ----

struct LocalCase {
  std::string name;
  std::string config;
  // When this is set no local rules are expected at all, not even from a key that was well formed.
  bool error = false;
  // Paths come first and remotes after them, whatever the order of the keys in the file.
  std::vector<Rule> rules;
};

TEST(LoadDir, ReadsOnlyTheProtectedKeysOfTheConfiguration) {
  // A blank path is kept as an empty rule, while remotes that do not normalise, such as word and
  // /local/path, are dropped. Other keys may have any type, but a wrong type in one protected key
  // discards the other too: protected_remotes = [1] also loses the valid path /srv.
  const LocalCase cases[] = {
      {"paths then remotes",
       "protected_remotes = [\"git@forge.example:Org/Repo.git\", \"word\", \"/local/path\", "
       "\"forge.example/o/r\"]\nprotected_paths = [\" ~/secret \", \"\", \"rel/dir\"]\n",
       false,
       {{"~/secret", "", "", "local"},
        {"", "", "", "local"},
        {"rel/dir", "", "", "local"},
        {"", "forge.example/org/repo", "", "local"},
        {"", "forge.example/o/r", "", "local"}}},
      {"other keys of the wrong type do not matter",
       "server = 5\ncredential_store = [1]\nprotected_paths = [\"/srv\"]\n",
       false,
       {{"/srv", "", "", "local"}}},
      {"keys match ignoring case",
       "Protected_Paths = [\"/srv\"]\n",
       false,
       {{"/srv", "", "", "local"}}},
      {"paths of the wrong type", "protected_paths = \"/srv\"\n", true, {}},
      {"remotes holding a number",
       "protected_paths = [\"/srv\"]\nprotected_remotes = [1]\n",
       true,
       {}},
      {"broken syntax", "protected_paths = [\"/srv\"\n", true, {}},
      {"empty file", "", false, {}},
  };
  for (const LocalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    t.Write("config.toml", c.config);
    Set set = LoadDir(t.path());
    EXPECT_EQ(set.local_err.has_value(), c.error);
    EXPECT_EQ(set.local, c.rules);
    if (c.error) {
      // The configuration is not partially applied, and every folder is refused.
      Verdict r = set.Check("/home/u", {"/far/away"});
      EXPECT_TRUE(r.is_protected);
      EXPECT_EQ(r.reason, "config_error");
      ASSERT_TRUE(r.err.has_value());
      EXPECT_NE(r.err->message.find("config.toml"), std::string::npos) << r.err->message;
    }
  }
}

TEST(LoadDir, UnreadableConfigurationProtectsEverything) {
  TempDir t;
  // A folder in place of the file fails even for root, whom permission bits would not stop.
  fs::create_directory(t.Join("config.toml"));  // reading a folder fails
  // The account is known and has no rules, so it cannot be what causes the refusal.
  t.Write("account-protected.json", R"({"server":"s","rules":[]})");
  Set set = LoadDir(t.path());
  ASSERT_TRUE(set.local_err.has_value());
  // The configuration's failure is reported before the account's state.
  EXPECT_EQ(set.Silent()->first, "config_error");
  EXPECT_EQ(set.Check("", {"/x"}).reason, "config_error");
}

// ---- the home folder itself ----

// Leaves a working folder that no longer exists while it lives, so that nothing relative can be
// made absolute.
class VanishedWorkingFolder {
 public:
  // Enters a new folder and then removes it. Linux lets a process stay in a removed folder, but
  // getcwd fails there. The working folder belongs to the whole process, so an object of this
  // class should live no longer than the test that needs it.
  VanishedWorkingFolder() {
    char buf[4096];
    // Where the current folder cannot be told, the root folder is kept so that the destructor
    // still has somewhere to go.
    old_ = getcwd(buf, sizeof buf) ? buf : "/";
    fs::create_directory(dir_.Join("gone"));
    // The order matters: the process has to be inside the folder before it is removed. If chdir
    // fails, rmdir is not tried and ok_ stays false.
    ok_ = chdir(dir_.Join("gone").c_str()) == 0 && rmdir(dir_.Join("gone").c_str()) == 0;
  }
  // The body runs before the members are destroyed, so the process has left the temporary folder
  // by the time dir_ goes. The negation with the cast discards a result that the C library may
  // mark as one to be used.
  ~VanishedWorkingFolder() { (void)!chdir(old_.c_str()); }
  // A constructor cannot use the fatal gtest assertions, so the test has to ask here before it
  // relies on the missing folder.
  bool ok() const { return ok_; }

 private:
  TempDir dir_;
  std::string old_;
  bool ok_ = false;
};

TEST(LoadSet, UnknownHomeFolderProtectsEverything) {
  VanishedWorkingFolder gone;
  ASSERT_TRUE(gone.ok());
  // KAVRO_HOME is relative and there is no working folder to resolve it against. The valid HOME
  // does not step in for it: the outcome is an error that refuses everything, not a set without
  // rules.
  base::Getenv env = EnvOf({{"KAVRO_HOME", "relative/home"}, {"HOME", "/home/u"}});
  Set set = LoadSet(env);
  EXPECT_EQ(set.account_state, "error");
  ASSERT_TRUE(set.account_err.has_value());
  // CheckEnv loads the set from the environment and checks the paths in one call, so it has to
  // meet the same failure as LoadSet above.
  Verdict r = CheckEnv(env, {"/anything"});
  EXPECT_TRUE(r.is_protected);
  EXPECT_EQ(r.reason, "account_error");
}

TEST(LoadSet, FindsTheHomeFolderFromTheEnvironment) {
  TempDir t;
  t.Write("kh/config.toml", "protected_paths = [\"~/secret\"]\n");
  // The two variables have separate jobs: KAVRO_HOME says where config.toml lies, HOME is what ~
  // in a rule expands to.
  base::Getenv env = EnvOf({{"KAVRO_HOME", t.Join("kh")}, {"HOME", "/nonexistent-kavro/u"}});
  EXPECT_EQ(LoadSet(env).home, t.Join("kh"));
  // The blank path and /elsewhere are passed over. ~/secret expands to
  // /nonexistent-kavro/u/secret, which matches the third path because letter case is ignored. The
  // verdict repeats the path as it was passed in and the rule as it was written.
  Verdict r = CheckEnv(env, {"", "/elsewhere", "/nonexistent-kavro/u/Secret/notes.md"});
  EXPECT_TRUE(r.is_protected);
  EXPECT_EQ(r.reason, "path");
  EXPECT_EQ(r.path, "/nonexistent-kavro/u/Secret/notes.md");
  EXPECT_EQ(r.root, "~/secret");
  EXPECT_EQ(r.source, "local");
  EXPECT_EQ(r.rule, (Rule{"~/secret", "", "", "local"}));
  EXPECT_FALSE(r.err.has_value());
}

// ---- matching ----

struct MatchCase {
  std::string name;
  std::vector<std::string> paths;  // relative to the fixture unless absolute
  // Empty when no rule matches; root and source are then empty too.
  std::string reason;
  // The text of the rule that matched, with ~ left unexpanded; for a remote it is the normalised
  // form.
  std::string root;
  std::string source;
};

TEST(Check, MatchesPathsAndRemotes) {
  TempDir t;
  // Nothing creates this folder, so rules under ~ have to match without the folder existing.
  const std::string user_home = "/nonexistent-kavro/Users/a";
  MakeRepo(t, "work/app", "https://Forge.example/Team/App.git");
  MakeRepo(t, "work/other", "https://forge.example/team/other");
  fs::create_directories(t.Join("work/app/src/deep"));
  fs::create_directories(t.Join("real/inside"));
  // The rule names the link while the files lie in real, so a path has to match under either name.
  fs::create_directory_symlink(t.Join("real"), t.Join("link"));
  fs::create_directory_symlink(t.Join("work/app"), t.Join("applink"));
  // Work trees outside the protected folder vault whose repository lies in it.
  MakeRepo(t, "vault/repo", "https://forge.example/team/vaulted");
  // A linked work tree made by hand. The path is relative to the folder that holds this file, so
  // ../.. leads from vault/repo/.git/worktrees/wt to vault/repo/.git.
  t.Write("vault/repo/.git/worktrees/wt/commondir", "../..\n");
  t.Write("vault/repo/.git/worktrees/wt/HEAD", "ref: refs/heads/wt\n");
  t.Write("wt/.git", "gitdir: " + t.Join("vault/repo/.git/worktrees/wt") + "\n");
  fs::create_directories(t.Join("wt/src"));
  t.Write("vault/repo/.git/modules/sub/HEAD", "ref: refs/heads/main\n");
  // A relative gitdir starts from the folder holding the .git file, so this one leads from sub
  // into the vault.
  t.Write("sub/.git", "gitdir: ../vault/repo/.git/modules/sub\n");
  fs::create_directories(t.Join("lnk"));
  fs::create_directory_symlink(t.Join("vault/repo/.git"), t.Join("lnk/.git"));
  // Folders outside the vault that git reads from the vault's repository, named through a link
  // and "..": a commondir, a .git file, alternates; alternates relative and chained too.
  fs::create_directories(t.Join("vault/repo/.git/objects/info"));
  fs::create_directories(t.Join("vault/repo/.git/refs"));
  t.Write("admin/HEAD", "ref: refs/heads/topic\n");
  // The link has to be followed before the ".." is applied. admin/lnk leads to
  // vault/repo/.git/refs, whose parent is vault/repo/.git in the vault. Shortening the text lnk/..
  // first would give admin itself and miss the protected folder.
  t.Write("admin/commondir", "lnk/..\n");
  fs::create_directory_symlink(t.Join("vault/repo/.git/refs"), t.Join("admin/lnk"));
  t.Write("wt2/.git", "gitdir: " + t.Join("admin") + "\n");
  // The same trap in a .git file: resolved through the link it means vault/repo/.git, shortened as
  // text it would mean gf.
  t.Write("gf/.git", "gitdir: lnk/..\n");
  fs::create_directory_symlink(t.Join("vault/repo/.git/refs"), t.Join("gf/lnk"));
  MakeRepo(t, "viaLink", "https://forge.example/team/vialink");
  // Alternates are relative to the objects folder. Here objects/lnk leads to the vault's
  // objects/info, so lnk/.. is the vault's objects folder.
  t.Write("viaLink/.git/objects/info/alternates", "lnk/..\n");
  fs::create_directory_symlink(t.Join("vault/repo/.git/objects/info"),
                               t.Join("viaLink/.git/objects/lnk"));
  MakeRepo(t, "relative", "https://forge.example/team/relative");
  // Three steps up from relative/.git/objects reach the top of the fixture, and from there the
  // path goes into the vault.
  t.Write("relative/.git/objects/info/alternates", "../../../vault/repo/.git/objects\n");
  MakeRepo(t, "chain", "https://forge.example/team/chain");
  // Names the objects of relative, which in turn borrows from the vault. The vault is two steps
  // away, so following a single alternates file would not find it.
  t.Write("chain/.git/objects/info/alternates", t.Join("relative/.git/objects") + "\n");
  // The rules need the absolute paths of this fixture, so the file is built here. rel/dir is in
  // the list as a rule that cannot be tied to any folder.
  t.Write("home/config.toml",
          "protected_paths = [\"~/secret\", \"rel/dir\", \"" + t.Join("link") + "\", \"" +
              t.Join("vault") + "\"]\nprotected_remotes = [\"git@forge.example:team/app.git\"]\n");
  t.Write("home/account-protected.json",
          R"({"server":"s","rules":[{"path":")" + t.Join("acct") +
              R"(","note":"client work"},{"remote":"forge.example/team/other"}]})");
  Set set = LoadDir(t.Join("home"));
  // A load failure would refuse every path and hide what the table is about, so the test stops
  // here if either file was not accepted.
  ASSERT_FALSE(set.local_err.has_value());
  ASSERT_EQ(set.account_state, "known");

  auto abs = [&](const std::string& p) { return p.starts_with("/") ? p : t.Join(p); };
  // Folders match by whole names: secret does not cover secrets, nor acct acctx. A folder above a
  // protected repository, such as work, is not protected itself. A file that does not exist yet is
  // judged like its neighbours, so a first write is refused too. With several paths the earliest
  // match decides: acct/y is reported although work/app would match as well.
  const MatchCase cases[] = {
      {"under the user's home", {user_home + "/secret"}, "path", "~/secret", "local"},
      {"case ignored", {user_home + "/Secret/x"}, "path", "~/secret", "local"},
      {"sibling with a longer name", {user_home + "/secrets"}, "", "", ""},
      {"relative rule protects nothing", {"rel/dir", "rel/dir/x"}, "", "", ""},
      {"real folder of a protected link", {"real/inside/file.md"}, "path", t.Join("link"), "local"},
      {"missing file inside", {"link/inside/new/file.md"}, "path", t.Join("link"), "local"},
      {"account folder", {"acct/x"}, "path", t.Join("acct"), "account"},
      {"scp-like rule, https origin", {"work/app"}, "remote", "forge.example/team/app", "local"},
      {"folder deep in the repository",
       {"work/app/src/deep"},
       "remote",
       "forge.example/team/app",
       "local"},
      {"file not yet written in the repository",
       {"work/app/src/new/file.go"},
       "remote",
       "forge.example/team/app",
       "local"},
      {"repository reached through a link",
       {"applink/src"},
       "remote",
       "forge.example/team/app",
       "local"},
      {"account remote", {"work/other"}, "remote", "forge.example/team/other", "account"},
      {"outside every rule", {"work", "acctx/y"}, "", "", ""},
      {"the real folder of a protected link itself", {"real"}, "path", t.Join("link"), "local"},
      {"first match wins", {"work", "acct/y", "work/app"}, "path", t.Join("acct"), "account"},
      {"a linked work tree of a protected repository",
       {"wt/src"},
       "path",
       t.Join("vault"),
       "local"},
      {"a submodule whose git folder is in a protected one",
       {"sub"},
       "path",
       t.Join("vault"),
       "local"},
      {"a .git link into a protected folder", {"lnk/new.md"}, "path", t.Join("vault"), "local"},
      {"a commondir through a link", {"wt2"}, "path", t.Join("vault"), "local"},
      {"a .git file through a link", {"gf/x.md"}, "path", t.Join("vault"), "local"},
      {"alternates through a link", {"viaLink"}, "path", t.Join("vault"), "local"},
      {"relative alternates", {"relative"}, "path", t.Join("vault"), "local"},
      {"a chain of alternates", {"chain"}, "path", t.Join("vault"), "local"},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    for (const std::string& p : c.paths) paths.push_back(abs(p));
    Verdict r = set.Check(user_home, paths);
    EXPECT_EQ(r.is_protected, !c.reason.empty());
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.root, c.root);
    EXPECT_EQ(r.source, c.source);
    if (!c.reason.empty()) {
      // The reported path is one of those passed in, not the resolved one, so a caller can find it
      // in its own list.
      EXPECT_TRUE(std::find(paths.begin(), paths.end(), r.path) != paths.end()) << r.path;
      EXPECT_EQ(r.rule ? r.rule->Label() : "", c.root);
    }
  }

  Matcher m = set.MakeMatcher(user_home);
  // A relative rule cannot match anything, so it is listed here and left out of Paths below.
  EXPECT_EQ(m.Invalid(), (std::vector<std::string>{"rel/dir"}));
  // Folder rules come before remotes, and within both groups the local rules come before those of
  // the account.
  EXPECT_EQ(m.Paths(),
            (std::vector<std::string>{"~/secret", t.Join("link"), t.Join("vault"), t.Join("acct"),
                                      "forge.example/team/app", "forge.example/team/other"}));
}

TEST(CheckTargets, UsesGivenFactsThenBareRemotes) {
  TempDir t;
  t.Write("config.toml",
          "protected_paths = [\"/nonexistent-kavro/vault\"]\n"
          "protected_remotes = [\"https://forge.example/Team/App\"]\n");
  Set set = LoadDir(t.path());
  // The facts about git are filled in by hand and the paths do not exist, so these verdicts rest
  // on what the caller supplies. The third field of a remote is its normalised form, the one that
  // equals the rule.
  gitinfo::Info app;
  app.root = "/nonexistent-kavro/app";
  app.remotes = {{"origin", "git@forge.example:team/app.git", "forge.example/team/app"}};
  gitinfo::Info denied;
  denied.denied = true;
  // Keeps the denied flag and adds git's own message, which later appears in the verdict as its
  // cause.
  gitinfo::Info refused_by_git = denied;
  refused_by_git.root = "/nonexistent-kavro/theirs";
  refused_by_git.git_failure = "git rev-parse: fatal: detected dubious ownership";
  gitinfo::Info plain;
  plain.remotes = {{"origin", "https://forge.example/team/web", "forge.example/team/web"}};
  plain.common_dir = "/nonexistent-kavro/web/.git";
  gitinfo::Info vaulted = plain;
  // Neither the path given nor the remote matches a rule here; the common git folder alone puts
  // the repository in the vault.
  vaulted.common_dir = "/nonexistent-kavro/vault/repo/.git";
  gitinfo::Info borrowing = plain;  // objects borrowed from the vault through alternates
  // One folder inside the vault is enough, though the other two lie outside it.
  borrowing.git_folders = {"/nonexistent-kavro/web/.git", "/nonexistent-kavro/web/.git/objects",
                           "/nonexistent-kavro/vault/repo/.git/objects"};

  struct Case {
    std::string name;
    std::vector<Target> targets;
    std::vector<std::string> remotes;
    // For a bare remote, path holds the address exactly as it was passed in.
    std::string reason, path;
    std::string cause;  // git_unreadable: why
  } cases[] = {
      {"given facts name the remote",
       {{"/nonexistent-kavro/app/src", app}},
       {},
       "remote",
       "/nonexistent-kavro/app/src"},
      {"given facts say unreadable",
       {{"/nonexistent-kavro/x", denied}},
       {},
       "git_unreadable",
       "/nonexistent-kavro/x"},
      {"given facts say git could not read it",
       {{"/nonexistent-kavro/theirs", refused_by_git}},
       {},
       "git_unreadable",
       "/nonexistent-kavro/theirs",
       "git rev-parse: fatal: detected dubious ownership"},
      {"given facts of another repository", {{"/nonexistent-kavro/web", plain}}, {}, "", ""},
      {"bare remote",
       {{"", app}, {"/nonexistent-kavro/web", plain}},
       {"word", "ssh://git@forge.example:22/team/app.git"},
       "remote",
       "ssh://git@forge.example:22/team/app.git"},
      {"targets before remotes",
       {{"/nonexistent-kavro/x", denied}},
       {"forge.example/team/app"},
       "git_unreadable",
       "/nonexistent-kavro/x"},
      {"nothing matches", {{"/nonexistent-kavro/web", plain}}, {"forge.example/team/web"}, "", ""},
      {"given facts put the repository in a protected folder",
       {{"/nonexistent-kavro/web", vaulted}},
       {},
       "path",
       "/nonexistent-kavro/web"},
      {"given facts have git read a protected folder",
       {{"/nonexistent-kavro/web", borrowing}},
       {},
       "path",
       "/nonexistent-kavro/web"},
  };
  // Targets are judged before bare remotes. In the case "bare remote" the target with the empty
  // path is passed over although its facts name a protected remote, and so is word, which is no
  // remote; the ssh address then matches after its user, port and .git are dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict r = set.CheckTargets("", c.targets, c.remotes);
    EXPECT_EQ(r.is_protected, !c.reason.empty());
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.path, c.path);
    if (c.reason == "remote") {
      EXPECT_EQ(r.root, "forge.example/team/app");
      EXPECT_EQ(r.source, "local");
    }
    if (c.reason == "path") EXPECT_EQ(r.root, "/nonexistent-kavro/vault");
    // No rule matched, the repository merely could not be judged, so the verdict carries neither
    // root nor rule. RefusedBy falls back to a general text when no cause is known.
    if (c.reason == "git_unreadable") {
      EXPECT_EQ(r.root, "");
      EXPECT_FALSE(r.rule.has_value());
      EXPECT_EQ(r.cause, c.cause);
      EXPECT_EQ(RefusedBy(r), c.cause.empty()
                                  ? "(its git repository cannot be read)"
                                  : "(git could not read this repository: " + c.cause + ")");
    }
  }
}

TEST(CheckWrite, RefusesWithAGuardError) {
  Matcher m = NewMatcher({{"~/p", "", "", "account"}, {"", "forge.example/o/r", "", "local"}},
                         "/nonexistent-kavro/u");
  // A refusal is a failed Status that guard::IsProtected recognises, which sets it apart from
  // other errors. ~/p expands with the home folder given to NewMatcher, but the message shows the
  // rule as written.
  base::Status st = m.CheckWrite("/nonexistent-kavro/u/p/notes.md");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(guard::IsProtected(st.error()));
  EXPECT_EQ(st.error().message,
            "/nonexistent-kavro/u/p/notes.md is inside the protected folder ~/p (config.toml: "
            "protected_paths)");
  EXPECT_TRUE(m.CheckWrite("/nonexistent-kavro/u/q").has_value());
  // The full address is normalised before the comparison. An empty result means that no rule
  // covers the remote.
  EXPECT_FALSE(m.RemoteProtected("https://forge.example/o/r.git") == std::nullopt);
  EXPECT_EQ(m.RemoteProtected("forge.example/o/x"), std::nullopt);
  // Without rules and without a home folder there is nothing to refuse.
  EXPECT_TRUE(NewMatcher({}, "").CheckWrite("/x").has_value());
}

// The parent passes these two variables to the child. Finding the first one set is what selects
// the child's half of the test.
constexpr char kChildHome[] = "KAVRO_PROTECTED_TEST_HOME";
constexpr char kChildPath[] = "KAVRO_PROTECTED_TEST_PATH";

// The parent builds a repository whose git folder only root can read and runs this same test
// as uid 65534, which checks a folder inside it and prints what it found.
TEST(Check, UnreadableRepositoryCountsAsProtected) {
  if (const char* home = std::getenv(kChildHome)) {
    const std::string path = std::getenv(kChildPath);
    Set set = LoadDir(home);
    Verdict r = set.Check("", {path});
    base::Status write = set.MakeMatcher("").CheckWrite(path);
    // The newline in front puts the report on a line of its own, after whatever the test runner
    // has already printed, and the parent searches for it together with that newline.
    std::printf("\nreason=%s|path=%s|root=%s|write=%s\n", r.reason.c_str(), r.path.c_str(),
                r.root.c_str(), write ? "" : write.error().message.c_str());
    // _Exit need not flush stdio buffers, so without this the report could be lost.
    std::fflush(stdout);
    // Ends the child at once, so it does not go on to the parent's half below.
    std::_Exit(0);
  }

  TempDir t;
  // The child runs under another uid and needs search permission on each folder down to the
  // repository. A temporary folder is commonly open to its owner alone.
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  t.Write("home/config.toml", "protected_remotes = [\"forge.example/team/secret\"]\n");
  MakeRepo(t, "repo", "https://forge.example/team/web.git");
  fs::create_directories(t.Join("repo/sub"));
  // Sets the modes outright so that the umask of the test run has no influence.
  for (const char* dir : {"home", "repo", "repo/sub"})
    ASSERT_EQ(chmod(t.Join(dir).c_str(), 0755), 0);
  ASSERT_EQ(chmod(t.Join("home/config.toml").c_str(), 0644), 0);
  // Just the git folder is closed. The child can still reach repo/sub but cannot learn which
  // remote the repository has.
  ASSERT_EQ(chmod(t.Join("repo/.git").c_str(), 0700), 0);

  // Root reads the repository: another remote, so nothing is protected.
  const std::string sub = t.Join("repo/sub");
  // The control for the child's run: with the same files, root finds team/web where the rule names
  // team/secret. The refusal below therefore comes from the lack of access and not from a match.
  EXPECT_FALSE(LoadDir(t.Join("home")).Check("", {sub}).is_protected);

  auto child = testsupport::RerunCurrentTestAsNobody(
      {std::string(kChildHome) + "=" + t.Join("home"), std::string(kChildPath) + "=" + sub});
  ASSERT_TRUE(child) << child.error().message;
  const std::string& out = child->out;
  EXPECT_NE(out.find("\nreason=git_unreadable|path=" + sub + "|root=|write=" + sub +
                     " is inside the protected folder (its git repository cannot be read) "
                     "(config.toml: protected_paths)\n"),
            std::string::npos)
      << out;
}

// Where the verdict depends on the remotes git reads and git will not read the repository (it
// belongs to another owner), the folder is refused as unreadable, the refusal naming git's
// reason; with path rules only, git is not asked and the folder is judged by them alone.
TEST(Check, ARepositoryGitRefusesCountsAsProtected) {
  gitread::testutil::TestRepo theirs;
  theirs.Write("sub/x.md", "x\n");
  theirs.Git({"config", "remote.origin.url", "https://forge.example/team/web.git"});
  // Git compares the owner of a repository with the user running it. The work tree and its .git
  // folder both go to uid 65534, while the test itself runs as root.
  ASSERT_EQ(::chown(theirs.dir().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(theirs.Path(".git").c_str(), 65534, 65534), 0);
  const std::string sub = theirs.Path("sub");
  TempDir t;
  // Two home folders for one repository: the first has a remote rule and so needs git's answer,
  // the second has a path rule that does not cover the repository.
  t.Write("remote/config.toml", "protected_remotes = [\"forge.example/team/secret\"]\n");
  t.Write("path/config.toml", "protected_paths = [\"" + t.Join("elsewhere") + "\"]\n");

  Verdict r = LoadDir(t.Join("remote")).Check("", {sub});
  EXPECT_TRUE(r.is_protected);
  EXPECT_EQ(r.reason, "git_unreadable");
  EXPECT_EQ(r.path, sub);
  // Compares the beginning alone, since git goes on with the location of the repository, which
  // differs from run to run.
  EXPECT_THAT(r.cause, ::testing::StartsWith(
                           "git rev-parse: fatal: detected dubious ownership in repository at "));
  base::Status write = LoadDir(t.Join("remote")).MakeMatcher("").CheckWrite(sub);
  ASSERT_FALSE(write.has_value());
  // The refused write quotes the same cause as the verdict, so both ways of asking explain the
  // failure alike.
  EXPECT_EQ(write.error().message, sub +
                                       " is inside the protected folder (git could not read "
                                       "this repository: " +
                                       r.cause + ") (config.toml: protected_paths)");

  EXPECT_FALSE(LoadDir(t.Join("path")).Check("", {sub}).is_protected);
}

// With path rules only, git is asked only for what it alone names: the work tree of a git folder
// whose settings name one. Where git cannot tell it, that work tree might be a protected folder
// and the git folder is refused, naming git's reason; a repository that names none needs no git.
TEST(Check, PathRulesRefuseAGitFolderWhoseWorkTreeGitCannotTell) {
  gitread::testutil::TestRepo named, plain;
  // Has to come first: without this extension, git config --worktree writes to the ordinary config
  // file instead of the separate one for the work tree.
  named.Git({"config", "extensions.worktreeConfig", "true"});
  named.Git({"config", "--worktree", "core.worktree", named.root() + "/elsewhere"});
  TempDir t;
  t.Write("path/config.toml", "protected_paths = [\"" + t.Join("protected") + "\"]\n");
  fs::create_directories(t.Join("no-git"));
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", t.Join("no-git").c_str(), 1);
  // The path is the git folder itself, not the work tree around it. Both verdicts are taken while
  // PATH leads to an empty folder and are examined after it is restored, because PATH is shared by
  // the whole process.
  const Verdict refused = LoadDir(t.Join("path")).Check("", {named.Path(".git")});
  // The control: git is just as absent here, but this repository names no work tree, so the path
  // rules can decide alone.
  const Verdict open = LoadDir(t.Join("path")).Check("", {plain.dir()});
  ::setenv("PATH", path.c_str(), 1);

  EXPECT_TRUE(refused.is_protected);
  EXPECT_EQ(refused.reason, "git_unreadable");
  EXPECT_EQ(refused.cause, "git: no such program on PATH");
  EXPECT_FALSE(open.is_protected) << open.reason;
  // With git, the work tree it names is judged by the rules.
  EXPECT_FALSE(LoadDir(t.Join("path")).Check("", {named.Path(".git")}).is_protected);
}

// ---- the account file ----

TEST(WriteAccountFile, WritesTheFileOnceForTheSameRules) {
  TempDir t;
  AccountFile f;
  // The writer sets its own format number; the file below says 1, not 7.
  f.format = 7;
  f.server = "https://kavro.example";
  f.account_id = "acc-1";
  f.settings_version = 12;
  // Neither source survives: "local" and the empty one are both written as account. The path and
  // the note hold characters that the writer escapes.
  f.rules = {{"~/client <a&b>", "", "note \u2028 here", "local"},
             {"", "forge.example/o/r", "", ""}};
  // synced_at is still empty, so the writer fills in the current time.
  ASSERT_TRUE(WriteAccountFile(t.path(), f).has_value());

  const std::string first = t.Read("account-protected.json");
  auto doc = base::json::Parse(first);
  ASSERT_TRUE(doc.has_value());
  // The time of writing cannot be known beforehand, so it is read back and put into the expected
  // text below.
  const std::string synced = (*doc)["synced_at"].get<std::string>();
  auto when = base::ParseRFC3339(synced);
  ASSERT_TRUE(when.has_value()) << synced;
  // Whole seconds in UTC: ten characters of date, a T, eight of time and a Z make 20.
  EXPECT_EQ(synced.size(), 20u);
  EXPECT_EQ(first,
            "{\n"
            "  \"format\": 1,\n"
            "  \"server\": \"https://kavro.example\",\n"
            "  \"account_id\": \"acc-1\",\n"
            "  \"settings_version\": 12,\n"
            "  \"synced_at\": \"" +
                synced +
                "\",\n"
                "  \"rules\": [\n"
                "    {\n"
                "      \"path\": \"~/client \\u003ca\\u0026b\\u003e\",\n"
                "      \"note\": \"note \\u2028 here\",\n"
                "      \"source\": \"account\"\n"
                "    },\n"
                "    {\n"
                "      \"remote\": \"forge.example/o/r\",\n"
                "      \"source\": \"account\"\n"
                "    }\n"
                "  ]\n"
                "}\n");
  struct stat st;
  ASSERT_EQ(stat(t.Join("account-protected.json").c_str(), &st), 0);
  // The file lists the user's protected folders, so nobody but the owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The same rules later: the file, and its synced_at, stay as they were.
  f.synced_at = "2030-01-01T00:00:00Z";
  // A new synced_at alone is no change. The call succeeds and leaves the earlier bytes in place.
  ASSERT_TRUE(WriteAccountFile(t.path(), f).has_value());
  EXPECT_EQ(t.Read("account-protected.json"), first);

  // A changed rule is written, with the new time.
  f.rules[1].note = "changed";
  ASSERT_TRUE(WriteAccountFile(t.path(), f).has_value());
  auto read = ReadAccountFile(t.path());
  // Two layers: the outer result tells whether the reading worked, the inner one whether there was
  // a file.
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->synced_at, "2030-01-01T00:00:00Z");
  EXPECT_EQ((*read)->rules[1].note, "changed");
  EXPECT_EQ((*read)->format, 1);
}

TEST(WriteAccountFile, WritesAnEmptyRuleListAndReplacesADamagedFile) {
  TempDir t;
  // The old content cannot be parsed, so there is nothing to compare with, and it is replaced
  // instead of failing the write.
  t.Write("account-protected.json", "{damaged");
  AccountFile f;
  f.server = "s";
  f.unsupported = true;
  f.synced_at = "2026-01-02T03:04:05Z";
  ASSERT_TRUE(WriteAccountFile(t.path(), f).has_value());
  // An empty rule list is written as [] and a settings_version of 0 is kept, while the empty
  // account_id is left out. unsupported appears here because it is set; the file of the test
  // above, where it was not, has no such key.
  EXPECT_EQ(t.Read("account-protected.json"),
            "{\n  \"format\": 1,\n  \"server\": \"s\",\n  \"settings_version\": 0,\n"
            "  \"synced_at\": \"2026-01-02T03:04:05Z\",\n  \"unsupported\": true,\n"
            "  \"rules\": []\n}\n");
  EXPECT_EQ(LoadDir(t.path()).account_state, "known");
}

TEST(ReadAccountFile, MissingFileIsNotAnError) {
  TempDir t;
  auto missing = ReadAccountFile(t.path());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  // A plain file as the home folder counts as having no account file, the same as an empty folder.
  auto not_a_folder = ReadAccountFile(t.Write("file", "x"));
  ASSERT_TRUE(not_a_folder.has_value());
  EXPECT_FALSE(not_a_folder->has_value());
  // Something is there but cannot be read as a file, so this is an error and not an absence.
  fs::create_directory(t.Join("account-protected.json"));
  EXPECT_FALSE(ReadAccountFile(t.path()).has_value());
}

// ---- texts and small helpers ----

TEST(NormalizeRemote, AcceptsAddressesAndSchemelessPaths) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://User@Forge.example:443/Org/Repo.git/", "forge.example/org/repo"},
      {"git@forge.example:org/repo.git", "forge.example/org/repo"},
      {"  forge/Org/Repo.git  ", "forge/org/repo"},
      {"forge/org/repo///", "forge/org/repo"},
      {"forge/org/repo.git/", "forge/org/repo"},
      {"forge/", ""},
      {"repo.git/", ""},
      {"word", ""},
      {"", ""},
      {"/srv/repo", ""},
      {"./repo/x", ""},
      {"~/repo/x", ""},
      {"C:\\repo\\x", ""},
      {"C:/repo/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeRemote(c.in), c.want);
  }
}

// Builds a refusal by hand, without a rule or an error, so the texts below have to come from the
// remaining fields.
Verdict Refused(std::string reason, std::string path = "", std::string root = "",
                std::string source = "") {
  Verdict r;
  r.is_protected = true;
  r.reason = std::move(reason);
  r.path = std::move(path);
  r.root = std::move(root);
  r.source = std::move(source);
  return r;
}

// Covers the refusals where git ran into trouble and gave a reason, as opposed to the system
// denying access.
Verdict GitFailed(std::string path, std::string cause) {
  Verdict r = Refused("git_unreadable", std::move(path));
  r.cause = std::move(cause);
  return r;
}

TEST(Hint, ExplainsEachReason) {
  // The three reasons about files speak of every folder and name none. git_unreadable quotes the
  // cause if there is one and otherwise says that access was denied. For a matched rule the source
  // picks the place to look: local gives config.toml, account gives the account settings.
  struct Case {
    Verdict result;
    std::string want;
  } cases[] = {
      {Refused("config_error"),
       "Kavro's config.toml cannot be read, so every folder counts as protected; fix the file "
       "(kavro doctor)."},
      {Refused("account_error"),
       "The protected folders of the account cannot be read on this machine, so every folder "
       "counts as protected (kavro doctor)."},
      {Refused("account_pending"),
       "This machine has not received the protected folders of the account yet, so every folder "
       "counts as protected until the daemon syncs (kavro doctor)."},
      {Refused("git_unreadable", "/w/repo"),
       "Kavro cannot read the git repository of /w/repo (the system denied access), so it cannot "
       "tell whether a protected repository is there: the folder counts as protected."},
      {GitFailed("/w/repo", "git: no such program on PATH"),
       "Kavro cannot read the git repository of /w/repo (git could not read this repository: "
       "git: no such program on PATH), so it cannot tell whether a protected repository is "
       "there: the folder counts as protected."},
      {Refused("path", "/w/x", "~/w", "local"),
       "This folder is protected in Kavro (~/w, config.toml): memory is neither read nor written "
       "here."},
      {Refused("remote", "/w/x", "forge/o/r", "account"),
       "This folder is protected in Kavro (forge/o/r, the account settings): memory is neither "
       "read nor written here."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.reason + " " + c.result.cause);
    EXPECT_EQ(Hint(c.result), c.want);
  }
}

TEST(SessionPaths, ListsExtrasThenTheSessionFolders) {
  base::Getenv env = EnvOf({{"CLAUDE_PROJECT_DIR", "/proj"}});
  Getwd wd = [] { return base::Result<std::string>("/cwd"); };
  // The extras keep their order and come first, the working folder comes last. The empty entry
  // stays in the list; the checks above pass over blank paths.
  EXPECT_EQ(SessionPaths(env, wd, {"/a", "/b"}),
            (std::vector<std::string>{"/a", "/b", "/proj", "", "/cwd"}));
  // When the working folder cannot be told, its entry is missing from the list and the call still
  // returns the rest.
  Getwd failing = [] { return base::Result<std::string>(base::Fail("getwd: gone")); };
  EXPECT_EQ(SessionPaths(env, failing, {}), (std::vector<std::string>{"/proj", ""}));
  EXPECT_EQ(UserHome(EnvOf({{"HOME", "/home/u"}})), "/home/u");
}

}  // namespace
}  // namespace kavro::protected_

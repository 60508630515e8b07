/*
 * Covers the file store, the keychain store and the functions that choose between them. The file
 * store works on real files in temporary folders, including one shared by two processes writing at
 * the same time. The keychain store talks to a FakeKeychain, whose list of calls shows what
 * reached the tool's arguments and its standard input, or that the tool was not run. The choosing
 * functions are checked by the kind of store they return and by whether they caused keychain
 * calls.
 */
#include "credstore/credstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "base/base64.h"
#include "base/fd.h"
#include "base/process.h"
#include "credstore/keychain_testutil.h"
#include "testsupport/rerun.h"
#include "testsupport/tempdir.h"

namespace kavro::credstore {
namespace {

using testsupport::TempDir;

// Returns a marker text in place of an error, so that it can be compared directly. A file that
// cannot be opened for any reason reads as "<missing>".
std::string ReadFile(const std::string& path) {
  auto fd = base::OpenFd(path, O_RDONLY);
  if (!fd) return "<missing>";
  return base::ReadAll(fd->get()).value_or("<unreadable>");
}

mode_t ModeOf(const std::string& path) {
  // Zeroed first, so a failed stat gives mode 0, which no test expects, and not leftover stack
  // contents.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(FileStore, KeepsSecretsInOneJSONFile) {
  TempDir home;
  FileStore store(FilePath(home.path()));
  EXPECT_EQ(store.Kind(), "file");
  EXPECT_EQ(store.Location(), home.Join("credentials"));
  // Constructing the store creates nothing; the file appears with the first Set.
  EXPECT_FALSE(store.Perm().has_value());

  auto missing = store.Get("session:https://kavro.example");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), kNotFound));
  EXPECT_EQ(missing.error().message, "secret not found");

  // The secret is itself JSON text. The file holds it as an escaped string, with "<" written as it
  // is, and Get must return the original characters.
  ASSERT_TRUE(store.Set("session:https://kavro.example", "{\"access_token\":\"a<b\"}"));
  ASSERT_TRUE(store.Set("human:https://kavro.example", "h1"));
  // Names come out sorted and not in the order they were set: "human:" was added second but stands
  // first.
  EXPECT_EQ(ReadFile(store.path()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"secrets\": {\n"
            "    \"human:https://kavro.example\": \"h1\",\n"
            "    \"session:https://kavro.example\": \"{\\\"access_token\\\":\\\"a<b\\\"}\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(store.Perm(), std::optional<mode_t>(0600));
  EXPECT_EQ(store.Get("session:https://kavro.example").value_or("?"), "{\"access_token\":\"a<b\"}");

  // Deleting a name that is not there writes nothing.
  struct stat before {};
  ::stat(store.path().c_str(), &before);
  ASSERT_TRUE(store.Delete("session:other"));
  struct stat after {};
  ::stat(store.path().c_str(), &after);
  // The inode would change if the file were replaced by a rename, and the modification time if it
  // were rewritten in place, so together they rule out both kinds of write.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  ASSERT_TRUE(store.Delete("session:https://kavro.example"));
  ASSERT_TRUE(store.Delete("human:https://kavro.example"));
  EXPECT_EQ(ReadFile(store.path()), "<missing>") << "the last secret removes the file";
  EXPECT_TRUE(base::Is(store.Get("human:https://kavro.example").error(), kNotFound));
}

// Set keeps a version already in the file (2 stays 2), fills in 1 when there is none, and treats
// missing or null secrets as an empty set. A file found with mode 0644 ends up as 0600.
TEST(FileStore, KeepsTheVersionAndNarrowsTheMode) {
  struct Case {
    std::string before;
    mode_t mode;
    std::string after;
  } cases[] = {
      {"{\"version\": 2, \"secrets\": {\"a\": \"1\"}}", 0600,
       "{\n  \"version\": 2,\n  \"secrets\": {\n    \"a\": \"1\",\n    \"k\": \"v\"\n  }\n}\n"},
      {"{\"version\": 1}", 0600,
       "{\n  \"version\": 1,\n  \"secrets\": {\n    \"k\": \"v\"\n  }\n}\n"},
      {"{\"secrets\": null}", 0644,
       "{\n  \"version\": 1,\n  \"secrets\": {\n    \"k\": \"v\"\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    TempDir home;
    const std::string path = home.Write("credentials", c.before);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    FileStore store(path);
    ASSERT_TRUE(store.Set("k", "v")) << c.before;
    EXPECT_EQ(ReadFile(path), c.after) << c.before;
    EXPECT_EQ(ModeOf(path), 0600u) << c.before;
  }
}

// A set of secrets that cannot be fully understood must not be written back, since that would drop
// what was not understood. The last case shows that the whole file is checked: asking for "a"
// fails because of "b".
TEST(FileStore, RefusesAFileItCannotReadAndLeavesItAlone) {
  struct Case {
    std::string content;
    std::string reason;  // what follows "<path>: "
  } cases[] = {
      {"{\"secrets\": {\"a\": \"1\"", "json: "},
      {"[\"a\"]", "the file is not a JSON object"},
      {"{\"version\": \"1\", \"secrets\": {}}", "version is not an integer"},
      {"{\"secrets\": [\"a\"]}", "secrets is not an object"},
      {"{\"secrets\": {\"a\": \"1\", \"b\": 2}}", "the secret of b is not a text"},
  };
  for (const Case& c : cases) {
    TempDir home;
    const std::string path = home.Write("credentials", c.content);
    FileStore store(path);
    // Taking error() without a check relies on every operation failing. All three run on the same
    // file before its contents are compared.
    const std::vector<std::pair<std::string, base::Error>> results = {
        {"Get", store.Get("a").error()},
        {"Set", store.Set("a", "new").error()},
        {"Delete", store.Delete("a").error()},
    };
    for (const auto& [op, err] : results) {
      EXPECT_TRUE(err.message.starts_with(path + ": " + c.reason)) << op << ": " << err.message;
    }
    EXPECT_EQ(ReadFile(path), c.content) << "the user's other tokens were overwritten";
  }

  TempDir home;
  // A folder in the file's place makes Set fail in the file system and not in the parser; the
  // message must still name the path.
  ASSERT_EQ(::mkdir(home.Join("credentials").c_str(), 0700), 0);
  FileStore folder(home.Join("credentials"));
  auto err = folder.Set("a", "1");
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message.find(home.Join("credentials")), std::string::npos)
      << err.error().message;
}

// When this variable is set, the test takes the part of a child process; its value is the shared
// credentials file.
constexpr char kChildFile[] = "KAVRO_CREDSTORE_TEST_FILE";
constexpr char kChildWho[] = "KAVRO_CREDSTORE_TEST_WHO";
// Each rotation makes two writes, so every child makes 80 and the file takes 160 in all.
constexpr int kRotations = 40;

// Two processes, the agent's and the person's, each rotate their own token and also record each
// rotation under a name of its own; with a lost update some name or final token would be missing.
TEST(FileStore, TwoProcessesRotatingTokensLoseNone) {
  // The parent reruns this same test with the variables set, and the rerun enters here. The branch
  // must leave the process, or the child would go on to start children of its own.
  if (const char* file = std::getenv(kChildFile)) {
    const std::string who = std::getenv(kChildWho);
    FileStore store(file);
    for (int i = 0; i < kRotations; ++i) {
      const std::string token = who + "-token-" + std::to_string(i);
      if (!store.Set(who + ":rotation-" + std::to_string(i), token) ||
          !store.Set("session:" + who, token)) {
        std::_Exit(1);
      }
    }
    // _Exit ends the child without running destructors or the rest of the test program, so its
    // exit code alone says whether all writes succeeded.
    std::_Exit(0);
  }

  TempDir home;
  const std::string file = FilePath(home.path());
  auto run_child = [&](const std::string& who) {
    return testsupport::RerunCurrentTest(
        {std::string(kChildFile) + "=" + file, std::string(kChildWho) + "=" + who});
  };
  // Placeholders that the threads overwrite; if one were left unset, "not run" would appear in the
  // failure message.
  base::Result<base::RunResult> agent = base::Fail("not run"), human = base::Fail("not run");
  // One thread per child, so that the two runs overlap and compete for the file. The results are
  // read only after both joins.
  std::thread a([&] { agent = run_child("agent"); });
  std::thread h([&] { human = run_child("human"); });
  a.join();
  h.join();
  ASSERT_TRUE(agent && agent->exit_code == 0) << (agent ? agent->out : agent.error().message);
  ASSERT_TRUE(human && human->exit_code == 0) << (human ? human->out : human.error().message);

  FileStore store(file);
  for (const std::string who : {"agent", "human"}) {
    // The last rotation has index 39, so the final values are "agent-token-39" and
    // "human-token-39".
    EXPECT_EQ(store.Get("session:" + who).value_or("lost"),
              who + "-token-" + std::to_string(kRotations - 1));
    for (int i = 0; i < kRotations; ++i) {
      EXPECT_EQ(store.Get(who + ":rotation-" + std::to_string(i)).value_or("lost"),
                who + "-token-" + std::to_string(i));
    }
  }
}

TEST(KeyringStore, PassesSecretsOnStandardInputOnly) {
  FakeKeychain keychain;
  KeyringStore store(keychain.MakeEnv());
  EXPECT_EQ(store.Kind(), "keyring");
  EXPECT_EQ(store.Location(), "macOS Keychain");
  // The space, quotes and backslash check that the value survives being passed to the tool and
  // read back unchanged.
  const std::string secret = "{\"access_token\":\"eyJ.x y\",\"refresh_token\":\"r\\\"1\"}";
  ASSERT_TRUE(store.Set("session:https://kavro.example", secret));
  EXPECT_EQ(store.Get("session:https://kavro.example").value_or("?"), secret);
  ASSERT_TRUE(keychain.items.count("kavro/session:https://kavro.example"));

  const std::string encoded = base::base64::Encode(secret);
  bool on_stdin = false;
  // Arguments are searched for both the plain token and its base64 form, since encoding alone
  // would not hide the secret from other processes listing command lines. The encoded form must
  // turn up in the input of at least one call.
  for (const FakeKeychain::Call& call : keychain.calls) {
    for (const std::string& arg : call.args) {
      EXPECT_EQ(arg.find("eyJ"), std::string::npos) << "a secret on the command line: " << arg;
      EXPECT_EQ(arg.find(encoded), std::string::npos) << "a secret on the command line: " << arg;
    }
    on_stdin |= call.input.find(encoded) != std::string::npos;
  }
  EXPECT_TRUE(on_stdin);

  auto missing = store.Get("human:https://kavro.example");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), kNotFound));
  EXPECT_TRUE(store.Delete("human:https://kavro.example")) << "a missing item deletes fine";
  ASSERT_TRUE(store.Delete("session:https://kavro.example"));
  EXPECT_TRUE(keychain.items.empty());
  EXPECT_TRUE(store.Probe()) << "no probe item still means a working keychain";
}

TEST(KeyringStore, ReportsRefusals) {
  FakeKeychain keychain;
  KeyringStore store(keychain.MakeEnv());

  auto big = store.Set("session:https://kavro.example", std::string(4000, 'x'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(
      big.error().message.starts_with("the token is too large for the OS keyring (4000 bytes): "))
      << big.error().message;
  // The length is checked before the tool is started, so a secret that is too long causes no call
  // at all.
  EXPECT_TRUE(keychain.calls.empty());

  // Double quotes in the account name are refused outright, with an error saying that the name
  // cannot be passed on.
  auto quoted = store.Set("session:\"odd\"", "s");
  ASSERT_FALSE(quoted);
  EXPECT_NE(quoted.error().message.find("cannot be passed to the keychain tool"),
            std::string::npos);

  // Set has to notice that no item was stored and report it, as a sign-in would otherwise seem to
  // have worked.
  keychain.ignore_writes = true;
  auto unstored = store.Set("session:a", "s");
  ASSERT_FALSE(unstored);
  EXPECT_EQ(unstored.error().message, "keychain: write session:a: the item was not stored");

  keychain.unusable = true;
  auto probe = store.Probe();
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message,
            "keychain: probe: security: SecKeychainCopyDefault: no default keychain");
  EXPECT_FALSE(store.Get("session:a"));
}

TEST(KeyringStore, NeverTouchesTheKeychainInASandbox) {
  FakeKeychain keychain;
  KeyringStore store(keychain.MakeEnv("/tmp/sandbox"));
  // Every operation that could reach the keychain is tried, Probe included, and each must stop at
  // the sandbox check before calling the tool.
  const std::vector<base::Error> errors = {store.Probe().error(), store.Get("a").error(),
                                           store.Set("a", "b").error(), store.Delete("a").error()};
  for (const base::Error& err : errors) {
    EXPECT_TRUE(base::Is(err, kSandboxKeyring));
    EXPECT_EQ(err.message,
              "the OS keyring is not used in a sandbox (KAVRO_SANDBOX): credentials go to the file "
              "store");
  }
  EXPECT_TRUE(keychain.calls.empty());
}

// Each case opens a store for one mix of requested kind, sandbox setting and keychain condition.
// The sandbox is looked at before the kind: "vault" is an error outside it but gives the file
// store inside.
TEST(Open, ChoosesTheStoreForASignIn) {
  struct Case {
    std::string kind;
    std::string sandbox;
    bool keychain_works;
    std::string store_kind;  // empty: an error
    // True only when "auto" tried the keychain and found it unusable. Getting the file store
    // because of a sandbox, or by asking for it, does not count as falling back.
    bool fell_back;
    std::string error;
  } cases[] = {
      {"", "", true, "keyring", false, ""},
      {"auto", "", true, "keyring", false, ""},
      {"auto", "", false, "file", true, ""},
      {"keyring", "", true, "keyring", false, ""},
      {"keyring", "", false, "", false,
       "OS keyring is unavailable: keychain: probe: security: SecKeychainCopyDefault: no default "
       "keychain"},
      {"file", "", true, "file", false, ""},
      {"vault", "", true, "", false, "unknown credential store \"vault\""},
      {"auto", "/sb", true, "file", false, ""},
      {"vault", "/sb", true, "file", false, ""},
      {"keyring", "/sb", true, "", false,
       "the OS keyring is not used in a sandbox (KAVRO_SANDBOX): credentials go to the file "
       "store"},
  };
  for (const Case& c : cases) {
    TempDir home;
    FakeKeychain keychain;
    keychain.unusable = !c.keychain_works;
    auto opened = Open(c.kind, home.path(), keychain.MakeEnv(c.sandbox));
    const std::string name = c.kind + "|" + c.sandbox;
    if (c.store_kind.empty()) {
      ASSERT_FALSE(opened) << name;
      EXPECT_EQ(opened.error().message, c.error) << name;
      continue;
    }
    ASSERT_TRUE(opened) << name << ": " << opened.error().message;
    EXPECT_EQ(opened->store->Kind(), c.store_kind) << name;
    EXPECT_EQ(opened->fell_back, c.fell_back) << name;
    if (c.store_kind == "file") {
      EXPECT_EQ(opened->store->Location(), home.Join("credentials"));
    }
    if (!c.sandbox.empty()) {
      // In a sandbox even the probe is left out, so the fake must have seen no calls, whatever
      // kind was asked for.
      EXPECT_TRUE(keychain.calls.empty()) << name;
    }
  }
}

TEST(ByKind, OnlyFileGivesTheFileStore) {
  TempDir home;
  FakeKeychain keychain;
  // Empty and unknown kinds give the keychain store and no error, unlike in Open, where an unknown
  // kind is refused outside a sandbox.
  for (const char* kind : {"", "keyring", "other"}) {
    EXPECT_EQ(ByKind(kind, home.path(), keychain.MakeEnv())->Kind(), "keyring") << kind;
  }
  auto file = ByKind("file", home.path());
  EXPECT_EQ(file->Location(), home.Join("credentials"));
  EXPECT_TRUE(keychain.calls.empty()) << "ByKind never probes";
}

TEST(ChosenKind, EnvironmentWinsOverTheSetting) {
  // Builds a Getenv that knows a single variable and answers the empty string for all others.
  auto env = [](std::string value) {
    return [value](const std::string& name) {
      return name == "KAVRO_CREDENTIAL_STORE" ? value : std::string();
    };
  };
  EXPECT_EQ(ChosenKind(env("file"), "keyring"), "file");
  // A variable set to nothing counts as not set, so the configured value is used.
  EXPECT_EQ(ChosenKind(env(""), "keyring"), "keyring");
  EXPECT_EQ(ChosenKind(env(""), "auto"), "auto");
}

}  // namespace
}  // namespace kavro::credstore

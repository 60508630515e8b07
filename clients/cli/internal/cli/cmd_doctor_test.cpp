#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/execute_testutil.h"
#include "cli/peer_testutil.h"
#include "testsupport/program.h"
#include "testsupport/python.h"
#include "testsupport/tempdir.h"

namespace kavro::cli {
namespace {

// A machine for the diagnostics: a home folder, an empty PATH folder, the service through the
// emulator, no client folders, and a project folder as the working folder.
class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home/proj", "bin", "none"}) {
      std::filesystem::create_directories(tmp_.Join(dir));
    }
  }
  std::string Home() const { return tmp_.Join("home"); }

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
    env.merge(Environment());
    args.insert(args.begin(), "doctor");
    return testutil::Execute(args, env, wd.empty() ? Home() + "/proj" : wd);
  }

  // Lines are the text report's lines.
  std::vector<std::string> Lines(const testutil::Ran& ran) {
    std::vector<std::string> lines = base::Split(ran.out, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  std::string Executable(std::string_view rel, std::string_view content) {
    std::string path = tmp_.Write(rel, content);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  testsupport::TempDir tmp_;
};

TEST_F(DoctorTest, FreshMachine) {
  testutil::Ran ran = Run({});
  EXPECT_EQ(ran.code, 0) << ran.err;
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
                "[info] PATH: no kavro found (this copy does not run from PATH)",
                "[ok  ] Project folder: outside iCloud",
            }));

  testutil::Ran json = Run({"--json"});
  EXPECT_EQ(json.code, 0);
  auto doc = testsupport::PythonDecode(json.out, testsupport::PeerFormat::kJSON);
  ASSERT_TRUE(doc) << doc.error().message;
  std::vector<std::string> keys, ids;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  for (const auto& c : (*doc)["checks"]) ids.push_back(c["id"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "status", "checks", "service", "daemon"}));
  EXPECT_EQ((*doc)["status"], "warn");
  EXPECT_EQ((*doc)["daemon"].dump(), R"({"answers":false,"socket":")" + sock + R"("})");
  EXPECT_EQ(ids, (std::vector<std::string>{"home", "cache", "daemon", "service", "path",
                                           "project-icloud"}));
  EXPECT_EQ((*doc)["service"]["installed"], false);
}

// The home folder's checks: where it came from, the socket path's length, iCloud.
TEST_F(DoctorTest, HomeFolder) {
  std::filesystem::create_directories(tmp_.Join("k"));
  auto first = [&](const std::string& home) {
    std::vector<std::string> lines = Lines(Run({}, {{"KAVRO_HOME", home}}));
    return lines;
  };
  EXPECT_EQ(first(tmp_.Join("k"))[0], "[ok  ] KAVRO_HOME: " + tmp_.Join("k") + " (KAVRO_HOME)");

  for (size_t len : {103u, 104u}) {
    SCOPED_TRACE(len);
    std::string home = tmp_.path() + "/";
    home += std::string(len - home.size() - std::string("/kavrod.sock").size(), 's');
    std::vector<std::string> lines = first(home);
    const bool warned = std::find(lines.begin(), lines.end(),
                                  "[WARN] The socket path is 104 bytes, over the 103 limit: "
                                  "shorten KAVRO_HOME") != lines.end();
    EXPECT_EQ(warned, len == 104) << base::JoinStrings(lines, "\n");
  }

  const std::string icloud = Home() + "/Library/Mobile Documents/com~apple~CloudDocs";
  std::filesystem::create_directories(icloud + "/Documents");
  std::filesystem::create_directories(Home() + "/Documents/proj");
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
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1].starts_with("[WARN] KAVRO_HOME " + c.kavro_home + " is inside an iCloud"),
              c.home_warned)
        << lines[1];
    EXPECT_EQ(lines.back(), c.project_line);
  }
}

// A daemon (played by a peer) that answers ping and access with one folder refused.
TEST_F(DoctorTest, DaemonAndItsAccess) {
  std::filesystem::create_directories(tmp_.Join("k"));
  const std::string h = Home();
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
    if (id.starts_with("daemon"))
      daemon_checks.push_back(c["status"].get<std::string>() + " " + c["text"].get<std::string>());
  }
  ASSERT_EQ(daemon_checks.size(), 2u) << ran.out;
  EXPECT_TRUE(daemon_checks[0].starts_with("ok Daemon: kavro 9.9.9, pid 77, answered in "))
      << daemon_checks[0];
  EXPECT_EQ(daemon_checks[1], "info The service cannot read " + h +
                                  "/Desktop (macOS folder protection) — that is fine: the file "
                                  "to attach and the git info of the folder are read by the AI "
                                  "session's process (kavro mcp serve) and sent to the service.");
  EXPECT_EQ((*doc)["daemon"]["pid"], 77);
  EXPECT_EQ((*doc)["daemon"]["access"].size(), 4u);
}

// Copies on PATH: a foreign kavro first fails the report, ours later is only shadowed.
TEST_F(DoctorTest, ForeignCopyFirstOnPath) {
  const std::string built = testsupport::KavroProgram();
  ASSERT_NE(built, "");
  Executable("bin/kavro", "#!/bin/sh\n");
  std::filesystem::create_directories(tmp_.Join("ours"));
  std::filesystem::copy_file(built, tmp_.Join("ours/kavro"));
  ::chmod(tmp_.Join("ours/kavro").c_str(), 0755);
  testutil::Ran ran = Run({}, {{"PATH", tmp_.Join("bin") + ":" + tmp_.Join("ours")}});
  EXPECT_EQ(ran.code, 1);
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
  testutil::Ran json = Run({"--json"}, {{"PATH", tmp_.Join("bin") + ":" + tmp_.Join("ours")}});
  EXPECT_EQ(json.code, 1);
  EXPECT_NE(json.out.find("\"status\": \"fail\""), std::string::npos);
}

}  // namespace
}  // namespace kavro::cli

#include "service/definition.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/process.h"
#include "testsupport/python.h"
#include "testsupport/tempdir.h"

namespace kavro::service {
namespace {

using Env = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

const char kPlistHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<!-- Kavro: background service (kavro service install). Do not edit: install rewrites it, "
    "kavro service uninstall removes it. -->\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>Label</key>\n"
    "\t<string>dev.kavro.daemon</string>\n"
    "\t<key>ProgramArguments</key>\n"
    "\t<array>\n"
    "\t\t<string>/opt/k &amp; &lt;b&gt;/kavro</string>\n"
    "\t\t<string>daemon</string>\n"
    "\t\t<string>run</string>\n"
    "\t\t<string>--log-dir</string>\n"
    "\t\t<string>/var/l&#34;o&#39;g&#x9;s/</string>\n"
    "\t</array>\n"
    "\t<key>EnvironmentVariables</key>\n"
    "\t<dict>\n"
    "\t\t<key>KAVRO_HOME</key>\n"
    "\t\t<string>/home/\xD0\xAF/k\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD&#xA;&#xD;</string>\n"
    "\t</dict>\n"
    "\t<key>RunAtLoad</key>\n"
    "\t<true/>\n"
    "\t<key>KeepAlive</key>\n"
    "\t<dict>\n"
    "\t\t<key>SuccessfulExit</key>\n"
    "\t\t<false/>\n"
    "\t</dict>\n"
    "\t<key>ThrottleInterval</key>\n"
    "\t<integer>10</integer>\n"
    "\t<key>StandardOutPath</key>\n"
    "\t<string>/var/l&#34;o&#39;g&#x9;s/daemon.stderr.log</string>\n"
    "\t<key>StandardErrorPath</key>\n"
    "\t<string>/var/l&#34;o&#39;g&#x9;s/daemon.stderr.log</string>\n";

// A home folder with a non-ASCII letter, two invalid bytes, a character XML cannot carry and
// line ends: the first stays, the others become U+FFFD or character references.
const char kOddHome[] = "/home/\xD0\xAF/k\xFF\xFEx\x01\n\r";

TEST(Plist, RendersTheExactBytesWithAndWithoutABundleId) {
  std::string without = RenderPlist("/opt/k & <b>/kavro", kOddHome, "/var/l\"o'g\ts/", "");
  EXPECT_EQ(without, std::string(kPlistHead) + "</dict>\n</plist>\n");

  std::string with = RenderPlist("/opt/k & <b>/kavro", kOddHome, "/var/l\"o'g\ts/", "dev.app&1");
  EXPECT_EQ(with, std::string(kPlistHead) +
                      "\t<key>AssociatedBundleIdentifiers</key>\n"
                      "\t<array>\n"
                      "\t\t<string>dev.app&amp;1</string>\n"
                      "\t</array>\n"
                      "</dict>\n</plist>\n");
}

// Values with every character the two files must escape or quote.
const UnitDefinition kOddDefinitions[] = {
    {"/Applications/K & K <1>.app/Contents/MacOS/kavro", "/Users/a&b/.kavro", "/Users/a&b/logs",
     ""},
    {"/opt/it's \"quoted\"/kavro", "/home/x\ty/.kavro", "/home/x y/l%ogs$HOME", "dev.app"},
    {"/opt/100%/$PATH/\\kavro", "/srv/$$/%%/\"h\"", "/srv/a\\b\\\\c/\xC3\xA9", ""},
};

TEST(Plist, ReadsBackWhatItRendered) {
  for (const UnitDefinition& s : kOddDefinitions) {
    Definition def = ParsePlist(RenderPlist(s.bin, s.kavro_home, s.log_dir, s.bundle_id));
    EXPECT_EQ(def.args, DaemonArgs(s.bin, s.log_dir)) << s.bin;
    EXPECT_EQ(def.env, (Env{{"KAVRO_HOME", s.kavro_home}})) << s.bin;
    EXPECT_EQ(def.bundle_program, "") << s.bin;
  }
}

TEST(Plist, ReaderKeepsWhatStandsBeforeDamage) {
  const std::string full = RenderPlist("/k/kavro", "/h", "/l", "");
  struct Case {
    const char* name;
    std::string data;
    Args args;
    Env env;
    std::string bundle_program;
  };
  const Case cases[] = {
      {"not xml", "just text", {}, {}, ""},
      {"empty", "", {}, {}, ""},
      {"truncated inside the arguments",
       full.substr(0, full.find("<string>run</string>")),
       {"/k/kavro", "daemon"},
       {},
       ""},
      {"truncated inside a tag",
       full.substr(0, full.find("<key>KAVRO_HOME") + 4),
       DaemonArgs("/k/kavro", "/l"),
       {},
       ""},
      {"whole", full, DaemonArgs("/k/kavro", "/l"), {{"KAVRO_HOME", "/h"}}, ""},
      {"undefined and malformed entities stay literal",
       "<plist><dict><key>ProgramArguments</key><array><string>a&nbsp;b&#xZZ;c&amp</string>"
       "<string>&#65;&#x42;&lt;</string></array></dict></plist>",
       {"a&nbsp;b&#xZZ;c&amp", "AB<"},
       {},
       ""},
      {"a missing end tag is supplied",
       "<plist><dict><key>ProgramArguments</key><array><string>a</string><string>b</array>"
       "<key>EnvironmentVariables</key><dict><key>K</key><string>v</string></dict>"
       "<key>BundleProgram</key><string>Contents/MacOS/kavro</string></dict></plist>",
       {"a", "b"},
       {{"K", "v"}},
       "Contents/MacOS/kavro"},
      {"an end tag with nothing open ends the reading",
       "<plist><dict><key>ProgramArguments</key><array><string>a</string></array></dict></plist>"
       "</plist><dict><key>ProgramArguments</key><array><string>b</string></array></dict>",
       {"a"},
       {},
       ""},
      {"nested arrays and non-string values contribute nothing",
       "<plist><dict><key>ProgramArguments</key><array><string>a</string>"
       "<array><string>inner</string></array><integer>3</integer><true/>"
       "<string>b</string></array></dict></plist>",
       {"a", "b"},
       {},
       ""},
      {"a later environment value wins; a key without a value is dropped",
       "<plist><dict><key>EnvironmentVariables</key><dict><key>A</key><string>1</string>"
       "<key>A</key><string>2</string><key></key><string>x</string><key>B</key>"
       "<integer>1</integer></dict></dict></plist>",
       {},
       {{"A", "2"}},
       ""},
      {"comments, CDATA and line ends inside a string",
       "<plist><dict><key>ProgramArguments</key><array><string>a<!-- c -->b<![CDATA[<&>]]>\r\n"
       "</string></array></dict></plist>",
       {"ab<&>\n"},
       {},
       ""},
      {"an invalid byte ends the reading",
       "<plist><dict><key>ProgramArguments</key><array><string>a</string><string>b\xFF</string>"
       "</array></dict></plist>",
       {"a"},
       {},
       ""},
  };
  for (const Case& c : cases) {
    Definition def = ParsePlist(c.data);
    EXPECT_EQ(def.args, c.args) << c.name;
    EXPECT_EQ(def.env, c.env) << c.name;
    EXPECT_EQ(def.bundle_program, c.bundle_program) << c.name;
  }
}

const char kUnitText[] =
    "# Kavro: background service (kavro service install). Do not edit: install rewrites it, "
    "kavro service uninstall removes it.\n"
    "[Unit]\n"
    "Description=Kavro daemon (memory and tasks for AI sessions on this machine)\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=\"/opt/a b/\\\"k%%$v\\\\\" \"daemon\" \"run\" \"--log-dir\" \"/l/$$x%%\"\n"
    "Environment=\"KAVRO_HOME=/h/$y%%\\\"\"\n"
    "Restart=on-failure\n"
    "RestartSec=10\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

TEST(Unit, RendersTheExactBytes) {
  EXPECT_EQ(RenderUnit("/opt/a b/\"k%$v\\", "/h/$y%\"", "/l/$x%"), std::string(kUnitText));
}

TEST(Unit, ReadsBackWhatItRendered) {
  for (const UnitDefinition& s : kOddDefinitions) {
    Definition def = ParseUnit(RenderUnit(s.bin, s.kavro_home, s.log_dir));
    EXPECT_EQ(def.args, DaemonArgs(s.bin, s.log_dir)) << s.bin;
    EXPECT_EQ(def.env, (Env{{"KAVRO_HOME", s.kavro_home}})) << s.bin;
  }
}

TEST(Unit, ReaderTakesTheLastExecStartAndEveryEnvironment) {
  struct Case {
    const char* name;
    std::string data;
    Args args;
    Env env;
  };
  const Case cases[] = {
      {"two ExecStart lines",
       "ExecStart=\"/a\" \"x\"\nExecStart = /b  \"y z\"\t\"\"\n",
       {"/b", "y z", ""},
       {}},
      {"environment lines accumulate, later assignments win",
       "Environment=\"A=1\" B=2 junk\n  Environment = \"A=3\" \"C=a b\"\nEnvironment=\"D=$$\"\n",
       {},
       {{"A", "3"}, {"B", "2"}, {"C", "a b"}, {"D", "$$"}}},
      {"sections are not tracked; lines without = are skipped",
       "[Install]\nExecStart=\"/x\"\nno equals here\n",
       {"/x"},
       {}},
      {"dollars are halved in arguments only",
       "ExecStart=\"/p$$q\" \"a$$b\"\n",
       {"/p$$q", "a$b"},
       {}},
      {"an unclosed quote keeps the rest in one token",
       "ExecStart=\"/a\" \"b c\n",
       {"/a", "\"b c"},
       {}},
      {"a line of 64 KiB ends the reading",
       "ExecStart=\"/first\"\nEnvironment=" + std::string(64 * 1024, 'x') +
           "\nExecStart=\"/second\"\n",
       {"/first"},
       {}},
      {"a line just under 64 KiB is read",
       "ExecStart=\"/" + std::string(64 * 1024 - 14, 'y') + "\"\n",
       {"/" + std::string(64 * 1024 - 14, 'y')},
       {}},
  };
  for (const Case& c : cases) {
    Definition def = ParseUnit(c.data);
    EXPECT_EQ(def.args, c.args) << c.name;
    EXPECT_EQ(def.env, c.env) << c.name;
  }
}

TEST(Unit, QuotingTables) {
  const std::pair<const char*, const char*> exec[] = {
      {"plain", "\"plain\""}, {"", "\"\""}, {"a\\b\"c%d$e", "\"a\\\\b\\\"c%%d$$e\""}};
  for (auto [in, want] : exec) EXPECT_EQ(ExecQuote(in), want) << in;
  EXPECT_EQ(EnvQuote("K=a\\b\"c%d$e"), "\"K=a\\\\b\\\"c%%d$e\"");

  const std::pair<const char*, Args> splits[] = {
      {"", {}},
      {"  \t ", {}},
      {"\"\"", {"\"\""}},
      {"a  b\tc", {"a", "b", "c"}},
      {"\"a b\" c\\ d", {"\"a b\"", "c\\", "d"}},
      {"\"a\\\" b\" x", {"\"a\\\" b\"", "x"}},
      {"pre\"in side\"post", {"pre\"in side\"post"}},
  };
  for (const auto& [in, want] : splits) EXPECT_EQ(SplitQuoted(in), want) << in;

  struct UnquoteCase {
    const char* in;
    bool dollars;
    const char* want;
  };
  const UnquoteCase unquotes[] = {
      {"\"\"", true, ""},
      {"\"", true, "\""},
      {"a\\\\b%%c$$", true, "a\\\\b%%c$$"},
      {"\"a\\\\b\\\"c%%d$$e\"", true, "a\\b\"c%d$e"},
      {"\"a\\\\b\\\"c%%d$$e\"", false, "a\\b\"c%d$$e"},
      {"\"%%%\\x$$$\"", true, "%%\\x$$"},
  };
  for (const UnquoteCase& c : unquotes) EXPECT_EQ(Unquote(c.in, c.dollars), c.want) << c.in;
}

TEST(Definition, AppBundleOf) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Applications/Kavro.app/Contents/Library/LaunchAgents/dev.kavro.daemon.plist",
       "/Applications/Kavro.app"},
      {"/Apps/KAVRO.APP/Contents/Library/LaunchAgents/x.plist", "/Apps/KAVRO.APP"},
      {"/Users/me/Library/LaunchAgents/dev.kavro.daemon.plist", ""},
      {"/Apps/Kavro.app/contents/Library/LaunchAgents/x.plist", ""},
      {"/Apps/Kavro.app/Contents/Library/LaunchDaemons/x.plist", ""},
      {"/Apps/Kavro/Contents/Library/LaunchAgents/x.plist", ""},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(AppBundleOf(in), want) << in;
  EXPECT_EQ(DefaultUnitDefinition("/b/kavro", "/h/.kavro").log_dir, "/h/.kavro/logs");
}

base::RunResult RunTool(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  std::vector<std::string> full = base::CurrentEnvironment();
  full.insert(full.end(), env.begin(), env.end());
  auto r = base::RunCommand(base::Command{std::move(argv), full, ""});
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : base::RunResult{};
}

// Python's plist reader sees exactly the keys and values the file is meant to hold.
TEST(Plist, LoadsInPythonsPlistReader) {
  const UnitDefinition& s = kOddDefinitions[1];
  auto got = testsupport::PythonDecode(RenderPlist(s.bin, s.kavro_home, s.log_dir, s.bundle_id),
                                       testsupport::PeerFormat::kPlist);
  ASSERT_TRUE(got) << got.error().message;
  std::string log = s.log_dir + "/daemon.stderr.log";
  base::json::Value want = {
      {"Label", "dev.kavro.daemon"},
      {"ProgramArguments", {s.bin, "daemon", "run", "--log-dir", s.log_dir}},
      {"EnvironmentVariables", {{"KAVRO_HOME", s.kavro_home}}},
      {"RunAtLoad", true},
      {"KeepAlive", {{"SuccessfulExit", false}}},
      {"ThrottleInterval", 10},
      {"StandardOutPath", log},
      {"StandardErrorPath", log},
      {"AssociatedBundleIdentifiers", {s.bundle_id}},
  };
  EXPECT_EQ(*got, want);
}

// systemd's own checker accepts the unit: the program path, with a blank, "%" and "$", names the
// executable that exists, and the quoted arguments and environment parse. (systemd refuses
// program paths with quotes or backslashes outright, so those stand in the other values.)
TEST(Unit, PassesSystemdsVerifier) {
  testsupport::TempDir tmp;
  std::string bin = tmp.Write("bin dir/ka v%r$o", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  std::string runtime = tmp.Join("run");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  std::string home = tmp.Join("h\"o$me%\\x");
  std::string logs = tmp.Join("lo\"g$$s%");
  std::string text = RenderUnit(bin, home, logs);
  std::string unit = tmp.Write("kavro.service", text);
  Definition def = ParseUnit(text);
  EXPECT_EQ(def.args, DaemonArgs(bin, logs));
  EXPECT_EQ(def.env, (Env{{"KAVRO_HOME", home}}));

  auto r = RunTool({"systemd-analyze", "verify", "--user", unit},
                   {"XDG_RUNTIME_DIR=" + runtime, "HOME=" + tmp.path()});
  if (r.exit_code != 0 && r.err.find("Failed to initialize manager") != std::string::npos) {
    GTEST_SKIP() << "systemd-analyze cannot start its manager here: " << r.err;
  }
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace kavro::service

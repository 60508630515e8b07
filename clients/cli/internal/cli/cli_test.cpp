// End to end: an argument list and an environment in, standard output, standard error and the
// exit code out; each case runs in-process through Execute and, where the process matters, as
// the built program.
#include "cli/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/path.h"
#include "base/process.h"
#include "cli/execute_testutil.h"
#include "cli/internal.h"
#include "testsupport/program.h"
#include "testsupport/signals.h"
#include "testsupport/tempdir.h"
#include "version/stamp.h"
#include "version/version.h"

namespace kavro::cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using EnvVars = std::map<std::string, std::string>;

constexpr size_t kMiB = 1 << 20;

// What the standard input of a case is.
enum class Input {
  kNone,   // the null device (in-process: no stream)
  kLarge,  // 5 MiB offered as fast as the reader takes it, then closed
  kSlow,   // a few bytes every 20 ms, never closed while the reader lives
};

struct Outcome {
  int code = -1;
  std::string out, err;
  Clock::duration took{};
  size_t fed = 0;  // bytes of input the program took
};

// Input that never ends would hold the hook until the test's own time-out. In-process the
// drain's own wait (250 ms) is all the hook spends; the built program also starts and stops a
// sanitized process, which on a loaded machine has taken over ten seconds, so its bound only
// tells a program that ended on its own from one held until the time-out.
constexpr auto kInProcessNoWaitForTheEnd = std::chrono::seconds(5);
constexpr auto kProgramNoWaitForTheEnd = std::chrono::seconds(40);
constexpr auto kProgramTimeout = std::chrono::seconds(80);

// Feeds `input` into fd until the reader goes away, all of a large input is written, or stop is
// set; returns the bytes written.
size_t Feed(Input input, int fd, const std::atomic<bool>& stop) {
  size_t written = 0;
  std::string chunk(input == Input::kLarge ? 64 * 1024 : 8, 'x');
  while (!stop && (input != Input::kLarge || written < 5 * kMiB)) {
    size_t n = 0;
    auto st = base::WriteAll(fd, chunk, "stdin", &n);
    written += n;
    if (!st) break;
    if (input == Input::kSlow) std::this_thread::sleep_for(milliseconds(20));
  }
  return written;
}

Outcome InProcess(const std::vector<std::string>& args, const EnvVars& env, Input input) {
  std::ostringstream out, err;
  IO io = testutil::CapturingIO(out, err, env);
  io.getwd = [] { return base::Result<std::string>("/"); };

  Outcome o;
  std::optional<std::pair<base::UniqueFd, base::UniqueFd>> pipe;
  std::thread feeder;
  std::atomic<size_t> fed{0};
  std::atomic<bool> stop{false};
  if (input != Input::kNone) {
    auto p = base::Pipe();
    EXPECT_TRUE(p);
    pipe = std::move(*p);
    io.in_fd = pipe->first.get();
    feeder = std::thread([&, fd = pipe->second.get()] { fed = Feed(input, fd, stop); });
  }
  auto start = Clock::now();
  o.code = Execute(args, io);
  o.took = Clock::now() - start;
  if (pipe) {
    // Give a reader that took all it may a moment to show it takes no more. The drain reads
    // through a descriptor of its own, so closing ours leaves it alone; ending the input lets a
    // reader still waiting on it finish.
    std::this_thread::sleep_for(milliseconds(100));
    pipe->first.reset();
    stop = true;
    feeder.join();
    pipe->second.reset();
    o.fed = fed;
  }
  o.out = out.str();
  o.err = err.str();
  return o;
}

Outcome AsProgram(const std::vector<std::string>& args, const EnvVars& env, Input input) {
  base::Command cmd;
  cmd.argv.push_back(testsupport::KavroProgram());
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  for (const auto& [k, v] : env) cmd.env.push_back(k + "=" + v);
  cmd.dir = "/";
  base::RunOptions opts;
  opts.timeout = kProgramTimeout;
  std::atomic<size_t> fed{0};
  if (input != Input::kNone) {
    opts.feed = [&](base::StdinWriter& w) -> base::Status {
      std::string chunk(input == Input::kLarge ? 64 * 1024 : 8, 'x');
      while (input != Input::kLarge || fed < 5 * kMiB) {
        if (!w.Write(chunk)) return {};  // the program has ended
        fed += chunk.size();
        if (input == Input::kSlow) std::this_thread::sleep_for(milliseconds(20));
      }
      return {};
    };
  }
  auto start = Clock::now();
  auto r = base::RunCommand(cmd, std::move(opts));
  Outcome o;
  o.took = Clock::now() - start;
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  if (!r) return o;
  EXPECT_FALSE(r->timed_out);
  o.code = r->exit_code;
  o.out = r->out;
  o.err = r->err;
  o.fed = fed;
  return o;
}

std::string VersionJSON() {
  const version::Info info = version::Get();
  std::string s = "{\n  \"binary\": \"kavro\",\n  \"version\": \"" + info.version + "\",\n";
  if (!info.commit.empty()) s += "  \"commit\": \"" + info.commit + "\",\n";
  s += "  \"go\": \"" + info.go + "\",\n  \"os\": \"" + info.os + "\",\n  \"arch\": \"" +
       info.arch + "\"\n}\n";
  return s;
}

struct Case {
  std::string name;
  std::vector<std::string> args = {};
  EnvVars env = {};  // added to a clean English environment with its own HOME
  Input input = Input::kNone;
  int code = 0;
  std::string out = {};  // exact, unless out_has is set
  std::string out_has = {};
  std::string err = {};
  bool program = false;  // also run the built program
};

std::vector<Case> Cases() {
  const std::string version_line = version::Get().String() + "\n";
  return {
      {.name = "version", .args = {"version"}, .out = version_line, .program = true},
      {.name = "version json",
       .args = {"version", "--json"},
       .out = VersionJSON(),
       .program = true},
      {.name = "version json=false", .args = {"version", "--json=false"}, .out = version_line},
      {.name = "version refuses arguments",
       .args = {"version", "extra"},
       .code = 1,
       .err = "kavro: unknown command \"extra\" for \"kavro version\"\n"},
      {.name = "version help",
       .args = {"version", "--help"},
       .out_has = "Build version\n\nUsage:\n  kavro version [flags]\n\nFlags:\n"
                  "      --json   JSON output\n  -h, --help   help for version\n"},
      {.name = "root alone prints its help",
       .args = {},
       .out_has = "Kavro: memory and tasks for AI sessions\n\nUsage:\n  kavro [command]\n\n"
                  "Available Commands:\n  version     Build version\n",
       .program = true},
      {.name = "unknown command",
       .args = {"nope"},
       .code = 1,
       .err = "kavro: unknown command \"nope\" for \"kavro\"\n",
       .program = true},
      {.name = "help is not a command",
       .args = {"help"},
       .code = 1,
       .err = "kavro: unknown command \"help\" for \"kavro\"\n"},
      {.name = "completion is not a command",
       .args = {"completion"},
       .code = 1,
       .err = "kavro: unknown command \"completion\" for \"kavro\"\n"},
      {.name = "unknown flag",
       .args = {"version", "--bogus"},
       .code = 1,
       .err = "kavro: unknown flag: --bogus\n",
       .program = true},
      {.name = "hook only as the first word",
       .args = {"--json", "hook"},
       .code = 1,
       .err = "kavro: unknown flag: --json\n"},
      {.name = "hook with large input",
       .args = {"hook", "PreToolUse"},
       .input = Input::kLarge,
       .program = true},
      {.name = "hook with slow input that never ends",
       .args = {"hook"},
       .input = Input::kSlow,
       .program = true},
      {.name = "hook ignores a broken sandbox and a missing HOME",
       .args = {"hook", "x"},
       .env = {{"KAVRO_SANDBOX", "relative"}, {"HOME", ""}},
       .program = true},
      {.name = "sandbox refuses a HOME outside it",
       .args = {"version"},
       .env = {{"KAVRO_SANDBOX", "/sandbox"}, {"HOME", "/elsewhere"}},
       .code = 2,
       .err = "kavro: HOME=/elsewhere is outside the sandbox /sandbox (KAVRO_SANDBOX)\n",
       .program = true},
      {.name = "sandbox is checked before the command line",
       .args = {"no-such-command", "--help"},
       .env = {{"KAVRO_SANDBOX", "/sandbox"}, {"HOME", "/sandbox/home"}, {"KAVRO_HOME", ""}},
       .code = 2,
       .err = "kavro: KAVRO_SANDBOX is set, but KAVRO_HOME is empty: a sandbox run needs its own "
              "KAVRO_HOME inside /sandbox\n"},
      {.name = "Russian from LANG",
       .args = {"version", "-h"},
       .env = {{"KAVRO_LANG", ""}, {"LANG", "ru_RU.UTF-8"}},
       .out_has = "Версия сборки\n\nUsage:\n  kavro version [flags]\n\nFlags:\n"
                  "      --json   вывод в JSON\n",
       .program = true},
      {.name = "Russian when nothing decides",
       .args = {},
       .env = {{"KAVRO_LANG", ""}, {"LANG", "de_DE.UTF-8"}},
       .out_has = "Kavro: память и задачи для сессий ИИ\n"},
      {.name = "KAVRO_LANG wins over LC_ALL",
       .args = {},
       .env = {{"KAVRO_LANG", "en"}, {"LC_ALL", "ru_RU.UTF-8"}},
       .out_has = "Kavro: memory and tasks for AI sessions\n"},
      {.name = "English from the C locale",
       .args = {"version", "--help"},
       .env = {{"KAVRO_LANG", ""}, {"LC_ALL", "C"}, {"LANG", "ru_RU.UTF-8"}},
       .out_has = "Build version\n"},
  };
}

void Check(const Case& c, const Outcome& o, const std::string& how,
           std::chrono::milliseconds no_wait_for_the_end) {
  std::string label = c.name + " (" + how + ")";
  EXPECT_EQ(o.code, c.code) << label << "\nstderr: " << o.err;
  EXPECT_EQ(o.err, c.err) << label;
  if (!c.out_has.empty()) {
    EXPECT_EQ(o.out.substr(0, c.out_has.size()), c.out_has) << label << "\nstdout:\n" << o.out;
  } else {
    EXPECT_EQ(o.out, c.out) << label;
  }
  switch (c.input) {
    case Input::kNone:
      break;
    case Input::kLarge:
      // The drain stops at 1 MiB; what the pipe buffers (64 KiB by default) is all that may
      // pass beyond it.
      EXPECT_GE(o.fed, kMiB) << label;
      EXPECT_LE(o.fed, kMiB + 256 * 1024) << label;
      EXPECT_LT(o.took, no_wait_for_the_end) << label;
      break;
    case Input::kSlow:
      EXPECT_GE(o.took, milliseconds(240)) << label;
      EXPECT_LT(o.took, no_wait_for_the_end) << label;
      EXPECT_GT(o.fed, 0u) << label;
      break;
  }
}

EnvVars BaseEnv(const testsupport::TempDir& tmp) {
  return {{"HOME", tmp.path()},
          {"KAVRO_HOME", tmp.Join(".kavro")},
          {"KAVRO_LANG", "en"},
          {"PATH", "/usr/bin:/bin"}};
}

EnvVars Merge(EnvVars base, const EnvVars& over) {
  for (const auto& [k, v] : over) base[k] = v;
  return base;
}

TEST(CommandLine, InProcess) {
  // A reader that stopped must show up as a failed write, not end the test.
  testsupport::ScopedSignal ignore_sigpipe(SIGPIPE, SIG_IGN);
  testsupport::TempDir tmp;
  for (const Case& c : Cases()) {
    Check(c, InProcess(c.args, Merge(BaseEnv(tmp), c.env), c.input), "in-process",
          kInProcessNoWaitForTheEnd);
  }
}

TEST(CommandLine, BuiltProgram) {
  std::string program = testsupport::KavroProgram();
  ASSERT_FALSE(program.empty())
      << "the built kavro was not found: set KAVRO_BINARY or build the kavro target";
  testsupport::ScopedSignal ignore_sigpipe(SIGPIPE, SIG_IGN);
  testsupport::TempDir tmp;
  for (const Case& c : Cases()) {
    if (!c.program) continue;
    Check(c, AsProgram(c.args, Merge(BaseEnv(tmp), c.env), c.input), "program",
          kProgramNoWaitForTheEnd);
  }
}

TEST(CommandLine, BuiltProgramCarriesItsBuildStamp) {
  std::string program = testsupport::KavroProgram();
  ASSERT_FALSE(program.empty());
  auto stamp = version::ReadStamp(program);
  ASSERT_TRUE(stamp) << stamp.error().message;
  EXPECT_EQ(stamp->module, version::kModule);
  EXPECT_EQ(stamp->release, version::Get().version);
}

TEST(CommandLine, ExitCodeEndsSilentlyOnlyWhenReturnedItself) {
  struct {
    base::Status result;
    int code;
    std::string err;
  } cases[] = {
      {{}, 0, ""},
      {base::Fail(ExitCode(1)), 1, ""},
      {base::Fail(ExitCode(3)), 3, ""},
      {base::Fail(base::Wrap("daemon", ExitCode(3))), 1, "kavro: daemon: exit 3\n"},
      {base::Fail("cannot read config.toml: bad"), 1, "kavro: cannot read config.toml: bad\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    EXPECT_EQ(Finish(c.result, err), c.code);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(WriteJSON, IndentsAndLeavesHTMLCharactersAlone) {
  auto value = base::json::Value::parse(R"({"b":"<a href='x'>&</a>","a":[1,{}],"c":{"d":[]}})");
  std::ostringstream out;
  ASSERT_TRUE(WriteJSON(out, value));
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"b\": \"<a href='x'>&</a>\",\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"d\": []\n"
            "  }\n"
            "}\n");
}

TEST(WriteJSON, ReportsAFailedStream) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  auto st = WriteJSON(out, base::json::Value::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("write JSON output", 0), 0u) << st.error().message;
}

}  // namespace
}  // namespace kavro::cli

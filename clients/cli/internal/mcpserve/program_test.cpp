// `kavro mcp serve` as the AI client starts it: the built program as a child process.
#include "testsupport/program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/limits.h"
#include "base/process.h"
#include "base/sqlite.h"
#include "home/home.h"
#include "mcpserve/daemon_testutil.h"
#include "replica/store.h"
#include "replica/tx.h"
#include "testsupport/tempdir.h"

namespace kavro::mcpserve {
namespace {

using Json = nlohmann::json;

// The answer lines of a running child, and whatever else its output begins with.
class Lines {
 public:
  bool Add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
    return true;
  }
  // Options of a run whose output lines come here, ended after two minutes.
  base::RunOptions Options() {
    base::RunOptions opts;
    opts.stdout_lines = true;
    opts.on_stdout = [this](std::string_view line) { return Add(line); };
    opts.timeout = std::chrono::minutes(2);
    return opts;
  }
  // Waits for line number n (from 0); empty after 60 s.
  std::string Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return lines_.size() > n; });
    return lines_.size() > n ? lines_[n] : "";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// SIGINT and SIGTERM leave the server reading; it ends with 0 at the end of its input. Without
// --client the daemon is sent no client name, and the language is the one KAVRO_LANG chooses.
TEST(ServeProgram, SignalsLeaveItReadingAndTheInputEndsIt) {
  const std::string program = testsupport::KavroProgram();
  ASSERT_FALSE(program.empty()) << "the built kavro was not found";
  testsupport::TempDir dir;
  const std::string home = dir.Join("home");
  dir.Write("home/.keep", "");
  testutil::ScriptedDaemon daemon(
      home + "/kavrod.sock",
      testutil::ScriptedDaemon::Features(
          {}, testutil::ScriptedDaemon::Always(R"({"ok":true,"mcp_result":{"text":"hi"}})")));
  // The shell prints its process id and becomes the server, so the test can signal it.
  base::Command cmd{{"sh", "-c", "echo $$; exec \"$0\" mcp serve", program},
                    {"KAVRO_HOME=" + home, "HOME=" + dir.path(), "KAVRO_LANG=ru",
                     "CLAUDE_PROJECT_DIR=" + dir.path(), "PATH=/usr/bin:/bin"}};
  Lines lines;
  base::RunOptions opts = lines.Options();
  opts.feed = [&](base::StdinWriter& in) -> base::Status {
    const pid_t pid = std::atoi(lines.Wait(0).c_str());
    if (pid <= 0) return base::Fail("no process id");
    // Once a ping is answered the server reads, so its signals are caught.
    if (auto st = in.Write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                           "\n");
        !st)
      return st;
    if (lines.Wait(1).empty()) return base::Fail("no answer to the first ping");
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGINT);
    return in.Write(
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"kavro_whoami"}})"
        "\n");
  };
  auto run = base::RunCommand(cmd, opts);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->signal, 0);
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_FALSE(run->feed_error) << run->feed_error->message;
  EXPECT_EQ(Json::parse(lines.Wait(1)), Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_EQ(
      Json::parse(lines.Wait(2)),
      Json::parse(
          R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"hi"}],"isError":false}})"));
  const auto calls = daemon.Requests("mcp_call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0]["mcp"].contains("client"));
  EXPECT_EQ(calls[0]["mcp"]["lang"], "ru");
}

// With no daemon, a write that finds the replica file locked by another process's long write
// transaction waits for it within the call's time-out, beyond the file's busy time-out of 5 s,
// and is written: not answered "database is locked".
TEST(ServeProgram, ADaemonlessWriteWaitsForALongTransactionOfAnotherProcess) {
  const std::string program = testsupport::KavroProgram();
  ASSERT_FALSE(program.empty()) << "the built kavro was not found";
  testsupport::TempDir dir;
  const std::string home = dir.Join("home");
  dir.Write("home/.keep", "");
  {
    auto store = replica::Open(home::CachePath(home));
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE((*store)->UpdateIdentity(base::Cancel(), [](replica::Identity& id) {
      id.features = {"memory"};
      id.account_id = "me";
      id.personal_org_id = "oP";
    }));
    ASSERT_TRUE(
        (*store)->SetOrgs(base::Cancel(), {{"oP", "me", "Me", "personal", "owner", false}}));
    auto put = (*store)->Update(base::Cancel(), [](replica::Tx& tx) {
      return tx.PutServerRow(
          "agent", "oP", "memory:sP", "memory_space",
          base::json::Value::parse(R"({"id":"sP","slug":"home","name":"Home","kind":"personal",)"
                                   R"("status":"active","owner_account_id":"me"})"),
          1);
    });
    ASSERT_TRUE(put) << put.error().message;
  }
  // Another process's writer, in a write transaction while the call comes.
  auto holder = base::sqlite::Conn::Open(home::CachePath(home), base::sqlite::Mode::kReadWrite,
                                         {"busy_timeout(5000)"});
  ASSERT_TRUE(holder) << holder.error().message;
  ASSERT_TRUE((*holder)->Exec(base::Cancel(), "BEGIN IMMEDIATE"));
  ASSERT_TRUE((*holder)->Exec(base::Cancel(), "INSERT INTO replica_meta VALUES ('held', 'yes')"));

  base::Command cmd{{program, "mcp", "serve", "--client", "claude-code"},
                    {"KAVRO_HOME=" + home, "HOME=" + dir.path(), "KAVRO_LANG=en",
                     "CLAUDE_PROJECT_DIR=" + dir.path(), "PATH=/usr/bin:/bin"}};
  Lines lines;
  base::RunOptions opts = lines.Options();
  opts.feed = [&](base::StdinWriter& in) -> base::Status {
    const Json note = {{"slug", "held"},
                       {"name", "Held"},
                       {"description", "Written while the file was locked"},
                       {"type", "project"},
                       {"body", "The write waited for the lock."}};
    auto st = in.Write(Json{{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "tools/call"},
                            {"params", {{"name", "memory_write"}, {"arguments", note}}}}
                           .dump() +
                       "\n");
    if (!st) return st;
    // Longer than the busy time-out, and the write still unanswered.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    auto released = (*holder)->Exec(base::Cancel(), "COMMIT");
    if (!released) return base::Fail(released.error());
    if (lines.Wait(0).empty()) return base::Fail("no answer to the write");
    return {};
  };
  auto run = base::RunCommand(cmd, opts);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_FALSE(run->feed_error) << run->feed_error->message;
  const Json answer = Json::parse(lines.Wait(0), nullptr, false);
  ASSERT_TRUE(answer.contains("result")) << answer;
  EXPECT_EQ(answer["result"]["isError"], false) << answer;
  EXPECT_EQ(answer["result"]["structuredContent"]["status"], "queued") << answer;
  auto store = replica::Open(home::CachePath(home));
  ASSERT_TRUE(store);
  auto note = (*store)->NoteBySlug(base::Cancel(), "sP", "held");
  ASSERT_TRUE(note) << note.error().message;
  EXPECT_EQ(note->local.state, "pending_insert");
}

// Every message gets its answer: one that begins with a UTF-8 byte-order mark is read after the
// mark, as the reader reads it, a batch too; one of more values than a text may hold gets an error
// of its own, with its id, and the next one is read.
TEST(ServeProgram, MessagesAfterAByteOrderMarkAndTooLargeOnesAreAnswered) {
  const std::string program = testsupport::KavroProgram();
  ASSERT_FALSE(program.empty()) << "the built kavro was not found";
  testsupport::TempDir dir;
  const std::string home = dir.Join("home");
  dir.Write("home/.keep", "");
  std::string too_many = R"({"jsonrpc":"2.0","id":4,"method":"ping","params":[0)";
  for (size_t i = 0; i < base::kMaxJSONValues; ++i) too_many += ",0";
  const std::string bom = "\xEF\xBB\xBF";
  base::RunOptions opts;
  opts.input =
      bom + R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + "\n" + bom +
      R"([{"jsonrpc":"2.0","id":2,"method":"ping"},{"jsonrpc":"2.0","id":3,"method":"no"}])" +
      "\n" + too_many + "]}\n" + R"({"jsonrpc":"2.0","id":5,"method":"ping"})" + "\n";
  opts.timeout = std::chrono::minutes(2);
  auto run =
      base::RunCommand(base::Command{{program, "mcp", "serve"},
                                     {"KAVRO_HOME=" + home, "HOME=" + dir.path(), "KAVRO_LANG=en",
                                      "CLAUDE_PROJECT_DIR=" + dir.path(), "PATH=/usr/bin:/bin"}},
                       opts);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_EQ(run->out,
            R"({"jsonrpc":"2.0","id":1,"result":{}})"
            "\n"
            R"({"jsonrpc":"2.0","id":2,"result":{}})"
            "\n"
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: no"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"request too large"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":5,"result":{}})"
            "\n");
}

}  // namespace
}  // namespace kavro::mcpserve

// The release program as the benchmarks run it: `kavro daemon run` on a temporary home folder, its
// agent signed in at a fake server, tool calls through `kavro mcp serve`, and what /proc tells of
// the daemon's memory.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/manager.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/process.h"
#include "base/timefmt.h"
#include "credstore/credstore.h"
#include "daemonclient/daemonclient.h"
#include "fakeserver/fakeserver.h"
#include "home/home.h"
#include "protected/protected.h"
#include "testsupport/mcplines.h"

namespace kavro::daemon {

// The program built beside the benchmarks, unless KAVRO_BINARY names another.
inline std::string KavroPath() {
  const char* env = std::getenv("KAVRO_BINARY");
  return env && *env ? env : KAVRO_RELEASE_BINARY;
}

inline std::vector<std::string> ChildEnv(const std::string& home) {
  return {"KAVRO_HOME=" + home, "HOME=" + home, "KAVRO_LANG=en", "PATH=/usr/bin:/bin"};
}

// `kavro daemon run` on the home folder, on a thread of its own until destroyed.
class RunningDaemon {
 public:
  explicit RunningDaemon(const std::string& home) : socket_(home::SocketPath(home)) {
    thread_ = std::thread([this, home] {
      base::RunOptions o;
      o.cancel = stop_;
      o.on_stdout = [](std::string_view) { return true; };
      (void)base::RunCommand(base::Command{{KavroPath(), "daemon", "run"}, ChildEnv(home)}, o);
    });
  }
  ~RunningDaemon() {
    stop_.Stop();
    thread_.join();
  }
  RunningDaemon(const RunningDaemon&) = delete;
  RunningDaemon& operator=(const RunningDaemon&) = delete;

  // Empty once the daemon answers and its streams have finished a pass by `deadline`; else what
  // did not happen.
  std::string Synced(base::Clock::time_point deadline) const;

  // Whether the daemon answers "ping" within 60 s.
  bool Ready() const {
    const auto deadline = base::Clock::now() + std::chrono::seconds(60);
    while (base::Clock::now() < deadline) {
      if (daemonclient::Call(socket_, daemonclient::Request{.op = "ping"},
                             std::chrono::seconds(1))) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::string socket_;
  base::Cancel stop_;
  std::thread thread_;
};

// The answer lines of the MCP server, taken in order.
class AnswerLines {
 public:
  void Add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  // The next line; none after 30 s.
  std::optional<std::string> Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !lines_.empty(); })) {
      return std::nullopt;
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
};

// Runs `kavro mcp serve` on the home folder with the session folder (made here) as the client's
// project and opens the MCP session; then, while more() is true, writes the line call(id) (ids
// from 2), waits for its answer line and hands it to `answered` with the milliseconds the wait
// took. Fails when the server does not run, when an answer does not come within 30 s, or with
// the first failure of `answered`.
inline base::Status RunToolCalls(
    const std::string& home, const std::string& session, const std::function<bool()>& more,
    const std::function<std::string(int id)>& call,
    const std::function<base::Status(const std::string& answer, double ms)>& answered) {
  (void)::mkdir(session.c_str(), 0700);
  base::Command cmd{{KavroPath(), "mcp", "serve", "--client", "claude-code"}, ChildEnv(home)};
  cmd.env.push_back("CLAUDE_PROJECT_DIR=" + session);
  AnswerLines answers;
  base::RunOptions o;
  o.stdout_lines = true;
  o.on_stdout = [&](std::string_view line) {
    answers.Add(line);
    return true;
  };
  o.feed = [&](base::StdinWriter& in) -> base::Status {
    if (auto st = in.Write(testsupport::MCPOpeningLines()); !st) return st;
    if (!answers.Next()) return base::Fail("no answer to initialize");
    for (int id = 2; more(); ++id) {
      const std::string line = call(id);
      const auto sent = base::Clock::now();
      if (auto st = in.Write(line); !st) return st;
      std::optional<std::string> answer = answers.Next();
      const std::chrono::duration<double, std::milli> took = base::Clock::now() - sent;
      if (!answer) return base::Fail("no answer to tools/call");
      if (auto st = answered(*answer, took.count()); !st) return st;
    }
    return {};
  };
  auto run = base::RunCommand(cmd, o);
  if (!run) return base::Fail(run.error());
  if (run->feed_error) return base::Fail(*run->feed_error);
  return {};
}

// RunToolCalls for every iteration of the state: each wait for an answer is the iteration's time,
// kept in `waited_ms` too; `after` runs untimed after each answer. Returns the result of the last
// answer; fails as RunToolCalls does, or when the last answer is an error.
inline base::Result<nlohmann::json> TimeToolCalls(benchmark::State& state, const std::string& home,
                                                  const std::string& session,
                                                  const std::function<std::string(int id)>& call,
                                                  const std::function<base::Status()>& after,
                                                  std::vector<double>& waited_ms) {
  std::string last;
  const auto st = RunToolCalls(
      home, session, [&] { return state.KeepRunning(); }, call,
      [&](const std::string& answer, double ms) {
        last = answer;
        state.SetIterationTime(ms / 1000);
        waited_ms.push_back(ms);
        return after();
      });
  if (!st) return base::Fail(st.error());
  nlohmann::json result = nlohmann::json::parse(last, nullptr, false)["result"];
  if (result.value("isError", true)) return base::Fail(last);
  return result;
}

// The percentile of the samples, in the order given.
inline double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<size_t>(p * static_cast<double>(samples.size() - 1))];
}

// The number after `key` in a /proc text file; 0 when absent.
inline int64_t ProcNumber(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atoll(line.c_str() + key.size());
  }
  return 0;
}

// The resident memory of a process in MiB: "VmRSS:" now, "VmHWM:" the most since the peak was
// last reset.
inline double ResidentMiB(int64_t pid, std::string_view key) {
  return static_cast<double>(ProcNumber("/proc/" + std::to_string(pid) + "/status", key)) / 1024;
}

// ResetPeak starts the process's peak resident memory again from what it holds now.
inline void ResetPeak(int64_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// Signs the agent of the home folder in at the fake server, as a sign-in leaves it, with the
// protected folders of the account (none) arrived, so that its sessions may write. Returns the
// access token.
inline base::Result<std::string> SignInAgent(fakeserver::Server& fake, const std::string& home,
                                             const std::string& account_id) {
  if (auto made = home::Ensure(home); !made) return base::Fail(made.error());
  const fakeserver::IssuedTokens tokens = fake.auth().IssueTokens({.subject = "acct-1"});
  auth::Session session;
  session.server = session.issuer = fake.URL();
  session.client_id = "kavro-cli";
  session.token_endpoint = fake.URL() + std::string(fakeserver::kTokenPath);
  session.logged_in_at = base::Now();
  credstore::FileStore creds(credstore::FilePath(home));
  auto saved = auth::NewManager(home).Save(
      session, creds, {tokens.access_token, "Bearer", 3600, tokens.refresh_token, "", 0});
  if (!saved) return base::Fail(saved.error());
  auto written = protected_::WriteAccountFile(
      home, {.format = 1, .server = fake.URL(), .account_id = account_id});
  if (!written) return base::Fail(written.error());
  return tokens.access_token;
}

// Whether the daemon has `streams` sync streams and each of them finished a pass.
inline bool StreamsSynced(const std::string& socket, size_t streams) {
  auto status = daemonclient::Call(socket, daemonclient::Request{.op = "sync_status"},
                                   std::chrono::seconds(5));
  if (!status || !status->sync) return false;
  const nlohmann::json& all = (*status->sync)["streams"];
  if (all.size() != streams) return false;
  return std::all_of(all.begin(), all.end(), [](const nlohmann::json& s) {
    const std::string state = s.value("state", "");
    return state == "live" || state == "polling";
  });
}

// Waits until the daemon's streams finished a pass; false when they have not by the deadline.
inline bool PassEnded(const std::string& socket, base::Clock::time_point deadline,
                      size_t streams = 1) {
  while (!StreamsSynced(socket, streams)) {
    if (base::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::string RunningDaemon::Synced(base::Clock::time_point deadline) const {
  if (!Ready()) return "the daemon did not answer";
  if (!PassEnded(socket_, deadline)) return "the first sync did not end";
  return "";
}

}  // namespace kavro::daemon

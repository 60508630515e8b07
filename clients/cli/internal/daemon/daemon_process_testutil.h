// The fixture of tests that run the built `kavro daemon run` as a child against a fake server:
// a temporary HOME and KAVRO_HOME, the program, the fake server, and the daemon stopped with
// SIGTERM (and expected to exit 0) after each test; and `kavro mcp serve` beside it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "daemon/daemon_testutil.h"
#include "fakeserver/fakeserver_testutil.h"
#include "testsupport/mcplines.h"
#include "testsupport/program.h"
#include "testsupport/tempdir.h"

namespace kavro::daemon::testutil {

// The answer lines of a running child.
class Lines {
 public:
  void Add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  // Waits for the answer with the JSON-RPC id; null after 60 s.
  nlohmann::json WaitFor(int id) {
    std::unique_lock lock(mu_);
    nlohmann::json found;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const std::string& line : lines_) {
        nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
        if (v.is_object() && v.value("id", -1) == id) {
          found = v;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = testsupport::KavroProgram();
    ASSERT_FALSE(program_.empty()) << "the built kavro was not found: set KAVRO_BINARY";
    fake_ = fakeserver::StartForTest();
    ASSERT_TRUE(fake_);
  }

  void TearDown() override {
    if (daemon_ && !daemon_->Exited()) {
      daemon_->Signal(SIGTERM);
      EXPECT_EQ(daemon_->Wait(), 0) << tmp_.Read("daemon.log");
    }
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"KAVRO_HOME=" + home_, "HOME=" + tmp_.path(), "KAVRO_LANG=en",
                                    "PATH=/usr/bin:/bin"};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      env.push_back(std::string("ASAN_OPTIONS=") + asan);
    }
    return env;
  }

  // Starts `kavro daemon run`, its output in daemon.log of the temporary folder.
  void StartDaemon() {
    daemon_ = std::make_unique<Child>(std::vector<std::string>{program_, "daemon", "run"}, Env(),
                                      tmp_.Join("daemon.log"));
  }

  // Runs `kavro mcp serve` for Claude Code in the session folder "project" of the temporary
  // folder, its answer lines going to `lines`. Its input: the lines that open a session, then what
  // `feed` writes.
  base::Result<base::RunResult> ServeMCP(Lines& lines,
                                         std::function<base::Status(base::StdinWriter&)> feed) {
    base::Command cmd{{program_, "mcp", "serve", "--client", "claude-code"}, Env()};
    cmd.env.push_back("CLAUDE_PROJECT_DIR=" + tmp_.Join("project"));
    base::RunOptions opts;
    opts.stdout_lines = true;
    opts.on_stdout = [&](std::string_view line) {
      lines.Add(line);
      return true;
    };
    opts.timeout = std::chrono::minutes(2);
    opts.feed = [feed = std::move(feed)](base::StdinWriter& in) -> base::Status {
      if (auto st = in.Write(testsupport::MCPOpeningLines()); !st) return st;
      return feed(in);
    };
    return base::RunCommand(cmd, std::move(opts));
  }

  testsupport::TempDir tmp_;
  const std::string home_ = tmp_.Join("home");
  std::string program_;
  std::unique_ptr<fakeserver::Server> fake_;
  std::unique_ptr<Child> daemon_;
};

}  // namespace kavro::daemon::testutil

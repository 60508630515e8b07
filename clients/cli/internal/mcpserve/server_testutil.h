// The MCP server in a test: Serve runs on a thread of its own over two pipes, the test writes
// request lines into one and reads answer lines from the other, as a client does.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <ext/stdio_filebuf.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "home/home.h"
#include "mcpserve/server.h"
#include "replica/store.h"
#include "testsupport/tempdir.h"

namespace kavro::mcpserve::testutil {

// A home folder, a project folder as the session folder, and the environment that names them.
struct Fixture {
  testsupport::TempDir dir;
  std::string home = dir.Join("home");
  std::string project = dir.Join("project");
  std::map<std::string, std::string> env = {
      {"KAVRO_HOME", home}, {"HOME", dir.path()}, {"CLAUDE_PROJECT_DIR", project}};

  Fixture() {
    dir.Write("project/.keep", "");
    EXPECT_TRUE(home::Ensure(home));
  }

  Options MakeOptions() const {
    return Options{
        .client = "claude-code",
        .getenv = [env = env](const std::string& name) -> std::string {
          auto it = env.find(name);
          return it == env.end() ? "" : it->second;
        },
        .getwd = [project = project]() -> base::Result<std::string> { return project; },
        .lang = "en",
    };
  }

  // Stores an identity with these features in the home folder's replica.
  void StoreFeatures(const std::vector<std::string>& features) const {
    auto store = replica::Open(home::CachePath(home));
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE((*store)->UpdateIdentity(base::Cancel(),
                                         [&](replica::Identity& id) { id.features = features; }));
  }
};

class Session {
 public:
  explicit Session(Options options) {
    auto server = Server::New(std::move(options));
    EXPECT_TRUE(server) << server.error().message;
    if (!server) return;
    server_ = std::move(*server);
    auto in = base::Pipe().value();
    auto out = base::Pipe().value();
    input_ = std::move(in.second);
    output_ = std::move(out.first);
    inbuf_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(in.first.release(), std::ios::in);
    outbuf_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(out.second.release(), std::ios::out);
    in_ = std::make_unique<std::istream>(inbuf_.get());
    out_ = std::make_unique<std::ostream>(outbuf_.get());
    reader_ = std::thread([this] { Read(); });
    serve_ = std::thread([this] {
      base::Status served = server_->Serve(cancel_, *in_, *out_);
      std::lock_guard lock(mu_);
      served_ = served;
      cv_.notify_all();
    });
  }

  ~Session() {
    EndInput();
    if (serve_.joinable()) serve_.join();
    if (server_) {
      EXPECT_TRUE(server_->Close());
    }
    out_.reset();
    outbuf_.reset();  // the reader sees the end of the answers
    if (reader_.joinable()) reader_.join();
  }

  Server& server() { return *server_; }
  const base::Cancel& cancel() const { return cancel_; }

  void Send(std::string_view line) {
    ASSERT_TRUE(base::WriteAll(input_.get(), std::string(line) + "\n"));
  }
  // Writes bytes as they are, without a line break.
  void SendRaw(std::string_view bytes) { ASSERT_TRUE(base::WriteAll(input_.get(), bytes)); }

  void EndInput() { input_.reset(); }

  // The next answer line; empty (and a test failure) when none comes within 60 s.
  std::string Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [this] { return !lines_.empty(); })) {
      ADD_FAILURE() << "no answer line within 60 s";
      return "";
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

  // The next answer line parsed for comparing: members in no particular order.
  nlohmann::json NextJSON() {
    std::string line = Next();
    nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << line;
    return v;
  }

  // Sends a ping of its own and returns the answer lines that came before its answer: what the
  // lines sent before it produced (their answers, if any, are written before the ping is read).
  std::vector<std::string> UntilPing() {
    const std::string id = "\"end-" + std::to_string(++pings_) + "\"";
    Send(R"({"jsonrpc":"2.0","method":"ping","id":)" + id + "}");
    const std::string want = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})";
    std::vector<std::string> before;
    for (;;) {
      std::string line = Next();
      if (line.empty() || line == want) return before;
      before.push_back(std::move(line));
    }
  }

  // Serve's result once it has returned, waiting at most `wait`; none while it still runs.
  std::optional<base::Status> Served(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [this] { return served_.has_value(); });
    return served_;
  }

 private:
  void Read() {
    std::string pending;
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(output_.get(), buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
  }

  base::Cancel cancel_;
  std::unique_ptr<Server> server_;
  base::UniqueFd input_, output_;
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> inbuf_, outbuf_;
  std::unique_ptr<std::istream> in_;
  std::unique_ptr<std::ostream> out_;
  std::mutex mu_;  // guards lines_ and served_
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::optional<base::Status> served_;
  int pings_ = 0;
  std::thread reader_, serve_;
};

}  // namespace kavro::mcpserve::testutil

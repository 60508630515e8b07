/*
 * Serves a Unix socket from one accept thread, which starts a further thread per connection, so a
 * held answer does not block other clients. A connection's thread reads one line, asks the script
 * for the answer, records the line and then sends, holds or drops the answer. One mutex and one
 * condition variable join these threads to the test: a new request, a release and the destruction
 * all notify. The destructor stops the accept thread first, through a pipe, and then joins the
 * connections.
 */
#include "mcpserve/daemon_testutil.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace kavro::mcpserve::testutil {

ScriptedDaemon::Script ScriptedDaemon::Always(std::string line) {
  return [line = std::move(line)](const base::json::Value&) { return Answer{.line = line}; };
}

ScriptedDaemon::Script ScriptedDaemon::Features(std::vector<std::string> features, Script other) {
  return [features = std::move(features), other = std::move(other)](const base::json::Value& req) {
    if (req.value("op", "") != "features") return other(req);
    base::json::Value answer = {{"ok", true}, {"features", features}};
    return Answer{.line = base::json::Marshal(answer).value()};
  };
}

ScriptedDaemon::ScriptedDaemon(const std::string& socket_path, Script script)
    : script_(std::move(script)) {
  listener_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The last byte of sun_path is never written and stays zero from the initialisation, so the path
  // is terminated.
  socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << socket_path;
  EXPECT_EQ(::listen(listener_.get(), 16), 0);
  auto pipe = base::Pipe().value();
  stop_read_ = std::move(pipe.first);
  stop_write_ = std::move(pipe.second);
  // The thread starts last because it uses the listener and the pipe at once.
  accept_ = std::thread([this] { Accept(); });
}

ScriptedDaemon::~ScriptedDaemon() {
  (void)base::WriteAll(stop_write_.get(), "x");
  // After this join no connection can be added, so the swap below gets them all.
  accept_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    // The threads are moved out and joined without the mutex: a held one needs it to wake up and
    // finish.
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
}

std::vector<std::string> ScriptedDaemon::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<base::json::Value> ScriptedDaemon::Requests(std::string_view op) {
  std::vector<base::json::Value> found;
  for (const std::string& line : Requests()) {
    auto v = base::json::Parse(line);
    if (v && v->is_object() && v->value("op", "") == op) found.push_back(*v);
  }
  return found;
}

bool ScriptedDaemon::WaitFor(std::string_view op, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::unique_lock lock(mu_);
  // The count starts from the whole record, so requests that came before the call count too.
  return cv_.wait_until(lock, deadline, [&] {
    size_t n = 0;
    for (const std::string& line : requests_) {
      auto v = base::json::Parse(line);
      if (v && v->is_object() && v->value("op", "") == op) ++n;
    }
    return n >= count;
  });
}

void ScriptedDaemon::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

void ScriptedDaemon::Accept() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, c = std::move(conn)]() mutable { Serve(std::move(c)); });
  }
}

void ScriptedDaemon::Serve(base::UniqueFd conn) {
  std::string line;
  char c;
  while (::read(conn.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  auto request = base::json::Parse(line);
  // The script runs outside the mutex, so connections may call it at the same time. A line that
  // does not parse reaches it as null.
  const Answer answer = script_(request ? *request : base::json::Value());
  {
    std::unique_lock lock(mu_);
    requests_.push_back(line);
    cv_.notify_all();
    if (answer.hold) {
      cv_.wait(lock, [this] { return released_ || stopping_; });
      // A release wins over the stop: with both set, the answer is still sent.
      if (!released_) return;
    }
  }
  if (answer.close) return;
  // The client may have given up already: no SIGPIPE for a closed peer.
  const std::string out = answer.line + "\n";
  (void)::send(conn.get(), out.data(), out.size(), MSG_NOSIGNAL);
}

}  // namespace kavro::mcpserve::testutil

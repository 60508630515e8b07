#include "daemonclient/daemonclient_testutil.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "daemonclient/conn.h"

namespace kavro::daemonclient::testutil {

using std::chrono::seconds;

ScriptedPeer::ScriptedPeer(const std::string& path, std::string reply, bool hold)
    : reply_(std::move(reply)), hold_(hold) {
  auto fd = ListenUnix(path);
  EXPECT_TRUE(fd) << fd.error().message;
  if (fd) listen_ = std::move(*fd);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedPeer::~ScriptedPeer() { Finish(); }

void ScriptedPeer::Finish() {
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedPeer::Received() {
  Finish();
  return received_;
}

bool ScriptedPeer::Connected() {
  Finish();
  return connected_;
}

void ScriptedPeer::Serve() {
  pollfd p{listen_.get(), POLLIN, 0};
  if (!listen_ || ::poll(&p, 1, 3000) <= 0) return;
  base::UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return;
  connected_ = true;
  Conn conn(std::move(fd));
  conn.SetDeadline(base::Clock::now() + seconds(30));
  char buf[4096];
  while (received_.find('\n') == std::string::npos) {
    auto n = conn.Read(buf, sizeof(buf));
    if (!n || *n == 0) break;
    received_.append(buf, *n);
  }
  (void)conn.Write(reply_);
  while (hold_) {  // until the client goes away
    auto n = conn.Read(buf, sizeof(buf));
    if (!n || *n == 0) return;
  }
}

}  // namespace kavro::daemonclient::testutil

/*
 * Plays one scripted exchange on a background thread. The constructor opens the socket before it
 * starts the thread, so a client can dial as soon as the constructor returns. Received, Connected
 * and the destructor all go through Finish, which joins the thread; the results are read only
 * after that, so they need no lock.
 */
#include "daemonclient/daemonclient_testutil.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <tuple>

#include "daemonclient/conn.h"

namespace kavro::daemonclient::testutil {

using std::chrono::seconds;

ScriptedPeer::ScriptedPeer(const std::string& path, std::string reply, bool hold)
    : reply_(std::move(reply)), hold_(hold) {
  auto fd = ListenUnix(path);
  EXPECT_TRUE(fd) << fd.error().message;
  if (fd) listen_ = std::move(*fd);
  auto stop = base::Pipe();
  EXPECT_TRUE(stop) << stop.error().message;
  if (stop) std::tie(stop_read_, stop_write_) = std::move(*stop);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedPeer::~ScriptedPeer() { Finish(); }

void ScriptedPeer::Finish() {
  // Closing the write end wakes the poll in Serve through the read end. It must come before the
  // join, which would otherwise wait for a client or the poll's bound.
  stop_write_.reset();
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
  if (!listen_ || !stop_read_) return;
  pollfd p[2] = {{listen_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
  // The bound only keeps a forgotten peer from holding the test.
  if (::poll(p, 2, 60000) <= 0) return;
  // A waiting client wins when both descriptors are ready.
  if (!(p[0].revents & POLLIN)) {
    // Asked to finish: a connection made before that is waiting in the queue.
    pollfd queued{listen_.get(), POLLIN, 0};
    if (::poll(&queued, 1, 0) <= 0) return;
  }
  base::UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return;
  connected_ = true;
  Conn conn(std::move(fd));
  conn.SetDeadline(base::Clock::now() + seconds(30));
  char buf[4096];
  // The request may arrive in pieces, so reading goes on until its newline, the end of input or an
  // error.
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

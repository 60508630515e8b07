/*
 * Plays a daemon through a python3 child that the constructor starts and the destructor kills.
 */
#include "cli/peer_testutil.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "cli/execute_testutil.h"

namespace kavro::cli::testutil {
namespace {

// n counts connections and min holds it at the last index: with two replies, the third connection
// gets the second again. At least one reply is needed.
constexpr const char* kScript = R"(
import socket, sys
path, replies = sys.argv[1], sys.argv[2:]
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen(8)
n = 0
while True:
    c, _ = s.accept()
    c.makefile('rb').readline()
    c.sendall((replies[min(n, len(replies) - 1)] + '\n').encode())
    c.close()
    n += 1
)";

}  // namespace

ReplyingPeer::ReplyingPeer(const std::string& socket, const std::vector<std::string>& replies) {
  base::Command cmd;
  cmd.argv = {"python3", "-c", kScript, socket};
  cmd.argv.insert(cmd.argv.end(), replies.begin(), replies.end());
  cmd.env = {"PATH=" + ProcessPath()};
  auto pid = base::StartDetached(cmd);
  EXPECT_TRUE(pid) << pid.error().message;
  if (pid) pid_ = *pid;
  // Polls for the socket's file up to 600 times, 50 ms apart, about 30 seconds.
  for (int i = 0; i < 600 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ReplyingPeer::~ReplyingPeer() {
  // pid_ stays 0 after a failed start, and kill with 0 would signal the test's own process group.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

}  // namespace kavro::cli::testutil

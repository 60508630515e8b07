/*
 * Checks both functions against a socketpair made by the test itself, so the expected peer is this
 * very process, and against a descriptor that is no socket.
 */
#include "base/peercred.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/fd.h"

namespace kavro::base {
namespace {

// The other-user case runs against the daemon, with a client of another uid.
TEST(PeerCred, ReadsTheProcessAtTheOtherEnd) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  auto peer = PeerCredOf(a.get());
  ASSERT_TRUE(peer) << peer.error().message;
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::getuid());
  EXPECT_EQ(peer->gid, ::getgid());
  EXPECT_TRUE(CheckPeerIsOwnUser(b.get()));

  // A pipe has no peer to ask about: getsockopt fails with ENOTSOCK, and the check passes that
  // error on.
  auto pipe = Pipe();
  ASSERT_TRUE(pipe);
  auto not_socket = CheckPeerIsOwnUser(pipe->first.get());
  ASSERT_FALSE(not_socket);
  EXPECT_EQ(not_socket.error().message, "getsockopt SO_PEERCRED: socket operation on non-socket");
}

}  // namespace
}  // namespace kavro::base

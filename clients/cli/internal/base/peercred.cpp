/*
 * Asks the kernel who is at the other end of a unix socket and compares that user id with this
 * process's real one; when the peer cannot be read, the check fails as well.
 */
#include "base/peercred.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"

namespace kavro::base {

Result<PeerCred> PeerCredOf(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(Errno("getsockopt SO_PEERCRED", "", errno));
  }
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

Status CheckPeerIsOwnUser(int fd) {
  auto peer = PeerCredOf(fd);
  if (!peer) return Fail(peer.error());
  uid_t own = ::getuid();
  if (peer->uid != own) return Fail(Sprintf("peer uid %d is not %d", peer->uid, own));
  return {};
}

}  // namespace kavro::base

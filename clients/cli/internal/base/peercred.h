// The process at the other end of a connected unix socket, as the kernel recorded it when the
// connection was made. Servers on a unix socket answer only processes of their own user.
#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace kavro::base {

struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// PeerCredOf reads the peer of the connected unix socket fd; fails with
// "getsockopt SO_PEERCRED: ...".
Result<PeerCred> PeerCredOf(int fd);

// CheckPeerIsOwnUser fails unless the peer runs as this process's real user id:
// "peer uid <n> is not <m>", or the error of reading the peer.
Status CheckPeerIsOwnUser(int fd);

}  // namespace kavro::base

#include <unistd.h>

#include "localapi/internal/api.h"

namespace kavro::localapi {

// The server reads the peer's credentials (SO_PEERCRED) once, when it accepts the connection;
// a TCP connection, or one whose credentials could not be read, has none and is refused.
bool PeerOK(const std::optional<base::PeerCred>& peer) {
  return peer.has_value() && peer->uid == ::getuid();
}

}  // namespace kavro::localapi

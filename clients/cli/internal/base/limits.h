// The bounds the daemon puts on what its local peers may make it hold: each is checked where the
// input enters, and a breach is answered as an ordinary refusal, never a crash.
#pragma once

#include <cstddef>

namespace kavro::base {

// Connections kavrod.sock serves at once; one more is answered with an error line and closed.
inline constexpr std::size_t kMaxDaemonConnections = 256;

// Connections app.sock serves at once; one more is answered 503 and closed.
inline constexpr std::size_t kMaxAppConnections = 256;

// The request line and header fields of one app.sock request together; more is answered 431.
inline constexpr std::size_t kAppHeaderBytes = std::size_t{1} << 20;

// The stack of every thread that parses or walks outside input.
inline constexpr std::size_t kWorkerStackBytes = std::size_t{8} << 20;

}  // namespace kavro::base

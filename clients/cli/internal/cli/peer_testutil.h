// A stand-in daemon for the command tests: a peer on a unix socket that answers each connection
// with the next of its reply lines.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kavro::cli::testutil {

// ReplyingPeer answers every connection on socket with the next of its replies (the last one
// again once they run out), one line each, after reading the request line. It is played by
// python3, so that it answers any number of times; the constructor returns once it listens.
class ReplyingPeer {
 public:
  ReplyingPeer(const std::string& socket, const std::vector<std::string>& replies);
  ~ReplyingPeer();
  ReplyingPeer(const ReplyingPeer&) = delete;
  ReplyingPeer& operator=(const ReplyingPeer&) = delete;

 private:
  pid_t pid_ = 0;
};

}  // namespace kavro::cli::testutil

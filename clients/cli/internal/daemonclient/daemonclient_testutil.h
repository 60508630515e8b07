// Test helpers of the daemon socket's client: a peer that plays the daemon's part from a script.
#pragma once

#include <string>
#include <thread>

#include "base/fd.h"

namespace kavro::daemonclient::testutil {

// A socket peer that plays the daemon's part from a script: it takes one connection (waiting at
// most 3 s for it), reads the request line, writes `reply` and closes, or with hold keeps the
// connection open until the client goes away.
class ScriptedPeer {
 public:
  ScriptedPeer(const std::string& path, std::string reply, bool hold = false);
  ~ScriptedPeer();

  // What the client sent, once the peer is done.
  std::string Received();
  // Whether anybody connected, once the peer is done.
  bool Connected();

 private:
  void Serve();
  void Finish();

  base::UniqueFd listen_;
  std::string reply_;
  bool hold_;
  std::string received_;
  bool connected_ = false;
  std::thread thread_;
};

}  // namespace kavro::daemonclient::testutil

// Test helpers of the daemon socket's client: a peer that plays the daemon's part from a script.
#pragma once

#include <string>
#include <thread>

#include "base/fd.h"

namespace kavro::daemonclient::testutil {

// A socket peer that plays the daemon's part from a script: it takes one connection, reads the
// request line, writes `reply` and closes, or with hold keeps the connection open until the client
// goes away. It waits for the connection until the test asks what happened (Received, Connected or
// the destructor): the client's call has returned by then, so a connection it made is already
// queued on the socket, and a client that never connected is known at once.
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
  // Closing the write end ends the wait for a connection.
  base::UniqueFd stop_read_, stop_write_;
  std::string reply_;
  bool hold_;
  std::string received_;
  bool connected_ = false;
  std::thread thread_;
};

}  // namespace kavro::daemonclient::testutil

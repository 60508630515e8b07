// A scripted daemon for the MCP server's tests: it listens on a socket path, reads one request
// line per connection and answers as the test's script says: a line, nothing (the connection is
// closed), or a line held back until the test releases it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/json.h"

namespace kavro::mcpserve::testutil {

class ScriptedDaemon {
 public:
  struct Answer {
    std::string line;    // written with a final newline
    bool close = false;  // close the connection without answering
    bool hold = false;   // answer only after Release() (or close unanswered at destruction)
  };
  using Script = std::function<Answer(const base::json::Value& request)>;

  // Answers every request with the same line.
  static Script Always(std::string line);
  // Answers "features" with the given list and every other request by `other`.
  static Script Features(std::vector<std::string> features, Script other);

  ScriptedDaemon(const std::string& socket_path, Script script);
  ~ScriptedDaemon();

  // The request lines received so far, in arrival order.
  std::vector<std::string> Requests();
  // The requests received so far whose "op" is op.
  std::vector<base::json::Value> Requests(std::string_view op);
  // Waits until `count` requests of op have arrived; false after 60 s.
  bool WaitFor(std::string_view op, size_t count);
  // Answers the held requests.
  void Release();

 private:
  void Accept();
  void Serve(base::UniqueFd conn);

  Script script_;
  base::UniqueFd listener_, stop_read_, stop_write_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
  std::thread accept_;
};

}  // namespace kavro::mcpserve::testutil

// A client of the desktop app's API on its unix socket, for tests and benchmarks: requests on one
// kept-alive connection with the bearer app key, as the app sends them, and an event stream read
// frame by frame.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testsupport/httpconn.h"

namespace kavro::testsupport {

class AppClient {
 public:
  AppClient(std::string socket, std::string key)
      : socket_(std::move(socket)), key_(std::move(key)) {}

  // Do sends one request with the key and reads its answer; the connection is kept for the next
  // request and dialled anew when the server closed it.
  base::Result<HTTPAnswer> Do(std::string_view method, std::string_view target,
                              std::string_view body = "",
                              std::vector<std::pair<std::string, std::string>> fields = {});

 private:
  std::string socket_;
  std::string key_;
  std::optional<HTTPConn> conn_;
};

// One frame of an event stream; a comment (": ping") has only `comment` set.
struct EventFrame {
  std::string event;
  std::string id;
  std::string data;
  std::string comment;
};

class EventStream {
 public:
  // Open sends GET /v1/events with the key (and "Last-Event-ID" when given) and reads the
  // answer's head; the status is that of the answer.
  static base::Result<EventStream> Open(const std::string& socket, const std::string& key,
                                        std::optional<std::string> last_event_id = std::nullopt);

  int status() const { return head_.status; }
  const HTTPAnswer& head() const { return head_; }

  // Next reads the next frame; an error when the stream ended or nothing came within timeout.
  base::Result<EventFrame> Next(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Close hangs up.
  void Close() { conn_.Close(); }

 private:
  EventStream(HTTPConn conn, HTTPAnswer head) : conn_(std::move(conn)), head_(std::move(head)) {}

  HTTPConn conn_;
  HTTPAnswer head_;
  std::string text_;  // received and not yet read
};

}  // namespace kavro::testsupport

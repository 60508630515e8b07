// The client side of one HTTP/1.1 connection, for tests that need what a library client hides:
// several requests on one kept-alive connection, bytes that are not HTTP, a body the server may
// refuse before it is all sent, answers cut short, and whether the server closed the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "web/headers.h"

namespace kavro::testsupport {

// One answer as it arrived.
struct HTTPAnswer {
  int status = 0;
  web::Headers headers;
  std::string body;
  // false when the connection ended before the answer did (a chunked answer without its last
  // chunk, or fewer bytes than its Content-Length).
  bool complete = false;
};

// HTTPRequestText writes a request: the request line, "Host: localhost", the given fields, a
// Content-Length when body is not empty, the blank line and the body.
std::string HTTPRequestText(std::string_view method, std::string_view target,
                            const std::vector<std::pair<std::string, std::string>>& fields = {},
                            std::string_view body = "");

class HTTPConn {
 public:
  static base::Result<HTTPConn> DialUnix(const std::string& path);
  static base::Result<HTTPConn> DialTCP(uint16_t port);
  HTTPConn(HTTPConn&&) noexcept = default;
  HTTPConn& operator=(HTTPConn&&) noexcept = default;
  ~HTTPConn();

  // Send writes all of bytes (a server that closed fails it, without a signal).
  base::Status Send(std::string_view bytes);
  // SendInBackground writes bytes on a thread of its own, so that the answer can be read while a
  // long body is still going out; the thread is joined by the next Send, Close or the destructor.
  void SendInBackground(std::string bytes);
  // How long Read and ReadHead wait by default for each piece: a sanitized server that checks a
  // body of several MiB before it answers has taken over 30 s for it on a loaded machine.
  static constexpr std::chrono::minutes kAnswerWait{2};

  // Read reads the next answer, skipping "100 Continue", waiting at most timeout for each piece.
  base::Result<HTTPAnswer> Read(std::chrono::milliseconds timeout = kAnswerWait);
  // ReadHead reads only the next answer's status line and header fields, for a streamed answer
  // whose chunks ReadChunk then reads one at a time.
  base::Result<HTTPAnswer> ReadHead(std::chrono::milliseconds timeout = kAnswerWait);
  // ReadContinue reads the go-ahead ("100 Continue") that a server sends once it begins to read a
  // body whose request asked for one: false when another answer came, the connection ended or
  // timeout passed.
  bool ReadContinue(std::chrono::milliseconds timeout = kAnswerWait);
  // ReadChunk appends the next chunk's bytes (as far as they came) to out: true after a chunk of
  // data, false after the last chunk, an error when the connection ended or timeout passed.
  base::Result<bool> ReadChunk(std::string& out,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // WaitClosed discards what arrives until the server closes the connection (true) or timeout
  // passes (false).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Close ends the connection from this side (breaking off a background send).
  void Close();

 private:
  explicit HTTPConn(base::UniqueFd fd) : fd_(std::move(fd)) {}
  void JoinSender();
  // Fill reads more bytes into buffered_; false when the connection ended or timeout passed.
  bool Fill(std::chrono::milliseconds timeout);
  bool ReadLine(std::string& line, std::chrono::milliseconds timeout);
  bool ReadExactly(size_t n, std::string& out, std::chrono::milliseconds timeout);

  base::UniqueFd fd_;
  std::string buffered_;
  std::thread sender_;
};

}  // namespace kavro::testsupport

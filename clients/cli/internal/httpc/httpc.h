// The HTTP client (libcurl): TLS against the system's trust store, proxies from the environment
// (never for loopback hosts), compressed answers decoded, a time limit per request, cancellation
// through the caller's token, answers read as a stream, connections kept and reused per client.
// Redirects are never followed: a 3xx answer comes back as it is. Only http and https URLs are
// fetched.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "web/headers.h"

namespace kavro::httpc {

// The exchange failed on the way: no connection, a broken connection, a time limit, bad TLS.
// The error's payload is a TransportError.
inline constexpr base::Kind kTransport{"http transport failure"};
// A body longer than the limit its reader gave.
inline constexpr base::Kind kTooLarge{"http answer too large"};

struct TransportError {
  // The request surely never left: the host name could not be resolved or no connection could
  // be opened.
  bool not_sent = false;
  // A time limit of the request (whole exchange or low speed) passed.
  bool timed_out = false;
  // The whole request, body included, went out before the failure: the server may have acted on
  // it.
  bool sent = false;
};

// TransportErrorOf returns the details of a kTransport error along the chain, or nullptr.
const TransportError* TransportErrorOf(const base::Error& err);

// A transfer counts as stalled when fewer than kStallBytes a second pass for kStallTime: the
// limit of large bodies and answers, which a slow link may take long to carry.
inline constexpr long kStallBytes = 1024;
inline constexpr std::chrono::seconds kStallTime{60};

struct Request {
  std::string method = "GET";
  std::string url;
  web::Headers headers;
  std::optional<std::string> body;
  // The whole exchange, reading the answer included: absent takes the client's limit; zero means
  // none.
  std::optional<base::Clock::duration> timeout;
  // Fails the exchange when fewer than low_speed_bytes per second arrive during low_speed_time;
  // off while either is zero.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
};

class Response {
 public:
  struct Transfer;
  explicit Response(std::unique_ptr<Transfer> transfer);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  const web::Headers& headers() const;

  // Read fills buf with up to size bytes of the body and returns how many; 0 at its end. Fails
  // with the token's error when the token ended, with a base::kDeadlineExceeded error when the
  // read deadline passed first, else with a kTransport error.
  base::Result<size_t> Read(char* buf, size_t size);
  // SetReadDeadline bounds the reads that follow: one that waits for bytes until `deadline` fails
  // (the exchange is not ended; Close ends it). A later call moves it: a reader that earns more
  // time with what it has read gives it more.
  void SetReadDeadline(base::Clock::time_point deadline);
  // ReadUpTo reads the body to its end, or until limit bytes were read.
  base::Result<std::string> ReadUpTo(size_t limit);
  // ReadAll reads the body to its end; a body longer than limit fails with kTooLarge, and what
  // lies beyond the limit is not read.
  base::Result<std::string> ReadAll(size_t limit);

  // Close ends the exchange; an answer not read to its end closes its connection. Reading after
  // Close fails.
  void Close();

 private:
  std::unique_ptr<Transfer> transfer_;
};

struct ClientOptions {
  // The default limit for a whole exchange; zero means none.
  base::Clock::duration timeout{};
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Do sends the request and returns once the status and header fields of the answer arrived;
  // the body is then read from the response. Any status is an answer, not an error. Fails with
  // the token's error when the token ended, else with a kTransport error (or a bad request's
  // error). Safe from any number of threads at once.
  base::Result<Response> Do(const base::Cancel& cancel, const Request& request) const;

  const ClientOptions& options() const { return options_; }

  struct Pool;

 private:
  ClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

// UserAgent is "kavro/" followed by the build's version; every request carries it unless it
// names its own.
const std::string& UserAgent();

}  // namespace kavro::httpc

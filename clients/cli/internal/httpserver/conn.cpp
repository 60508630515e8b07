#include "httpserver/internal/conn.h"

#include <fcntl.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "base/strings.h"
#include "base/thread.h"
#include "httpserver/internal/fdstream.h"

namespace kavro::httpserver::internal {

namespace {

namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

base::Error WriteError(const error_code& ec) {
  return base::Error("write answer: " + ec.message());
}

// The answer to one request.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(FdStream& stream, const boost::beast::flat_buffer& read_ahead, unsigned version,
             bool keep_alive)
      : stream_(stream), read_ahead_(read_ahead), version_(version), keep_alive_(keep_alive) {}

  base::Status WriteHeader(int status) override {
    if (started_) return {};
    started_ = true;
    status_ = status;
    http::response<http::empty_body> res{static_cast<http::status>(status), version_};
    for (const auto& [name, value] : headers_.fields()) res.insert(name, value);
    bodyless_ = status == 204 || status == 304 || (status >= 100 && status < 200);
    if (!bodyless_ && !headers_.Has("Content-Length")) {
      res.chunked(true);
      chunked_ = true;
    }
    res.keep_alive(keep_alive_);
    http::response_serializer<http::empty_body> sr{res};
    error_code ec;
    http::write_header(stream_, sr, ec);
    return Check(ec);
  }

  base::Status Write(std::string_view data) override {
    if (!started_) {
      if (auto st = WriteHeader(200); !st) return st;
    }
    if (failed_) return base::Fail("write answer: connection closed");
    if (data.empty() || bodyless_) return {};
    error_code ec;
    if (chunked_) {
      net::write(stream_, http::make_chunk(net::const_buffer(data.data(), data.size())), ec);
    } else {
      net::write(stream_, net::const_buffer(data.data(), data.size()), ec);
    }
    return Check(ec);
  }

  base::Status Reply(int status, std::string_view body) override {
    if (started_) return base::Fail("write answer: the status was already sent");
    started_ = true;
    status_ = status;
    http::response<http::string_body> res{static_cast<http::status>(status), version_};
    for (const auto& [name, value] : headers_.fields()) res.insert(name, value);
    res.body() = std::string(body);
    res.keep_alive(keep_alive_);
    res.prepare_payload();
    error_code ec;
    http::write(stream_, res, ec);
    return Check(ec);
  }

  void Abort() override {
    failed_ = true;
    keep_alive_ = false;
  }

  bool started() const override { return started_; }

  base::Result<base::UniqueFd> Hijack() override {
    if (started_) return base::Fail("http: the answer was already started");
    if (read_ahead_.size() > 0) return base::Fail("http: bytes after the request were read");
    const int fd = ::fcntl(stream_.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return base::Fail(base::Errno("dup", "", errno));
    started_ = true;
    failed_ = true;  // the connection is the handler's now
    keep_alive_ = false;
    return base::UniqueFd(fd);
  }

  // Finish completes the answer after the handler returned; false when the connection cannot
  // carry another request.
  bool Finish() {
    if (failed_) return false;
    if (!started_) {
      if (!Reply(200, "")) return false;
    } else if (chunked_) {
      error_code ec;
      net::write(stream_, http::make_chunk_last(), ec);
      if (!Check(ec)) return false;
    }
    return keep_alive_;
  }

  // Announced in the answer when its status was not sent yet.
  void CloseAfter() override { keep_alive_ = false; }

  // Answers a request whose framing broke with a plain 400, in place of whatever the handler
  // meant to send, and closes the connection after it; a started answer is broken off instead.
  void RefuseMalformed() {
    if (started_) {
      Abort();
      return;
    }
    headers_ = web::Headers();
    CloseAfter();
    PlainError(*this, 400, "400 Bad Request");
  }

 private:
  base::Status Check(const error_code& ec) {
    if (!ec) return {};
    failed_ = true;
    return base::Fail(WriteError(ec));
  }

  FdStream& stream_;
  const boost::beast::flat_buffer& read_ahead_;
  unsigned version_;
  bool keep_alive_;
  bool started_ = false;
  bool chunked_ = false;
  bool bodyless_ = false;
  bool failed_ = false;
  int status_ = 0;
};

// Runs one read of a parser. A field too long for the parser to hold (64 KiB, whatever the
// header limit) is thrown by it rather than reported: here it is reported as an over-long header.
template <class Read>
void ParserRead(error_code& ec, Read read) {
  try {
    read();
  } catch (const std::length_error&) {
    ec = http::error::header_limit;
  }
}

// IsMalformed tells a request the parser refused from a connection that ended or timed out.
bool IsMalformed(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The body of one request, read on demand through a parser of the header already read, a
// bounded piece at a time, so that no more than the handler's limit (and one byte to tell that
// more follows) is ever read, and each piece is told to the keeper before it is kept. A body that
// keeps coming is read however long it takes; one whose next bytes do not come within `stall` is
// cut.
class BodySource {
 public:
  BodySource(FdStream& stream, boost::beast::flat_buffer& buffer,
             http::request_parser<http::empty_body>& head, ConnWriter& writer,
             std::chrono::milliseconds stall)
      : stream_(stream), buffer_(buffer), head_(head), writer_(writer), stall_(stall) {}

  base::Result<Request::BodyPrefix> Read(size_t limit, bool whole,
                                         const Request::BodyKeeper& keep) {
    if (head_.is_done()) return Request::BodyPrefix{};
    if (consumed_) return base::Fail("http: request body already read");
    consumed_ = true;
    if (auto st = SendContinue(); !st) return base::Fail(st.error());
    const auto declared = head_.content_length();
    if (whole && declared && *declared > limit) return Request::BodyPrefix{"", true};
    http::request_parser<http::buffer_body> parser(std::move(head_));
    Request::BodyPrefix out;
    char piece[64 * 1024];
    while (!parser.is_done()) {
      const size_t room = limit - out.data.size();
      const size_t want = room < sizeof piece ? room + 1 : sizeof piece;
      parser.get().body().data = piece;
      parser.get().body().size = want;
      error_code ec;
      ReadPiece(parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      const size_t got = want - parser.get().body().size;
      if (got > 0) {
        if (keep) {
          if (auto kept = keep(got); !kept) return base::Fail(kept.error());
        }
        // A body of a declared length is read into one block of its size once its bytes come,
        // never into a copy of twice the size that growth would make.
        if (out.data.empty() && declared) {
          out.data.reserve(static_cast<size_t>(std::min<uint64_t>(*declared, limit + 1)));
        }
        out.data.append(piece, got);
      }
      if (ec) return base::Fail(Failed(ec));
      if (out.data.size() > limit) {
        out.data.resize(limit);
        out.more = true;
        return out;
      }
    }
    complete_ = true;
    return out;
  }

  // Whether the next request on the connection can be read: the body was read whole or there
  // was none.
  bool Drained() const { return !consumed_ ? head_.is_done() : complete_; }

 private:
  // Reads into the parser's piece; a wait for bytes longer than the stall limit fails it.
  void ReadPiece(http::request_parser<http::buffer_body>& parser, error_code& ec) {
    stream_.SetStallLimit(stall_);
    ParserRead(ec, [&] { http::read(stream_, buffer_, parser, ec); });
    stream_.SetStallLimit(std::nullopt);
  }

  // A client that waits for a go-ahead before it sends the body gets it now.
  base::Status SendContinue() {
    const auto expect = head_.get()[http::field::expect];
    if (!web::EqualFold(base::TrimSpace(std::string_view(expect.data(), expect.size())),
                        "100-continue") ||
        writer_.started()) {
      return {};
    }
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec;
    net::write(stream_, net::const_buffer(kContinue.data(), kContinue.size()), ec);
    if (ec) return base::Fail(WriteError(ec));
    return {};
  }

  base::Error Failed(const error_code& ec) {
    if (IsMalformed(ec)) {
      writer_.RefuseMalformed();
      return base::Error(kMalformedBody, "http: malformed request body: " + ec.message());
    }
    return base::Error("read request body: " + ec.message());
  }

  FdStream& stream_;
  boost::beast::flat_buffer& buffer_;
  http::request_parser<http::empty_body>& head_;
  ConnWriter& writer_;
  const Clock::duration stall_;
  bool consumed_ = false;
  bool complete_ = false;
};

web::Headers HeadersOf(const http::request_parser<http::empty_body>& parser) {
  web::Headers headers;
  for (const auto& field : parser.get()) {
    headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  return headers;
}

void RunHandler(const Handler& handler, const Options& options, Request& request,
                ConnWriter& writer) {
  try {
    handler(request, writer);
  } catch (const std::exception& e) {
    base::Log(options.log, "http: " + request.method() + " " + request.path() + ": " + e.what());
    // A failed handler must not end the process; the peer gets a 500 when nothing was sent.
    if (!writer.started()) {
      writer.CloseAfter();
      PlainError(writer, 500, "Internal Server Error");
    } else {
      writer.Abort();
    }
  }
}

}  // namespace

std::string RefusalText(const Refusal& refusal) {
  http::response<http::string_body> res{static_cast<http::status>(refusal.status), 11};
  for (const auto& [name, value] : refusal.headers.fields()) res.insert(name, value);
  res.body() = refusal.body;
  res.keep_alive(false);
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  return std::move(out).str();
}

void ServeConnection(Connection conn, const StopSignal& stop, const Handler& handler,
                     const Options& options, const base::Cancel& root, HangupWatch& hangups) {
  FdStream stream(conn.fd.get(), stop);
  boost::beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (!first) {
      if (stop.draining.load()) return;
      // Between requests the connection may idle for a while; the header limit starts with the
      // next byte.
      if (buffer.size() == 0) {
        stream.SetDeadline(Clock::now() + options.idle_timeout);
        if (!stream.WaitReadable()) return;
      }
    }
    http::request_parser<http::empty_body> head;
    head.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // Each handler sets its own limit when it reads the body.
    head.body_limit(std::numeric_limits<std::uint64_t>::max());
    head.eager(false);
    stream.SetDeadline((first ? conn.accepted : Clock::now()) + options.header_timeout);
    error_code ec;
    ParserRead(ec, [&] { http::read_header(stream, buffer, head, ec); });
    stream.SetDeadline(std::nullopt);
    if (ec) {
      if (IsMalformed(ec)) {
        ConnWriter w(stream, buffer, 11, false);
        w.headers().Set("Content-Type", "text/plain; charset=utf-8");
        if (ec == http::error::header_limit) {
          (void)w.Reply(431, "431 Request Header Fields Too Large");
        } else {
          (void)w.Reply(400, "400 Bad Request");
        }
      }
      return;
    }

    const auto& req = head.get();
    ConnWriter writer(stream, buffer, req.version(), req.keep_alive());
    BodySource body(stream, buffer, head, writer, options.body_stall);
    Request request(
        Request::Head{std::string(req.method_string()), std::string(req.target()), HeadersOf(head),
                      conn.id, conn.peer},
        [&body](size_t limit, bool whole, const Request::BodyKeeper& keep) {
          return body.Read(limit, whole, keep);
        },
        root.Child());
    const uint64_t watch = hangups.Add(conn.fd.get(), request.cancel());
    RunHandler(handler, options, request, writer);
    hangups.Remove(conn.fd.get(), watch);
    if (!body.Drained()) writer.CloseAfter();
    const bool more = writer.Finish() && body.Drained();
    if (!more) return;
  }
}

}  // namespace kavro::httpserver::internal

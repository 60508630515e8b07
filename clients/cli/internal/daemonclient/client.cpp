// The client side of the socket: one request, one answer, one connection.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "daemonclient/conn.h"
#include "daemonclient/daemonclient.h"
#include "home/home.h"

namespace kavro::daemonclient {
namespace {

using base::Clock;

base::Error As(const base::Kind& kind, base::Error cause) {
  // The text is copied before the cause moves: arguments have no order of evaluation.
  std::string text = cause.message;
  base::Error e = base::WrapAs(std::move(text), std::move(cause));
  e.kind = &kind;
  return e;
}

// ValueEnd returns the length of the first JSON value of text, or 0 while it is incomplete. A
// value that is not an object, array or string counts as complete at the first byte after it.
size_t ValueEnd(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t\n\r");
  if (start == std::string_view::npos) return 0;
  return base::json::RawValueEnd(text, start).value_or(0);
}

// ReadAnswer reads until the first JSON value is complete, the input ends or kMaxAnswer bytes
// came; returns the text read. An input that ends before any of an answer came fails.
base::Result<std::string> ReadAnswer(Conn& conn) {
  std::string text;
  char buf[64 * 1024];
  while (text.size() < kMaxAnswer) {
    auto n = conn.Read(buf, std::min(sizeof(buf), kMaxAnswer - text.size()));
    if (!n) return base::Fail(base::Wrap("read answer", n.error()));
    if (*n == 0 && base::TrimSpace(text).empty()) {
      return base::Fail(
          base::Error("read answer: the daemon closed the connection without answering"));
    }
    if (*n == 0) return text;
    text.append(buf, *n);
    if (size_t end = ValueEnd(text); end > 0) return text.substr(0, end);
  }
  if (size_t end = ValueEnd(text); end > 0) return text.substr(0, end);
  return base::Fail(base::Sprintf("read answer: the answer is over %d bytes", kMaxAnswer));
}

// Receive reads the daemon's answer on conn and makes it the call's result.
base::Result<Response> Receive(Conn& conn) {
  auto text = ReadAnswer(conn);
  if (!text) return base::Fail(As(kNoAnswer, text.error()));
  auto value = base::json::ParseFirst(*text);
  if (!value) return base::Fail(As(kNoAnswer, base::Wrap("read answer", value.error())));
  auto response = Response::FromJSON(*value);
  if (!response) return base::Fail(As(kNoAnswer, base::Wrap("read answer", response.error())));
  if (!response->ok) {
    return base::Fail(base::WithPayload("daemon: " + response->error, *response, &kRefusedOp));
  }
  return response;
}

}  // namespace

std::string AppError(const base::json::Value& sync) {
  const base::json::Value* why = base::json::Member(sync, "app_error");
  if (why == nullptr || !why->is_object()) return "";
  return why->value("hint", "");
}

bool IsBusy(const base::Error& err) {
  if (base::Is(err, kNoAnswer) && base::Is(err, kTimeout)) return true;
  const Response* refused = base::As<Response>(err);
  return refused != nullptr && refused->code == Busy().code;
}

base::Result<Response> Call(const std::string& socket_path, const Request& request,
                            std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  auto conn = Dial(socket_path, timeout.count() <= 0 ? Clock::now() : deadline);
  if (!conn) return base::Fail(As(kNotSent, conn.error()));
  auto line = EncodeLine(request.ToJSON());
  if (!line) return base::Fail(As(kNotSent, base::Wrap("encode request", line.error())));
  if (auto sent = conn->Write(*line); !sent) {
    // A daemon that turns the connection away (it serves too many) writes its answer and closes
    // without reading, often before the request is written: that answer waits behind the failed
    // write. Without one, the request was not sent.
    auto answer = Receive(*conn);
    if (!answer && base::Is(answer.error(), kRefusedOp)) return answer;
    return base::Fail(As(kNotSent, base::Wrap("write request", sent.error())));
  }
  return Receive(*conn);
}

StatusAnswer Status(const base::Getenv& getenv, std::chrono::milliseconds timeout) {
  auto dir = home::Dir(getenv);
  if (!dir) return {"", base::Fail(dir.error())};
  std::string path = home::SocketPath(dir->dir);
  if (auto fits = home::CheckSocketPath(dir->dir); !fits) return {path, base::Fail(fits.error())};
  return {path, Call(path, Request{.op = "ping"}, timeout)};
}

}  // namespace kavro::daemonclient

/*
 * Sends HTTP requests with a bearer key over a unix socket and cuts a chunked answer into event
 * frames. AppClient keeps one connection between calls and replaces it after a failure, while an
 * EventStream dials and owns its own. Decoded chunks gather in text_ until a blank line completes
 * a frame.
 */
#include "testsupport/appclient.h"

#include "base/strings.h"

namespace kavro::testsupport {

base::Result<HTTPAnswer> AppClient::Do(std::string_view method, std::string_view target,
                                       std::string_view body,
                                       std::vector<std::pair<std::string, std::string>> fields) {
  fields.emplace_back("Authorization", "Bearer " + key_);
  // Built once, so a second attempt sends the same bytes.
  const std::string request = HTTPRequestText(method, target, fields, body);
  // A kept connection the server has closed fails its first send or read: dial once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!conn_) {
      auto conn = HTTPConn::DialUnix(socket_);
      if (!conn) return base::Fail(conn.error());
      conn_.emplace(std::move(*conn));
    }
    if (conn_->Send(request)) {
      auto answer = conn_->Read();
      if (answer && answer->complete) {
        if (web::EqualFold(answer->headers.Get("Connection"), "close")) conn_.reset();
        return answer;
      }
      // The first attempt's failure is dropped; the second's goes to the caller, be it an error or
      // a partial answer with complete false.
      if (attempt == 1) return answer;
    }
    conn_.reset();
  }
  return base::Fail("no answer from " + socket_);
}

base::Result<EventStream> EventStream::Open(const std::string& socket, const std::string& key,
                                            std::optional<std::string> last_event_id) {
  auto conn = HTTPConn::DialUnix(socket);
  if (!conn) return base::Fail(conn.error());
  std::vector<std::pair<std::string, std::string>> fields = {{"Authorization", "Bearer " + key},
                                                             {"Accept", "text/event-stream"}};
  if (last_event_id) fields.emplace_back("Last-Event-ID", *last_event_id);
  if (auto sent = conn->Send(HTTPRequestText("GET", "/v1/events", fields)); !sent) {
    return base::Fail(sent.error());
  }
  // The status is not checked, so a 401 also gives a stream. Body bytes that came along with the
  // head stay buffered in conn and move with it.
  auto head = conn->ReadHead();
  if (!head) return base::Fail(head.error());
  return EventStream(std::move(*conn), std::move(*head));
}

// Chunks and frames need not line up, so what follows a frame stays in text_ for the next call.
// From "event: a\ndata: 1\n\n: ping\n\n" the first call gives event "a" and data "1", the second
// only the comment "ping", without touching the connection.
base::Result<EventFrame> EventStream::Next(std::chrono::milliseconds timeout) {
  size_t end;
  while ((end = text_.find("\n\n")) == std::string::npos) {
    auto more = conn_.ReadChunk(text_, timeout);
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Fail("the event stream ended");
  }
  EventFrame frame;
  for (const std::string& line : base::Split(std::string_view(text_).substr(0, end), "\n")) {
    const size_t colon = line.find(':');
    const std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name.empty()) frame.comment = value;
    if (name == "event") frame.event = value;
    if (name == "id") frame.id = value;
    if (name == "data") frame.data = value;
  }
  text_.erase(0, end + 2);
  return frame;
}

}  // namespace kavro::testsupport

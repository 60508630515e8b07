#include "serverapi/push.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/peertime.h"
#include "base/strings.h"
#include "base/thread.h"
#include "httpc/lines.h"
#include "serverapi/client.h"
#include "websocket/websocket.h"

namespace kavro::serverapi {

namespace {

constexpr size_t kMaxPushMessage = 1 << 20;
constexpr size_t kMaxEventLine = 1 << 20;
// The data of one event, over all its lines: a stream that never ends its event must not grow
// the daemon.
constexpr size_t kMaxEventData = 4 << 20;
constexpr uint16_t kNormalClosure = 1000;

// Answers to a push request that mean the server has no such push.
bool NotOffered(int status) {
  static constexpr int kStatuses[] = {404, 405, 406, 410, 426, 501};
  return std::find(std::begin(kStatuses), std::end(kStatuses), status) != std::end(kStatuses);
}

// The message of a text frame, or nothing when it cannot be read.
std::optional<PushMsg> Decode(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc) return std::nullopt;
  auto msg = ReadPushMsg(*doc);
  if (!msg) return std::nullopt;
  return std::move(*msg);
}

// Lines of an event stream read on a thread of their own and handed over one at a time: the
// reader waits until the last line was taken, so nothing piles up behind a slow handler. The
// reader ends with the body, or when the token it was given ends; the owner joins it. A reader
// that cannot start, or that an exception ends, ends the feed with an error.
class LineFeed {
 public:
  LineFeed(httpc::Response& res, base::Cancel cancel) : cancel_(std::move(cancel)) {
    auto reader = base::Thread::Start(
        {.name = "push-lines",
         .on_failure = [this] { End(base::Fail("push stream: the reader failed")); }},
        [this, &res] { ReadAll(res); });
    if (!reader) {
      End(base::Fail(reader.error()));
      return;
    }
    reader_ = std::move(*reader);
  }
  ~LineFeed() {
    cancel_.Stop();
    reader_.Join();
  }
  LineFeed(const LineFeed&) = delete;
  LineFeed& operator=(const LineFeed&) = delete;

  enum class Got { kLine, kEnd, kIdle, kStopped };

  // Waits for the next line until `until`: kLine with the line, kEnd with the body's end (and
  // the read error, if any), kIdle, or kStopped when the token ended.
  Got Next(base::Clock::time_point until, std::string& line, base::Status& end) {
    std::unique_lock<std::mutex> lock(mu_);
    cancel_.WaitUntil(lock, cv_, until, [&] { return line_.has_value() || ended_; });
    if (line_) {
      line = std::move(*line_);
      line_.reset();
      lock.unlock();
      cv_.notify_all();
      return Got::kLine;
    }
    if (ended_) {
      end = end_;
      return Got::kEnd;
    }
    return cancel_.Done() ? Got::kStopped : Got::kIdle;
  }

 private:
  void ReadAll(httpc::Response& res) {
    httpc::LineReader lines([&res](char* buf, size_t size) { return res.Read(buf, size); },
                            kMaxEventLine);
    base::Status end;
    for (;;) {
      auto line = lines.Next();
      if (!line) {
        end = base::Fail(line.error());
        break;
      }
      if (!*line) break;
      std::unique_lock<std::mutex> lock(mu_);
      if (!cancel_.WaitUntil(lock, cv_, base::Clock::time_point::max(),
                             [&] { return !line_.has_value(); })) {
        return;
      }
      line_ = std::move(**line);
      lock.unlock();
      cv_.notify_all();
    }
    End(std::move(end));
  }

  void End(base::Status end) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      end_ = std::move(end);
    }
    cv_.notify_all();
  }

  base::Cancel cancel_;
  std::mutex mu_;  // guards line_, ended_ and end_
  std::condition_variable cv_;
  std::optional<std::string> line_;
  bool ended_ = false;
  base::Status end_;
  base::Thread reader_;
};

}  // namespace

base::Error MakeByeError(ByeError bye) {
  std::string text = "server said bye: " + bye.reason;
  return base::WithPayload(std::move(text), std::move(bye), &kBye);
}

const ByeError* ByeOf(const base::Error& err) { return base::As<ByeError>(err); }

base::Error ErrNotOffered() {
  return base::Error(kNotOffered, "push transport not offered by the server");
}

base::Error Client::PushWS(const base::Cancel& cancel, std::string_view org,
                           const PushHandler& handler) const {
  web::Values query;
  query.Set("org", std::string(org));
  std::string url = URL("/v1/sync/ws", query);
  url = url.starts_with("https://") ? "wss://" + url.substr(8) : "ws://" + url.substr(7);
  auto token = tokens->Token(cancel);
  if (!token) return MapTokenError(cancel, token.error());

  std::unique_ptr<websocket::Conn> conn;
  for (int attempt = 0; !conn; ++attempt) {
    websocket::Options options;
    options.headers.Set("Authorization", "Bearer " + *token);
    options.headers.Set("User-Agent", httpc::UserAgent());
    if (!via.empty()) options.headers.Set("X-Kavro-Via", via);
    options.read_limit = kMaxPushMessage;
    options.ping_interval = push_times.ping_interval;
    options.ping_timeout = push_times.ping_timeout;
    auto dialed = websocket::Conn::Dial(cancel, url, std::move(options));
    if (dialed) {
      conn = std::move(*dialed);
      break;
    }
    if (auto ended = cancel.Err()) return *ended;
    const auto* refused = base::As<websocket::HandshakeError>(dialed.error());
    if (refused == nullptr) return MakeNetError(dialed.error());
    const int status = refused->status;
    if (status == 401 && attempt == 0) {
      auto fresh = tokens->Rejected(cancel, *token);
      if (!fresh) return MapTokenError(cancel, fresh.error());
      token = std::move(fresh);
      continue;
    }
    if (status == 200 || status == 400 || NotOffered(status)) return ErrNotOffered();
    return MakeProblemError({.status = status});
  }

  for (;;) {
    auto message = conn->Read(cancel);
    if (!message) {
      if (auto ended = cancel.Err()) return *ended;
      return MakeNetError(message.error());
    }
    if (message->binary) continue;
    auto msg = Decode(message->data);
    if (!msg) continue;
    if (msg->type == "bye") {
      conn->Close(cancel, kNormalClosure);
      return MakeByeError(
          {.reason = msg->reason, .retry_after = base::PeerSeconds(msg->retry_after_seconds)});
    }
    handler(*msg);
  }
}

base::Error Client::PushSSE(const base::Cancel& cancel, std::string_view org, int64_t last_event_id,
                            const PushHandler& handler) const {
  Call call{.path = "/v1/sync/events"};
  call.query.Set("org", std::string(org));
  call.headers.Set("Accept", "text/event-stream");
  call.headers.Set("Cache-Control", "no-cache");
  if (last_event_id > 0) call.headers.Set("Last-Event-ID", std::to_string(last_event_id));
  call.timeout = base::Clock::duration::zero();  // the stream stays open
  const base::Cancel stream = cancel.Child();
  auto res = Do(stream, call);
  if (!res) return res.error();
  const int status = res->status();
  if (status != 200) {
    if (NotOffered(status)) {
      res->Close();
      return ErrNotOffered();
    }
    return MakeProblemError(ProblemFrom(*res));
  }
  if (!res->headers().Get("Content-Type").starts_with("text/event-stream")) {
    res->Close();
    return ErrNotOffered();
  }

  base::Error why;
  {
    LineFeed feed(*res, stream);
    std::string event;
    std::string data;
    for (;;) {
      std::string line;
      base::Status end;
      const auto got = feed.Next(base::Clock::now() + push_times.event_stream_idle, line, end);
      if (auto ended = cancel.Err()) {
        why = *ended;
        break;
      }
      if (got == LineFeed::Got::kEnd) {
        why = MakeNetError(end ? base::Error("push stream closed") : end.error());
        break;
      }
      if (got != LineFeed::Got::kLine) {
        why = MakeNetError(base::Error("push stream idle"));
        break;
      }
      if (line.empty()) {
        if (!data.empty()) {
          if (auto msg = Decode(data)) {
            if (msg->type.empty()) msg->type = event;
            if (msg->type == "bye") {
              why = MakeByeError({.reason = msg->reason,
                                  .retry_after = base::PeerSeconds(msg->retry_after_seconds)});
              break;
            }
            handler(*msg);
          }
        }
        event.clear();
        data.clear();
      } else if (line.starts_with(":")) {
        // a comment: keeps the stream alive
      } else if (line.starts_with("event:")) {
        event = std::string(base::TrimSpace(std::string_view(line).substr(6)));
      } else if (line.starts_with("data:")) {
        std::string_view rest = std::string_view(line).substr(5);
        if (rest.starts_with(" ")) rest.remove_prefix(1);
        if (data.size() + rest.size() + 1 > kMaxEventData) {
          why = MakeNetError(base::Error("push event larger than 4 MiB"));
          break;
        }
        if (!data.empty()) data += "\n";
        data += rest;
      }
    }
  }  // the reader is stopped and joined before the body closes
  res->Close();
  return why;
}

}  // namespace kavro::serverapi

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "fakeserver/internal/state.h"

namespace kavro::fakeserver {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

}  // namespace

// One accepted WebSocket, served on its connection's thread: it sends what the test pushes, one
// message at a time, and reads (answering pings and close frames) unless reading was off when it
// opened.
class WebSocketSession {
 public:
  WebSocketSession(State& state, base::UniqueFd fd) : state_(state), ws_(ioc_) {
    error_code ec;
    beast::get_lowest_layer(ws_).assign(tcp::v4(), fd.release(), ec);
  }

  void Serve(Request& req) {
    http::request<http::empty_body> upgrade{http::verb::get, req.target(), 11};
    for (const auto& [name, value] : req.headers().fields()) upgrade.insert(name, value);
    auto guard = net::make_work_guard(ioc_);
    auto stop = req.cancel().OnStop([this] { net::post(ioc_, [this] { Finish(); }); });
    // Registered before the opening is answered, so that a client that has its answer finds the
    // fake ready to push; what is pushed before the answer is sent after it.
    bool reading;
    {
      std::lock_guard<std::mutex> lock(state_.mu);
      reading = state_.websocket_reading;
      state_.websockets.push_back(this);
      ++state_.websockets_opened;
    }
    state_.changed.notify_all();
    ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind != ws::frame_type::ping) return;
      std::lock_guard<std::mutex> lock(state_.mu);
      ++state_.websocket_pings;
    });
    ws_.async_accept(upgrade, [this, reading](error_code ec) {
      if (ec) {
        Finish();
        return;
      }
      accepted_ = true;
      if (!out_.empty()) Write();
      if (reading) Read();
    });
    while (!finished_ && ioc_.run_one() > 0) {
    }
    stop.Reset();
    {
      std::lock_guard<std::mutex> lock(state_.mu);
      state_.websockets.remove(this);
    }
    state_.changed.notify_all();
  }

  // Called with the state's lock held, from any thread.
  void Post(std::string message, bool binary) {
    net::post(ioc_, [this, message = std::move(message), binary]() mutable {
      out_.push_back({std::move(message), binary});
      if (accepted_ && out_.size() == 1) Write();
    });
  }

 private:
  void Read() {
    ws_.async_read(in_, [this](error_code ec, size_t) {
      in_.clear();
      if (ec) {
        Finish();
        return;
      }
      Read();
    });
  }

  void Write() {
    ws_.binary(out_.front().second);
    ws_.async_write(net::buffer(out_.front().first), [this](error_code ec, size_t) {
      out_.pop_front();
      if (ec) {
        Finish();
      } else if (!out_.empty()) {
        Write();
      }
    });
  }

  // Records the code of a close frame received. Also called when the session ends another way:
  // the client hangs up right after the closing handshake, which ends the request's token and
  // may end the session before the read that received the frame has reported it.
  void RecordClose() {
    if (close_recorded_ || ws_.reason().code == ws::close_code::none) return;
    close_recorded_ = true;
    {
      std::lock_guard<std::mutex> lock(state_.mu);
      state_.websocket_closes.push_back(ws_.reason().code);
    }
    state_.changed.notify_all();
  }

  void Finish() {
    RecordClose();
    finished_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  State& state_;
  net::io_context ioc_;
  // Without permessage-deflate, which is never offered: its compressor is not compiled.
  ws::stream<tcp::socket, false> ws_;
  beast::flat_buffer in_;
  bool close_recorded_ = false;
  std::deque<std::pair<std::string, bool>> out_;
  bool accepted_ = false;
  bool finished_ = false;
};

void State::ServeWebSocket(Request& req, ResponseWriter& w) {
  if (!web::EqualFold(req.headers().Get("Upgrade"), "websocket")) {
    httpserver::PlainError(w, 426, "426 Upgrade Required");
    return;
  }
  auto fd = w.Hijack();
  if (!fd) {
    w.Abort();
    return;
  }
  WebSocketSession session(*this, std::move(*fd));
  session.Serve(req);
}

void Push::WebSocket(std::string_view message, bool binary) {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (WebSocketSession* s : state_->websockets) s->Post(std::string(message), binary);
}

bool Push::WaitForWebSockets(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->websockets_opened >= n; });
}

std::vector<int> Push::WaitForWebSocketCloses(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->changed.wait_for(lock, timeout, [&] { return state_->websocket_closes.size() >= n; });
  return state_->websocket_closes;
}

void Push::SetWebSocketReading(bool on) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->websocket_reading = on;
}

int Push::WebSocketPings() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->websocket_pings;
}

}  // namespace kavro::fakeserver

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>

#include "base/defer.h"
#include "base/limits.h"
#include "base/thread.h"
#include "httpserver/httpserver.h"
#include "httpserver/internal/conn.h"

namespace kavro::httpserver {

namespace {

base::Result<base::UniqueFd> NewSocket(int family) {
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(base::Errno("socket", "", errno));
  return fd;
}

base::Status BindAndListen(int fd, const sockaddr* addr, socklen_t len, std::string_view where) {
  if (::bind(fd, addr, len) != 0) return base::Fail(base::Errno("listen", where, errno));
  if (::listen(fd, 128) != 0) return base::Fail(base::Errno("listen", where, errno));
  return {};
}

}  // namespace

base::Result<Listener> Listener::TCP(std::string_view host, uint16_t port) {
  const std::string h(host);
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      ::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
             ::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    return base::Fail("listen " + h + ": not a numeric address");
  }
  const std::string where =
      family == AF_INET6 ? "[" + h + "]:" + std::to_string(port) : h + ":" + std::to_string(port);
  auto fd = NewSocket(family);
  if (!fd) return base::Fail(fd.error());
  const int one = 1;
  ::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (auto st = BindAndListen(fd->get(), reinterpret_cast<sockaddr*>(&storage), len, where); !st) {
    return base::Fail(st.error());
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    return base::Fail(base::Errno("getsockname", where, errno));
  }
  Listener l;
  l.fd_ = std::move(*fd);
  l.port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  l.address_ = family == AF_INET6 ? "[" + h + "]:" + std::to_string(l.port_)
                                  : h + ":" + std::to_string(l.port_);
  return l;
}

base::Result<Listener> Listener::Unix(std::string_view path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    return base::Fail("listen " + std::string(path) + ": socket path too long");
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto fd = NewSocket(AF_UNIX);
  if (!fd) return base::Fail(fd.error());
  if (auto st = BindAndListen(fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr, path);
      !st) {
    return base::Fail(st.error());
  }
  Listener l;
  l.fd_ = std::move(*fd);
  l.address_ = std::string(path);
  l.is_unix_ = true;
  return l;
}

namespace {

// Connections turned away by the accepting thread that are held open after their answer.
constexpr size_t kHeldRefusals = 16;

}  // namespace

struct Server::State {
  Listener listener;
  Handler handler;
  Options options;
  std::atomic<bool> stopping{false};
  base::UniqueFd stop_fd;  // readable once Stop began: breaks off every wait
  std::atomic<bool> draining{false};
  base::UniqueFd drain_fd;  // readable once Shutdown began: ends accepting and idle waits
  base::Cancel root;        // every request's token is a child
  std::unique_ptr<internal::HangupWatch> hangups;
  base::Thread acceptor;
  std::once_flag stopped;

  // The accepting thread's own.
  std::string busy_answer;     // to a connection over the cap
  std::string refused_answer;  // to a peer that options.admit turned away
  std::deque<base::UniqueFd> held;
  bool threads_short = false;  // the last connection found no thread; logged once per shortage

  struct Conn {
    base::Thread thread;
    bool done = false;  // guarded by conns_mu
  };
  std::mutex conns_mu;               // guards conns, each Conn's done, and serving
  std::condition_variable conns_cv;  // a connection finished
  std::list<Conn> conns;
  size_t serving = 0;  // connections whose thread has not finished
  uint64_t next_id = 1;

  internal::StopSignal Signal() const {
    return {stop_fd.get(), stopping, drain_fd.get(), draining};
  }
  // The options of the server's own threads: an exception on one of them breaks off every
  // connection, so that the owner's Stop finds nothing left to wait for.
  base::ThreadOptions OwnThread(std::string name);
  void BreakOff();
  void AcceptLoop();
  void Admit(internal::Connection conn);
  void Refuse(base::UniqueFd fd, const std::string& answer);
  void JoinFinished();
  void Serve(internal::Connection conn, Conn& entry);
};

namespace {

void Notify(int fd) {
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

base::ThreadOptions Server::State::OwnThread(std::string name) {
  return {.name = std::move(name), .log = options.log, .on_failure = [this] { BreakOff(); }};
}

void Server::State::BreakOff() {
  stopping.store(true);
  Notify(stop_fd.get());
  root.Stop();
}

void Server::State::JoinFinished() {
  std::lock_guard<std::mutex> lock(conns_mu);
  for (auto it = conns.begin(); it != conns.end();) {
    if (it->done) {
      it->thread.Join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::State::Serve(internal::Connection conn, Conn& entry) {
  // Also when the connection ends by an exception, which the thread's owner logs.
  const base::Defer mark_done([this, &entry] {
    {
      std::lock_guard<std::mutex> lock(conns_mu);
      entry.done = true;
      --serving;
    }
    conns_cv.notify_all();
  });
  internal::ServeConnection(std::move(conn), Signal(), handler, options, root, *hangups);
}

void Server::State::Refuse(base::UniqueFd fd, const std::string& answer) {
  (void)::send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd.get(), SHUT_WR);
  // Closed at once, a peer that writes its request after the answer went out would see a broken
  // pipe (or a reset) instead of reading the answer.
  held.push_back(std::move(fd));
  if (held.size() > kHeldRefusals) held.pop_front();
}

void Server::State::Admit(internal::Connection conn) {
  std::lock_guard<std::mutex> lock(conns_mu);
  if (serving >= options.max_connections) {
    Refuse(std::move(conn.fd), busy_answer);
    return;
  }
  Conn& entry = conns.emplace_back();
  conn.id = next_id++;
  auto thread = base::StartWith(
      options.start_thread,
      {.name = "http-conn", .stack_bytes = base::kWorkerStackBytes, .log = options.log},
      [this, &entry, conn = std::make_shared<internal::Connection>(std::move(conn))] {
        Serve(std::move(*conn), entry);
      });
  if (!thread) {
    conns.pop_back();  // the connection went with the function that would have served it
    if (!threads_short) {
      base::Log(options.log, listener.address() + ": " + thread.error().message +
                                 " (connections are closed until threads can be made again)");
    }
    threads_short = true;
    return;
  }
  threads_short = false;
  entry.thread = std::move(*thread);
  ++serving;
}

void Server::State::AcceptLoop() {
  while (true) {
    pollfd fds[3] = {
        {listener.fd_.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}, {drain_fd.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0 || fds[2].revents != 0) return;
    if (fds[0].revents == 0) continue;
    internal::Connection conn;
    conn.fd.reset(::accept4(listener.fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.fd) {
      // A connection that went away before it was taken, or a descriptor shortage: go on.
      if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 50);
      continue;
    }
    conn.accepted = base::Clock::now();
    if (listener.is_unix_) {
      if (auto peer = base::PeerCredOf(conn.fd.get())) conn.peer = *peer;
    } else {
      const int one = 1;
      ::setsockopt(conn.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (options.admit && !options.admit(conn.peer)) {
      Refuse(std::move(conn.fd), refused_answer);
      continue;
    }
    JoinFinished();
    Admit(std::move(conn));
  }
}

base::Result<std::unique_ptr<Server>> Server::Start(Listener listener, Handler handler,
                                                    Options options) {
  auto state = std::make_unique<State>();
  state->stop_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state->drain_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->stop_fd || !state->drain_fd) return base::Fail(base::Errno("eventfd", "", errno));
  state->listener = std::move(listener);
  state->handler = std::move(handler);
  state->root = options.parent.Child();
  state->options = std::move(options);
  Refusal busy{.status = 503, .body = "503 Service Unavailable\n"};
  busy.headers.Set("Content-Type", "text/plain; charset=utf-8");
  state->busy_answer = internal::RefusalText(busy);
  state->refused_answer = internal::RefusalText(state->options.refusal);
  State* s = state.get();
  auto hangups = internal::HangupWatch::Start(s->stop_fd.get(), s->OwnThread("http-hangups"),
                                              s->options.start_thread);
  if (!hangups) return base::Fail(hangups.error());
  s->hangups = std::move(*hangups);
  auto acceptor = base::StartWith(s->options.start_thread, s->OwnThread("http-accept"),
                                  [s] { s->AcceptLoop(); });
  if (!acceptor) {
    s->BreakOff();  // ends the hang-up watch, which its destructor joins
    return base::Fail(acceptor.error());
  }
  s->acceptor = std::move(*acceptor);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { Stop(); }

uint16_t Server::port() const { return state_->listener.port(); }
const std::string& Server::address() const { return state_->listener.address(); }

void Server::Shutdown(std::chrono::milliseconds grace) {
  const auto until = base::Clock::now() + grace;
  State& s = *state_;
  if (!s.stopping.load() && !s.draining.exchange(true)) {
    Notify(s.drain_fd.get());
    s.acceptor.Join();
    s.listener.fd_.reset();
    std::unique_lock<std::mutex> lock(s.conns_mu);
    s.conns_cv.wait_until(lock, until, [&s] {
      for (const State::Conn& conn : s.conns) {
        if (!conn.done) return false;
      }
      return true;
    });
  }
  Stop();
}

void Server::Stop() {
  std::call_once(state_->stopped, [this] {
    State& s = *state_;
    s.BreakOff();
    s.acceptor.Join();
    s.listener.fd_.reset();
    // Finishing threads take conns_mu to mark themselves done: join them without it. Their
    // entries keep their addresses in the moved list.
    std::list<State::Conn> conns;
    {
      std::lock_guard<std::mutex> lock(s.conns_mu);
      conns.swap(s.conns);
    }
    for (State::Conn& conn : conns) conn.thread.Join();
  });
}

}  // namespace kavro::httpserver

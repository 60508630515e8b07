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
#include <list>
#include <mutex>
#include <thread>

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
  std::thread acceptor;
  std::once_flag stopped;

  struct Conn {
    std::thread thread;
    bool done = false;  // guarded by conns_mu
  };
  std::mutex conns_mu;               // guards conns and each Conn's done
  std::condition_variable conns_cv;  // a connection finished
  std::list<Conn> conns;
  uint64_t next_id = 1;

  internal::StopSignal Signal() const {
    return {stop_fd.get(), stopping, drain_fd.get(), draining};
  }
  void AcceptLoop();
  void JoinFinished();
  void Serve(internal::Connection conn, Conn& entry);
};

void Server::State::JoinFinished() {
  std::lock_guard<std::mutex> lock(conns_mu);
  for (auto it = conns.begin(); it != conns.end();) {
    if (it->done) {
      it->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::State::Serve(internal::Connection conn, Conn& entry) {
  if (listener.is_unix_) {
    if (auto peer = base::PeerCredOf(conn.fd.get())) conn.peer = *peer;
  }
  internal::ServeConnection(std::move(conn), Signal(), handler, options, root, *hangups);
  {
    std::lock_guard<std::mutex> lock(conns_mu);
    entry.done = true;
  }
  conns_cv.notify_all();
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
    if (!listener.is_unix_) {
      const int one = 1;
      ::setsockopt(conn.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    JoinFinished();
    std::lock_guard<std::mutex> lock(conns_mu);
    Conn& entry = conns.emplace_back();
    conn.id = next_id++;
    entry.thread = std::thread(
        [this, &entry, conn = std::move(conn)]() mutable { Serve(std::move(conn), entry); });
  }
}

base::Result<std::unique_ptr<Server>> Server::Start(Listener listener, Handler handler,
                                                    Options options) {
  auto state = std::make_unique<State>();
  state->stop_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state->drain_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->stop_fd || !state->drain_fd) return base::Fail(base::Errno("eventfd", "", errno));
  auto hangups = internal::HangupWatch::Start(state->stop_fd.get());
  if (!hangups) return base::Fail(hangups.error());
  state->hangups = std::move(*hangups);
  state->listener = std::move(listener);
  state->handler = std::move(handler);
  state->root = options.parent.Child();
  state->options = std::move(options);
  State* s = state.get();
  state->acceptor = std::thread([s] { s->AcceptLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { Stop(); }

uint16_t Server::port() const { return state_->listener.port(); }
const std::string& Server::address() const { return state_->listener.address(); }

namespace {

void Signal(int fd) {
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

void Server::Shutdown(std::chrono::milliseconds grace) {
  const auto until = base::Clock::now() + grace;
  State& s = *state_;
  if (!s.stopping.load() && !s.draining.exchange(true)) {
    Signal(s.drain_fd.get());
    if (s.acceptor.joinable()) s.acceptor.join();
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
    s.stopping.store(true);
    Signal(s.stop_fd.get());
    s.root.Stop();
    if (s.acceptor.joinable()) s.acceptor.join();
    s.listener.fd_.reset();
    // Finishing threads take conns_mu to mark themselves done: join them without it. Their
    // entries keep their addresses in the moved list.
    std::list<State::Conn> conns;
    {
      std::lock_guard<std::mutex> lock(s.conns_mu);
      conns.swap(s.conns);
    }
    for (State::Conn& conn : conns) conn.thread.join();
  });
}

}  // namespace kavro::httpserver

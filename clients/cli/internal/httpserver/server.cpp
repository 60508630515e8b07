#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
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
  base::Cancel root;
  std::thread acceptor;
  std::once_flag stopped;

  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex conns_mu;  // guards conns
  std::list<Conn> conns;
  uint64_t next_id = 1;

  void AcceptLoop();
  void JoinFinished();
};

void Server::State::JoinFinished() {
  std::lock_guard<std::mutex> lock(conns_mu);
  for (auto it = conns.begin(); it != conns.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::State::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listener.fd_.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    base::UniqueFd fd(
        ::accept4(listener.fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      // A connection that went away before it was taken, or a descriptor shortage: go on.
      if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 50);
      continue;
    }
    if (!listener.is_unix_) {
      const int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    JoinFinished();
    std::lock_guard<std::mutex> lock(conns_mu);
    Conn& conn = conns.emplace_back();
    const uint64_t id = next_id++;
    conn.thread = std::thread([this, &conn, id, fd = std::move(fd)]() mutable {
      internal::ServeConnection(std::move(fd), {stop_fd.get(), stopping}, id, handler, options,
                                root);
      conn.done.store(true);
    });
  }
}

base::Result<std::unique_ptr<Server>> Server::Start(Listener listener, Handler handler,
                                                    Options options) {
  auto state = std::make_unique<State>();
  state->stop_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->stop_fd) return base::Fail(base::Errno("eventfd", "", errno));
  state->listener = std::move(listener);
  state->handler = std::move(handler);
  state->options = options;
  State* s = state.get();
  state->acceptor = std::thread([s] { s->AcceptLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { Stop(); }

uint16_t Server::port() const { return state_->listener.port(); }
const std::string& Server::address() const { return state_->listener.address(); }

void Server::Stop() {
  std::call_once(state_->stopped, [this] {
    state_->stopping.store(true);
    const uint64_t one = 1;
    (void)!::write(state_->stop_fd.get(), &one, sizeof one);
    state_->root.Stop();
    state_->acceptor.join();
    state_->listener.fd_.reset();
    std::lock_guard<std::mutex> lock(state_->conns_mu);
    for (State::Conn& conn : state_->conns) conn.thread.join();
    state_->conns.clear();
  });
}

}  // namespace kavro::httpserver

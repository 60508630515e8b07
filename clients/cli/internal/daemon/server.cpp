// The socket server: claiming the socket, the accept loop, each connection on a thread of its own
// (threads wait for the next connection rather than end), and the operations the server answers
// itself.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <limits>
#include <new>

#include "base/budget.h"
#include "base/defer.h"
#include "base/format.h"
#include "base/heap.h"
#include "base/json.h"
#include "base/limits.h"
#include "base/pagebuf.h"
#include "base/path.h"
#include "base/peercred.h"
#include "base/thread.h"
#include "base/workers.h"
#include "daemon/daemon.h"
#include "daemon/internal/sync.h"
#include "daemonclient/conn.h"
#include "version/version.h"

namespace kavro::daemon {
namespace {

using daemonclient::BadRequest;
using daemonclient::Busy;
using daemonclient::BusyWith;
using daemonclient::Conn;
using daemonclient::Dial;
using daemonclient::EncodeLine;
using daemonclient::FolderAccess;
using daemonclient::ListenUnix;
using daemonclient::MemInfo;
using daemonclient::NoSync;
using daemonclient::Request;
using daemonclient::Response;

using base::Clock;
using std::chrono::milliseconds;

constexpr size_t kReadChunk = 64 * 1024;
// A request line from this size on may leave far more free heap than a request needs.
constexpr size_t kTrimAfterLineBytes = size_t{1} << 20;
constexpr size_t kMaxAccessPaths = 32;
constexpr milliseconds kProbeTimeout{200};

// Connection threads kept waiting for the next connection: an agent's tool call opens two.
constexpr size_t kIdleConnectionThreads = 4;

// The threads of the socket's connections, at most a cap of them serving at once. Used by the
// accepting thread only.
class ConnectionThreads {
 public:
  ConnectionThreads(size_t cap, base::LogSink log)
      : cap_(cap),
        log_(log),
        workers_(kIdleConnectionThreads, {.name = "kavrod-conn",
                                          .stack_bytes = base::kWorkerStackBytes,
                                          .log = std::move(log)}) {}

  // Runs handle(fd) on a thread. Over the cap, the connection gets the "busy" line instead; when
  // no thread can be made, it is closed (logged once for each shortage).
  void Serve(base::UniqueFd fd, std::function<void(base::UniqueFd)> handle);
  void Wait() { workers_.Wait(); }

 private:
  const size_t cap_;
  const base::LogSink log_;
  std::atomic<size_t> serving_{0};
  bool threads_short_ = false;
  base::Workers workers_;  // last: its threads end before what they use
};

void ConnectionThreads::Serve(base::UniqueFd fd, std::function<void(base::UniqueFd)> handle) {
  if (serving_.load() >= cap_) {
    static const std::string kBusy = EncodeLine(Busy().ToJSON()).value();
    // The peer finds the line even when it writes its request after the close.
    (void)::send(fd.get(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return;
  }
  ++serving_;
  auto started = workers_.Start(
      [this, handle = std::move(handle), conn = std::make_shared<base::UniqueFd>(std::move(fd))] {
        // Also when the request ends by an exception, which the thread's owner logs.
        const base::Defer served([this] { --serving_; });
        handle(std::move(*conn));
      });
  if (!started) {
    --serving_;  // the connection went with the job
    if (!threads_short_) {
      base::Log(log_, "kavrod.sock: " + started.error().message +
                          " (connections are closed until threads can be made again)");
    }
    threads_short_ = true;
    return;
  }
  threads_short_ = false;
}

enum class LineEnd { kWhole, kTooLong, kNoRoom };

// What a request line may make the daemon hold while it is read and parsed, counted as its bytes
// arrive: kLineCopies times its text, a byte that is not ASCII as three, and kJSONValueBytes for
// each value the bytes that came may hold. Every value but the first follows a "[", "{", "," or
// ":" outside the strings (a member's name follows "{" or ",", its value ":"), so those count.
class LineWeight {
 public:
  void Add(std::string_view bytes) {
    for (const char c : bytes) {
      text_ += static_cast<unsigned char>(c) < 0x80 ? 1 : 3;
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '[' || c == '{' || c == ',' || c == ':') {
        ++values_;
      }
    }
  }

  // The bytes of the line's share past the allowance every line has beside the budget.
  size_t OverAllowance() const {
    const size_t held =
        base::kLineCopies * text_ + base::kJSONValueBytes * std::min(values_, base::kMaxJSONValues);
    return held > base::kLineAllowanceBytes ? held - base::kLineAllowanceBytes : 0;
  }

 private:
  size_t text_ = 0;
  size_t values_ = 1;
  bool in_string_ = false;
  bool escaped_ = false;
};

// ReadRequestLine reads into line up to and including the first newline; the end of input ends
// the line early. Its share of the budget grows with what the bytes that arrived may hold, past
// the allowance, so a line that is slow or never ends holds only what came, and a small one never
// waits; no room within the lease's patience ends the read. A line that has no newline within
// kMaxRequestLine bytes is too long. Other read failures are returned.
base::Result<LineEnd> ReadRequestLine(Conn& conn, base::PageBuffer& line,
                                      base::ByteBudget::Lease& share, const base::Cancel& cancel) {
  LineWeight weight;
  for (;;) {
    if (line.size() > base::kMaxRequestLine) return LineEnd::kTooLong;
    auto n = conn.Read(line.tail(), std::min(kReadChunk, line.room()));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return LineEnd::kWhole;
    const std::string_view chunk(line.tail(), *n);
    line.Commit(*n);
    weight.Add(chunk);
    if (!share.Grow(weight.OverAllowance() - share.bytes(), cancel)) return LineEnd::kNoRoom;
    if (chunk.find('\n') != std::string_view::npos) return LineEnd::kWhole;
  }
}

// ParseRequest reads one request line; the parsed value lives only until the request is built.
base::Result<Request> ParseRequest(std::string_view line) {
  auto value = base::json::Parse(line);
  if (!value) return base::Fail(value.error());
  // Also when building the request runs out of memory: the value is freed without allocating.
  const base::Defer discard([&value] { base::json::Discard(*value); });
  return Request::FromJSON(*value);
}

// Answer reads one request from conn and answers it; none when the request could not be read.
// The line is read and parsed within its share of the parse budget, which waits for room at most
// until `until`.
base::Result<Response> Answer(const Server& server, Conn& conn, const base::Cancel& cancel,
                              Clock::time_point until) {
  // One byte more than a request may hold tells a line that is too long.
  auto line = base::PageBuffer::Reserve(base::kMaxRequestLine + 1);
  if (!line) return base::Fail(line.error());
  base::Result<Request> request;
  {
    const auto patience = std::max(Clock::duration::zero(), until - Clock::now());
    base::ByteBudget::Lease share(*server.parse_budget,
                                  std::chrono::duration_cast<milliseconds>(patience));
    auto end = ReadRequestLine(conn, *line, share, cancel);
    if (!end) return base::Fail(end.error());
    if (*end == LineEnd::kTooLong) return BadRequest("request too long");
    if (*end == LineEnd::kNoRoom) return Busy(BusyWith::kLargeRequests);
    std::string_view text = line->view();
    if (const size_t nl = text.find('\n'); nl != std::string_view::npos)
      text = text.substr(0, nl + 1);
    request = ParseRequest(text);
    // What a line of megabytes was parsed into is freed by now, in pieces the heap keeps.
    if (text.size() >= kTrimAfterLineBytes) base::TrimHeapIfMuchFree();
    *line = base::PageBuffer();  // the bytes go back before the work begins
  }
  if (!request) {
    const bool too_large = base::Is(request.error(), base::json::kTooLarge);
    return BadRequest(too_large ? "request too large" : "invalid request");
  }
  if (request->op == "mcp_call" || request->op == "enqueue") {
    conn.SetDeadline(Clock::now() + server.long_request_timeout);
  }
  return server.Dispatch(*request);
}

// WriteAnswer sends the answer line; a peer that went away loses it, and the work stands.
void WriteAnswer(Conn& conn, const Response& answer) {
  if (auto text = EncodeLine(answer.ToJSON())) (void)conn.Write(*text);
}

// The number of threads of this process, from the kernel's status file.
int64_t ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::max<int64_t>(1, std::stoll(line.substr(8)));
  }
  return 1;
}

std::string AccessOf(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  int err = 0;
  if (dir != nullptr) {
    errno = 0;
    if (::readdir(dir) == nullptr) err = errno;  // 0: the end of an empty folder
    ::closedir(dir);
  } else {
    err = errno;
  }
  switch (err) {
    case 0:
      return "ok";
    case EACCES:
    case EPERM:
      return "denied";
    case ENOENT:
      return "missing";
    default:
      return "error";
  }
}

// Probe reports whether something answers a connection at path within 200 ms.
bool Probe(const std::string& path) { return Dial(path, Clock::now() + kProbeTimeout).has_value(); }

}  // namespace

void Logger::Print(std::string_view message) {
  if (!sink_) return;
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
  std::string line = "kavro daemon: " + std::string(stamp) + " " + std::string(message) + "\n";
  std::lock_guard lock(mu_);
  sink_(line);
}

void Listener::Close() {
  if (!fd_) return;
  fd_.reset();
  ::unlink(path_.c_str());
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

base::Result<Listener> Server::Listen() {
  if (auto made = home::Ensure(home); !made) return base::Fail(made.error());
  if (auto fits = home::CheckSocketPath(home); !fits) return base::Fail(fits.error());
  const std::string path = home::SocketPath(home);
  // Two daemons started together would both find no answer, and the later bind would cut the
  // first one off: the lock lets exactly one through.
  auto lock = filelock::Lock(base::path::Join(home, "kavrod.lock"), milliseconds(0));
  if (!lock) {
    if (base::Is(lock.error(), filelock::kBusy))
      return base::Fail(kRunning, std::string(kRunning.name()));
    return base::Fail(lock.error());
  }
  if (Probe(path)) return base::Fail(kRunning, std::string(kRunning.name()));
  ::unlink(path.c_str());  // a stale socket of a daemon that died
  auto fd = ListenUnix(path);
  if (!fd) return base::Fail(fd.error());
  ::chmod(path.c_str(), 0600);
  return Listener(std::move(*fd), path, std::move(*lock));
}

base::Status Server::Serve(const base::Cancel& cancel, Listener listener) {
  started_ = Clock::now();
  base::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return base::Fail(base::Errno("eventfd", "", errno));
  auto on_stop = cancel.OnStop([fd = stop.get()] { ::eventfd_write(fd, 1); });
  if (run_sync) {
    auto parts = internal::SyncService::Start(
        cancel, {.home = home, .logger = logger, .user_home = user_home, .options = sync_options});
    if (!parts) return base::Fail(parts.error());
    sync_service_ = *parts;
    sync = sync_service_;
  }

  if (!parse_budget) {
    // The heap is trimmed after each large line instead (kTrimAfterLineBytes).
    parse_budget = std::make_shared<base::ByteBudget>(base::kLineBudgetBytes, 0, nullptr);
  }
  ConnectionThreads connections(max_connections, [this](std::string_view line) { Log(line); });
  base::Status result;
  for (;;) {
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, ThreadRetryWait());
    if (ready < 0) {
      if (errno == EINTR) continue;
      result = base::Fail(base::Errno("poll", "", errno));
      break;
    }
    if (ready == 0) continue;  // a sync thread's next start is due
    if (fds[1].revents != 0) break;
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      result = base::Fail(base::Errno("accept unix " + listener.path(), "", errno));
      break;
    }
    base::UniqueFd conn(fd);
    // Only this user's processes are answered; anyone else is closed before a thread is made.
    if (auto own = base::CheckPeerIsOwnUser(conn.get()); !own) {
      Log("refused a connection: " + own.error().message);
      continue;
    }
    connections.Serve(std::move(conn),
                      [this, &cancel](base::UniqueFd c) { Handle(std::move(c), cancel); });
  }
  listener.Close();
  on_stop.Reset();
  connections.Wait();
  if (sync_service_) {
    sync_service_->Stop();
    if (result && sync_service_->Failed()) {
      result = base::Fail("a sync thread ended by an exception (logged above)");
    }
    sync_service_.reset();
    sync.reset();
  }
  return result;
}

int Server::ThreadRetryWait() {
  if (!sync_service_) return -1;
  auto next = sync_service_->StartThreads();
  if (!next) return -1;
  const auto wait = std::chrono::ceil<milliseconds>(*next - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(wait.count(), 0, std::numeric_limits<int>::max()));
}

void Server::Log(std::string_view message) const {
  if (logger) logger->Print(message);
}

void Server::Handle(base::UniqueFd fd, const base::Cancel& cancel) const {
  Conn conn(std::move(fd));
  const Clock::time_point deadline = Clock::now() + request_timeout;
  conn.SetDeadline(deadline);
  try {
    auto answer = Answer(*this, conn, cancel, deadline);
    if (!answer) return;
    WriteAnswer(conn, *answer);
  } catch (const std::bad_alloc&) {
    // What the request held was given back as the stack unwound: the answer has room again.
    Log("request: out of memory");
    WriteAnswer(conn, BadRequest("out of memory"));
  } catch (const std::exception& e) {
    Log(base::Sprintf("panic in request: %v", e.what()));
  } catch (...) {
    Log("panic in request: unknown exception");
  }
}

Response Server::Dispatch(const Request& request) const {
  if (request.op == "ping") {
    Response r;
    r.ok = true;
    r.version = version::Get().version;
    r.pid = ::getpid();
    r.uptime = FormatUptime(Clock::now() - started_);
    r.mem = CurrentMemInfo();
    return r;
  }
  if (request.op == "access") {
    if (request.paths.size() > kMaxAccessPaths) return BadRequest("at most 32 paths");
    Response r;
    r.ok = true;
    r.access = CheckAccess(request.paths);
    return r;
  }
  if (request.op == "reload" || request.op == "enqueue" || request.op == "features" ||
      request.op == "mcp_call" || request.op == "sync_status") {
    return sync ? sync->Dispatch(request) : NoSync();
  }
  return BadRequest("unknown op");
}

std::vector<FolderAccess> CheckAccess(const std::vector<std::string>& paths) {
  std::vector<FolderAccess> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) out.push_back({path, AccessOf(path)});
  return out;
}

std::string FormatUptime(Clock::duration d) {
  using namespace std::chrono;
  int64_t total = duration_cast<seconds>(d + milliseconds(500)).count();
  if (d < Clock::duration::zero()) total = 0;
  int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return base::Sprintf("%dh%dm%ds", h, m, s);
  if (m > 0) return base::Sprintf("%dm%ds", m, s);
  return base::Sprintf("%ds", s);
}

MemInfo CurrentMemInfo() { return MemInfo{base::HeapInUse(), base::HeapReserved(), ThreadCount()}; }

}  // namespace kavro::daemon

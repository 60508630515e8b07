/*
 * Runs HTTP exchanges on libcurl, on the thread that asks. Client::Do takes a handle from the
 * client's pool, lets Setup turn the request into options and drives the transfer until the final
 * header block is in; Response::Read then drives the same transfer on. libcurl's callbacks fill
 * the Transfer during those drives, so a body nobody reads makes no progress. Transfer::Release
 * gives the handle back at the body's end, on Close or on destruction. Concurrent requests of a
 * client share the pool, whose list a mutex guards.
 */
#include "httpc/httpc.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "httpc/internal/libcurl.h"
#include "version/version.h"
#include "web/urlparse.h"

namespace kavro::httpc {

namespace {

// How many finished transfers (and their open connections) a client keeps for reuse.
constexpr size_t kMaxIdle = 8;
constexpr long kConnectTimeoutMs = 30000;
// The longest a transfer waits for its socket in one poll when no deadline comes sooner.
constexpr std::chrono::milliseconds kLongestPoll = std::chrono::hours(1);

// The library's functions; called only once Client::Do has loaded it.
const internal::Libcurl& Curl() { return **internal::LoadLibcurl(); }

std::string HostOf(const std::string& url) {
  std::string host;
  CURLU* u = Curl().url();
  if (u == nullptr) return host;
  char* part = nullptr;
  if (Curl().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      Curl().url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    Curl().free(part);
  }
  Curl().url_cleanup(u);
  return host;
}

}  // namespace

// Keeps finished handles for reuse, newest first. The Client and each Transfer made by Do hold it
// by shared_ptr, so a Response may outlive its Client and still hand its handle back.
struct Client::Pool {
  // One easy handle with a multi handle of its own. The multi handle keeps the connections, so a
  // handle taken again from the pool reuses them.
  struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    Handle() : multi(Curl().multi_init()), easy(Curl().easy_init()) {}
    ~Handle() {
      if (easy) Curl().easy_cleanup(easy);
      if (multi) Curl().multi_cleanup(multi);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
  };

  std::mutex mu;  // guards idle
  std::vector<std::unique_ptr<Handle>> idle;

  std::unique_ptr<Handle> Take() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    if (h->multi == nullptr || h->easy == nullptr) return nullptr;
    return h;
  }

  void Give(std::unique_ptr<Handle> h) {
    std::lock_guard<std::mutex> lock(mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(h));
  }
};

// The state of one exchange, shared by Do, the Response and libcurl's callbacks. It must stay at
// one address, because Setup gives libcurl raw pointers to it, to errbuf and to body; moving a
// Response moves just the unique_ptr.
struct Response::Transfer {
  std::shared_ptr<Client::Pool> pool;
  std::unique_ptr<Client::Pool::Handle> handle;
  base::Cancel cancel;
  base::Cancel::Registration wake;  // wakes the poll when the token ends
  curl_slist* header_list = nullptr;
  std::string body;
  std::string method;
  std::string url;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool attached = false;
  bool closed = false;  // Close was called: nothing more can be read
  std::optional<base::Clock::time_point> read_deadline;  // Response::SetReadDeadline

  // The answer.
  int status = 0;
  web::Headers headers;
  bool headers_done = false;
  std::string pending;  // body bytes received and not yet read, from pending_at on
  size_t pending_at = 0;
  bool done = false;
  CURLcode result = CURLE_OK;

  ~Transfer() { Release(); }

  size_t Pending() const { return pending.size() - pending_at; }

  // Release hands the handle back to the pool; a transfer not finished closes its connection.
  void Release() {
    // Comes first: once the handle is back in the pool, a wakeup from this transfer's token would
    // disturb the transfer that takes it next.
    wake.Reset();
    if (handle) {
      if (attached) Curl().multi_remove_handle(handle->multi, handle->easy);
      attached = false;
      // Clears the options, and with them the pointers into this Transfer, before another request
      // can take the handle. libcurl keeps live connections through a reset.
      Curl().easy_reset(handle->easy);
      if (pool) pool->Give(std::move(handle));
      handle.reset();
    }
    // Freed after the reset, since until then the easy handle still refers to the list. Nulling
    // the pointer lets Release run again, as when the destructor follows Close.
    if (header_list) Curl().slist_free_all(header_list);
    header_list = nullptr;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim answer (1xx) or the final one.
      t->headers = web::Headers();
      t->headers_done = false;
      t->status = 0;
      // In "HTTP/1.1 200 OK" the space is at 8 and the digits at 9 to 11 give 2, 20, 200; "HTTP/2
      // 204" has them at 7 to 9. A line too short for three digits leaves the status at 0.
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        int code = 0;
        for (size_t i = sp + 1; i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
          code = code * 10 + (line[i] - '0');
        }
        t->status = code;
      }
      return n;
    }
    const std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty()) {
      // A 1xx block ends here without setting the flag, so Do waits on, and the next status line
      // discards its fields.
      if (t->status >= 200) t->headers_done = true;
      return n;
    }
    const size_t colon = trimmed.find(':');
    if (colon != std::string_view::npos) {
      t->headers.Add(std::string(trimmed.substr(0, colon)),
                     std::string(base::TrimSpace(trimmed.substr(colon + 1))));
    }
    return n;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // Storage is reclaimed when the reader has caught up; otherwise new bytes go behind the unread
    // ones.
    if (t->pending_at == t->pending.size()) {
      t->pending.clear();
      t->pending_at = 0;
    }
    t->pending.append(data, size * count);
    return size * count;
  }

  void CollectDone() {
    int left = 0;
    while (CURLMsg* msg = Curl().multi_info_read(handle->multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle->easy) {
        done = true;
        result = msg->data.result;
      }
    }
  }

  // The token's error wins over libcurl's, so a cancelled request does not look like a network
  // failure. Otherwise the text comes from errbuf, or from the result code when errbuf is empty.
  base::Error Failure() const {
    if (auto err = cancel.Err()) return *err;
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : Curl().easy_strerror(result);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    // Messages start in lower case, as ours do; an abbreviation ("SSL ...") stays as it is.
    if (why.size() > 1 && why[0] >= 'A' && why[0] <= 'Z' && why[1] >= 'a' && why[1] <= 'z') {
      why[0] = static_cast<char>(why[0] + 32);
    }
    TransportError details;
    details.not_sent = result == CURLE_COULDNT_RESOLVE_HOST ||
                       result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_COULDNT_CONNECT;
    details.timed_out = result == CURLE_OPERATION_TIMEDOUT;
    details.sent = !details.not_sent && RequestSent();
    return base::WithPayload(method + " " + url + ": " + why, details, &kTransport);
  }

  // Complete answer headers count as proof. Before them libcurl's counters decide: 3 MiB uploaded
  // of a 64 MiB body is false, while without a body the request's own bytes suffice. Counters that
  // cannot be read give false.
  bool RequestSent() const {
    if (headers_done) return true;
    long request_bytes = 0;
    curl_off_t body_bytes = 0;
    if (Curl().easy_getinfo(handle->easy, CURLINFO_REQUEST_SIZE, &request_bytes) != CURLE_OK ||
        Curl().easy_getinfo(handle->easy, CURLINFO_SIZE_UPLOAD_T, &body_bytes) != CURLE_OK) {
      return false;
    }
    return request_bytes > 0 && body_bytes >= static_cast<curl_off_t>(body.size());
  }

  // Drive runs the transfer until enough() holds, the transfer ends, the token ends or the read
  // deadline passes.
  template <class Enough>
  base::Status Drive(Enough enough) {
    // Returns success also when the transfer ended with an error: the callers look at result
    // themselves. The read deadline is tested after a step, so bytes that are already there win
    // over a deadline that has passed.
    while (!enough() && !done) {
      if (cancel.Done()) return base::Fail(Failure());
      int running = 0;
      CURLMcode mc = Curl().multi_perform(handle->multi, &running);
      if (mc != CURLM_OK) return base::Fail(method + " " + url + ": " + Curl().multi_strerror(mc));
      CollectDone();
      if (enough() || done) break;
      if (read_deadline && base::Clock::now() >= *read_deadline) {
        return base::Fail(base::kDeadlineExceeded, method + " " + url + ": read timed out");
      }
      // libcurl shortens the wait to its own next timer (connecting, the whole-request and the
      // stall limits) and the token's end wakes it, so only the token's deadline and the read
      // deadline bound it here: an answer that streams nothing for a while leaves the thread
      // asleep.
      auto wait = kLongestPoll;
      // Takes the nearer deadline: with 5 s left on the token and 1.2 s for the read, the wait is
      // 1200 ms. Rounding up keeps a rest of 0.4 ms from becoming a zero wait that spins; a passed
      // deadline clamps to 0 and the next round reports it.
      for (auto deadline : {cancel.Deadline(), read_deadline}) {
        if (!deadline) continue;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Clock::now());
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
      }
      mc = Curl().multi_poll(handle->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      if (mc != CURLM_OK) return base::Fail(method + " " + url + ": " + Curl().multi_strerror(mc));
    }
    return {};
  }
};

const TransportError* TransportErrorOf(const base::Error& err) {
  return base::As<TransportError>(err);
}

const std::string& UserAgent() {
  static const std::string agent = "kavro/" + version::Get().version;
  return agent;
}

Client::Client(ClientOptions options) : options_(options), pool_(std::make_shared<Pool>()) {}

Client::~Client() = default;

namespace {

// Expects a handle that is new or reset, so what is left unset has libcurl's default. libcurl
// copies the URL, but uses errbuf, body and the header list in place, which is why they live in
// the Transfer.
base::Status Setup(Response::Transfer& t, const Request& req, base::Clock::duration timeout) {
  CURL* e = t.handle->easy;
  auto ok = [&](CURLcode c) { return c == CURLE_OK; };
  // Headers of a proxy's CONNECT answer are suppressed because OnHeader would take its 200 for the
  // real answer. An empty ACCEPT_ENCODING offers the encodings this libcurl can decode, and
  // NOSIGNAL keeps it from using signals in a process with threads.
  bool all = ok(Curl().easy_setopt(e, CURLOPT_URL, t.url.c_str())) &&
             ok(Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https")) &&
             ok(Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L)) &&
             ok(Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L)) &&
             ok(Curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "")) &&
             ok(Curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)) &&
             ok(Curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L)) &&
             ok(Curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs)) &&
             ok(Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf)) &&
             ok(Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::OnHeader)) &&
             ok(Curl().easy_setopt(e, CURLOPT_HEADERDATA, &t)) &&
             ok(Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::OnBody)) &&
             ok(Curl().easy_setopt(e, CURLOPT_WRITEDATA, &t));
  if (!all) return base::Fail(t.method + " " + t.url + ": cannot set up the request");

  const long timeout_ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  if (timeout_ms > 0) Curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (req.low_speed_bytes > 0 && req.low_speed_time.count() > 0) {
    Curl().easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_bytes);
    Curl().easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed_time.count()));
  }
  // Loopback hosts are reached directly whatever the environment names as proxy.
  if (web::IsLoopbackHost(HostOf(t.url))) Curl().easy_setopt(e, CURLOPT_PROXY, "");

  // A HEAD drops a body if one was given. In the last branch DELETE without a body is libcurl's
  // default GET under another name, and PUT or GET with a body is its POST under another name.
  if (t.method == "GET" && !req.body) {
    Curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (t.method == "HEAD") {
    Curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (t.method != "POST") Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    if (req.body || t.method == "POST") {
      // The explicit size lets a body hold NUL bytes and makes a POST without a body send length
      // 0. libcurl reads t.body while sending, so the string must not change until Release.
      Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      Curl().easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
    }
  }

  for (const auto& [name, value] : req.headers.fields()) {
    // libcurl takes "Name:" as an order to drop the field; "Name;" is its way to send one with an
    // empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = Curl().slist_append(t.header_list, line.c_str());
  }
  if (!req.headers.Has("User-Agent")) {
    t.header_list = Curl().slist_append(t.header_list, ("User-Agent: " + UserAgent()).c_str());
  }
  // No "Expect: 100-continue" wait, and no form content type that the caller did not ask for.
  t.header_list = Curl().slist_append(t.header_list, "Expect:");
  if ((req.body || t.method == "POST") && !req.headers.Has("Content-Type")) {
    t.header_list = Curl().slist_append(t.header_list, "Content-Type:");
  }
  if (t.header_list == nullptr) return base::Fail(t.method + " " + t.url + ": out of memory");
  Curl().easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  return {};
}

}  // namespace

base::Result<Response> Client::Do(const base::Cancel& cancel, const Request& request) const {
  if (auto err = cancel.Err()) return base::Fail(*err);
  // Has to succeed before the pool or Setup runs, since Curl() dereferences the result unchecked.
  // The error carries no TransportError, so callers can tell it from a network failure.
  if (auto curl = internal::LoadLibcurl(); !curl) {
    return base::Fail(base::Wrap(request.method + " " + request.url, curl.error()));
  }
  // From here on an early return destroys the Transfer, whose Release puts the handle back.
  auto t = std::make_unique<Response::Transfer>();
  t->pool = pool_;
  t->cancel = cancel;
  t->method = request.method;
  t->url = request.url;
  if (request.body) t->body = *request.body;
  t->handle = pool_->Take();
  if (!t->handle) return base::Fail(t->method + " " + t->url + ": cannot start libcurl");
  const base::Clock::duration timeout = request.timeout.value_or(options_.timeout);
  if (auto st = Setup(*t, request, timeout); !st) return base::Fail(st.error());
  if (Curl().multi_add_handle(t->handle->multi, t->handle->easy) != CURLM_OK) {
    return base::Fail(t->method + " " + t->url + ": cannot start the transfer");
  }
  t->attached = true;
  CURLM* multi = t->handle->multi;
  // Runs when the token stops, possibly on another thread while this one polls; multi_wakeup is a
  // call libcurl allows there.
  t->wake = cancel.OnStop([multi] { Curl().multi_wakeup(multi); });

  Response::Transfer& tr = *t;
  if (auto st = tr.Drive([&tr] { return tr.headers_done; }); !st) return base::Fail(st.error());
  // Drive came back without headers, so the transfer is over. CURLE_OK here means that it finished
  // without a final header block, for which libcurl has no error text.
  if (!tr.headers_done) {
    if (tr.result == CURLE_OK && !tr.cancel.Done()) {
      return base::Fail(base::WithPayload(tr.method + " " + tr.url + ": the answer ended early",
                                          TransportError{}, &kTransport));
    }
    return base::Fail(tr.Failure());
  }
  return Response(std::move(t));
}

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return transfer_ ? transfer_->status : 0; }

const web::Headers& Response::headers() const {
  static const web::Headers kNone;
  return transfer_ ? transfer_->headers : kNone;
}

void Response::SetReadDeadline(base::Clock::time_point deadline) {
  if (transfer_) transfer_->read_deadline = deadline;
}

// Buffered bytes are delivered before a failure is reported: an answer cut off after 100 bytes
// yields those 100 and then the error. After the end, done stays set and further reads return 0
// without a handle.
base::Result<size_t> Response::Read(char* buf, size_t size) {
  if (!transfer_ || size == 0) return size_t{0};
  Transfer& t = *transfer_;
  if (t.closed) return base::Fail(t.method + " " + t.url + ": read of a closed answer");
  if (t.Pending() == 0 && !t.done) {
    if (auto st = t.Drive([&t] { return t.Pending() > 0; }); !st) return base::Fail(st.error());
  }
  if (t.Pending() > 0) {
    const size_t n = std::min(size, t.Pending());
    std::memcpy(buf, t.pending.data() + t.pending_at, n);
    t.pending_at += n;
    return n;
  }
  if (t.result != CURLE_OK) return base::Fail(t.Failure());
  t.Release();  // the whole body was read: the connection can serve the next request
  return size_t{0};
}

// Reaching the limit does not look for the end, so a body of exactly limit bytes keeps its handle
// until a further Read, Close or destruction. On a failure the bytes gathered so far are dropped.
base::Result<std::string> Response::ReadUpTo(size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    auto n = Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Asks for one byte more than allowed to tell a full body from a longer one: with limit 4999 a
// body of 5000 bytes yields 5000 and fails. For a body of exactly limit bytes the extra request
// meets the end and so frees the connection for reuse.
base::Result<std::string> Response::ReadAll(size_t limit) {
  auto body = ReadUpTo(limit + 1);
  if (!body) return body;
  if (body->size() > limit) {
    Close();
    return base::Fail(kTooLarge, "answer body longer than " + std::to_string(limit) + " bytes");
  }
  return body;
}

// Sets closed as well as releasing, since pending may still hold bytes that Read would hand out. A
// second call finds nothing left to release.
void Response::Close() {
  if (!transfer_) return;
  transfer_->closed = true;
  transfer_->Release();
}

}  // namespace kavro::httpc

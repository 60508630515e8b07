// A connected unix stream socket whose reads and writes give up at a deadline, and the dialling
// and listening that make one. Writes never raise SIGPIPE.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/fd.h"

namespace kavro::daemonclient {

// A read, write or dial that reached its deadline: "i/o timeout".
inline constexpr base::Kind kTimeout{"i/o timeout"};

class Conn {
 public:
  // Takes a connected socket and makes it non-blocking.
  explicit Conn(base::UniqueFd fd);

  void SetDeadline(base::Clock::time_point deadline) { deadline_ = deadline; }

  // Write sends all of data; `written` counts what went out, also on failure.
  base::Status Write(std::string_view data, size_t* written = nullptr);
  // Read reads what is there, at most n bytes, waiting for some; 0 means the end of input.
  base::Result<size_t> Read(char* buf, size_t n);
  // CloseWrite ends this side's output; the peer reads the end of input.
  void CloseWrite();

  int fd() const { return fd_.get(); }

 private:
  friend base::Result<Conn> Dial(const std::string& path, base::Clock::time_point deadline);
  base::Status Wait(short events, std::string_view op);

  base::UniqueFd fd_;
  base::Clock::time_point deadline_ = base::Clock::time_point::max();
};

// Dial connects to the unix socket at path, giving up at deadline (already passed: at once,
// without trying).
base::Result<Conn> Dial(const std::string& path, base::Clock::time_point deadline);

// ListenUnix binds a new unix stream socket at path and listens on it (close-on-exec,
// non-blocking).
base::Result<base::UniqueFd> ListenUnix(const std::string& path);

}  // namespace kavro::daemonclient

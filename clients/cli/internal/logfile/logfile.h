// The daemon's log: an append-only file rotated by size into numbered old files, and the two
// helpers the command line uses for the daemon's log folder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace kavro::logfile {

// An open log. Before a write would take the file over max bytes, the file is renamed to
// "<path>.1" (older ones shift up to "<path>.<keep>", the oldest dropped) and a new one is
// started. Write and Close are safe from any number of threads; a write is never split.
class Writer {
 public:
  // Opens (creating the folder with mode 0700 and the file with mode 0600) the log at path. A
  // max of 0 or less means 5242880 bytes (5 MiB); a keep of 0 or less means 1.
  static base::Result<std::unique_ptr<Writer>> Open(std::string_view path, int64_t max, int keep);

  // Appends data, rotating first when needed; a single write larger than max into an empty file
  // is written whole. `written` receives the bytes written, also on a failure part-way. Fails
  // with "log file is closed" after Close. After a failed rotation the base file is opened
  // again on the next write, so the log goes on (past max) instead of falling silent.
  base::Status Write(std::string_view data, size_t* written = nullptr);

  // Closes the log; a second Close does nothing.
  base::Status Close();

  const std::string& path() const { return path_; }

 private:
  Writer(std::string path, int64_t max, int keep)
      : path_(std::move(path)), max_(max), keep_(keep) {}
  base::Status OpenFile();
  base::Status Rotate();

  const std::string path_;
  const int64_t max_;
  const int keep_;
  std::mutex mu_;  // guards the fields below and every write
  base::UniqueFd f_;
  int64_t size_ = 0;
  bool closed_ = false;  // Close was called
  int64_t limit_ = 0;    // size that triggers rotation: max_, raised after a failed rotation
};

// Trim empties the file at path in place when it is larger than limit; a missing file is no
// error. Fails with "truncate <path>: ..." when it cannot be emptied.
base::Status Trim(std::string_view path, int64_t limit);

// Files lists the daemon's log files present in dir (a dangling symbolic link counts), in this
// order: daemon.log, daemon.stderr.log, daemon.log.1 to daemon.log.20.
std::vector<std::string> Files(std::string_view dir);

}  // namespace kavro::logfile

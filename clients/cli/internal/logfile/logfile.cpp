/*
 * Appends log bytes to one file and, once the next write would pass a limit, shifts the old files
 * up by one number and starts a new one. Write holds the mutex while it reopens a missing file,
 * rotates if needed and appends; OpenFile and Rotate take no lock and rely on their caller. The
 * size is tracked in memory, so an ordinary write needs no stat. Trim and Files work on paths
 * alone, without a Writer.
 */
#include "logfile/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/path.h"
#include "fsutil/fsutil.h"

namespace kavro::logfile {

using base::Fail;

namespace {

constexpr int64_t kDefaultMax = 5242880;

std::string Numbered(const std::string& path, int n) { return path + "." + std::to_string(n); }

}  // namespace

base::Result<std::unique_ptr<Writer>> Writer::Open(std::string_view path, int64_t max, int keep) {
  if (max <= 0) max = kDefaultMax;
  if (keep <= 0) keep = 1;
  std::unique_ptr<Writer> w(new Writer(std::string(path), max, keep));
  w->limit_ = max;
  if (auto st = w->OpenFile(); !st) return Fail(st.error());
  return w;
}

base::Status Writer::OpenFile() {
  if (auto st = fsutil::MkdirAll(base::path::Dir(path_), 0700); !st) return st;
  auto fd = base::OpenFd(path_, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd) return Fail(fd.error());
  struct stat st;
  // The size comes from the open descriptor, so bytes left by an earlier run count towards the
  // limit. f_ and size_ are set only after both calls succeed.
  if (::fstat(fd->get(), &st) != 0) return Fail(base::Errno("stat", path_, errno));
  f_ = std::move(*fd);
  size_ = st.st_size;
  return {};
}

base::Status Writer::Rotate() {
  // Linux releases the descriptor even when close reports an error, so the writer has no file
  // from here on either way.
  if (auto st = f_.Close(path_); !st) return st;
  std::remove(Numbered(path_, keep_).c_str());
  // Goes from the highest number down so that each target is already vacated: with keep 3, .3 is
  // removed, .2 becomes .3, then .1 becomes .2. Going upwards, .1 would overwrite .2. A gap in the
  // numbers makes a rename fail, which is ignored.
  for (int i = keep_ - 1; i >= 1; --i) {
    std::rename(Numbered(path_, i).c_str(), Numbered(path_, i + 1).c_str());
  }
  std::string first = Numbered(path_, 1);
  if (::rename(path_.c_str(), first.c_str()) != 0 && errno != ENOENT) {
    return Fail(base::Errno("rename", path_ + " " + first, errno));
  }
  return OpenFile();
}

base::Status Writer::Write(std::string_view data, size_t* written) {
  if (written) *written = 0;
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return Fail("log file is closed");
  if (!f_) {
    // A rotation failed: keep logging into the base file, and try rotating again only after
    // another max bytes, so a lasting failure does not cost every other line.
    if (auto st = OpenFile(); !st) return st;
    limit_ = size_ + max_;
  }
  const int64_t len = static_cast<int64_t>(data.size());
  if (size_ > 0 && size_ + len > limit_) {
    if (auto st = Rotate(); !st) return st;
    limit_ = max_;
  }
  size_t done = 0;
  auto st = base::WriteAll(f_.get(), data, path_, &done);
  // Counts the bytes that reached the file even when WriteAll fails part-way, so the next limit
  // check stays right.
  size_ += static_cast<int64_t>(done);
  if (written) *written = done;
  return st;
}

base::Status Writer::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return {};
  closed_ = true;
  return f_.Close(path_);
}

base::Status Trim(std::string_view path, int64_t limit) {
  std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(base::Errno("stat", p, errno));
  }
  if (st.st_size <= limit) return {};
  if (base::RetryEintr([&] { return ::truncate(p.c_str(), 0); }) != 0) {
    return Fail(base::Errno("truncate", p, errno));
  }
  return {};
}

std::vector<std::string> Files(std::string_view dir) {
  std::vector<std::string> candidates = {base::path::Join(dir, "daemon.log"),
                                         base::path::Join(dir, "daemon.stderr.log")};
  // Old files numbered above 20 are left out, even if a Writer keeps more.
  for (int i = 1; i <= 20; ++i) candidates.push_back(Numbered(candidates[0], i));
  std::vector<std::string> found;
  for (std::string& c : candidates) {
    struct stat st;
    if (::lstat(c.c_str(), &st) == 0) found.push_back(std::move(c));
  }
  return found;
}

}  // namespace kavro::logfile

#include "fsutil/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

#include "base/fd.h"
#include "base/path.h"

namespace kavro::fsutil {

using base::Errno;
using base::Fail;
using base::UniqueFd;

namespace {

constexpr std::string_view kTempPrefix = ".kavro-tmp-";

// The most symbolic links ResolveTarget follows from one path to a file that does not exist yet,
// as many as the kernel follows (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

uint32_t RandomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

// CreateTemp makes a new file named .kavro-tmp-<random number> in dir, retrying the name on a
// collision; returns the open file and its path.
base::Result<std::pair<UniqueFd, std::string>> CreateTemp(const std::string& dir) {
  for (int attempt = 0;; ++attempt) {
    std::string name =
        base::path::Join(dir, std::string(kTempPrefix) + std::to_string(RandomNumber()));
    auto fd = base::OpenFd(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd) return std::make_pair(std::move(*fd), std::move(name));
    if (fd.error().sys_errno != EEXIST || attempt >= 10000) return Fail(fd.error());
  }
}

// WriteAndRename finishes the temporary file and moves it onto path.
base::Status WriteAndRename(UniqueFd& fd, const std::string& tmp, std::string_view path,
                            std::string_view data, mode_t mode) {
  if (auto st = base::WriteAll(fd.get(), data, tmp); !st) return st;
  if (::fchmod(fd.get(), mode) != 0) return Fail(Errno("chmod", tmp, errno));
  if (base::RetryEintr([&] { return ::fsync(fd.get()); }) != 0) {
    return Fail(Errno("sync", tmp, errno));
  }
  if (auto st = fd.Close(tmp); !st) return st;
  std::string target(path);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return Fail(Errno("rename", tmp + " " + target, errno));
  }
  return {};
}

}  // namespace

base::Status MkdirAll(std::string_view path, mode_t mode) {
  std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Errno("mkdir", p, ENOTDIR));
  }
  std::string parent = base::path::Dir(p);
  if (parent != p && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Errno("mkdir", p, err));
  }
  return {};
}

base::Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t perm) {
  std::string dir = base::path::Dir(path);
  if (auto st = MkdirAll(dir, 0700); !st) return st;

  mode_t mode = perm;
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) == 0) mode = st.st_mode & 0777;

  auto tmp = CreateTemp(dir);
  if (!tmp) return Fail(tmp.error());
  auto& [fd, tmp_path] = *tmp;
  if (auto done = WriteAndRename(fd, tmp_path, path, data, mode); !done) {
    fd.reset();
    ::unlink(tmp_path.c_str());
    return done;
  }
  // The rename is what counts; a folder that cannot be flushed only weakens durability.
  if (auto dfd = base::OpenFd(dir, O_RDONLY | O_DIRECTORY)) ::fsync(dfd->get());
  return {};
}

base::Result<std::string> ResolveTarget(std::string_view path) {
  auto abs = base::path::Abs(path);
  if (!abs) return abs;
  std::string current = std::move(*abs);
  for (int links = 0;; ++links) {
    auto resolved = base::path::EvalSymlinks(current);
    if (resolved) return resolved;
    if (resolved.error().sys_errno != ENOENT) return Fail(resolved.error());
    auto parent = base::path::EvalSymlinks(base::path::Dir(current));
    if (!parent) {
      if (links == 0) return current;
      // Creating a folder that a link names could take the place of something the user has not
      // set up yet, such as a dotfiles checkout.
      base::Error err = Errno("resolve", path, ENOENT);
      err.message = std::string(path) + " is a symbolic link to " + current +
                    ", whose folder does not exist; create the folder or change the link";
      return Fail(std::move(err));
    }
    std::string file = base::path::Join(*parent, base::path::Base(current));
    auto target = base::path::ReadLink(file);
    if (!target) {
      // Not a link: the file itself is missing, and writing creates it there.
      if (target.error().sys_errno == ENOENT || target.error().sys_errno == EINVAL) return file;
      return Fail(target.error());
    }
    if (links == kMaxLinks) return Fail(Errno("resolve", path, ELOOP));
    current = base::path::IsAbs(*target) ? base::path::Clean(*target)
                                         : base::path::Join(*parent, *target);
  }
}

base::Result<std::optional<std::string>> ReadIfExists(std::string_view path) {
  auto file = base::OpenRegular(path);
  if (!file) {
    if (file.error().sys_errno == ENOENT) return std::optional<std::string>();
    return Fail(file.error());
  }
  auto data = base::ReadAll(file->fd.get(), path);
  if (!data) return Fail(data.error());
  return std::optional<std::string>(std::move(*data));
}

std::string SHA256(std::string_view data) { return base::Sha256Hex(data); }

base::Result<base::FileDigest> SHA256File(std::string_view path) { return base::Sha256File(path); }

base::Result<std::vector<DirEntry>> ReadDir(std::string_view dir) {
  auto fd = base::OpenFd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  DIR* d = ::fdopendir(fd->get());
  if (!d) return Fail(Errno("open", dir, errno));
  (void)fd->release();  // the DIR stream owns the descriptor now
  std::unique_ptr<DIR, int (*)(DIR*)> stream(d, ::closedir);
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat sb;
    if (::fstatat(::dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return Fail(Errno("lstat", base::path::Join(dir, name), errno));
    }
    const auto since_epoch =
        std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec);
    out.push_back(
        {std::string(name), S_ISDIR(sb.st_mode),
         base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(since_epoch))});
    errno = 0;
  }
  if (errno != 0) return Fail(Errno("readdir", dir, errno));
  return out;
}

base::Status RemoveAll(std::string_view path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(std::string(path)), ec);
  if (ec) return Fail(Errno("remove", path, ec.value()));
  return {};
}

}  // namespace kavro::fsutil

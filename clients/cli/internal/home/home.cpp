/*
 * Works out the program's home folder from the environment or the password database, names the
 * files in it and checks the limits set on it. Dir decides where the folder is without touching
 * the disk; Ensure is the step that creates it. CheckSandbox builds on Sandbox, and
 * CheckSocketPath on SocketPath and CheckSocketFile, so a path is formed in one place.
 */
#include "home/home.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "base/path.h"
#include "fsutil/fsutil.h"

namespace kavro::home {

using base::Fail;
namespace path = base::path;

base::Result<std::string> SystemUserHome() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, hence the fixed start size; the loop below grows it
  // when it is too small.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  // getpwuid_r returns its error code instead of setting errno, so the code is handed on.
  if (rc != 0) return Fail(base::Errno("getpwuid", "", rc));
  // No entry for the user is no error: Dir turns the empty string into "home directory is
  // unknown".
  if (!found || !pw.pw_dir) return std::string();
  // pw_dir points into buf, so it is copied before buf goes away.
  return std::string(pw.pw_dir);
}

base::Result<DirResult> Dir(const base::Getenv& getenv, const UserHomeFn& user_home) {
  std::string env_home = base::Env(getenv, "KAVRO_HOME");
  if (!env_home.empty()) {
    auto abs = path::Abs(env_home);
    if (!abs) return Fail(abs.error());
    return DirResult{*abs, true};
  }
  std::string user = base::Env(getenv, "HOME");
  if (user.empty()) {
    auto os_home = user_home ? user_home() : SystemUserHome();
    if (!os_home) return Fail(os_home.error());
    user = *os_home;
  }
  if (user.empty()) return Fail("home directory is unknown");
  return DirResult{path::Join(user, ".kavro"), false};
}

std::string Sandbox(const base::Getenv& getenv) {
  std::string root = base::Env(getenv, "KAVRO_SANDBOX");
  if (root.empty()) return root;
  auto abs = path::Abs(root);
  // A root that stays relative here is refused by CheckSandbox.
  return abs ? *abs : root;
}

base::Status CheckSandbox(const base::Getenv& getenv) {
  std::string root = Sandbox(getenv);
  if (root.empty()) return {};
  if (!path::IsAbs(root)) return Fail("KAVRO_SANDBOX must be an absolute path: " + root);
  for (const char* name : {"HOME", "KAVRO_HOME"}) {
    std::string value = base::Env(getenv, name);
    if (value.empty()) {
      return Fail(std::string("KAVRO_SANDBOX is set, but ") + name +
                  " is empty: a sandbox run needs its own " + name + " inside " + root);
    }
    // Unlike the root, these values are not made absolute first: with the root /sb, "sb/k" is
    // refused.
    if (!path::IsAbs(value) || !path::RelInside(root, value)) {
      return Fail(std::string(name) + "=" + value + " is outside the sandbox " + root +
                  " (KAVRO_SANDBOX)");
    }
  }
  return {};
}

std::string SocketPath(std::string_view dir) { return path::Join(dir, "kavrod.sock"); }

std::string CachePath(std::string_view dir) { return path::Join(dir, "cache.db"); }

base::Status Ensure(std::string_view dir) { return fsutil::MkdirAll(dir, 0700); }

base::Status CheckSocketPath(std::string_view dir) {
  return CheckSocketFile(SocketPath(dir), "daemon");
}

base::Status CheckSocketFile(std::string p, std::string_view which) {
  int len = static_cast<int>(p.size());
  if (len <= kMaxSocketPath) return {};
  std::string text = "the " + std::string(which) + " socket path is " + std::to_string(len) +
                     " bytes, over the " + std::to_string(kMaxSocketPath) +
                     "-byte limit of unix sockets: " + p + " (move KAVRO_HOME to a shorter folder)";
  // The payload takes a copy of p, as the text does, so callers can read path and length without
  // parsing the message.
  return Fail(base::WithPayload(std::move(text), SocketPathError{p, len}));
}

}  // namespace kavro::home

// The home folder where the program keeps all its files, the two files every process finds
// there, the sandbox rules that pin a run to a private home folder, and the socket-path limit.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace kavro::home {

// The operating system's idea of the user's home folder (the password database).
using UserHomeFn = std::function<base::Result<std::string>()>;
base::Result<std::string> SystemUserHome();

struct DirResult {
  std::string dir;
  bool from_env = false;  // set by KAVRO_HOME rather than the default under the user's home
};

// Dir returns $KAVRO_HOME made absolute and cleaned, else ".kavro" in the user's home folder
// ($HOME, else user_home). Creates nothing. Fails with "home directory is unknown" when no home
// folder is known. A null getenv means the process environment; a null user_home the system's.
base::Result<DirResult> Dir(const base::Getenv& getenv = nullptr,
                            const UserHomeFn& user_home = nullptr);

// Sandbox returns $KAVRO_SANDBOX made absolute (unchanged when that fails); "" when unset.
std::string Sandbox(const base::Getenv& getenv = nullptr);

// CheckSandbox fails when a sandbox root is set and HOME or KAVRO_HOME is empty or lies outside
// it (lexically, without following links); succeeds when no sandbox is set.
base::Status CheckSandbox(const base::Getenv& getenv = nullptr);

// The daemon's socket and the local database in the home folder dir.
std::string SocketPath(std::string_view dir);
std::string CachePath(std::string_view dir);

// Ensure creates dir with its missing parents, mode 0700.
base::Status Ensure(std::string_view dir);

// The longest socket path a unix socket address holds (104 bytes with the terminating zero).
inline constexpr int kMaxSocketPath = 103;

// The payload of CheckSocketPath's error.
struct SocketPathError {
  std::string path;
  int len = 0;
};

// CheckSocketPath fails with a SocketPathError payload when SocketPath(dir) is over 103 bytes.
base::Status CheckSocketPath(std::string_view dir);
// CheckSocketFile does the same for the socket at path; which names it in the message ("the
// <which> socket path is ...").
base::Status CheckSocketFile(std::string path, std::string_view which);

}  // namespace kavro::home

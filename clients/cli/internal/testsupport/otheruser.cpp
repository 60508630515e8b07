/*
 * Runs commands as another user by putting setpriv in front of them, and keeps a temporary folder
 * which that user owns and which lasts as long as the object.
 */
#include "testsupport/otheruser.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"

namespace kavro::testsupport {

OtherUser::OtherUser(uid_t uid) : uid_(uid) {
  if (::chown(temp_.path().c_str(), uid, uid) != 0) {
    throw std::runtime_error(base::Errno("chown", temp_.path(), errno).message);
  }
}

base::Command OtherUser::Wrap(base::Command cmd) const {
  const std::string id = std::to_string(uid_);
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                   "--clear-groups"};
  argv.insert(argv.end(), cmd.argv.begin(), cmd.argv.end());
  cmd.argv = std::move(argv);
  // Earlier entries go first, since getenv would find an inherited TMPDIR before the one appended.
  std::erase_if(cmd.env, [](const std::string& entry) { return entry.starts_with("TMPDIR="); });
  cmd.env.push_back("TMPDIR=" + temp_.path());
  return cmd;
}

}  // namespace kavro::testsupport

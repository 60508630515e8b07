// Children of tests under another user. Tests run as root, whom no permission bit stops, so a
// case that needs the system to refuse something runs a child under another uid. Such a child
// may not write where this process keeps its temporary files (on some machines TMPDIR is a folder
// only root may write): it gets a folder of that user's own instead.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/process.h"
#include "testsupport/tempdir.h"

namespace kavro::testsupport {

// The user of most such children.
inline constexpr uid_t kNobody = 65534;

class OtherUser {
 public:
  // Makes the user's folder for temporary files, owned by uid and gid `uid`; throws, naming the
  // folder, when it cannot be made.
  explicit OtherUser(uid_t uid = kNobody);
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  uid_t uid() const { return uid_; }
  // The user's folder for temporary files, removed with everything in it when the owner dies.
  const std::string& TempPath() const { return temp_.path(); }
  // cmd run as the user (its uid and gid, no supplementary groups), with TMPDIR naming the
  // user's folder in place of any TMPDIR of cmd's environment.
  base::Command Wrap(base::Command cmd) const;

 private:
  uid_t uid_;
  TempDir temp_;
};

}  // namespace kavro::testsupport

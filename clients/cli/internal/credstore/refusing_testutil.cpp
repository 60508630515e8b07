/*
 * Fails Set with ENOSPC before touching the file; the shared flag is read anew each call.
 */
#include "credstore/refusing_testutil.h"

#include <cerrno>

namespace kavro::credstore {

base::Status RefusingStore::Set(const std::string& account, const std::string& secret) {
  if (refuse_->load()) return base::Fail(base::Errno("write", path(), ENOSPC));
  return FileStore::Set(account, secret);
}

}  // namespace kavro::credstore

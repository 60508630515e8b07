// The token set that a manager got from a refresh and the credential store did not take yet.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "auth/manager.h"
#include "base/timefmt.h"

namespace kavro::auth::internal {

struct HeldTokens {
  std::string account;   // the credential account of its session
  std::string replaces;  // the refresh token of the stored set that it replaces
  Tokens tokens;
  base::SysTime tried = base::ZeroTime();  // the last attempt to save it
};

// Where a manager and its copies keep a held token set; any thread may use it.
class TokenHold {
 public:
  std::optional<HeldTokens> Get() const;
  // Holds `held` in place of what was held; true when nothing was.
  bool Set(HeldTokens held);
  void Clear();

 private:
  mutable std::mutex mu_;  // guards held_
  std::optional<HeldTokens> held_;
};

}  // namespace kavro::auth::internal

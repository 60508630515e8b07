// A token refresh held in flight while a sign-out or a sign-in runs beside it, for the tests of
// what the two leave stored.
#pragma once

#include <functional>
#include <string_view>

#include "auth/manager.h"
#include "base/cancel.h"
#include "fakeserver/fakeserver.h"

namespace kavro::auth {

// Where the refresh is held.
enum class HeldAt {
  kBeforeTheAnswer,  // the server has the request and holds its answer
  kBeforeTheStore,   // the answer arrived and is not stored yet
};

// "before the answer", "before the store".
std::string_view Name(HeldAt at);

// The tokens that the held refresh gets from the server, which rotates the refresh token.
inline constexpr std::string_view kRotatedAccessToken = "at-rotated";
inline constexpr std::string_view kRotatedRefreshToken = "rt-rotated";

// HeldRefresh holds a forced refresh at one point until what runs beside it waits for the
// refresh lock or is done, whichever comes first: what the other does beside the lock happens
// while the refresh is held, and what it does under the lock, once the refresh let it go.
class HeldRefresh {
 public:
  HeldRefresh(fakeserver::Server& fake, HeldAt at) : fake_(fake), at_(at) {}

  // The steps (Manager::on_step) of the manager that the other side uses.
  std::function<void(std::string_view)> OtherSteps() const;
  // Run refreshes the session of `refresher` (its steps replaced), holds the refresh, runs
  // `other` on a thread of its own meanwhile, and gives the refresh's outcome once both ended.
  base::Result<Tokens> Run(Manager refresher, const std::function<void()>& other);

 private:
  fakeserver::Server& fake_;
  HeldAt at_;
  base::Cancel other_waits_;
};

}  // namespace kavro::auth
